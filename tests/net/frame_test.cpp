/*
 * Checks the framing of network messages in both directions: encode_frame turns a type and body
 * into bytes, and FrameReader turns fed bytes back into frames. The tests compare encoded headers
 * with ones built by hand, probe the size caps from both sides, and replay one stream cut into
 * different pieces. Bytes go in through feed, and next is then called until it yields nothing.
 */
#include "korvane/net/frame.hpp"

#include <gtest/gtest.h>

#include "korvane/net/limits.hpp"

namespace korvane::net {
namespace {

// Builds the eight header bytes independently of encode_frame, high byte first: header(300, 3)
// gives 0, 0, 1, 44, 0, 3, 0, 0.
Bytes header(std::uint32_t length, std::uint16_t type, std::uint8_t reserved = 0) {
  return {static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(type >> 8),
          static_cast<std::uint8_t>(type),
          0,
          reserved};
}

TEST(FrameTest, EncodedFrameHasBigEndianHeader) {
  const Bytes frame = encode_frame(MessageType::kPeersReply, Bytes(300, 7));
  ASSERT_EQ(frame.size(), kFrameHeaderBytes + 300);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), header(300, 3));
}

TEST(FrameTest, ReaderRefusesBadHeadersBeforeTheBody) {
  struct Case {
    const char* name;
    Bytes header;
  };
  const Case cases[] = {
      {"4 GiB length", header(0xffffffff, 1)},
      {"hello over its cap", header(16 * 1024 + 1, 1)},
      {"peers reply over 64 KiB", header(kMaxControlBodyBytes + 1, 3)},
      {"unknown type 0", header(0, 0)},
      {"unknown type 16", header(4, 16)},
      {"copy piece over 1 MiB", header(kMaxCopyChunkBytes + 1, 11)},
      {"offer over 1 KiB", header(1025, 8)},
      {"unknown type 0xffff", header(4, 0xffff)},
      {"reserved bits", header(0, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader for each case, since a refused header leaves the reader failed for good.
    FrameReader reader;
    // The header alone fails: nothing of the announced body was awaited or allocated.
    EXPECT_THROW(reader.feed(c.header), ProtocolError);
    EXPECT_THROW(reader.feed(Bytes{0}), ProtocolError) << "a failed reader stays failed";
    EXPECT_FALSE(reader.next());
  }
}

// The cap is inclusive: 16384 body bytes pass, and one more is refused already when encoding.
TEST(FrameTest, ReaderTakesFramesAtTheirCap) {
  FrameReader reader;
  reader.feed(encode_frame(MessageType::kHello, Bytes(16 * 1024, 1)));
  const auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body.size(), 16u * 1024);
  EXPECT_THROW(encode_frame(MessageType::kHello, Bytes(16 * 1024 + 1, 1)), ProtocolError);
}

TEST(FrameTest, SplitDeliveryGivesTheSameFrames) {
  Bytes stream;
  const std::vector<Frame> frames = {{MessageType::kHello, Bytes(1000, 5)},
                                     {MessageType::kPeersRequest, {}},
                                     {MessageType::kGoodbye, to_bytes("bye")}};
  for (const auto& f : frames) {
    const Bytes bytes = encode_frame(f.type, f.body);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // The stream is 1027 bytes long. Pieces of 1 and 3 cut through headers; the first piece of 999
  // ends inside the first body, and the second completes all three frames, so next must be drained
  // in a loop.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{999}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(ByteView(stream).subspan(at, std::min(piece, stream.size() - at)));
      while (auto f = reader.next()) got.push_back(std::move(*f));
    }
    EXPECT_EQ(got, frames);
    EXPECT_TRUE(reader.at_frame_boundary());
  }
  FrameReader reader;
  // Nine bytes are the first header and one of its 1000 body bytes.
  reader.feed(ByteView(stream).first(9));
  EXPECT_FALSE(reader.at_frame_boundary()) << "a stream cut inside a frame is not a clean end";
}

}  // namespace
}  // namespace korvane::net
