#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "korvane/insert/insert_data.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/util/error.hpp"
#include "tests/insert/insert_support.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using insert_data::insert_folder;
using testing::capture_stdout;
using testing::read_file;
using testing::stored_item;
using testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InsertFolderTest : public testing::InsertTest {
 protected:
  // base/tree with files, links, hard links, a named pipe and folders.
  void make_tree() {
    write_file("base/tree/a.txt", "alpha");
    write_file("base/tree/sub/b.txt", "beta");
    write_file("base/tree/sub/deeper/c.log", "gamma");
    fs::create_directories("base/tree/empty");
    fs::create_symlink("a.txt", "base/tree/link-to-a");
    fs::create_symlink("missing", "base/tree/dangling");
    fs::create_directory_symlink("sub", "base/tree/link-to-sub");
    write_file("base/tree/hard1", "hard");
    fs::create_hard_link("base/tree/hard1", "base/tree/sub/hard2");
    ASSERT_EQ(0, ::mkfifo("base/tree/fifo", 0600));
  }

  // Decrypts item `name`, checks it is a gzip-compressed GNU tar archive, extracts it with GNU
  // tar into `into` and returns its member names.
  std::set<std::string> extract(const std::string& name, const std::string& into) {
    write_file(into + ".tar.gz", testing::decrypt_item(name));
    std::string tar;
    EXPECT_EQ(0, testing::run_command("gzip -dc " + into + ".tar.gz", &tar));
    if (tar.find_first_not_of('\0') != std::string::npos) {  // an empty archive has no header
      EXPECT_GE(tar.size(), 265u);
      EXPECT_EQ(std::string("ustar  \0", 8), tar.substr(257, 8)) << "GNU tar header";
    }
    fs::create_directories(into);
    EXPECT_EQ(0, testing::run_command("tar -xzf " + into + ".tar.gz -C " + into));
    std::string listing;
    EXPECT_EQ(0, testing::run_command("tar -tzf " + into + ".tar.gz", &listing));
    const auto names = lines_of(listing);
    return {names.begin(), names.end()};
  }
};

// An empty folder inside the tree is a member of its own, with its mode and time; the top folder
// and folders that hold something are implied by their members.
TEST_F(InsertFolderTest, EmptyFoldersAreKept) {
  write_file("base/tree/a.txt", "alpha");
  fs::create_directories("base/tree/meta/emptydir");
  fs::create_directories("base/tree/void");
  ASSERT_EQ(0, ::chmod("base/tree/void", 0750));
  const timespec times[2] = {{0, UTIME_OMIT}, {1620172800, 0}};  // 2021-05-05
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, "base/tree/void", times, 0));
  const std::string out = capture_stdout([] { insert_folder("pack", "base", "tree", ""); });
  EXPECT_THAT(lines_of(out),
              ::testing::IsSupersetOf(
                  {"# ADD: tree/a.txt", "# ADD: tree/meta/emptydir/", "# ADD: tree/void/"}));
  EXPECT_EQ((std::set<std::string>{"tree/a.txt", "tree/meta/emptydir/", "tree/void/"}),
            extract("pack", "out"));
  EXPECT_TRUE(fs::is_directory("out/tree/meta/emptydir"));
  struct stat st {};
  ASSERT_EQ(0, ::stat("out/tree/void", &st));
  EXPECT_EQ(0750U, st.st_mode & 07777);
  EXPECT_EQ(1620172800, st.st_mtim.tv_sec);
}

TEST_F(InsertFolderTest, ArchiveHoldsFilesLinksAndHardLinks) {
  make_tree();
  const std::string out = capture_stdout(
      [] { insert_folder("pack", "base", "tree", "\\.txt$|link|dangling|hard|fifo"); });

  auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ("Insert folder: tree", lines.front());
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ((std::vector<std::string>{"Insert new/update data:", "Name: pack", "Folder: base",
                                      "File: pack.tar.gz"}),
            tail);
  const std::vector<std::string> walk(lines.begin() + 1, lines.end() - 4);
  EXPECT_THAT(walk,
              ::testing::UnorderedElementsAre(
                  "# ADD: tree/a.txt", "# ADD: tree/link-to-a", "# ADD: tree/dangling",
                  "# ADD: tree/hard1", "# ADD: tree/fifo", "# ADD: tree/sub/b.txt",
                  "# ADD: tree/sub/hard2", "# SKIP: tree/sub/deeper/c.log", "# SKIP: tree/empty/"));
  // Top-down: a folder's own entries come before those of its subfolders.
  std::vector<std::size_t> depths;
  for (const auto& line : walk) {
    if (!line.ends_with('/')) depths.push_back(std::count(line.begin(), line.end(), '/'));
  }
  EXPECT_TRUE(std::is_sorted(depths.begin(), depths.end())) << out;

  EXPECT_FALSE(fs::exists("base/pack.tar.gz")) << "the archive is removed";
  EXPECT_EQ(fs::canonical(dir()), fs::canonical(fs::current_path()));
  const auto item = stored_item("pack");
  EXPECT_EQ((Row{Value(1), Value("pack.tar.gz"), Value(testing::kOwnPublicKey), Value("0")}),
            Row(item.row.begin() + 2, item.row.end()));

  const auto names = extract("pack", "out");
  EXPECT_EQ((std::set<std::string>{"tree/a.txt", "tree/link-to-a", "tree/dangling", "tree/hard1",
                                   "tree/fifo", "tree/sub/b.txt", "tree/sub/hard2"}),
            names);
  EXPECT_EQ("alpha", read_file("out/tree/a.txt"));
  EXPECT_EQ("beta", read_file("out/tree/sub/b.txt"));
  EXPECT_EQ(fs::path("a.txt"), fs::read_symlink("out/tree/link-to-a"));
  EXPECT_EQ(fs::path("missing"), fs::read_symlink("out/tree/dangling"));
  EXPECT_TRUE(fs::equivalent("out/tree/hard1", "out/tree/sub/hard2"));
  EXPECT_EQ("hard", read_file("out/tree/sub/hard2"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status("out/tree/fifo")));
  EXPECT_FALSE(fs::exists("out/tree/empty")) << "the pattern leaves it out";
  EXPECT_FALSE(fs::exists(fs::symlink_status("out/tree/link-to-sub")));

  // Inserting again makes a new version under the same key.
  capture_stdout([] { insert_folder("pack", "base", "tree", "a\\.txt$", true); });
  EXPECT_EQ(Value(2), stored_item("pack").row[2]);
  EXPECT_EQ(item.row[0], stored_item("pack").row[0]);
  EXPECT_EQ((std::set<std::string>{"tree/a.txt"}), extract("pack", "second"));
}

// The archive is encrypted straight into the data file; its digest is taken on the way, per
// version.
TEST_F(InsertFolderTest, EachVersionRecordsTheDigestOfItsDataFile) {
  make_tree();
  std::vector<std::string> digests;
  for (int version = 1; version <= 2; ++version) {
    write_file("base/tree/big.bin", testing::random_text(3 * (1 << 20), version));
    capture_stdout([] { insert_folder("tree", "base", "tree", "", true); });
    std::string out;
    EXPECT_EQ(0, testing::run_command("sha256sum data/local/tree.aes", &out));
    digests.push_back(out.substr(0, 64));
  }
  const std::int64_t id = *database_query::get_link_dataid_by_name("tree");
  EXPECT_NE(digests[0], digests[1]);
  EXPECT_EQ(digests[0], database_query::get_owned_data_digest(id, 1));
  EXPECT_EQ(digests[1], database_query::get_owned_data_digest(id, 2));
}

TEST_F(InsertFolderTest, AbsoluteFolderLosesItsLeadingSlash) {
  make_tree();
  const std::string absolute = (fs::canonical(dir()) / "base/tree").string();
  capture_stdout([&] { insert_folder("abs", "base", "/" + absolute, "a\\.txt$", true); });
  EXPECT_EQ((std::set<std::string>{absolute.substr(1) + "/a.txt"}), extract("abs", "out"));
}

TEST_F(InsertFolderTest, ArchiveIsNeverAddedToItself) {
  write_file("base/x.txt", "x");
  const std::string out = capture_stdout([] { insert_folder("self", "base", ".", ""); });
  EXPECT_THAT(out, ::testing::HasSubstr("# ADD: ./self.tar.gz\n"));
  EXPECT_EQ((std::set<std::string>{"./x.txt"}), extract("self", "out"));
  EXPECT_FALSE(fs::exists("base/self.tar.gz"));
}

TEST_F(InsertFolderTest, SilentAndEmptyMatches) {
  make_tree();
  const std::string out =
      capture_stdout([] { insert_folder("none", "base", "tree", "matches nothing", true); });
  EXPECT_EQ("Insert new/update data:\nName: none\nFolder: base\nFile: none.tar.gz\n", out);
  EXPECT_EQ(std::set<std::string>{}, extract("none", "out"));
}

TEST_F(InsertFolderTest, MissingFolderGivesAnEmptyArchive) {
  fs::create_directories("base");
  capture_stdout([] { insert_folder("nothing", "base", "no-such-folder", ""); });
  EXPECT_EQ(std::set<std::string>{}, extract("nothing", "out"));
}

TEST_F(InsertFolderTest, ExistingArchiveNameIsLeftAlone) {
  make_tree();
  write_file("base/pack.tar.gz", "the user's own file");
  const std::string out = capture_stdout([] { insert_folder("pack", "base", "tree", ""); });
  EXPECT_EQ(
      "Insert folder: tree\n"
      "#Error: the folder archive name is taken, left as it is: base/pack.tar.gz\n",
      out);
  EXPECT_EQ("the user's own file", read_file("base/pack.tar.gz"));
  EXPECT_EQ(testing::StoredItem{}, stored_item("pack"));
}

TEST_F(InsertFolderTest, RefusalsBuildNothing) {
  make_tree();
  EXPECT_THROW(capture_stdout([] { insert_folder("pack", "base", "tree", "(unclosed"); }), Error);
  const std::string out = capture_stdout([] { insert_folder("../up", "base", "tree", ""); });
  EXPECT_EQ("Insert folder: tree\n#Error: invalid data name: \"../up\"\n", out);
  EXPECT_FALSE(fs::exists("base/pack.tar.gz"));
  EXPECT_FALSE(fs::exists("up.tar.gz"));
  EXPECT_FALSE(fs::exists("data"));
}

TEST_F(InsertFolderTest, FailedArchiveIsRemovedAndDirectoryRestored) {
  write_file("base/tree/big", testing::random_text(1024 * 1024, 4));
  {
    // The archive goes straight into the encrypted data file, whose write fails.
    const testing::FileSizeLimit limit(64 * 1024);
    EXPECT_THROW(capture_stdout([] { insert_folder("pack", "base", "tree", ""); }),
                 fs::filesystem_error);
  }
  EXPECT_FALSE(fs::exists("base/pack.tar.gz"));
  EXPECT_EQ(fs::canonical(dir()), fs::canonical(fs::current_path()));
  EXPECT_EQ(testing::StoredItem{}, stored_item("pack"));
}

// Standard output that runs a check on every line the library prints, while it runs.
class LineHook : public std::streambuf {
 public:
  explicit LineHook(std::function<void(const std::string&)> on_line)
      : on_line_(std::move(on_line)), old_(std::cout.rdbuf(this)) {}
  ~LineHook() override { std::cout.rdbuf(old_); }
  LineHook(const LineHook&) = delete;
  LineHook& operator=(const LineHook&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (traits_type::to_char_type(c) != '\n') {
      line_ += traits_type::to_char_type(c);
    } else {
      lines_.push_back(line_);
      on_line_(line_);
      line_.clear();
    }
    return c;
  }

 private:
  std::function<void(const std::string&)> on_line_;
  std::streambuf* old_;
  std::string line_;
  std::vector<std::string> lines_;
};

std::vector<std::string> local_files() {
  std::vector<std::string> names;
  if (!fs::exists("data/local")) return names;
  for (const auto& entry : fs::directory_iterator("data/local")) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Whether another open of `path` finds it locked.
bool locked_by_another(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// While the folder passes, its archive's name is held by a small placeholder that the insertion
// keeps locked; the archive itself never appears in the base folder.
TEST_F(InsertFolderTest, ArchiveNameIsHeldWhileTheFolderPasses) {
  make_tree();
  std::vector<std::uintmax_t> sizes;
  std::vector<bool> locks;
  {
    const fs::path held = dir() / "base/pack.tar.gz";
    LineHook hook([&](const std::string& line) {
      if (!line.starts_with("# ADD:")) return;
      sizes.push_back(fs::file_size(held));
      locks.push_back(locked_by_another(held));
    });
    insert_folder("pack", "base", "tree", "");
  }
  ASSERT_FALSE(sizes.empty());
  EXPECT_LT(sizes[0], 100u);
  EXPECT_EQ(std::vector<std::uintmax_t>(sizes.size(), sizes[0]), sizes);
  EXPECT_EQ(std::vector<bool>(locks.size(), true), locks);
  EXPECT_FALSE(fs::exists("base/pack.tar.gz"));
  EXPECT_EQ(std::vector<std::string>{"pack.aes"}, local_files());
}

// A file that cannot be read stops the compression under way: no row, no data file, no
// archive, and the base folder as it was.
TEST_F(InsertFolderTest, VanishingFileCancelsThePipeline) {
  // Several megabytes go first (a folder's own files come before its subfolders), so that
  // blocks are in flight when the file goes missing.
  for (int i = 0; i < 4; ++i) {
    write_file("base/tree/big" + std::to_string(i), testing::random_text(1 << 20, i));
  }
  write_file("base/tree/z/victim", "gone before it is read");
  {
    const fs::path victim = dir() / "base/tree/z/victim";
    LineHook hook([&](const std::string& line) {
      if (line == "# ADD: tree/z/victim") fs::remove(victim);
    });
    try {
      insert_folder("pack", "base", "tree", "");
      ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ("tree/z/victim", e.path1().string());
    }
    EXPECT_THAT(hook.lines(), ::testing::Not(::testing::Contains("Insert new/update data:")));
  }
  EXPECT_EQ(testing::StoredItem{}, stored_item("pack"));
  EXPECT_EQ(std::vector<std::string>{}, local_files());
  EXPECT_FALSE(fs::exists("base/pack.tar.gz"));
  EXPECT_EQ(fs::canonical(dir()), fs::canonical(fs::current_path()));
}

// A stored key that cannot be used is reported where inserting the finished archive reported
// it: after the walk and the insertion's own lines. Nothing changes.
TEST_F(InsertFolderTest, UnusableStoredKeyIsReportedAfterTheWalk) {
  write_file("base/tree/a.txt", "alpha");
  capture_stdout([] { insert_folder("pack", "base", "tree", "", true); });
  database_connection::update("UPDATE data_owned SET key = 'not hex' WHERE name = 'pack'");
  const auto before = stored_item("pack");
  {
    LineHook hook([](const std::string&) {});
    EXPECT_THROW(insert_folder("pack", "base", "tree", ""), Error);
    EXPECT_EQ((std::vector<std::string>{"Insert folder: tree", "# ADD: tree/a.txt",
                                        "Insert new/update data:", "Name: pack", "Folder: base",
                                        "File: pack.tar.gz"}),
              hook.lines());
  }
  EXPECT_EQ(before, stored_item("pack"));
  EXPECT_EQ(std::vector<std::string>{"pack.aes"}, local_files());
  EXPECT_FALSE(fs::exists("base/pack.tar.gz"));
}

// Standard output while a folder is archived: at the end of each line it waits until another
// thread has looked twice more, so that the looks fall in the middle of the walk.
class LookEveryLine final : public std::streambuf {
 public:
  explicit LookEveryLine(const std::atomic<int>& looks) : looks_(looks) {}
  int lines() const { return lines_; }

 protected:
  int_type overflow(int_type c) override { return c; }
  int sync() override {
    const int start = looks_.load();
    while (looks_.load() < start + 2) std::this_thread::yield();
    ++lines_;
    return 0;
  }

 private:
  const std::atomic<int>& looks_;
  int lines_ = 0;
};

TEST_F(InsertFolderTest, OtherThreadsNeverSeeTheWorkingDirectoryMove) {
  make_tree();
  write_file("marker", "beside the base folder");
  const fs::path start = fs::current_path();
  std::atomic<bool> stop{false};
  std::atomic<bool> moved{false};
  std::atomic<int> looks{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (::access("marker", F_OK) != 0 || fs::current_path() != start) moved = true;
      ++looks;
    }
  });
  LookEveryLine gate(looks);
  std::streambuf* const standard_output = std::cout.rdbuf(&gate);
  try {
    insert_folder("pack", "base", "tree", "\\.txt$");
  } catch (...) {
    ADD_FAILURE() << "insert_folder threw";
  }
  std::cout.rdbuf(standard_output);
  stop = true;
  watcher.join();
  EXPECT_FALSE(moved.load());
  EXPECT_GE(gate.lines(), 10) << "every entry of the walk printed its line";
  EXPECT_EQ((std::set<std::string>{"tree/a.txt", "tree/sub/b.txt"}), extract("pack", "out"));
}

// The same, seen by the kernel: a whole insert_folder test run under strace makes no fchdir
// call, and only the test fixture's own chdir calls (to absolute paths).
TEST_F(InsertFolderTest, ArchivingMakesNoChdirCall) {
  if (testing::run_command("command -v strace > /dev/null") != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The leak checker cannot run under a tracer.
  const std::string command =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
      "strace -f -qq -e trace=chdir,fchdir -e signal=none -o trace.txt " +
      self + " --gtest_filter=InsertFolderTest.ArchiveHoldsFilesLinksAndHardLinks > /dev/null 2>&1";
  ASSERT_EQ(0, testing::run_command(command));
  const auto calls = lines_of(read_file("trace.txt"));
  EXPECT_FALSE(calls.empty()) << "the fixture's own chdir calls are traced";
  for (const auto& call : calls) {
    EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr("fchdir(")));
    EXPECT_THAT(call, ::testing::HasSubstr("chdir(\"/"));
  }
}

TEST_F(InsertFolderTest, CwdScopeRestoresOnEveryExit) {
  fs::create_directories("inner");
  const fs::path start = fs::current_path();
  {
    const auto scope = insert_data::cwd("inner");
    EXPECT_EQ(fs::canonical(start / "inner"), fs::canonical(fs::current_path()));
  }
  EXPECT_EQ(start, fs::current_path());
  try {
    const auto scope = insert_data::cwd("inner");
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start, fs::current_path());
  EXPECT_THROW(static_cast<void>(insert_data::cwd("no-such-folder")), fs::filesystem_error);
  EXPECT_EQ(start, fs::current_path());
}

// Runs insert_folder("pack", "base", "tree", "") in a child process that calls `on_add` at its
// first "# ADD:" line, and returns the child's id.
pid_t insert_in_child(const std::function<void()>& on_add) {
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    bool first = true;
    LineHook hook([&](const std::string& line) {
      if (first && line.starts_with("# ADD:")) {
        first = false;
        on_add();
      }
    });
    insert_folder("pack", "base", "tree", "");
    ::_exit(0);
  }
  return child;
}

// A folder insertion killed halfway leaves its placeholder; the next insertion of the folder
// takes it for what it is and goes on. An empty file under the name (what earlier versions left)
// counts as such a leftover too.
TEST_F(InsertFolderTest, PlaceholderOfAnEndedInsertionIsRemoved) {
  make_tree();
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed insertion" : "empty file");
    if (killed) {
      const pid_t child = insert_in_child([] { ::raise(SIGKILL); });
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      write_file("base/pack.tar.gz", "");
    }
    ASSERT_TRUE(fs::exists("base/pack.tar.gz"));
    const auto version = stored_item("pack").row.empty() ? 0 : 1;
    const std::string out = capture_stdout([] { insert_folder("pack", "base", "tree", "a.txt"); });
    EXPECT_EQ(std::string::npos, out.find("#Error")) << out;
    EXPECT_EQ(Value(version + 1), stored_item("pack").row.at(2));
    EXPECT_FALSE(fs::exists("base/pack.tar.gz"));
  }
}

// Two insertions of one folder at once: the second one says that the first one runs, and
// leaves its placeholder alone.
TEST_F(InsertFolderTest, SecondInsertionOfAFolderSaysTheFirstRuns) {
  make_tree();
  int started[2];
  int go_on[2];
  ASSERT_EQ(0, ::pipe(started));
  ASSERT_EQ(0, ::pipe(go_on));
  const pid_t child = insert_in_child([&] {
    static_cast<void>(::write(started[1], "s", 1));
    char byte;
    static_cast<void>(::read(go_on[0], &byte, 1));
  });
  char byte;
  ASSERT_EQ(1, ::read(started[0], &byte, 1));
  const std::string out = capture_stdout([] { insert_folder("pack", "base", "tree", ""); });
  EXPECT_EQ(
      "Insert folder: tree\n"
      "#Error: another insertion of this folder is running; try again when it has ended: "
      "base/pack.tar.gz\n",
      out);
  EXPECT_TRUE(fs::exists("base/pack.tar.gz"));
  ASSERT_EQ(1, ::write(go_on[1], "g", 1));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {started[0], started[1], go_on[0], go_on[1]}) ::close(fd);
  EXPECT_EQ(Value(1), stored_item("pack").row.at(2));
  EXPECT_FALSE(fs::exists("base/pack.tar.gz"));
}

// A restore refuses devices, so an insertion leaves them out, saying so.
TEST_F(InsertFolderTest, DevicesAreSkipped) {
  write_file("dev/file", "data");
  if (::mknod("dev/null0", S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no device can be made here (needs CAP_MKNOD)";
  }
  const std::string out = capture_stdout([] { insert_folder("dev", ".", "dev", ""); });
  const auto lines = lines_of(out);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "# SKIP: dev/null0")) << out;
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "# ADD: dev/file")) << out;
  EXPECT_EQ(std::set<std::string>{"dev/file"}, extract("dev", "out"));
}

}  // namespace
}  // namespace korvane
