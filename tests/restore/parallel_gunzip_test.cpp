/*
 * Compresses known bytes into a stream of gzip members, passes it through ParallelGunzip and
 * compares the result with the original. blocked() builds the stream, Pieces hands it on in
 * bounded pieces, and read_all() gathers the output up to the end or the first error. The
 * little-endian helpers and member_starts() find the size fields, so that a test can damage or cut
 * a chosen member. The tests declare the source before the gunzip, so it outlives the reader that
 * draws on it.
 */
#include "korvane/restore/internal/parallel_gunzip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/restore/restore_data.hpp"
#include "korvane/util/helpers.hpp"
#include "korvane/util/parallel_gzip.hpp"
#include "tests/support/test_data.hpp"

namespace korvane::restore_data {
namespace {

using ::testing::HasSubstr;
using testing::random_bytes;
using testing::text_bytes;

// Small, so that little data already gives several members: 6 * kBlock, 48 KiB, makes six.
constexpr std::size_t kBlock = 8 * 1024;

// `data` in the blocked form, one member per kBlock bytes.
Bytes blocked(ByteView data, std::size_t block = kBlock) {
  Bytes out;
  // The callback appends to `out`, which is declared first and so outlives the writer; finish()
  // comes before `out` is returned.
  helpers::ParallelGzipWriter writer(
      [&](ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); },
      {.workers = 2, .block_bytes = block});
  writer.write(data);
  writer.finish();
  return out;
}

// Hands `bytes` on in pieces of `piece` bytes, as the decrypting stage does; or fails with
// "read error" once `fail_after` bytes are handed on.
class Pieces final : public ByteSource {
 public:
  // The view is kept, not copied, so the bytes must outlive this object. With the default SIZE_MAX
  // the failure is never reached in practice.
  explicit Pieces(ByteView bytes, std::size_t piece = 3000, std::size_t fail_after = SIZE_MAX)
      : rest_(bytes), piece_(piece), left_(fail_after) {}
  ByteView next() override {
    // Nothing raises left_ again, so once the limit is reached each further call throws too.
    if (left_ == 0) throw std::runtime_error("read error");
    // With pieces of 1000 and a limit of 2500 the calls give 1000, 1000 and 500 bytes, then throw.
    // When rest_ runs out first the piece is empty, which marks the end, and stays so on later
    // calls.
    const ByteView piece = rest_.first(std::min({rest_.size(), piece_, left_}));
    rest_ = rest_.subspan(piece.size());
    left_ -= piece.size();
    return piece;
  }

 private:
  ByteView rest_;
  std::size_t piece_;
  std::size_t left_;
};

// Reads `source` to its end; an error is kept in `error`, what came before it is returned.
Bytes read_all(ByteSource& source, std::string* error = nullptr) {
  Bytes out;
  try {
    for (ByteView piece = source.next(); !piece.empty(); piece = source.next()) {
      // Copied before next() is called again, since a view owns nothing and the source may reuse
      // the bytes behind it.
      out.insert(out.end(), piece.begin(), piece.end());
    }
  } catch (const std::exception& e) {
    // Without a place for the message the exception goes on and fails the test that expected none.
    if (error == nullptr) throw;
    *error = e.what();
  }
  return out;
}

// Lowest byte first: 10 27 00 00 in hex gives 0x2710, or 10000. The top byte is widened to
// unsigned before its shift, which could otherwise reach the sign bit of an int. The caller must
// make sure that four bytes exist at `at`.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The inverse of le32: kBlock - 1, or 0x1fff, is stored as ff 1f 00 00.
void put_le32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Where each member of a blocked stream starts, by the sizes in the headers.
std::vector<std::size_t> member_starts(const Bytes& stream) {
  std::vector<std::size_t> starts;
  // The field at offset 16 counts the whole member, header and trailer included, so adding it
  // leads to the next start: sizes 3000 and 2900 give 0 and 3000, and 5900 ends the loop. Use it
  // on undamaged streams, as a size of 0 would never advance.
  for (std::size_t at = 0; at < stream.size(); at += le32(stream, at + 16)) starts.push_back(at);
  return starts;
}

TEST(ParallelGunzipTest, GivesTheContentBackInOrder) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t piece;  // of the compressed stream as handed on
  };
  // The odd 17 and 1 bytes leave a short last member after the full ones. SIZE_MAX hands on the
  // whole stream in a single piece, while 1000 spreads it over many.
  const Case cases[] = {
      {"empty (one member without content)", {}, 3000},
      {"less than a block", text_bytes(100, 1), 3000},
      {"many members, small pieces", text_bytes(40 * kBlock + 17, 2), 1000},
      {"many members, one piece", text_bytes(40 * kBlock, 3), SIZE_MAX},
      {"incompressible", random_bytes(9 * kBlock + 1, 4), 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = blocked(c.data);
    for (const unsigned workers : {1u, 3u}) {
      SCOPED_TRACE(workers);
      Pieces pieces(stream, c.piece);
      ParallelGunzip gunzip(pieces, workers);
      EXPECT_EQ(c.data, read_all(gunzip));
      EXPECT_TRUE(gunzip.next().empty()) << "the end stays the end";
    }
  }
}

// Every damage, and every header field that lies, fails with "corrupt archive" after the content
// of the members before it: never with other bytes, never by crashing or allocating what a
// field claims.
TEST(ParallelGunzipTest, DamageAndLyingFieldsFailCleanly) {
  const Bytes data = text_bytes(6 * kBlock, 5);
  const Bytes stream = blocked(data);
  const std::vector<std::size_t> starts = member_starts(stream);
  // Fatal, because the offsets below index into `starts` and rely on a third member.
  ASSERT_EQ(6u, starts.size());
  const std::size_t second = starts[1];
  const std::size_t third = starts[2];
  // Edits a fresh copy, so each case carries its own damage alone.
  const auto edited = [&](const std::function<void(Bytes&)>& edit) {
    Bytes copy = stream;
    edit(copy);
    return copy;
  };
  const auto size_field = [&](std::uint32_t value) {
    return edited([&](Bytes& b) { put_le32(b, second + 16, value); });
  };
  struct Case {
    const char* name;
    Bytes stream;
    std::string reason;
  };
  // Offsets follow the gzip layout. From `second`, byte 10 starts the extra field's length, 14 the
  // subfield's length and 16 the member size, so the header ends at 20 and byte 40 lies in the
  // deflate data. The second member's trailer ends at `third`: its CRC is at third - 8 and its
  // content length at third - 4.
  const Case cases[] = {
      {"size 0", size_field(0), "too small"},
      {"size of a header alone", size_field(20), "too small"},
      {"size far beyond the cap", size_field(0xffffffff), "beyond the largest member"},
      {"size one byte short", size_field(third - second - 1), "corrupt archive"},
      {"size one byte long", size_field(third - second + 1), "corrupt archive"},
      {"size a whole member long", size_field(third - second + le32(stream, third + 16)),
       "after its trailer"},
      {"length beyond the cap", edited([&](Bytes& b) { put_le32(b, third - 4, 3 << 20); }),
       "beyond the largest block"},
      {"length one short", edited([&](Bytes& b) { put_le32(b, third - 4, kBlock - 1); }),
       "length its trailer says"},
      {"CRC flipped", edited([&](Bytes& b) { b[third - 8] ^= 1; }), "CRC"},
      {"deflate data flipped", edited([&](Bytes& b) { b[second + 40] ^= 0x55; }),
       "corrupt archive"},
      {"extra field longer than the header's bytes",
       edited([&](Bytes& b) { b[second + 10] = 0xff; }), "corrupt archive"},
      {"size subfield of a wrong length", edited([&](Bytes& b) { b[second + 14] = 2; }),
       "no member of the blocked form"},
      {"a plain gzip member after the others", edited([&](Bytes& b) {
         // Valid gzip in itself, yet refused because it lacks the size that the blocked form
         // records.
         const Bytes plain = helpers::gzip(to_bytes("plain"));
         b.insert(b.end(), plain.begin(), plain.end());
       }),
       "no member of the blocked form"},
      {"zero bytes after the last member",
       edited([&](Bytes& b) { b.insert(b.end(), 16, std::uint8_t{0}); }),
       "no member of the blocked form"},
      {"cut inside a header", Bytes(stream.begin(), stream.begin() + second + 7), "truncated"},
      {"cut inside a member", Bytes(stream.begin(), stream.begin() + third - 1), "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces pieces(c.stream, 1000);
    ParallelGunzip gunzip(pieces, 2);
    std::string error;
    const Bytes got = read_all(gunzip, &error);
    EXPECT_THAT(error, HasSubstr("corrupt archive"));
    EXPECT_THAT(error, HasSubstr(c.reason));
    EXPECT_LE(got.size(), data.size());
    // Asks for a true prefix without fixing its length, as damage in the second member and bytes
    // added after the last one stop the output at different points.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "only true content";
    // A consumer that reads on after the error (as libarchive does) never sees an end.
    EXPECT_THROW(gunzip.next(), RestoreError);
    EXPECT_THROW(gunzip.next(), RestoreError);
  }
}

TEST(ParallelGunzipTest, ReadErrorTravelsAsItIsAfterTheMembersBeforeIt) {
  const Bytes data = text_bytes(10 * kBlock, 6);
  const Bytes stream = blocked(data);
  const std::vector<std::size_t> starts = member_starts(stream);
  // The source fails 10 bytes into the fifth member's header, so four members are complete and 4 *
  // kBlock, 32768 bytes, must still come out.
  Pieces pieces(stream, 1000, starts[4] + 10);
  ParallelGunzip gunzip(pieces, 2);
  std::string error;
  const Bytes got = read_all(gunzip, &error);
  // Compared whole: the source's own message must not be turned into a report of a truncated or
  // corrupt archive.
  EXPECT_EQ("read error", error);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 4 * kBlock), got);
  EXPECT_THROW(gunzip.next(), std::runtime_error);
}

// A consumer that gives up early stops the threads without reading the rest.
TEST(ParallelGunzipTest, DroppedEarlyStopsTheThreads) {
  // Blocks of 1024 bytes make 2000 members, far more than should be read for the single piece
  // taken below.
  const Bytes stream = blocked(text_bytes(2000 * 1024, 7), 1024);
  Pieces pieces(stream, 1000);
  {
    // The inner block destroys the gunzip before `pieces` is used again. Pieces has no lock, so
    // reading it here while another thread still did would be a data race.
    ParallelGunzip gunzip(pieces, 4);
    EXPECT_FALSE(gunzip.next().empty());
  }
  EXPECT_FALSE(pieces.next().empty()) << "the stream was not read to its end";
}

}  // namespace
}  // namespace korvane::restore_data
