/*
 * Stores the permission bits and modification time of an item per data id and version, in a table
 * made by the first record. The read and the delete look for that table first, so a database
 * without it simply has no modes. Nothing here commits; that is left to whoever owns the
 * connection.
 */
#include "korvane/store/internal/owned_file_modes.hpp"

namespace korvane::internal {

namespace {

bool has_table(Connection& connection) {
  return !connection
              .execute(
                  "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                  "name = 'data_owned_file_mode'")
              .empty();
}

}  // namespace

void record_owned_file_mode(Connection& connection, std::int64_t data_id, std::int64_t version,
                            const FileMode& mode) {
  connection.execute(
      "CREATE TABLE IF NOT EXISTS data_owned_file_mode (dataid INTEGER NOT NULL, "
      "data_version INTEGER NOT NULL, mode INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
      "PRIMARY KEY (dataid, data_version))");
  // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 is
  // stored as 0644. Recording the same version again replaces its row.
  connection.execute(
      "INSERT OR REPLACE INTO data_owned_file_mode (dataid, data_version, mode, mtime_ns) "
      "VALUES (?, ?, ?, ?)",
      {data_id, version, static_cast<std::int64_t>(mode.permissions & 07777), mode.mtime_ns});
}

std::optional<FileMode> get_owned_file_mode(Connection& connection, std::int64_t data_id,
                                            std::int64_t version) {
  if (!has_table(connection)) return std::nullopt;
  const Rows rows = connection.execute(
      "SELECT mode, mtime_ns FROM data_owned_file_mode WHERE dataid = ? AND data_version = ?",
      {data_id, version});
  if (rows.empty() || !rows[0][0].is_int() || !rows[0][1].is_int()) return std::nullopt;
  return FileMode{static_cast<std::uint32_t>(rows[0][0].as_int() & 07777), rows[0][1].as_int()};
}

void forget_owned_file_modes(Connection& connection, std::string_view name) {
  if (!has_table(connection)) return;
  // The ids come from data_owned, so this must run while the item's rows are still there.
  connection.execute(
      "DELETE FROM data_owned_file_mode WHERE dataid IN (SELECT id FROM data_owned WHERE name = ?)",
      {name});
}

}  // namespace korvane::internal
