#include "korvane/store/owned_digests.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "korvane/crypto/sha256.hpp"
#include "korvane/store/internal/owned_digests.hpp"
#include "korvane/store/internal/record_values.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/store/owned_item.hpp"
#include "korvane/util/error.hpp"

namespace korvane {

namespace internal {

namespace {

using internal::has_table;

std::int64_t user_version(Connection& connection) {
  const Rows rows = connection.execute("PRAGMA user_version");
  return rows.empty() || !rows[0][0].is_int() ? 0 : rows[0][0].as_int();
}

// The digest of an item's data file as it lies now; absent when there is no readable regular
// file under the item's name.
std::optional<std::string> present_file_digest(std::string_view name) {
  if (!owned_item::is_valid_data_name(name)) return std::nullopt;
  const std::filesystem::path file = node_files::local_data_file(name);
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) {
    return std::nullopt;
  }
  try {
    return encryption::sha256_hex(encryption::sha256_of_file(file));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void fill_digest_table(Connection& connection) {
  connection.execute(kCreateDigestTable);
  for (const Row& row : connection.execute("SELECT id, name, data_version FROM data_owned")) {
    if (!row[0].is_int() || !row[1].is_text() || !row[2].is_int()) continue;
    if (const auto digest = present_file_digest(row[1].as_text())) {
      record_owned_digest(connection, row[0].as_int(), row[2].as_int(), *digest);
    }
  }
}

void add_upkeep_tables(Connection& connection) {
  if (!has_table(connection, "finger_audit")) connection.execute(kCreateFingerAuditTable);
  if (!has_table(connection, "data_shared_kept")) {
    connection.execute(kCreateSharedKeptTable);
    if (has_table(connection, "data_shared")) {
      connection.execute(
          "INSERT INTO data_shared_kept (sharedid, last_touch_unixtime, swap_complete) "
          "SELECT id, CAST(strftime('%s', 'now') AS INTEGER), 1 FROM data_shared");
    }
  }
}

}  // namespace

void record_owned_digest(Connection& connection, std::int64_t data_id, std::int64_t version,
                         std::string_view sha256_hex) {
  connection.execute(
      "INSERT OR REPLACE INTO data_owned_digest (dataid, data_version, sha256) VALUES (?, ?, ?)",
      {data_id, version, sha256_hex});
}

void upgrade_node_database(Connection& connection) {
  if (user_version(connection) >= kNodeSchemaVersion) return;
  try {
    // Two processes may open an old database at once: the write lock lets one upgrade it, and
    // the other finds the new version once it holds the lock.
    Transaction transaction(connection, Transaction::Kind::kImmediate);
    const std::int64_t version = user_version(connection);
    if (version >= kNodeSchemaVersion) return;
    if (!has_table(connection, "data_owned")) return;
    if (version < kDigestSchemaVersion && !has_table(connection, "data_owned_digest")) {
      fill_digest_table(connection);
    }
    if (version < kUpkeepSchemaVersion) add_upkeep_tables(connection);
    connection.execute("PRAGMA user_version = " + std::to_string(kNodeSchemaVersion));
    transaction.commit();
  } catch (const DatabaseError& error) {
    // A node database that cannot be written is still read as before; it gets the table when
    // it is next opened for writing.
    if (error.code() == SQLITE_READONLY) return;
    throw;
  }
}

}  // namespace internal

namespace database_query {

std::optional<std::string> get_owned_data_digest(std::int64_t data_id, std::int64_t version) {
  const auto value = database_connection::query_one(
      "SELECT sha256 FROM data_owned_digest WHERE dataid = ? AND data_version = ?",
      {data_id, version});
  if (!value) return std::nullopt;
  return internal::optional_text(*value);
}

}  // namespace database_query
}  // namespace korvane
