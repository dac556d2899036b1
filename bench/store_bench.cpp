// Per-call cost of the store's one-shot operations: each call opens its own connection to the
// node database, runs one statement and drops the connection. The raw SQLite figure is the floor:
// the same open, query and close through the C API alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"

namespace {

namespace dc = korvane::database_connection;

// A fresh node database in a temporary program directory, removed at exit.
class BenchNode {
 public:
  BenchNode()
      : dir_(std::filesystem::temp_directory_path() /
             ("korvane_store_bench." + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    korvane::locator::set_module_path(dir_);
    std::ostringstream discard;
    auto* old = std::cout.rdbuf(discard.rdbuf());  // the creation messages are not wanted here
    korvane::generate_database::create_software_database();
    std::cout.rdbuf(old);
  }
  ~BenchNode() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

void node() { static BenchNode instance; }

void BM_QueryOne(benchmark::State& state) {
  node();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        dc::query_one("SELECT value FROM configuration_int WHERE name = ?", {"port"}));
  }
}
BENCHMARK(BM_QueryOne);

void BM_RawSqliteQuery(benchmark::State& state) {
  node();
  const std::string path = dc::get_database_file_path();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM configuration_int WHERE name = ?", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, "port", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
}
BENCHMARK(BM_RawSqliteQuery);

// Each update is its own committed transaction, so it includes the journal and its syncs.
void BM_Update(benchmark::State& state) {
  node();
  std::int64_t value = 0;
  for (auto _ : state) {
    dc::update("UPDATE configuration_int SET value = ? WHERE name = ?",
               {++value, "listen_read_bytes"});
  }
}
BENCHMARK(BM_Update);

// "ip" is found in the text table (one lookup); "port" falls through to the integer table (two).
void BM_GetConfigurationValue(benchmark::State& state, const char* name) {
  node();
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvane::configuration::get_configuration_value(name));
  }
}
BENCHMARK_CAPTURE(BM_GetConfigurationValue, text_ip, "ip");
BENCHMARK_CAPTURE(BM_GetConfigurationValue, int_port, "port");

}  // namespace
