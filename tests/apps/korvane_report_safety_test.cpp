// What the built korvane program prints about rows and names it did not make itself: every
// row is reported, a damaged data folder does not end a report, and names from outside reach
// the terminal with their control characters escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::ProgramResult;

class KorvaneReportSafetyTest : public testing::ProgramTest {};

TEST_F(KorvaneReportSafetyTest, CheckReportsRowsThatNoNameReaches) {
  rows("INSERT INTO data_owned (id, name) VALUES (7, NULL)");
  rows("INSERT INTO data_owned (id, name) VALUES (8, X'6e616d65')");
  const ProgramResult result = run("check");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(
      "FAILED row 7: its name is null, so the item cannot be restored\n"
      "FAILED row 8: its name is not text, so the item cannot be restored\n",
      result.out);
  EXPECT_EQ("korvane: 2 of 2 items failed the check\n", result.err);
}

TEST_F(KorvaneReportSafetyTest, StatusGoesOnPastADataFolderThatIsALinkLoop) {
  rows("INSERT INTO data_owned (name, originalfilename) VALUES ('video', 'video.mp4')");
  fs::create_directories(dir() / "data");
  fs::remove_all(dir() / "data" / "local");
  fs::create_symlink("local", dir() / "data" / "local");
  const ProgramResult result = run("status");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos,
            result.out.find("#Warning: cannot measure file: data/local/video.aes: Too many "
                            "levels of symbolic links\n"))
      << result.out;
  EXPECT_NE(std::string::npos, result.out.find("[video]")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("Good nodes:")) << result.out;
}

TEST_F(KorvaneReportSafetyTest, NamesReachTheTerminalEscaped) {
  rows(
      "INSERT INTO data_owned (name, originalfilename) VALUES "
      "(char(101, 118, 105, 108, 10, 111, 107, 32, 102, 111, 114, 103, 101, 100), "
      "char(27) || '[2Jx')");
  ProgramResult result = run("check");
  EXPECT_EQ(1, result.status);
  // One line for the one item, its newline shown as an escape rather than a forged "ok" line.
  EXPECT_EQ(0u, result.out.find("FAILED evil\\x0aok forged: ")) << result.out;
  EXPECT_EQ(1, std::count(result.out.begin(), result.out.end(), '\n')) << result.out;

  result = run("status");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("[evil\\x0aok forged]")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("\\x1b[2Jx")) << result.out;
  EXPECT_EQ(std::string::npos, result.out.find('\x1b')) << result.out;

  result = run("restore \"$(printf 'x\\033]0;title\\007')\" dest");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(std::string::npos, result.err.find('\x1b')) << result.err;
  EXPECT_EQ(std::string::npos, result.err.find('\x07')) << result.err;
}

}  // namespace
}  // namespace korvane
