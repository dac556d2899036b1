// Insertion under hostile conditions: power cuts (the order of the durable writes), killed
// processes, concurrent insertions and a full disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/insert/insert_data.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/util/error.hpp"
#include "tests/insert/insert_support.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using insert_data::insert_our_data;
using testing::capture_stdout;
using testing::decrypt_item;
using testing::read_file;
using testing::stored_item;
using testing::write_file;

// insert_our_data with its output captured.
bool insert(const std::string& name, const std::string& file) {
  bool result = false;
  capture_stdout([&] { result = insert_our_data(name, "", file, "owner", 0); });
  return result;
}

class InsertDurabilityTest : public testing::InsertTest {
 protected:
  // Names in data/local, to find leftovers.
  static std::vector<std::string> local_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("data/local")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Forks a child that waits for start(), so that a tracer can attach first.
class WaitingChild {
 public:
  explicit WaitingChild(const std::function<void()>& work) {
    if (::pipe2(gate_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::cout.flush();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate_[1]);
      char byte;
      static_cast<void>(::read(gate_[0], &byte, 1));
      work();
      ::_exit(0);
    }
    ::close(gate_[0]);
  }
  pid_t pid() const { return pid_; }
  // Lets the child go and waits for its end; true when it ended normally.
  bool run() {
    ::close(gate_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int gate_[2] = {-1, -1};
  pid_t pid_ = -1;
};

bool traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("TracerPid:")) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

// The file-system calls that order an insertion's durable writes, as strace saw them in the
// child running `work`, one per line with descriptors shown as paths.
std::vector<std::string> traced_calls(const std::function<void()>& work) {
  WaitingChild child(work);
  const std::string log = fs::absolute("strace.log").string();
  const std::string command = "strace -qq -f -y -o '" + log +
                              "' -e trace=fsync,fdatasync,rename,renameat,renameat2,linkat,"
                              "unlink,unlinkat -p " +
                              std::to_string(child.pid()) + " 2>/dev/null &";
  EXPECT_EQ(0, std::system(command.c_str()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!traced(child.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(traced(child.pid())) << "strace did not attach";
  EXPECT_TRUE(child.run());
  // strace writes its last lines when the child has gone.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> calls = testing::split_lines(read_file(log));
  fs::remove(log);
  return calls;
}

// Index of the first call at or after `from` that matches `pattern`, or -1.
long find_call(const std::vector<std::string>& calls, const std::string& pattern, long from = 0) {
  const std::regex re(pattern);
  for (long i = std::max(from, 0L); i < static_cast<long>(calls.size()); ++i) {
    if (std::regex_search(calls[static_cast<std::size_t>(i)], re)) return i;
  }
  return -1;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST_F(InsertDurabilityTest, DataFileAndFolderReachTheDiskBeforeTheRowIsCommitted) {
  ASSERT_EQ(0, testing::run_command("command -v strace >/dev/null")) << "strace is needed";
  write_file("in.txt", "content");
  const std::string local = fs::absolute("data/local").string();
  fs::create_directories(local);
  for (const char* round : {"new item", "new version"}) {
    SCOPED_TRACE(round);
    const auto calls = traced_calls([] { insert("item", "in.txt"); });
    // fsync of the data file (a file inside data/local) ...
    const long data_sync = find_call(calls, "f(data)?sync\\(\\d+<" + local + "/[^>]+>");
    // ... before it takes the item's name ...
    const long rename = find_call(calls, "rename.*\"item\\.aes\"", data_sync);
    // ... and the folder's fsync after that ...
    const long folder_sync = find_call(calls, "fsync\\(\\d+<" + local + ">\\)", rename);
    // ... before the commit, which ends with the removal of the journal.
    const long commit = find_call(calls, "unlink.*korvane\\.db-journal", folder_sync);
    EXPECT_GE(data_sync, 0) << joined(calls);
    EXPECT_GT(rename, data_sync) << joined(calls);
    EXPECT_GT(folder_sync, rename) << joined(calls);
    EXPECT_GT(commit, folder_sync) << joined(calls);
    EXPECT_EQ("content", decrypt_item("item"));
  }
  EXPECT_EQ(Value(2), stored_item("item").row.at(2));
}

TEST_F(InsertDurabilityTest, LeftoversOfEndedProcessesAreCleared) {
  write_file("in.txt", "content");
  ASSERT_TRUE(insert("item", "in.txt"));
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // A kill before the journal of a swap is written leaves the previous version under a second
  // name, and the new one half written.
  const std::string dead = ".korvane-" + std::to_string(ended) + "-0badf00d-0";
  fs::create_hard_link("data/local/item.aes", "data/local/" + dead + ".old.tmp");
  write_file("data/local/" + dead + ".tmp", "half");
  const std::string live = ".korvane-" + std::to_string(::getpid()) + "-0badf00d-1.old.tmp";
  write_file("data/local/" + live, "being written");
  const std::string unrelated = ".korvane-notes";
  write_file("data/local/" + unrelated, "kept");

  ASSERT_TRUE(insert("other", "in.txt"));
  EXPECT_EQ((std::vector<std::string>{live, unrelated, "item.aes", "other.aes"}), local_files());
  EXPECT_EQ(15 + 15 + 13 + 4, database_query::get_owned_files_size());
}

// Items may have any valid name, those of temporaries (of ended processes) included: their data
// files are never taken for leftovers.
TEST_F(InsertDurabilityTest, ItemsNamedLikeTemporariesAreKept) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string pid = std::to_string(ended);
  const std::vector<std::string> names = {".korvane-" + pid, ".korvane-" + pid + "-0badf00d-0",
                                          ".korvane-" + pid + "-x.tmp",
                                          ".korvane-" + pid + "-0badf00d-1.old"};
  write_file("in.txt", "content");
  for (const auto& name : names) ASSERT_TRUE(insert(name, "in.txt")) << name;
  ASSERT_TRUE(insert("other", "in.txt"));
  ASSERT_TRUE(insert(names[0], "in.txt"));  // a new version of one of them
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(stored_item(name).file_exists);
    EXPECT_EQ("content", decrypt_item(name));
  }
}

// A kill at each step of an insertion (each call of the calls that order its durable writes)
// leaves the old version or the new one, each with its own row and file, once the next run has
// settled what the kill left: the next insertion or finish_interrupted_insertions.
TEST_F(InsertDurabilityTest, KillAtEveryStepLeavesOneVersionWithItsFile) {
  ASSERT_EQ(0, testing::run_command("command -v strace >/dev/null")) << "strace is needed";
  write_file("old.txt", "the old version");
  write_file("new.txt", "the new version");
  const std::vector<std::string> calls = {"fsync",  "fdatasync", "linkat",
                                          "rename", "renameat",  "renameat2",
                                          "unlink", "unlinkat",  "pwrite64"};
  int kills = 0;
  for (const bool existing : {true, false}) {
    for (const auto& call : calls) {
      for (int when = 1; when <= 40; ++when) {
        const std::string name =
            std::string(existing ? "old-" : "new-") + call + "-" + std::to_string(when);
        SCOPED_TRACE(name);
        if (existing) {
          ASSERT_TRUE(insert(name, "old.txt"));
        }
        WaitingChild child([&] { insert(name, "new.txt"); });
        const std::string command = "strace -qq -f -o /dev/null -e inject=" + call +
                                    ":signal=SIGKILL:when=" + std::to_string(when) + " -p " +
                                    std::to_string(child.pid()) + " 2>/dev/null &";
        ASSERT_EQ(0, std::system(command.c_str()));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!traced(child.pid()) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(traced(child.pid())) << "strace did not attach";
        const bool killed = !child.run();
        // strace ends with its tracee; the next child must not meet it.
        std::this_thread::sleep_for(50ms);
        // Right after the kill a restore reads one whole version.
        if (!stored_item(name).row.empty()) {
          EXPECT_THAT(decrypt_item(name), ::testing::AnyOf("the old version", "the new version"));
        }
        if (when % 2 == 1) {
          ASSERT_TRUE(insert("next", "old.txt"));
        } else {
          capture_stdout([] { insert_data::finish_interrupted_insertions(); });
        }
        const auto item = stored_item(name);
        if (item.row.empty()) {
          EXPECT_FALSE(existing);
          EXPECT_FALSE(item.file_exists) << "a data file without a row";
        } else {
          ASSERT_TRUE(item.file_exists) << "a row without a data file";
          const bool updated = item.row.at(2) == Value(existing ? 2 : 1);
          EXPECT_TRUE(updated || (existing && item.row.at(2) == Value(1)));
          EXPECT_EQ(updated ? "the new version" : "the old version", decrypt_item(name));
        }
        for (const auto& file : local_files()) EXPECT_TRUE(file.ends_with(".aes")) << file;
        if (!killed) break;  // no further call of this kind
        ++kills;
      }
    }
  }
  EXPECT_GT(kills, 10);
}

// What one inserting process did: successes and unexpected errors.
struct Tally {
  int shared_ok = 0;
  int own_ok = 0;
  int locked = 0;
  std::string unexpected;
};

Tally insert_many(int process, int rounds) {
  Tally tally;
  const std::string file = "in" + std::to_string(process) + ".bin";
  auto attempt = [&](const std::string& name, int& ok) {
    try {
      if (insert(name, file)) ++ok;
    } catch (const DatabaseError& e) {
      if (std::string(e.what()) == "database is locked") {
        ++tally.locked;
      } else {
        tally.unexpected += std::string(e.what()) + "; ";
      }
    } catch (const std::exception& e) {
      tally.unexpected += std::string(e.what()) + "; ";
    }
  };
  for (int round = 0; round < rounds; ++round) {
    attempt("shared", tally.shared_ok);
    if (round == 0) attempt("own" + std::to_string(process), tally.own_ok);
  }
  return tally;
}

TEST_F(InsertDurabilityTest, ConcurrentInsertionsLoseNoVersion) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 3;
  std::vector<std::string> contents;
  for (int p = 0; p < kProcesses; ++p) {
    contents.push_back(testing::random_text(512 * 1024, static_cast<unsigned>(p + 1)));
    write_file("in" + std::to_string(p) + ".bin", contents.back());
  }
  int gate[2];
  ASSERT_EQ(0, ::pipe(gate));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      static_cast<void>(::read(gate[0], &byte, 1));
      const Tally t = insert_many(p, kRounds);
      std::ofstream("tally" + std::to_string(p))
          << t.shared_ok << " " << t.own_ok << " " << t.locked << "\n"
          << t.unexpected;
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // all start at once
  int shared_ok = 0;
  for (int p = 0; p < kProcesses; ++p) {
    SCOPED_TRACE(p);
    ::waitpid(children[static_cast<std::size_t>(p)], nullptr, 0);
    std::istringstream tally(read_file("tally" + std::to_string(p)));
    int shared = 0, own = 0, locked = 0;
    tally >> shared >> own >> locked;
    std::string unexpected;
    std::getline(tally >> std::ws, unexpected);
    EXPECT_EQ("", unexpected);
    shared_ok += shared;
    // Each process's own item is there exactly when its insertion succeeded.
    const std::string own_name = "own" + std::to_string(p);
    if (own == 1) {
      EXPECT_EQ(Value(1), stored_item(own_name).row.at(2));
      EXPECT_EQ(contents[static_cast<std::size_t>(p)], decrypt_item(own_name));
    } else {
      EXPECT_EQ(Row{}, stored_item(own_name).row);
    }
  }
  ASSERT_GT(shared_ok, 0);
  EXPECT_EQ(Value(shared_ok), stored_item("shared").row.at(2));
  EXPECT_THAT(decrypt_item("shared"), ::testing::AnyOfArray(contents));
  for (const auto& name : local_files()) EXPECT_TRUE(name.ends_with(".aes")) << name;
}

// ---- a full disk ----

// Runs `scenario` in a child process that sees a fresh tmpfs, mounted with `options`, as its
// working directory and program directory; the tmpfs is private to the child. Returns what the
// scenario reported (empty when all went well), or absent when no tmpfs could be mounted.
std::optional<std::string> in_small_filesystem(const std::string& options,
                                               const std::function<std::string()>& scenario) {
  const fs::path mount_point = fs::absolute("small");
  fs::create_directory(mount_point);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string text = "skip";
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) == 0 &&
        ::chdir(mount_point.c_str()) == 0) {
      locator::set_module_path(mount_point);
      try {
        text = scenario();
      } catch (const std::exception& e) {
        text = std::string("unexpected error: ") + e.what();
      }
    }
    static_cast<void>(::write(report[1], text.data(), text.size()));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  fs::remove(mount_point);
  if (text == "skip") return std::nullopt;
  return text;
}

// Fills the file system of the working directory until `leave` bytes are free.
void fill_up(std::uintmax_t leave) {
  struct statvfs info {};
  ::statvfs(".", &info);
  const std::uintmax_t free = info.f_bavail * info.f_bsize;
  write_file("filler", std::string(free > leave ? free - leave : 0, 'f'));
}

// Uses up the file system's inodes with empty files.
void use_up_inodes() {
  for (int i = 0;; ++i) {
    const int fd =
        ::open(("inode" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
  }
}

TEST_F(InsertDurabilityTest, FullDiskLeavesTheOldVersionAndNoTemporary) {
  const std::string outside = fs::absolute(".").string();  // inputs stay off the small disk
  write_file("old.txt", "the old version");
  write_file("small.txt", "new");
  write_file("big.bin", testing::random_text(3 * 1024 * 1024, 4));
  struct Case {
    const char* name;
    const char* options;
    std::function<void()> exhaust;
    const char* input;
  };
  const Case cases[] = {
      {"no room for the data file", "size=1m", [] {}, "big.bin"},
      {"no room for the journal", "size=1m", [] { fill_up(8 * 1024); }, "small.txt"},
      {"no room at all", "size=1m", [] { fill_up(0); }, "small.txt"},
      {"no inodes", "size=2m,nr_inodes=16", use_up_inodes, "small.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = in_small_filesystem(c.options, [&]() -> std::string {
      capture_stdout([] { generate_database::create_software_database(); });
      capture_stdout([] { database_query::set_rsa_hex_keys("00ff", testing::kOwnPublicKey); });
      capture_stdout([&] { insert_our_data("item", outside, "old.txt"); });
      const auto before = stored_item("item");
      c.exhaust();
      std::string problems;
      for (const char* name : {"item", "fresh"}) {
        std::string out;
        try {
          out = capture_stdout([&] { insert_our_data(name, outside, c.input); });
          problems += std::string(name) + ": no error; ";
        } catch (const std::exception& e) {
          if (std::string(e.what()).empty()) problems += "empty error; ";
        }
        if (testing::split_lines(out).size() > 4) problems += "more than one message: " + out;
      }
      if (!(stored_item("item") == before)) problems += "the old version changed; ";
      if (decrypt_item("item") != "the old version") problems += "the old version is lost; ";
      if (!stored_item("fresh").row.empty()) problems += "a row for the new item; ";
      for (const auto& entry : fs::directory_iterator("data/local")) {
        if (entry.path().filename() != "item.aes") problems += "left " + entry.path().string();
      }
      return problems;
    });
    if (!report) GTEST_SKIP() << "no private tmpfs can be mounted here";
    EXPECT_EQ("", *report);
  }
}

}  // namespace
}  // namespace korvane
