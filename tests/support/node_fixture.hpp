// Test fixtures: every test gets its own program directory and working directory (the same
// temporary folder unless a test moves one), removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "korvane/crypto/rsa_key.hpp"

namespace korvane::testing {

class TempDir {
 public:
  TempDir();  // named after the running test and the process id
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary node directory used as program directory and working directory.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the node database with its defaults, discarding the creation messages.
  void create_database();
  // Creates the database and stores the shared test key pair as the node's keys.
  void create_node();
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::string db_path() const { return (dir() / "korvane.db").string(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path old_cwd_;
};

// Runs `fn` and returns what it printed on standard output.
std::string capture_stdout(const std::function<void()>& fn);

// One 4096-bit key pair per test binary (generated on first use) and a second one for tests
// that need a peer.
const KeyPair& test_keys();
const KeyPair& peer_keys();
// Key pair k of a test with several nodes: test_keys() for 0, peer_keys() for 1, and further
// pairs generated on first use (slowly: 4096 bits) and kept like the first two.
const KeyPair& node_keys(std::size_t k);
// Key texts of test_keys().
const std::string& test_private_text();
const std::string& test_public_text();

// Sends standard output to standard error from here on: death tests match only what a child
// printed on standard error.
void redirect_stdout_to_stderr();

// The lines of `text`, without their line breaks.
std::vector<std::string> split_lines(const std::string& text);

// Runs a shell command, returning its exit status and (optionally) its standard output.
int run_command(const std::string& command, std::string* output = nullptr);

}  // namespace korvane::testing
