// The fixture of the swap tests: a fresh node whose program log is collected, and helpers
// for the swap settings and the data files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/logging.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::testing {

// Puts a test on a node with its own database and a captured log. SetUp runs the node's setup
// first, then creates the database and routes each log line into log_ as level name, space, text.
// The setters change rows of that database, so they work only after SetUp.
class SwapTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
    logging::set_sink([this](logging::Level level, std::string_view line) {
      log_.push_back(std::string(logging::level_name(level)) + " " + std::string(line));
    });
  }
  void TearDown() override {
    // The sink captures this, so it is taken out before the rest of the fixture goes.
    logging::set_sink({});
    NodeTest::TearDown();
  }

  static void set_int(const char* name, std::int64_t value) {
    // An UPDATE changes only a row that exists; an unknown name adds none.
    database_connection::update("UPDATE configuration_int SET value = ? WHERE name = ?",
                                {Value(value), name});
  }
  static void set_policy(const char* policy) {
    database_connection::update(
        "UPDATE configuration_string SET value = ? WHERE name = 'swicharoo_policy'", {policy});
  }
  static void write_file(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    // Opening empties an old file; resize_file then sets the size without writing the bytes, which
    // read as zeros.
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
  }
  static void set_shared_size(std::uint64_t size) { write_file("data/3/shared", size); }

  // Leaves log_ empty, so the next call returns only newer lines.
  std::vector<std::string> take_log() { return std::exchange(log_, {}); }

  std::vector<std::string> log_;
};

}  // namespace korvane::testing
