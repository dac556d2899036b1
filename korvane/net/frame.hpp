// Frames of the peer link: an 8-byte header (body length, message type, reserved) and a body.
// FrameReader takes the bytes of a connection as they arrive and checks each header against its
// type's cap before it keeps any of the body. Not thread-safe: one reader per connection.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "korvane/net/limits.hpp"
#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane::net {

enum class MessageType : std::uint16_t {
  kHello = 1,
  kPeersRequest = 2,
  kPeersReply = 3,
  kReachabilityRequest = 4,
  kReachabilityReply = 5,
  kError = 6,
  kGoodbye = 7,
  kOffer = 8,
  kAnswer = 9,
  kFetchRequest = 10,
  kCopyData = 11,
  kCopyEnd = 12,
  kAuditRequest = 13,
  kAuditReply = 14,
  kDropRequest = 15,
};

// The largest body a frame of `type` may carry, or absent for a type this version does not know.
KORVANE_EXPORT std::optional<std::uint32_t> body_cap(std::uint16_t type);

struct KORVANE_EXPORT Frame {
  MessageType type;
  Bytes body;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The header of a frame of `type` with a body of `length` bytes, for a sender that puts the body
// right behind it itself (pieces of a copy). Throws ProtocolError when the length is over the
// type's cap.
KORVANE_EXPORT std::array<std::uint8_t, kFrameHeaderBytes> frame_header(MessageType type,
                                                                        std::uint32_t length);

// The header and body of one frame. Throws ProtocolError when the body is over its type's cap.
KORVANE_EXPORT Bytes encode_frame(MessageType type, ByteView body);

class KORVANE_EXPORT FrameReader {
 public:
  // Takes the next bytes of the stream; each completed frame waits in next(). Throws
  // ProtocolError for an unknown type, a length over the type's cap or reserved bits set; the
  // reader then refuses every later feed, as the connection is over.
  void feed(ByteView bytes);
  // The oldest completed frame not yet taken, if any.
  std::optional<Frame> next();
  // Room for the next read of at most `bytes` bytes from the connection, to be given to feed();
  // kept from read to read, so that the many reads of a long copy allocate nothing.
  std::span<std::uint8_t> read_space(std::size_t bytes);
  // True when no partial frame is buffered (a clean place for the stream to end).
  bool at_frame_boundary() const noexcept { return header_used_ == 0 && !in_body_; }

 private:
  void start_body();

  std::uint8_t header_[kFrameHeaderBytes] = {};
  std::size_t header_used_ = 0;
  bool in_body_ = false;
  bool failed_ = false;
  MessageType type_ = MessageType::kHello;
  std::uint32_t body_length_ = 0;
  Bytes body_;
  std::deque<Frame> ready_;
  Bytes read_buffer_;
};

}  // namespace korvane::net
