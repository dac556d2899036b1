// The messages of the peer link as plain values, their encoding into frames and their checked
// decoding from frame bodies. Decoding validates every field (addresses, ports, key texts, nick
// names, counts) before a value is returned, so a decoded message is safe to record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvane/crypto/rsa_key.hpp"
#include "korvane/net/frame.hpp"
#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane::net {

// A node's own address, signed with its key (rsa_helper::create_address_digest).
struct KORVANE_EXPORT AddressStatement {
  std::string ip;
  std::string port;
  std::string key_text;
  Bytes signature;
  friend bool operator==(const AddressStatement&, const AddressStatement&) = default;
};

struct KORVANE_EXPORT Hello {
  std::uint32_t protocol_version = kProtocolVersion;
  AddressStatement address;
  std::string observed_ip;  // where the sender sees the receiver
  std::string nick_name;    // the sender's own claim
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct KORVANE_EXPORT PeersRequest {
  friend bool operator==(const PeersRequest&, const PeersRequest&) = default;
};

struct KORVANE_EXPORT PeerEntry {
  std::string ip;
  std::string port;
  std::string key_text;
  friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

struct KORVANE_EXPORT PeersReply {
  std::vector<PeerEntry> peers;  // at most kMaxPeersPerReply
  friend bool operator==(const PeersReply&, const PeersReply&) = default;
};

struct KORVANE_EXPORT ReachabilityRequest {
  friend bool operator==(const ReachabilityRequest&, const ReachabilityRequest&) = default;
};

struct KORVANE_EXPORT ReachabilityReply {
  enum class Outcome : std::uint32_t { kReached = 1, kNotReached = 2, kRefused = 3 };
  Outcome outcome = Outcome::kNotReached;
  std::string reason;
  friend bool operator==(const ReachabilityReply&, const ReachabilityReply&) = default;
};

struct KORVANE_EXPORT ErrorMessage {
  // Codes a sender uses; a receiver takes any code (later versions may add some).
  enum Code : std::uint32_t {
    kBadFrame = 1,
    kBadMessage = 2,
    kWrongVersion = 3,
    kWrongIdentity = 4,
    kBusy = 5,
    kTimeout = 6,
    kInternal = 7,
  };
  std::uint32_t code = kInternal;
  std::string reason;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct KORVANE_EXPORT Goodbye {
  std::string reason;
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

// A copy of an item as offers and answers name it.
struct KORVANE_EXPORT ItemCopy {
  std::string name;
  std::uint64_t version = 1;  // at least 1
  std::uint64_t size = 0;     // of the copy, in bytes
  friend bool operator==(const ItemCopy&, const ItemCopy&) = default;
};

struct KORVANE_EXPORT Offer {
  enum class Kind : std::uint32_t { kSwap = 1, kPush = 2 };
  Kind kind = Kind::kSwap;
  ItemCopy item;
  bool one_way = false;  // a swap the sender lets the receiver keep one way, on credit
  friend bool operator==(const Offer&, const Offer&) = default;
};

struct KORVANE_EXPORT Answer {
  bool accepted = false;
  std::string reason;
  std::optional<ItemCopy> item;  // the copy the answering side sends next, if any
  bool one_way = false;          // a swap accepted with nothing in return (never with `item`)
  friend bool operator==(const Answer&, const Answer&) = default;
};

struct KORVANE_EXPORT FetchRequest {
  std::string name;
  friend bool operator==(const FetchRequest&, const FetchRequest&) = default;
};

// A piece of a copy; the frame body is the bytes themselves.
struct KORVANE_EXPORT CopyData {
  Bytes data;
  friend bool operator==(const CopyData&, const CopyData&) = default;
};

struct KORVANE_EXPORT CopyEnd {
  Bytes sha256;  // 32 bytes
  friend bool operator==(const CopyEnd&, const CopyEnd&) = default;
};

// One byte range of a copy that an audit asks for.
struct KORVANE_EXPORT AuditRange {
  std::uint64_t offset = 0;
  std::uint32_t length = 1;  // 1 to kMaxAuditRangeBytes
  friend bool operator==(const AuditRange&, const AuditRange&) = default;
};

// The owner's challenge: the answer is SHA-256(nonce || bytes of each range in order) over the
// copy of `name` at `version` as the holder keeps it.
struct KORVANE_EXPORT AuditRequest {
  std::string name;
  std::uint64_t version = 1;
  Bytes nonce;                     // kAuditNonceBytes
  std::vector<AuditRange> ranges;  // 1 to kMaxAuditRanges
  friend bool operator==(const AuditRequest&, const AuditRequest&) = default;
};

struct KORVANE_EXPORT AuditReply {
  enum class Outcome : std::uint32_t { kAnswered = 1, kNotKept = 2, kRefused = 3 };
  Outcome outcome = Outcome::kNotKept;
  Bytes digest;  // kAuditDigestBytes when answered, else empty
  friend bool operator==(const AuditReply&, const AuditReply&) = default;
};

struct KORVANE_EXPORT DropRequest {
  std::string name;
  friend bool operator==(const DropRequest&, const DropRequest&) = default;
};

using Message = std::variant<Hello, PeersRequest, PeersReply, ReachabilityRequest,
                             ReachabilityReply, ErrorMessage, Goodbye, Offer, Answer, FetchRequest,
                             CopyData, CopyEnd, AuditRequest, AuditReply, DropRequest>;

KORVANE_EXPORT MessageType message_type(const Message& message);

// The whole frame (header and body) of `message`. Throws ProtocolError when a field would not
// pass decode_message (a bad address, too many peers, ...) or the body is over its cap: the
// sender learns of its own fault before a peer does.
KORVANE_EXPORT Bytes encode_message(const Message& message);

// The message in a frame body of `type`. Throws ProtocolError for a body that does not parse or
// a field that does not pass its check. The protocol version and the signature of a hello are
// not judged here (see verify_statement).
KORVANE_EXPORT Message decode_message(MessageType type, ByteView body);
inline Message decode_message(const Frame& frame) { return decode_message(frame.type, frame.body); }

// The statement of `ip` and `port` for the key pair's public key, signed with its private key.
KORVANE_EXPORT AddressStatement sign_statement(const KeyPair& keys, const std::string& ip,
                                               const std::string& port);
// True when the statement's signature holds for its ip, port and key text under that key.
[[nodiscard]] KORVANE_EXPORT bool verify_statement(const AddressStatement& statement);

}  // namespace korvane::net
