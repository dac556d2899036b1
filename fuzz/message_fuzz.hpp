// The body of one message type's fuzz target: decode any bytes as a body of that type; what
// decodes must encode again and decode to the same message.
#pragma once

#include "fuzz/fuzz_support.hpp"
#include "korvane/net/messages.hpp"

namespace korvane::fuzz {

inline int fuzz_message(net::MessageType type, const std::uint8_t* data, std::size_t size) {
  net::Message message;
  try {
    message = net::decode_message(type, ByteView(data, size));
  } catch (const net::ProtocolError&) {
    return 0;
  }
  if (net::message_type(message) != type) fail("decoded message of another type");
  const Bytes frame = net::encode_message(message);
  net::FrameReader reader;
  reader.feed(frame);
  const auto again = reader.next();
  if (!again || net::decode_message(*again) != message) fail("message does not round-trip");
  return 0;
}

}  // namespace korvane::fuzz
