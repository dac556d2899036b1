#include "korvane/util/parallel_gzip.hpp"

#include <archive.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/util/error.hpp"
#include "korvane/util/helpers.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_data.hpp"

namespace korvane {
namespace {

using testing::random_bytes;
using testing::read_file;
using testing::text_bytes;
using testing::write_file;

using helpers::gunzip;
using helpers::ParallelGzipOptions;
using helpers::ParallelGzipWriter;
using testing::run_command;

class ParallelGzipTest : public testing::NodeTest {};

constexpr std::size_t kMemberHeaderBytes = 20;

// Compresses `data`, handed over in pieces of `piece` bytes (all at once when 0).
Bytes compress(ByteView data, ParallelGzipOptions options, std::size_t piece = 0) {
  Bytes out;
  ParallelGzipWriter writer(
      [&](ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }, options);
  if (piece == 0) piece = std::max<std::size_t>(data.size(), 1);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    writer.write(data.subspan(at, std::min(piece, data.size() - at)));
  }
  writer.finish();
  EXPECT_EQ(data.size(), writer.bytes_in());
  EXPECT_EQ(out.size(), writer.bytes_out());
  return out;
}

// The stream after the first member's header, the one place that holds the time.
Bytes body(const Bytes& stream) { return Bytes(stream.begin() + kMemberHeaderBytes, stream.end()); }

std::uint32_t le32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The sizes the members' headers give, walking the stream by them; empty when a header does
// not have the layout.
std::vector<std::size_t> member_sizes(const Bytes& stream) {
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < stream.size();) {
    const Bytes head_start = {0x1f, 0x8b, 8, 4};
    const Bytes extra = {8, 0, 'K', 'Z', 4, 0};
    if (stream.size() - at < kMemberHeaderBytes ||
        !std::equal(head_start.begin(), head_start.end(), stream.begin() + at) ||
        !std::equal(extra.begin(), extra.end(), stream.begin() + at + 10)) {
      return {};
    }
    sizes.push_back(le32(stream, at + 16));
    at += sizes.back();
  }
  return sizes;
}

TEST_F(ParallelGzipTest, RoundTripsWithAnyWorkerCount) {
  constexpr std::size_t kBlock = 16 * 1024;  // below the 32 KiB window: dictionaries span blocks
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"exactly one block", text_bytes(kBlock, 1)},
      {"exactly five blocks", text_bytes(5 * kBlock, 2)},
      {"five blocks and one byte", text_bytes(5 * kBlock + 1, 3)},
      {"five blocks less one byte", text_bytes(5 * kBlock - 1, 4)},
      {"random", random_bytes(7 * kBlock + 123, 5)},
      {"zeros", Bytes(40 * kBlock, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes one = compress(c.data, {.workers = 1, .block_bytes = kBlock});
    const Bytes four = compress(c.data, {.workers = 4, .block_bytes = kBlock});
    EXPECT_EQ(c.data, gunzip(one));
    // One member per block, each of the size its header says, the last one ending the stream.
    const std::size_t blocks = std::max<std::size_t>(1, (c.data.size() + kBlock - 1) / kBlock);
    const std::vector<std::size_t> sizes = member_sizes(one);
    EXPECT_EQ(blocks, sizes.size());
    // The blocks do not depend on which worker made them: only the first header's time may
    // differ.
    EXPECT_EQ(body(one), body(four));
    // Nor on how the input was handed over.
    EXPECT_EQ(body(one), body(compress(c.data, {.workers = 3, .block_bytes = kBlock}, 1000)));
  }
}

TEST_F(ParallelGzipTest, DefaultBlocksAtExactMultiples) {
  for (const std::size_t blocks : {1u, 2u, 3u}) {
    SCOPED_TRACE(blocks);
    const Bytes data = text_bytes(blocks * helpers::kParallelGzipBlockBytes, blocks);
    const Bytes out = compress(data, {.workers = 2}, 4096);
    EXPECT_EQ(data, gunzip(out));
  }
}

TEST_F(ParallelGzipTest, HeadersAndTrailers) {
  constexpr std::size_t kBlock = 100 * 1024;
  const Bytes data = text_bytes(250 * 1024, 6);
  const Bytes out = compress(data, {.block_bytes = kBlock});
  const std::vector<std::size_t> sizes = member_sizes(out);
  ASSERT_EQ(3u, sizes.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(2, out[at + 8]);    // extra flags: the slowest compression
    EXPECT_EQ(255, out[at + 9]);  // operating system: unknown
    // The time stamps the first member only.
    EXPECT_EQ(i == 0, le32(out, at + 4) != 0);
    // ISIZE: the block's length.
    EXPECT_EQ(std::min(kBlock, data.size() - i * kBlock), le32(out, at + sizes[i] - 4));
    at += sizes[i];
  }
}

// A GNU tar archive of real headers: what the writer compresses in practice.
class ParallelGzipCorpusTest : public ParallelGzipTest {
 protected:
  void SetUp() override {
    ParallelGzipTest::SetUp();
    if (!std::filesystem::is_directory("/usr/include/linux")) GTEST_SKIP() << "no corpus";
    ASSERT_EQ(0, run_command("tar --format=gnu -cf corpus.tar -C /usr/include linux"));
    corpus_ = read_file("corpus.tar");
  }
  Bytes corpus_;
};

TEST_F(ParallelGzipCorpusTest, ReadByGzipPythonAndLibarchive) {
  write_file("ours.tar.gz", compress(corpus_, {.workers = 4}, 10000));
  EXPECT_EQ(0, run_command("gzip -t ours.tar.gz && gzip -dc ours.tar.gz | cmp -s - corpus.tar"));
  EXPECT_EQ(0, run_command("python3 -c \"import tarfile,sys\n"
                           "a=tarfile.open('corpus.tar').getnames()\n"
                           "b=tarfile.open('ours.tar.gz','r:gz').getnames()\n"
                           "sys.exit(0 if a==b and len(a)>100 else 1)\""));

  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  ASSERT_TRUE(reader);
  ASSERT_EQ(ARCHIVE_OK, archive_read_support_filter_gzip(reader.get()));
  ASSERT_EQ(ARCHIVE_OK, archive_read_support_format_raw(reader.get()));
  ASSERT_EQ(ARCHIVE_OK, archive_read_open_filename(reader.get(), "ours.tar.gz", 65536));
  archive_entry* entry = nullptr;
  ASSERT_EQ(ARCHIVE_OK, archive_read_next_header(reader.get(), &entry));
  Bytes inflated;
  std::uint8_t buffer[65536];
  la_ssize_t n = 0;
  while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
    inflated.insert(inflated.end(), buffer, buffer + n);
  }
  EXPECT_EQ(0, n) << archive_error_string(reader.get());
  EXPECT_EQ(corpus_, inflated);
}

TEST_F(ParallelGzipCorpusTest, SizeWithinOnePercentOfGzipNine) {
  ASSERT_EQ(0, run_command("gzip -9 -c corpus.tar > tool.tar.gz"));
  const auto tool_size = std::filesystem::file_size("tool.tar.gz");
  const Bytes ours = compress(corpus_, {});
  EXPECT_LE(static_cast<double>(ours.size()), 1.01 * static_cast<double>(tool_size))
      << "ours " << ours.size() << ", gzip -9 " << tool_size;
}

// Output leaves while input still arrives: no more than about two blocks per worker wait.
TEST_F(ParallelGzipTest, StreamsWithBoundedBlocksInFlight) {
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kBlocks = 200;
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    std::size_t calls = 0;
    ParallelGzipWriter writer([&](ByteView) { ++calls; },
                              {.workers = workers, .block_bytes = kBlock});
    const Bytes data = text_bytes(kBlocks * kBlock, 7);
    for (std::size_t at = 0; at < data.size(); at += kBlock) {
      writer.write(ByteView(data).subspan(at, kBlock));
    }
    // All members but those in flight and the one being filled.
    EXPECT_GE(calls, kBlocks - (2 * workers + 1));
    writer.finish();
    EXPECT_EQ(kBlocks, calls);  // one member per block
  }
}

TEST_F(ParallelGzipTest, FailingSinkCancelsThePipeline) {
  struct Case {
    const char* name;
    std::size_t fail_at;  // the sink call that throws
    std::size_t size;
  };
  const Case cases[] = {
      {"the first member", 0, 1 << 20},
      {"a member while writing", 5, 1 << 20},
      {"the last member", 2, 3 * 4096},
      {"empty input", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    ParallelGzipWriter writer(
        [&](ByteView) {
          if (calls++ == c.fail_at) throw std::runtime_error("disk full");
        },
        {.workers = 4, .block_bytes = 4096});
    const Bytes data = random_bytes(c.size, 8);
    try {
      writer.write(data);
      writer.finish();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("disk full", e.what());
    }
    EXPECT_EQ(c.fail_at + 1, calls);
    // The writer stays cancelled instead of writing a stream with a hole in it.
    EXPECT_THROW(writer.write(data), Error);
    EXPECT_THROW(writer.finish(), Error);
  }
}

// Dropping an unfinished writer neither waits for the rest of the stream nor leaks blocks.
TEST_F(ParallelGzipTest, DroppedBeforeFinishStopsQuietly) {
  std::size_t calls = 0;
  {
    ParallelGzipWriter writer([&](ByteView) { ++calls; }, {.workers = 4, .block_bytes = 1024});
    writer.write(text_bytes(1 << 20, 9));
  }
  EXPECT_LT(calls, (1u << 20) / 1024);
}

TEST_F(ParallelGzipTest, RefusesUnusableOptions) {
  const auto sink = [](ByteView) {};
  EXPECT_THROW(ParallelGzipWriter(sink, {.block_bytes = 0}), Error);
  EXPECT_THROW(ParallelGzipWriter(sink, {.block_bytes = (std::size_t{2} << 20) + 1}), Error);
  ParallelGzipWriter writer(sink, {.workers = 1});
  writer.finish();
  EXPECT_THROW(writer.write(to_bytes("late")), Error);
}

}  // namespace
}  // namespace korvane
