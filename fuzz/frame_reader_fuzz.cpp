// The frame reader on any byte stream, delivered in pieces whose sizes the first byte picks;
// every frame it gives must be within its type's cap, and its body goes to the message parser.
#include "fuzz/fuzz_support.hpp"
#include "korvane/net/frame.hpp"
#include "korvane/net/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::FuzzInput input(data, size);
  const std::size_t piece = input.byte() % 16 + 1;
  net::FrameReader reader;
  try {
    for (ByteView rest = input.rest(); !rest.empty();) {
      const ByteView part = rest.first(std::min(piece, rest.size()));
      rest = rest.subspan(part.size());
      reader.feed(part);
      while (auto frame = reader.next()) {
        const auto cap = net::body_cap(static_cast<std::uint16_t>(frame->type));
        if (!cap || frame->body.size() > *cap) fuzz::fail("frame over its cap");
        try {
          (void)net::decode_message(*frame);
        } catch (const net::ProtocolError&) {
        }
      }
    }
  } catch (const net::ProtocolError&) {
  }
  return 0;
}
