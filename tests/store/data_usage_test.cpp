/*
 * Checks how file sizes under the data folder are split between owned and shared, and how the size
 * of one owned item is looked up. The fixture creates a database before each test, and the tests
 * lay out real files and links by relative path, so the data folder is expected under the current
 * directory. Printed output is captured in several tests along with the results, since a silent
 * zero and a zero with a warning mean different things.
 */
#include "korvane/store/data_usage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using database_connection::query_one;
using namespace database_query;
using testing::capture_stdout;

class DataUsageTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
  }

  // Adds a data_owned row and returns its id.
  static std::int64_t add_owned(const std::string& name) {
    database_connection::insert("INSERT INTO data_owned (name) VALUES (?)", {name});
    // The lookup goes by name, which the schema keeps unique, so it finds the row just added.
    return query_one("SELECT id FROM data_owned WHERE name = ?", {name})->as_int();
  }

  static void write_file(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }
};

TEST_F(DataUsageTest, SizesWithoutDataFolderAreZero) {
  const std::string out = capture_stdout([] {
    EXPECT_EQ(0, get_shared_files_size());
    EXPECT_EQ(0, get_owned_files_size());
  });
  EXPECT_EQ("", out);
}

TEST_F(DataUsageTest, SizesFollowThePlainPrefixAndSkipLinks) {
  struct File {
    const char* path;
    std::size_t size;
    bool owned;
  };
  const File files[] =
      {
          {"data/3/x", 100, false},           {"data/3/deeper/y", 20, false},
          {"data/other", 3, false},           {"data/local/x.aes", 1000, true},
          {"data/localfoo/z", 7, true},        // the prefix test is plain text
          {"data/localtop", 50000, true},      // a file directly in data named local...
          {"data/locaX/w", 300000, false},     // not the prefix
          {"data/3/local/v", 4000000, false},  // "local" below another folder is shared
      };
  // Shared comes to 4300123 and owned to 51007. The sizes differ in their digits, so a wrong total
  // shows which file was put on the wrong side.
  std::int64_t owned = 0;
  std::int64_t shared = 0;
  for (const auto& f : files) {
    write_file(f.path, f.size);
    (f.owned ? owned : shared) += static_cast<std::int64_t>(f.size);
  }
  // Links count as neither kind and are not entered.
  write_file("outside/big", 90000000);
  // Following one link into outside would add 90000000 to a total. The dangling one must not raise
  // an error or print a message either.
  fs::create_symlink(fs::absolute("outside/big"), "data/3/link-to-file");
  fs::create_symlink(fs::absolute("outside/big"), "data/local/link.aes");
  fs::create_symlink(fs::absolute("outside"), "data/3/link-to-folder");
  fs::create_symlink(fs::absolute("outside"), "data/local/link-to-folder");
  fs::create_symlink("nowhere", "data/3/dangling");

  const std::string out = capture_stdout([&] {
    EXPECT_EQ(shared, get_shared_files_size());
    EXPECT_EQ(owned, get_owned_files_size());
  });
  EXPECT_EQ("", out);
}

TEST_F(DataUsageTest, DataFolderGivenAsLinkIsWalked) {
  write_file("real/3/x", 10);
  write_file("real/local/a.aes", 4);
  // Here data itself is a link and is followed, unlike the links below it in the test above.
  fs::create_symlink(fs::absolute("real"), "data");
  EXPECT_EQ(10, get_shared_files_size());
  EXPECT_EQ(4, get_owned_files_size());
}

TEST_F(DataUsageTest, OwnedFileSize) {
  const auto id = add_owned("photo's");
  write_file("data/local/photo's.aes", 108);
  std::string out = capture_stdout([&] { EXPECT_EQ(108, get_owned_file_size(id)); });
  EXPECT_EQ("", out);

  out = capture_stdout([&] { EXPECT_EQ(0, get_owned_file_size(id + 1)); });
  EXPECT_EQ("", out) << "an id without a row is silent";

  // The row stays while its file goes: the size is still 0, but now a warning names the path.
  fs::remove("data/local/photo's.aes");
  out = capture_stdout([&] { EXPECT_EQ(0, get_owned_file_size(id)); });
  EXPECT_EQ("#Warning: database contains missing file: data/local/photo's.aes\n", out);
}

}  // namespace
}  // namespace korvane
