/*
 * Gives tests a working folder, a database, RSA keys and helpers for captured output and commands.
 * NodeTest::SetUp makes a TempDir, enters it and points the locator at it; create_database and
 * create_node build on that, so they belong after it. The key getters load or generate a pair on
 * first use and keep it in static variables for the rest of the process.
 */
#include "tests/support/node_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"

namespace korvane::testing {

namespace {

std::string unique_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "korvane";
  for (char& c : name) {
    // Parameterized tests have slashes in their names, which would otherwise turn into nested
    // folders.
    if (c == '/') c = '_';
  }
  return name + "." + std::to_string(::getpid());
}

// ctest runs every test case in a process of its own, so generated keys are kept in the build
// tree and shared by all test processes (under a file lock, as ctest runs them in parallel).
KeyPair cached_keys(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(KORVANE_BINARY_DIR) / "test-keys";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (name + ".der");
  // The lock covers both the existence check and the generation, so one process generates the pair
  // and those waiting then read its file. Closing the descriptor releases the lock, on the error
  // path too.
  const int lock = ::open((folder / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock test keys");
  KeyPair pair;
  try {
    if (std::filesystem::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      pair.private_key = rsa_helper::import_private_key_der(der);
      pair.public_key = rsa_helper::public_half(pair.private_key);
    } else {
      capture_stdout([&] { pair = rsa_helper::generate_rsa_keypair(rsa_helper::kRsaBits); });
      const Bytes der = rsa_helper::private_key_der(pair.private_key);
      const auto temporary = file.string() + ".tmp";
      std::ofstream(temporary, std::ios::binary)
          .write(reinterpret_cast<const char*>(der.data()),
                 static_cast<std::streamsize>(der.size()));
      // The temporary stream has closed by now, so the rename puts a whole file in place; a run
      // that ends while writing leaves no half key under the final name.
      std::filesystem::rename(temporary, file);
    }
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return pair;
}

}  // namespace

// The path depends only on the test name and process id, so a second TempDir in the same test
// would empty the first.
TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / ("korvane." + unique_name())) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void NodeTest::SetUp() {
  old_cwd_ = std::filesystem::current_path();
  dir_ = std::make_unique<TempDir>();
  std::filesystem::current_path(dir());
  locator::set_module_path(dir());
}

void NodeTest::TearDown() {
  // The process has to leave the folder before it is removed.
  std::filesystem::current_path(old_cwd_);
  dir_.reset();
}

void NodeTest::create_database() {
  capture_stdout([] { generate_database::create_software_database(); });
}

void NodeTest::create_node() {
  create_database();
  // The texts first: generating the test keys captures standard output itself.
  const std::string& private_text = test_private_text();
  const std::string& public_text = test_public_text();
  capture_stdout([&] { database_query::set_rsa_hex_keys(private_text, public_text); });
}

// googletest allows one stdout capture at a time, so fn must not start another. The flush before
// keeps earlier text out, and the one after brings buffered text in. On an exception the capture
// is ended before the rethrow, or the next one would fail.
std::string capture_stdout(const std::function<void()>& fn) {
  std::cout.flush();
  ::testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    std::cout.flush();
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  std::cout.flush();
  return ::testing::internal::GetCapturedStdout();
}

const KeyPair& test_keys() {
  static const KeyPair pair = cached_keys("node");
  return pair;
}

const KeyPair& peer_keys() {
  static const KeyPair pair = cached_keys("peer");
  return pair;
}

const KeyPair& node_keys(std::size_t k) {
  if (k == 0) return test_keys();
  if (k == 1) return peer_keys();
  static std::mutex mutex;
  static std::map<std::size_t, KeyPair> more;
  // Held during generation too, so two threads do not make the same pair twice. The returned
  // reference outlives the lock because map entries do not move when others are added.
  const std::lock_guard lock(mutex);
  auto found = more.find(k);
  if (found == more.end()) found = more.emplace(k, cached_keys("node-" + std::to_string(k))).first;
  return found->second;
}

const std::string& test_private_text() {
  static const std::string text =
      rsa_helper::to_key_text(rsa_helper::private_key_der(test_keys().private_key));
  return text;
}

const std::string& test_public_text() {
  static const std::string text =
      rsa_helper::to_key_text(rsa_helper::public_key_der(test_keys().public_key));
  return text;
}

void redirect_stdout_to_stderr() {
  // Text still buffered belongs to the old standard output, so it goes out before descriptor 1 is
  // replaced.
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(2, 1);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int run_command(const std::string& command, std::string* output) {
  std::cout.flush();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The output is read to its end first, as a child facing a full pipe would block and not exit.
  // An exit code of 3 returns 3; an abnormal end returns -1, like a failed popen.
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvane::testing
