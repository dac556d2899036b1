// A node directory prepared by the setup run (with the fake IP responder and the test key pair)
// holding a copy of the built korvane program, which tests run as a separate process from the
// folder "work" inside it, so that command-line paths are relative to another folder than the
// node directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvane/store/value.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::testing {

struct ProgramResult {
  int status = -1;  // the exit status as the shell sees it
  std::string out;  // standard output
  std::string err;  // standard error
};

class ProgramTest : public NodeTest {
 protected:
  // The address the fake IP responder gives the setup run.
  static constexpr const char* kSetupAddress = "203.0.113.9";

  void SetUp() override;

  std::filesystem::path work() const { return dir() / "work"; }
  std::filesystem::path program() const { return dir() / "korvane"; }

  // Runs "korvane ARGS" (ARGS as the shell splits them) in the work folder.
  ProgramResult run(const std::string& args);

  // Starts korvane with `args` in the work folder, standard output to `out_file`, standard error
  // to `err_fd` (or to the null device when negative), SIGINT at its default; returns the pid.
  pid_t start(const std::vector<std::string>& args, const std::filesystem::path& out_file,
              int err_fd = -1);
  // Waits for the process; its exit status, or 128 + the signal that ended it.
  static int wait_for(pid_t pid);

  // Runs "korvane ARGS" in the work folder under strace with `strace_options`; the exit status
  // as the shell reports it (137 for a process killed with SIGKILL).
  int traced(const std::string& strace_options, const std::string& args);
  // What the last traced run wrote on standard error.
  std::string traced_err() const;
  static bool can_trace();

  // Runs one statement on the node database and commits.
  Rows rows(std::string_view sql) const;
};

// ---- Files ----

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// `size` pseudo-random bytes from `seed`.
std::string some_bytes(std::size_t size, unsigned seed);
// Every entry below `root`: relative path to "dir", "link -> target" or "file <size> <hash>".
std::vector<std::pair<std::string, std::string>> tree(const std::filesystem::path& root);
// Names of the entries directly in `folder`, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

}  // namespace korvane::testing
