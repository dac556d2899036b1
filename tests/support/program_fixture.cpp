/*
 * Runs the node program as a real child process in a prepared directory. SetUp has to come first:
 * it writes the keys, runs the setup code in this process, then makes the program copy and the
 * work folder that run, traced and start rely on. The first two go through the shell and return
 * its status; start spawns directly and leaves the pid for wait_for to collect.
 */
#include "tests/support/program_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "korvane/setup/setup.hpp"
#include "korvane/store/database_connection.hpp"
#include "tests/support/fake_responder.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace korvane::testing {

namespace {

// A quote inside the text closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

}  // namespace

void ProgramTest::SetUp() {
  NodeTest::SetUp();
  // The key files are in place before setup::main starts.
  write_file(dir() / "secret_key", test_private_text());
  write_file(dir() / "public_key", test_public_text());
  FakeResponder responder(std::string("TALVERO_IP_RESPONDER:") + kSetupAddress);
  char name[] = "korvane-setup";
  char* argv[] = {name, nullptr};
  // Starts nonzero, so the assertion below passes only if setup::main really returned 0.
  int status = -1;
  capture_stdout(
      [&] { status = setup::main(1, argv, responder.endpoint(std::chrono::seconds(5))); });
  ASSERT_EQ(0, status);
  fs::copy_file(KORVANE_EXE, program());
  fs::create_directory(work());
}

ProgramResult ProgramTest::run(const std::string& args) {
  const fs::path err_file = dir() / "stderr.txt";
  ProgramResult result;
  // args stays unquoted for the shell to split; the paths are quoted. Standard error takes a file
  // because run_command hands back standard output only.
  result.status = run_command("cd " + quoted(work().string()) + " && ../korvane " + args + " 2>" +
                                  quoted(err_file.string()),
                              &result.out);
  result.err = read_file(err_file);
  fs::remove(err_file);
  return result;
}

// The ASAN_OPTIONS expansion keeps a value already set: a=1 becomes a=1:detect_leaks=0, and an
// unset one leaves just detect_leaks=0.
int ProgramTest::traced(const std::string& strace_options, const std::string& args) {
  // LeakSanitizer cannot run under ptrace; the program's leaks are checked untraced.
  return run_command("cd " + quoted(work().string()) +
                     " && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                     "strace -f -o /dev/null " +
                     strace_options + " ../korvane " + args + " >/dev/null 2>" +
                     quoted((dir() / "traced.err").string()));
}

std::string ProgramTest::traced_err() const { return read_file(dir() / "traced.err"); }

bool ProgramTest::can_trace() { return run_command("strace -o /dev/null true") == 0; }

pid_t ProgramTest::start(const std::vector<std::string>& args, const fs::path& out_file,
                         int err_fd) {
  std::vector<std::string> words = {program().string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order added, so a relative out_file is opened from
  // the work folder.
  posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, so without this reset a test run started with
  // SIGINT ignored would pass that on to the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error instead of setting errno, which lets the cleanup above run first
  // on both outcomes.
  if (error != 0) throw std::runtime_error("cannot start korvane");
  return pid;
}

int ProgramTest::wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait is tried again; another error, such as a pid already collected, gives
    // -1.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Rows ProgramTest::rows(std::string_view sql) const {
  Connection connection(db_path());
  Rows result = connection.execute(sql);
  connection.commit();
  return result;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string some_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

std::vector<std::pair<std::string, std::string>> tree(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> listing;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Links are tested first because is_directory follows them and would list a link to a folder
    // as "dir".
    if (entry.is_symlink()) {
      listing.emplace_back(name, "link -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      listing.emplace_back(name, "dir");
    } else {
      const std::string bytes = read_file(entry.path());
      // std::hash is only sure to repeat within one program run, so compare listings made by the
      // same test process.
      listing.emplace_back(name, "file " + std::to_string(bytes.size()) + " " +
                                     std::to_string(std::hash<std::string>{}(bytes)));
    }
  }
  // Directory iteration has no fixed order; sorting makes two listings comparable.
  std::sort(listing.begin(), listing.end());
  return listing;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::testing
