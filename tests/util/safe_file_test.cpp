/*
 * Checks that a SafeFile shows up under its target name only as a whole, and that it leaves no
 * temporary behind when it is dropped. The tests write to a file object in a fresh directory,
 * install or rename it, and then compare the directory's entries and contents. A taken name is
 * tried with and without permission to replace it.
 */
#include "korvane/util/internal/safe_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/util/stale_files.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/program_fixture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SafeFileTest, InstallsWholeFilesAndLeavesNothingElse) {
  for (const bool unnamed : {false, true}) {
    const testing::TempDir dir;
    // The unnamed stream closes at the end of the statement, so "old" is on disk before the
    // SafeFile is made.
    std::ofstream(dir.path() / "target") << "old";
    {
      SafeFile file(dir.path().string(), 0600, unnamed);
      file.write("new text");
      // Until installed, the target is the old file, and a named temporary has the form that
      // leftover scans recognise.
      EXPECT_EQ("old", content_of(dir.path() / "target"));
      for (const auto& name : testing::entries(dir.path())) {
        EXPECT_TRUE(name == "target" || is_temporary_name(name)) << name;
      }
      file.install("target");
    }
    EXPECT_EQ("new text", content_of(dir.path() / "target")) << unnamed;
    EXPECT_EQ(std::vector<std::string>{"target"}, testing::entries(dir.path())) << unnamed;
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir.path() / "target").c_str(), &st));
    // The mask drops the file type from st_mode and keeps the permission bits.
    EXPECT_EQ(0600u, st.st_mode & 07777u);
  }
}

TEST(SafeFileTest, DroppedOrRefusedFilesAreRemoved) {
  const testing::TempDir dir;
  std::ofstream(dir.path() / "taken") << "old";
  {
    SafeFile dropped(dir.path().string(), 0644);
    dropped.write("never installed");
  }
  EXPECT_EQ(std::vector<std::string>{"taken"}, testing::entries(dir.path()));
  {
    // Without replacing, a taken name is kept and reported.
    SafeFile refused(dir.path().string(), 0644);
    refused.write("new");
    refused.sync();
    // rename_to returns the error number, whereas install throws it inside a filesystem_error.
    EXPECT_EQ(EEXIST, refused.rename_to("taken", SafeFile::Replace::kNo));
    try {
      refused.install("taken", SafeFile::Replace::kNo);
      ADD_FAILURE() << "a taken name was replaced";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(EEXIST, error.code().value());
    }
    // The refused attempts above did not use up the temporary, so the same object can still take a
    // free name.
    EXPECT_EQ(0, refused.rename_to("free", SafeFile::Replace::kNo));
  }
  EXPECT_EQ("old", content_of(dir.path() / "taken"));
  EXPECT_EQ("new", content_of(dir.path() / "free"));
  EXPECT_EQ((std::vector<std::string>{"free", "taken"}), testing::entries(dir.path()));
  EXPECT_THROW(SafeFile((dir.path() / "missing").string(), 0600), fs::filesystem_error);
}

}  // namespace
}  // namespace korvane
