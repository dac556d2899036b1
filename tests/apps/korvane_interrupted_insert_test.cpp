// An insertion of a new version killed at each of its fsync calls: whatever the program does
// next (restore, check, backup) sees the version its row names, with that version's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::read_file;
using testing::some_bytes;
using testing::write_file;

class KorvaneInterruptedInsertTest : public testing::ProgramTest {
 protected:
  std::int64_t version() {
    return rows("SELECT data_version FROM data_owned WHERE name = 'big'").at(0).at(0).as_int();
  }
};

TEST_F(KorvaneInterruptedInsertTest, ReadersSeeTheVersionTheRowNames) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string first = some_bytes(300 * 1024, 1);
  const std::string second = some_bytes(300 * 1024, 2);
  write_file(work() / "big.bin", first);
  ASSERT_EQ(0, run("insert big big.bin --quiet").status);
  write_file(work() / "big.bin", second);
  bool finished = false;
  for (int when = 1; when <= 12 && !finished; ++when) {
    SCOPED_TRACE("kill at fsync " + std::to_string(when));
    const int status = traced("-e inject=fsync:signal=SIGKILL:when=" + std::to_string(when),
                              "insert big big.bin --quiet");
    finished = status == 0;
    const std::string& want = version() == 1 ? first : second;

    fs::remove_all(work() / "out");
    const auto restored = run("restore big out --quiet");
    ASSERT_EQ(0, restored.status) << restored.err;
    EXPECT_TRUE(read_file(work() / "out") == want) << "restore gave another version's bytes";
    EXPECT_EQ(0, run("check big").status);

    fs::remove_all(work() / "backup");
    ASSERT_EQ(0, run("backup backup --with-data").status);
    EXPECT_TRUE(read_file(work() / "backup" / "data" / "local" / "big.aes") ==
                read_file(dir() / "data" / "local" / "big.aes"));

    // Back to the first version for the next kill.
    if (version() != 1) {
      rows("DELETE FROM data_owned");
      fs::remove_all(dir() / "data" / "local");
      write_file(work() / "big.bin", first);
      ASSERT_EQ(0, run("insert big big.bin --quiet").status);
      write_file(work() / "big.bin", second);
    }
  }
  EXPECT_TRUE(finished) << "the insertion never got past its fsync calls";
}

}  // namespace
}  // namespace korvane
