// Sizes and caps of the peer link: what a peer may send before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvane/util/error.hpp"
#include "korvane/util/export.hpp"

namespace korvane::net {

// The version every hello carries; a peer with another version is refused.
constexpr std::uint32_t kProtocolVersion = 1;

// Frame header: 4-byte big-endian body length, 2-byte big-endian type, 2 reserved zero bytes.
constexpr std::size_t kFrameHeaderBytes = 8;
// No frame body of any type is larger (hello and control messages are far below it).
constexpr std::uint32_t kMaxControlBodyBytes = 64 * 1024;

constexpr std::size_t kMaxPeersPerReply = 32;
// A host name of DNS: at most 253 characters, labels of at most 63.
constexpr std::size_t kMaxAddressTextBytes = 253;
constexpr std::size_t kMaxPortTextBytes = 5;
// Identity keys are RSA keys of 4096 to 8192 bits: a SubjectPublicKeyInfo of 8192 bits is
// 1062 bytes, 2124 hex digits.
constexpr int kMinKeyBits = 4096;
constexpr int kMaxKeyBits = 8192;
constexpr std::size_t kMaxKeyTextBytes = 2200;
constexpr std::size_t kMaxSignatureBytes = kMaxKeyBits / 8;
constexpr std::size_t kMaxNickNameBytes = 64;
constexpr std::size_t kMaxReasonBytes = 256;
// An item name in an offer, answer or fetch request; the holder's own check is stricter.
constexpr std::size_t kMaxItemNameBytes = 255;
// A piece of a copy in one frame: the sender's `server_send_package_size` setting, up to this.
constexpr std::uint32_t kMaxCopyChunkBytes = 1024 * 1024;
// Sizes and versions beyond these are nonsense from a peer whatever the settings say.
constexpr std::uint64_t kMaxCopyBytes = std::uint64_t{1} << 40;
constexpr std::uint64_t kMaxItemVersion = std::uint64_t{1} << 62;

// An audit: a fresh nonce and up to this many byte ranges of a copy, each 1 to 64 KiB long.
constexpr std::size_t kAuditNonceBytes = 32;
constexpr std::size_t kMaxAuditRanges = 64;
constexpr std::uint32_t kMaxAuditRangeBytes = 64 * 1024;
constexpr std::size_t kAuditDigestBytes = 32;

// A peer broke the protocol: a bad frame, body or field. The connection ends; what() says why
// in words fit for the log (never the peer's bytes themselves).
class KORVANE_EXPORT ProtocolError : public Error {
 public:
  using Error::Error;
};

}  // namespace korvane::net
