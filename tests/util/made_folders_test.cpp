/*
 * Checks an object that makes the missing folders of a path and, unless keep() was called, removes
 * them when it is destroyed. The inner blocks end its life before the checks on what remains.
 */
#include "korvane/util/made_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class MadeFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of tests running at the same time apart.
    root_ = fs::temp_directory_path() /
            ("korvane.MadeFoldersTest." + std::to_string(::getpid()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "old");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(MadeFoldersTest, MissingFoldersGoAgainUnlessKept) {
  {
    const MadeFolders made(root_ / "old/a/b/c");
    EXPECT_TRUE(fs::is_directory(root_ / "old/a/b/c"));
  }
  EXPECT_FALSE(fs::exists(root_ / "old/a"));
  EXPECT_TRUE(fs::is_directory(root_ / "old")) << "a folder that was there stays";
  {
    MadeFolders made(root_ / "new/x");
    made.keep();
  }
  EXPECT_TRUE(fs::is_directory(root_ / "new/x"));
}

TEST_F(MadeFoldersTest, AFolderThatGainedContentStays) {
  {
    const MadeFolders made(root_ / "a/b");
    // The temporary stream closes at the end of this statement, so a/kept.txt is there when the
    // cleanup runs: b is empty and goes, a stays.
    std::ofstream(root_ / "a/kept.txt") << "x";
  }
  EXPECT_FALSE(fs::exists(root_ / "a/b"));
  EXPECT_TRUE(fs::exists(root_ / "a/kept.txt"));
}

TEST_F(MadeFoldersTest, AFileInTheWayFailsAndLeavesNothing) {
  std::ofstream(root_ / "old/file") << "x";
  try {
    // A regular file cannot hold folders, so the constructor itself throws.
    const MadeFolders made(root_ / "old/file/new/deeper");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(ENOTDIR, error.code().value());
  }
  EXPECT_TRUE(fs::is_regular_file(root_ / "old/file"));
}

}  // namespace
}  // namespace korvane
