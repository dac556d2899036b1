#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>

#include "korvane/util/helpers.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/test_data.hpp"

// Every allocation of this test binary is counted, so that a test can see the peak of the
// bytes held at once. Each block carries its size in front of it. ThreadSanitizer brings its
// own operator new, which may not be replaced: there the peaks are not checked.
#define KORVANE_COUNTS_ALLOCATIONS !KORVANE_THREAD_SANITIZER

namespace {

using korvane::testing::random_bytes;
using korvane::testing::read_file;
using korvane::testing::text_bytes;
using korvane::testing::write_file;
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

#if KORVANE_COUNTS_ALLOCATIONS
namespace {
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t held = g_held += size;
  std::size_t peak = g_peak.load();
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  g_held -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
#endif

namespace korvane {
namespace {

using helpers::gunzip;
using helpers::gzip;
using helpers::GzipError;
using testing::run_command;

class GzipTest : public testing::NodeTest {};

Bytes joined(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::uint32_t le32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

TEST_F(GzipTest, RoundTrips) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"text", text_bytes(300 * 1024, 1)},
      {"random", random_bytes(200 * 1024, 2)},
      {"zeros", Bytes(3 * 1024 * 1024, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.data, gunzip(gzip(c.data)));
  }
}

TEST_F(GzipTest, HeaderFieldsAndTrailer) {
  const Bytes data = text_bytes(5000, 3);
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  const Bytes out = gzip(data);
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_GE(out.size(), 18u);
  EXPECT_EQ(0x1f, out[0]);
  EXPECT_EQ(0x8b, out[1]);
  EXPECT_EQ(8, out[2]);  // deflate
  EXPECT_EQ(0, out[3]);  // no flags: no name, comment, extra field or header CRC
  EXPECT_GE(le32(out, 4), before);
  EXPECT_LE(le32(out, 4), after);
  EXPECT_EQ(2, out[8]);    // extra flags: maximum compression
  EXPECT_EQ(255, out[9]);  // operating system unknown
  EXPECT_EQ(data.size(), le32(out, out.size() - 4));
}

// The body must be exactly what zlib makes at level 9, 32 KiB window, memory level 8.
TEST_F(GzipTest, BodyIsLevelNineDeflate) {
  const Bytes data = text_bytes(200 * 1024, 4);
  write_file("in", data);
  write_file("out.gz", gzip(data));
  const std::string script =
      "import zlib,sys\n"
      "d=open('in','rb').read(); g=open('out.gz','rb').read()\n"
      "c=zlib.compressobj(9, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)\n"
      "raw=c.compress(d)+c.flush()\n"
      "sys.exit(0 if g[10:-8]==raw and int.from_bytes(g[-8:-4],'little')==zlib.crc32(d) else 1)\n";
  write_file("check.py", to_bytes(script));
  EXPECT_EQ(0, run_command("python3 check.py"));
}

TEST_F(GzipTest, OutputReadByGzipToolAndPython) {
  const Bytes data = joined({text_bytes(100 * 1024, 5), random_bytes(50 * 1024, 6)});
  write_file("in", data);
  write_file("out.gz", gzip(data));
  EXPECT_EQ(0, run_command("gzip -dc out.gz > by-gzip && gzip -t out.gz"));
  EXPECT_EQ(data, read_file("by-gzip"));
  EXPECT_EQ(0, run_command("python3 -c \"import gzip; open('by-python','wb')"
                           ".write(gzip.open('out.gz').read())\""));
  EXPECT_EQ(data, read_file("by-python"));
}

TEST_F(GzipTest, ReadsMembersOneAfterAnother) {
  const Bytes a = text_bytes(70 * 1024, 7);
  const Bytes b = random_bytes(1000, 8);
  write_file("a", a);
  write_file("b", b);
  // The tool writes a file name into its header and may use other flags than ours.
  ASSERT_EQ(0, run_command("gzip -9 -k a b && cat a.gz b.gz > ab.gz"));
  const Bytes tool_a = read_file("a.gz");
  const Bytes zeros(7, 0);
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
  };
  const Case cases[] = {
      {"empty input", {}, {}},
      {"gzip -9 output", tool_a, a},
      {"gzip -9 of two files joined", read_file("ab.gz"), joined({a, b})},
      {"ours then the tool's", joined({gzip(b), tool_a}), joined({b, a})},
      {"two empty members", joined({gzip({}), gzip({})}), {}},
      {"zeros after the last member", joined({gzip(a), zeros}), a},
      {"zeros between members", joined({gzip(a), zeros, gzip(b), zeros}), joined({a, b})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, gunzip(c.in));
  }
}

TEST_F(GzipTest, EveryTruncationFails) {
  const Bytes member = gzip(text_bytes(2000, 9));
  const Bytes two = joined({member, member});
  for (std::size_t size = 1; size < member.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_THROW(gunzip(ByteView(member).first(size)), GzipError);
    // ...also when a complete member comes first.
    EXPECT_THROW(gunzip(ByteView(two).first(member.size() + size)), GzipError);
  }
}

TEST_F(GzipTest, CorruptMembersFail) {
  const Bytes member = gzip(text_bytes(4000, 10));
  std::vector<std::pair<std::string, Bytes>> cases;
  // Every bit of the CRC-32 and the length, and every bit of a byte in the middle of the body.
  const std::size_t middle = member.size() / 2;
  for (std::size_t at :
       {middle, member.size() - 8, member.size() - 7, member.size() - 6, member.size() - 5,
        member.size() - 4, member.size() - 3, member.size() - 2, member.size() - 1}) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = member;
      flipped[at] ^= static_cast<std::uint8_t>(1 << bit);
      cases.emplace_back("byte " + std::to_string(at) + " bit " + std::to_string(bit), flipped);
    }
  }
  Bytes method = member;
  method[2] = 7;
  cases.emplace_back("unknown method", method);
  cases.emplace_back("zeros only", Bytes(10, 0));
  cases.emplace_back("zeros before a member", joined({Bytes(2, 0), member}));
  cases.emplace_back("text instead of gzip", to_bytes("hello"));
  for (const char* tail : {"x", "\x1f", "\x1f\x8b", "\x01\x02\x03"}) {
    cases.emplace_back(std::string("trailing ") + tail, joined({member, to_bytes(tail)}));
    cases.emplace_back(std::string("zeros then trailing ") + tail,
                       joined({member, Bytes(4, 0), to_bytes(tail)}));
  }
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(gunzip(in), GzipError);
  }
}

TEST_F(GzipTest, PeakMemoryStaysNearTheOutputSize) {
  // Just past a power of two, where a doubling buffer is at its worst.
  const std::size_t size = 8 * 1024 * 1024 + 1;
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  const Bytes member = gzip(data);
  const std::pair<const char*, Bytes> cases[] = {
      {"one member", member},
      // The trailer states the length of the last member only.
      {"two members",
       joined({gzip(ByteView(data).first(size / 2)), gzip(ByteView(data).subspan(size / 2))})},
      // The last four bytes state no length at all.
      {"zeros after the member", joined({member, Bytes(4, 0)})},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    const std::size_t before = g_held;
    g_peak = before;
    const Bytes out = gunzip(in);
    if (KORVANE_COUNTS_ALLOCATIONS) {
      EXPECT_LE(g_peak - before, size + 512 * 1024);
    }
    EXPECT_EQ(data, out);
  }
  // Bytes that are no gzip get no buffer sized after them.
  const Bytes junk(1024 * 1024, 'x');
  const std::size_t before = g_held;
  g_peak = before;
  EXPECT_THROW(gunzip(junk), GzipError);
  if (KORVANE_COUNTS_ALLOCATIONS) {
    EXPECT_LE(g_peak - before, 256 * 1024u);
  }
}

TEST_F(GzipTest, OutputCap) {
  const Bytes a = text_bytes(100 * 1024, 11);
  const Bytes gz = gzip(a);
  EXPECT_EQ(a, gunzip(gz, a.size()));
  EXPECT_THROW(gunzip(gz, a.size() - 1), GzipError);
  EXPECT_TRUE(gunzip({}, 0).empty());
  EXPECT_EQ(Bytes{}, gunzip(gzip({}), 0));
  // The cap counts the members together.
  EXPECT_EQ(joined({a, a}), gunzip(joined({gz, gz}), 2 * a.size()));
  EXPECT_THROW(gunzip(joined({gz, gz}), 2 * a.size() - 1), GzipError);
  // A small bomb: 64 MiB of zeros is about 64 KiB of gzip.
  const Bytes bomb = gzip(Bytes(64 * 1024 * 1024, 0));
  EXPECT_LT(bomb.size(), 128 * 1024u);
  EXPECT_THROW(gunzip(bomb, 1024 * 1024), GzipError);
}

}  // namespace
}  // namespace korvane
