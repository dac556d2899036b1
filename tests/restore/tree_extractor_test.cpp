#include "korvane/restore/internal/tree_extractor.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvane/restore/restore_data.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/program_fixture.hpp"

namespace korvane::restore_data {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 4;
constexpr std::size_t kFileSize = 32 * 1024;

// A plain GNU tar stream of a folder "dir" with kFiles files, written with libarchive.
std::string make_tar() {
  std::string tar(1 << 20, '\0');
  std::size_t used = 0;
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(),
                                                              &archive_write_free);
  archive_write_set_format_gnutar(out.get());
  archive_write_set_bytes_in_last_block(out.get(), 1);
  EXPECT_EQ(ARCHIVE_OK, archive_write_open_memory(out.get(), tar.data(), tar.size(), &used));
  for (int i = 0; i < kFiles; ++i) {
    const std::string content = testing::some_bytes(kFileSize, static_cast<unsigned>(i));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), ("dir/f" + std::to_string(i)).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    EXPECT_EQ(ARCHIVE_OK, archive_write_header(out.get(), entry.get()));
    EXPECT_EQ(static_cast<la_ssize_t>(content.size()),
              archive_write_data(out.get(), content.data(), content.size()));
  }
  EXPECT_EQ(ARCHIVE_OK, archive_write_close(out.get()));
  tar.resize(used);
  return tar;
}

// Hands out a stream in small pieces with a pause before each, so that an extraction lasts
// long enough for the caller's thread to poll several times.
class SlowSource final : public ByteSource {
 public:
  explicit SlowSource(std::string bytes) : bytes_(std::move(bytes)) {}
  ByteView next() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::size_t size = std::min<std::size_t>(kPiece, bytes_.size() - at_);
    const ByteView piece(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + at_, size);
    at_ += size;
    ++pieces_;
    return piece;
  }
  int pieces() const { return pieces_.load(); }
  int total_pieces() const { return static_cast<int>(bytes_.size() / kPiece) + 1; }

 private:
  static constexpr std::size_t kPiece = 512;
  std::string bytes_;
  std::size_t at_ = 0;
  std::atomic<int> pieces_{0};
};

// The members are written below the root on another thread while the caller's thread polls;
// the process's working directory never moves, although the writing thread works in the root.
TEST(TreeExtractorTest, WritesBelowTheRootWhileTheCallerPolls) {
  testing::TempDir temp;
  const fs::path root = temp.path() / "root";
  fs::create_directory(root);
  const fs::path start = fs::current_path();
  std::atomic<bool> stop{false};
  std::atomic<bool> moved{false};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (fs::current_path() != start) moved = true;
    }
  });
  SlowSource source(make_tar());
  const auto caller = std::this_thread::get_id();
  int polls = 0;
  bool elsewhere = false;
  TreeExtractor(source, root.string()).run([&] {
    ++polls;
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  stop = true;
  watcher.join();
  EXPECT_FALSE(moved.load());
  EXPECT_GE(polls, 1);
  EXPECT_FALSE(elsewhere);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(testing::some_bytes(kFileSize, static_cast<unsigned>(i)),
              testing::read_file(root / "dir" / ("f" + std::to_string(i))));
  }
  EXPECT_FALSE(fs::exists(start / "dir"));
}

// An exception of the caller's poll stops the writing thread soon, and it is what run() throws.
TEST(TreeExtractorTest, AFailingPollStopsTheExtraction) {
  testing::TempDir temp;
  const fs::path root = temp.path() / "root";
  fs::create_directory(root);
  SlowSource source(make_tar());
  try {
    TreeExtractor(source, root.string()).run([] { throw std::runtime_error("caller gave up"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("caller gave up", e.what());
  }
  EXPECT_LT(source.pieces(), source.total_pieces() / 2);
}

// Our archives end with the end-of-archive marker; a stream cut after a member, which
// libarchive alone would take for a whole archive, is refused, in a check and when writing.
TEST(TreeExtractorTest, StreamWithoutItsEndMarkerIsTruncated) {
  const std::string whole = make_tar();
  ASSERT_EQ(std::string(1024, '\0'), whole.substr(whole.size() - 1024));
  testing::TempDir temp;
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{512}, std::size_t{1024}, 1024 + 512 + kFileSize}) {
    SCOPED_TRACE(cut);
    const fs::path root = temp.path() / ("root" + std::to_string(cut));
    fs::create_directory(root);
    for (const bool write : {false, true}) {
      SlowSource source(whole.substr(0, whole.size() - cut));
      std::optional<std::string> into;
      if (write) into = root.string();
      if (cut == 0) {
        EXPECT_NO_THROW(TreeExtractor(source, into).run());
      } else {
        EXPECT_THROW(TreeExtractor(source, into).run(), RestoreError);
      }
    }
  }
}

}  // namespace
}  // namespace korvane::restore_data
