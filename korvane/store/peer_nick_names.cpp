/*
 * Writes and reads one claimed name per key. Both functions first ask sqlite_master whether the
 * table exists, since SQLite fails a query on a missing table. The writer then creates the table
 * if need be and commits a single upsert, while the reader returns an empty map and leaves the
 * database as it was.
 */
#include "korvane/store/peer_nick_names.hpp"

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"

namespace korvane::database_query {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS peer_nick_name(pubkey TEXT PRIMARY KEY, nick_name TEXT, "
    "heard_unixtime INTEGER)";

}  // namespace

void record_peer_nick_name(std::string_view key_text, std::string_view nick_name) {
  Connection connection = database_connection::connect();
  // The same claim as last time changes nothing: no write, no sync.
  const bool exists = !connection
                           .execute(
                               "SELECT 1 FROM sqlite_master WHERE type = 'table'"
                               " AND name = 'peer_nick_name'")
                           .empty();
  // The existence test must stay on the left of the &&, which skips the SELECT while there is no
  // table. Returning here also keeps the earlier heard_unixtime.
  if (exists && !connection
                     .execute("SELECT 1 FROM peer_nick_name WHERE pubkey = ? AND nick_name = ?",
                              {Value(key_text), Value(nick_name)})
                     .empty()) {
    return;
  }
  connection.execute(kCreateTable);
  connection.execute(
      "INSERT INTO peer_nick_name(pubkey, nick_name, heard_unixtime) "
      "VALUES (?1, ?2, CAST(strftime('%s', 'now') AS INTEGER)) "
      "ON CONFLICT(pubkey) DO UPDATE SET nick_name = excluded.nick_name, "
      "heard_unixtime = excluded.heard_unixtime",
      {Value(key_text), Value(nick_name)});
  connection.commit();
}

std::map<std::string, std::string> get_peer_nick_names() {
  std::map<std::string, std::string> names;
  Connection connection = database_connection::connect();
  if (connection
          .execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'peer_nick_name'")
          .empty()) {
    return names;
  }
  for (const Row& row : connection.execute("SELECT pubkey, nick_name FROM peer_nick_name")) {
    const auto key = internal::optional_text(row.at(0));
    const auto nick = internal::optional_text(row.at(1));
    // SQLite admits nulls in a TEXT PRIMARY KEY, and nick_name may be null too; such a row is left
    // out.
    if (key && nick) names[*key] = *nick;
  }
  return names;
}

}  // namespace korvane::database_query
