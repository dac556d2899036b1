/*
 * Checks by file name and by owner process id which leftovers get deleted and which entries must
 * stay. A forked child that has been reaped supplies the id of an ended process, and the test's
 * own pid that of a running one. Each removal test fills a fresh temporary folder, opens it as a
 * descriptor for the function under test, and compares the names that remain with those expected.
 */
#include "korvane/util/stale_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvane/util/unique_fd.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/program_fixture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
long ended_process() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flush of buffers copied from the parent, so the child
  // leaves no trace in the test's output.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The wait has reaped the child, so not even a zombie still holds the id.
  return pid;
}

TEST(StaleFilesTest, TemporariesHaveAFormNoDataFileHas) {
  struct Case {
    std::string name;
    bool temporary;
  };
  // The true rows share one form: the prefix, digits, a dash, a non-empty tag and ".tmp" at the
  // very end. Each near miss breaks one part, as ".korvane-123-.tmp" does with its empty tag.
  const Case cases[] = {
      {".korvane-123-0badf00d-0.tmp", true},
      {".korvane-123-0badf00d-0.old.tmp", true},
      {".korvane-123-x.tmp", true},
      {temporary_name("tag"), true},
      // Data files ("<name>.aes") of items named like temporaries.
      {".korvane-123-0badf00d-0.tmp.aes", false},
      {".korvane-4000000.aes", false},
      {".korvane-4000000-x.aes", false},
      // Near misses.
      {".korvane-123.tmp", false},
      {".korvane-123-.tmp", false},
      {".korvane--x.tmp", false},
      {".korvane-x1-x.tmp", false},
      {"korvane-123-x.tmp", false},
      {".korvane-restore-123-x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.temporary, is_temporary_name(c.name)) << c.name;
  }
  EXPECT_EQ(123, temporary_owner(".korvane-123-x.tmp"));
  // A generated name must carry the id of the calling process, or a running process's files would
  // look ownerless.
  EXPECT_EQ(static_cast<long>(::getpid()), temporary_owner(temporary_name("a")));
  EXPECT_FALSE(temporary_owner("item.aes").has_value());
}

TEST(StaleFilesTest, OnlyTemporariesOfEndedProcessesAreRemoved) {
  const testing::TempDir dir;
  const std::string ended = std::to_string(ended_process());
  const std::vector<std::string> stale = {".korvane-" + ended + "-a.tmp",
                                          ".korvane-" + ended + "-b.old.tmp"};
  const std::vector<std::string> kept = {
      ".korvane-" + ended + ".aes",        // an item named ".korvane-<pid>"
      ".korvane-" + ended + "-a.tmp.aes",  // an item named like a temporary
      temporary_name("live"),              // this process still runs
      "item.aes",
  };
  for (const auto& name : stale) std::ofstream(dir.path() / name) << "x";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "x";
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  remove_stale_temporaries(folder.get());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, left);
}

TEST(StaleFilesTest, LeftoversOfTheGivenFormAndKindAreRemoved) {
  const std::string ended = std::to_string(ended_process());
  const std::string live = std::to_string(::getpid());
  // Binds the prefix, leaving a function from name to owner, which is what the form takes as its
  // first member.
  const auto owner = [](std::string_view name) { return owner_after_prefix(name, ".run-"); };
  struct Case {
    const char* what;
    LeftoverForm form;
    std::vector<std::string> left;  // of the entries made below
  };
  // Made in each case: a file and a folder (with a file, a folder and a link inside) of an
  // ended process, the same of a running one, and names of another form.
  const std::string file = ".run-" + ended + "-f";
  const std::string folder = ".run-" + ended + ".d";
  const std::vector<std::string> others = {".run-" + live + "-f", ".run-" + live + ".d",
                                           ".run-x-" + ended, "run-" + ended + "-f"};
  // Adds the entries that survive in every case to those that this case spares.
  const auto with = [&](std::vector<std::string> names) {
    names.insert(names.end(), others.begin(), others.end());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The flags after the owner function select files, then folders; with only the function given,
  // files go and folders stay. The last row expects the same as "both", since the user running the
  // test made all the entries.
  const Case cases[] = {
      {"files", {owner}, with({folder})},
      {"folders", {owner, false, true}, with({file})},
      {"both", {owner, true, true}, with({})},
      {"own user's", {owner, true, true, true}, with({})},
  };
  for (const auto& c : cases) {
    const testing::TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "kept") << "x";
    // Index 1 is missing here because that name is the running process's folder, made in the next
    // loop.
    for (const auto& name : {file, others[0], others[2], others[3]}) {
      std::ofstream(dir.path() / name) << "x";
    }
    for (const auto& name : {folder, others[1]}) {
      fs::create_directories(dir.path() / name / "sub");
      std::ofstream(dir.path() / name / "sub" / "f") << "x";
      fs::create_directory_symlink(outside, dir.path() / name / "link");
    }
    const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_leftovers(fd.get(), c.form);
    std::vector<std::string> want = c.left;
    // The link target lies in the scanned folder too and lacks the prefix, so it must remain. It
    // is appended to a sorted list, hence the second sort.
    want.push_back("outside");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, testing::entries(dir.path())) << c.what;
    // A link inside a removed folder is removed, never followed.
    EXPECT_TRUE(fs::exists(outside / "kept")) << c.what;
  }
  EXPECT_EQ(12, owner_after_prefix(".run-12.d", ".run-"));
  EXPECT_EQ(12, owner_after_prefix(".run-12-x", ".run-"));
  // A dot or dash must follow the digits: ".run-12.d" gives 12, while a name that ends after them
  // or runs on with a letter has no owner.
  EXPECT_FALSE(owner_after_prefix(".run-12", ".run-").has_value());
  EXPECT_FALSE(owner_after_prefix(".run-12x", ".run-").has_value());
}

}  // namespace
}  // namespace korvane
