/*
 * Builds frames for sending and cuts a received byte stream back into frames, with body_cap as the
 * one size table for both directions. On the receiving side feed() collects a header, start_body()
 * judges it, and the finished frames queue up until next() takes them. A refused header ends the
 * reader for good.
 */
#include "korvane/net/frame.hpp"

#include <algorithm>
#include <string>

namespace korvane::net {

// Takes the raw number so that a type read off the wire can be looked up before it is known to be
// valid. A number without a case falls out of the switch and is absent.
std::optional<std::uint32_t> body_cap(std::uint16_t type) {
  switch (static_cast<MessageType>(type)) {
    case MessageType::kHello:
      return 16 * 1024;
    case MessageType::kPeersRequest:
    case MessageType::kReachabilityRequest:
      return 256;
    case MessageType::kPeersReply:
      return kMaxControlBodyBytes;
    case MessageType::kReachabilityReply:
    case MessageType::kError:
    case MessageType::kGoodbye:
    case MessageType::kOffer:
    case MessageType::kAnswer:
    case MessageType::kFetchRequest:
      return 1024;
    case MessageType::kCopyData:
      return kMaxCopyChunkBytes;
    case MessageType::kCopyEnd:
    case MessageType::kAuditReply:
      return 256;
    case MessageType::kAuditRequest:
      return 4096;
    case MessageType::kDropRequest:
      return 1024;
  }
  return std::nullopt;
}

std::array<std::uint8_t, kFrameHeaderBytes> frame_header(MessageType type, std::uint32_t length) {
  const auto cap = body_cap(static_cast<std::uint16_t>(type));
  if (!cap || length > *cap) {
    throw ProtocolError("message of type " + std::to_string(static_cast<unsigned>(type)) +
                        " is over its cap: " + std::to_string(length) + " bytes");
  }
  // Both numbers go out high byte first: a kPeersReply of 300 bytes gives 0, 0, 1, 44, 0, 3, 0, 0.
  const auto code = static_cast<std::uint16_t>(type);
  return {static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(code >> 8),
          static_cast<std::uint8_t>(code),
          0,
          0};
}

Bytes encode_frame(MessageType type, ByteView body) {
  // Must come before the cast: a body of 4 GiB and 5 bytes would otherwise narrow to 5 and pass
  // the cap.
  if (body.size() > UINT32_MAX) throw ProtocolError("message body over 4 GiB");
  const auto header = frame_header(type, static_cast<std::uint32_t>(body.size()));
  Bytes out(header.size() + body.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

void FrameReader::feed(ByteView bytes) {
  if (failed_) throw ProtocolError("frame stream already failed");
  // One call may hold part of a frame or several. If a header arrives as 3 bytes and then 10, the
  // first call keeps 3 and returns; the second takes 5 for the header and leaves 5 for the body.
  while (!bytes.empty()) {
    if (!in_body_) {
      const std::size_t take = std::min(bytes.size(), kFrameHeaderBytes - header_used_);
      std::copy_n(bytes.begin(), take, header_ + header_used_);
      header_used_ += take;
      bytes = bytes.subspan(take);
      if (header_used_ < kFrameHeaderBytes) return;
      start_body();
    }
    const std::size_t take = std::min<std::size_t>(bytes.size(), body_length_ - body_.size());
    body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    // Tested in the same pass as the header, so a frame with an empty body completes at once,
    // without waiting for more bytes.
    if (body_.size() == body_length_) {
      ready_.push_back(Frame{type_, std::move(body_)});
      // A moved-from buffer has no promised content, so a fresh one is set before the next frame.
      body_ = Bytes();
      in_body_ = false;
    }
  }
}

// Judges the complete header in header_; nothing of the body is buffered before it passes.
void FrameReader::start_body() {
  const std::uint32_t length = std::uint32_t{header_[0]} << 24 | std::uint32_t{header_[1]} << 16 |
                               std::uint32_t{header_[2]} << 8 | std::uint32_t{header_[3]};
  const auto type = static_cast<std::uint16_t>(header_[4] << 8 | header_[5]);
  header_used_ = 0;
  // Set ahead of the checks so that a throw from any of them leaves the reader failed; cleared
  // only once all have passed.
  failed_ = true;
  if (header_[6] != 0 || header_[7] != 0) throw ProtocolError("frame header: reserved bits set");
  const auto cap = body_cap(type);
  if (!cap) throw ProtocolError("frame header: unknown message type " + std::to_string(type));
  if (length > *cap) {
    throw ProtocolError("frame header: " + std::to_string(length) + " bytes for message type " +
                        std::to_string(type) + ", over its cap of " + std::to_string(*cap));
  }
  failed_ = false;
  type_ = static_cast<MessageType>(type);
  body_length_ = length;
  in_body_ = true;
  // Sized once, within the type's cap: a body that arrives in many reads is not moved again as
  // it grows.
  body_.reserve(length);
}

// The span points into the reader's own buffer, and a later call with another size may move it, so
// feed the bytes before asking again.
std::span<std::uint8_t> FrameReader::read_space(std::size_t bytes) {
  if (read_buffer_.size() != bytes) read_buffer_.resize(bytes);
  return read_buffer_;
}

// Frames completed before a bad header in the same feed() are still handed out here.
std::optional<Frame> FrameReader::next() {
  if (ready_.empty()) return std::nullopt;
  Frame frame = std::move(ready_.front());
  ready_.pop_front();
  return frame;
}

}  // namespace korvane::net
