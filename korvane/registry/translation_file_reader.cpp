#include "korvane/registry/internal/translation_file_reader.hpp"

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"

namespace korvane::address_registry::internal {

namespace {

constexpr int kMaxValueBytes = 64 * 1024;
constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;
// The engine reports its progress every so many virtual machine instructions; a read that
// takes more than kMaxProgressReports of them, or more than kTimeLimit, is stopped.
constexpr int kInstructionsPerReport = 1000;
constexpr long kMaxProgressReports = 20000;
constexpr auto kTimeLimit = std::chrono::seconds(10);

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

struct Budget {
  long reports = 0;
  std::chrono::steady_clock::time_point deadline;
};

int on_progress(void* context) {
  auto& budget = *static_cast<Budget*>(context);
  return ++budget.reports > kMaxProgressReports ||
         std::chrono::steady_clock::now() > budget.deadline;
}

// "file:" URI of the path, for the URI parameters below. Every byte but the plainest is
// percent-encoded, so that "?", "#" and "%" in a name stay part of it.
std::string file_uri(const std::string& path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  // immutable: the file is only read, so the engine takes no locks and opens no journal, WAL
  // or shared-memory file beside it, whatever the file's header asks for.
  return uri + "?immutable=1";
}

// A read-only connection that trusts nothing in the file's schema; absent (after printing the
// engine's message) when the file cannot be opened.
std::optional<Connection> open_untrusted(const std::filesystem::path& file, Budget& budget) {
  std::optional<Connection> db;
  try {
    db.emplace(file_uri(file.string()), OpenOptions{.read_only = true, .uri = true});
  } catch (const DatabaseError& error) {
    say(error.what());
    return std::nullopt;
  }
  sqlite3* raw = db->handle();
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, kMaxValueBytes);
  sqlite3_limit(raw, SQLITE_LIMIT_COLUMN, 100);
  sqlite3_limit(raw, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(raw, SQLITE_LIMIT_COMPOUND_SELECT, 10);
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  budget.deadline = std::chrono::steady_clock::now() + kTimeLimit;
  sqlite3_progress_handler(raw, kInstructionsPerReport, &on_progress, &budget);
  return db;
}

std::optional<Statement> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  return Statement(raw);
}

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text != nullptr ? text : "",
          static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// True when the file is intact as far as the engine can tell cheaply.
bool passes_quick_check(sqlite3* db) {
  auto check = prepare(db, "PRAGMA quick_check(1)");
  return check && sqlite3_step(check->get()) == SQLITE_ROW &&
         column_text(check->get(), 0) == "ok" && sqlite3_step(check->get()) == SQLITE_DONE;
}

// True when `table` is an ordinary table (no view, no virtual table) whose columns are exactly
// id, pubkey, ip and port, none of them generated or hidden.
bool has_expected_shape(sqlite3* db, std::string_view table) {
  auto kind = prepare(db,
                      "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1 "
                      "COLLATE NOCASE");
  if (!kind) return false;
  sqlite3_bind_text(kind->get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  if (sqlite3_step(kind->get()) != SQLITE_ROW || column_text(kind->get(), 0) != "table" ||
      sqlite3_step(kind->get()) != SQLITE_DONE) {
    return false;
  }
  auto columns = prepare(db, "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main')");
  if (!columns) return false;
  sqlite3_bind_text(columns->get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  static constexpr std::array<std::string_view, 4> kColumns = {"id", "pubkey", "ip", "port"};
  std::array<bool, kColumns.size()> seen{};
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(columns->get())) == SQLITE_ROW) {
    if (sqlite3_column_int(columns->get(), 1) != 0) return false;
    const std::string_view name = column_text(columns->get(), 0);
    bool known = false;
    for (std::size_t i = 0; i < kColumns.size() && !known; ++i) {
      known = !seen[i] && name.size() == kColumns[i].size() &&
              sqlite3_strnicmp(name.data(), kColumns[i].data(), static_cast<int>(name.size())) == 0;
      seen[i] = seen[i] || known;
    }
    if (!known) return false;
  }
  return rc == SQLITE_DONE && seen == std::array<bool, kColumns.size()>{true, true, true, true};
}

}  // namespace

AddressMap read_translation_table(const std::filesystem::path& file, std::string_view table) {
  Budget budget;
  const auto db = open_untrusted(file, budget);
  if (!db) return {};
  if (!passes_quick_check(db->handle()) || !has_expected_shape(db->handle(), table)) return {};
  auto select =
      prepare(db->handle(), "SELECT pubkey, ip, port FROM main.\"" + std::string(table) + "\"");
  if (!select) return {};
  AddressMap map;
  std::size_t rows = 0;
  std::size_t text_bytes = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(select->get())) == SQLITE_ROW) {
    if (++rows > kMaxTranslationRows) return {};
    sqlite3_stmt* row = select->get();
    // A row without a key, address or port names no reachable copy.
    if (sqlite3_column_type(row, 0) != SQLITE_TEXT || sqlite3_column_type(row, 1) != SQLITE_TEXT ||
        sqlite3_column_type(row, 2) != SQLITE_TEXT) {
      continue;
    }
    const std::string_view pubkey = column_text(row, 0);
    const std::string_view ip = column_text(row, 1);
    const std::string_view port = column_text(row, 2);
    text_bytes += pubkey.size() + ip.size() + port.size();
    if (text_bytes > kMaxTextBytes) return {};
    map.set(std::string(pubkey), std::string(ip), std::string(port));
  }
  return rc == SQLITE_DONE ? map : AddressMap{};
}

}  // namespace korvane::address_registry::internal
