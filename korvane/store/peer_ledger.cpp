/*
 * Keeps two records about peers by public key: the bytes of each copy held in either direction,
 * and the address where a peer was last reached. Copies are recorded and forgotten one by one,
 * get_ledger_balance sums those that other tables still confirm, and ledger_allows decides from
 * that balance whether more bytes fit. The tables are made by the first write, and reads without
 * them give a zero balance or false.
 */
#include "korvane/store/peer_ledger.hpp"

#include <limits>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"

namespace korvane::database_query {

namespace {

using internal::has_table;

constexpr const char* kCreateLedger =
    "CREATE TABLE IF NOT EXISTS peer_ledger (pubkey TEXT NOT NULL, side INTEGER NOT NULL, "
    "name TEXT NOT NULL, bytes INTEGER NOT NULL, PRIMARY KEY (pubkey, side, name))";
constexpr const char* kCreateReached =
    "CREATE TABLE IF NOT EXISTS peer_reached (pubkey TEXT PRIMARY KEY, ip TEXT NOT NULL, "
    "port TEXT NOT NULL, reached_unixtime INTEGER NOT NULL)";

// SQLite integers are signed 64-bit, so a larger size is stored as the greatest one; a plain cast
// would make it negative.
std::int64_t as_stored(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(bytes > kMax ? kMax : bytes);
}

std::uint64_t sum_of(const Rows& rows) {
  if (rows.empty() || !rows[0][0].is_int() || rows[0][0].as_int() < 0) return 0;
  return static_cast<std::uint64_t>(rows[0][0].as_int());
}

}  // namespace

void record_ledger_copy(std::string_view peer_key, LedgerSide side, std::string_view name,
                        std::uint64_t bytes) {
  Connection connection = database_connection::connect();
  connection.execute(kCreateLedger);
  // Recording the same copy again overwrites its size, so a repeated call does not count it twice.
  // The side is stored as the enum's number, and the balance queries compare it with 0 and 1, so
  // those numbers must not change.
  connection.execute(
      "INSERT INTO peer_ledger (pubkey, side, name, bytes) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (pubkey, side, name) DO UPDATE SET bytes = excluded.bytes",
      {Value(peer_key), static_cast<std::int64_t>(side), Value(name), as_stored(bytes)});
  connection.commit();
}

void forget_ledger_copy(std::string_view peer_key, LedgerSide side, std::string_view name) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "peer_ledger")) return;
  connection.execute("DELETE FROM peer_ledger WHERE pubkey = ? AND side = ? AND name = ?",
                     {Value(peer_key), static_cast<std::int64_t>(side), Value(name)});
  connection.commit();
}

LedgerBalance get_ledger_balance(std::string_view peer_key) {
  Connection connection = database_connection::connect();
  LedgerBalance balance;
  if (!has_table(connection, "peer_ledger")) return balance;
  // A ledger row counts only while data_shared still has the item, so a leftover row adds nothing.
  // EXISTS rather than a join keeps several matching rows from multiplying the bytes.
  balance.kept_for_peer = sum_of(connection.execute(
      "SELECT IFNULL(SUM(l.bytes), 0) FROM peer_ledger l WHERE l.pubkey = ?1 AND l.side = 0 "
      "AND EXISTS (SELECT 1 FROM data_shared s WHERE s.pubkey = l.pubkey AND s.name = l.name)",
      {Value(peer_key)}));
  // The same idea for the other direction: a finger must still link this peer to an owned item of
  // that name.
  balance.kept_by_peer = sum_of(connection.execute(
      "SELECT IFNULL(SUM(l.bytes), 0) FROM peer_ledger l WHERE l.pubkey = ?1 AND l.side = 1 "
      "AND EXISTS (SELECT 1 FROM finger f JOIN node n ON n.id = f.nodeid "
      "JOIN data_owned o ON o.id = f.dataid WHERE n.pubkey = l.pubkey AND o.name = l.name)",
      {Value(peer_key)}));
  return balance;
}

bool ledger_allows(const LedgerBalance& balance, std::uint64_t bytes, std::uint64_t credit_bytes) {
  // In unsigned arithmetic without wrapping: for + bytes <= by + credit.
  const std::uint64_t ceiling = balance.kept_by_peer + credit_bytes;
  // A sum smaller than one of its parts has wrapped around, so the true ceiling exceeds 64 bits.
  if (ceiling < credit_bytes) return true;  // beyond any disk
  // The first test must come first, as it keeps the subtraction from wrapping. With 100 kept by
  // the peer, a credit of 50 and 120 kept for it, the ceiling is 150: 30 more bytes are allowed
  // and 31 are not.
  return balance.kept_for_peer <= ceiling && bytes <= ceiling - balance.kept_for_peer;
}

void record_peer_reached(std::string_view peer_key, std::string_view ip, std::string_view port) {
  Connection connection = database_connection::connect();
  connection.execute(kCreateReached);
  // Unchanged, it costs no write: a peer is reached every few rounds.
  if (!connection
           .execute("SELECT 1 FROM peer_reached WHERE pubkey = ? AND ip = ? AND port = ?",
                    {Value(peer_key), Value(ip), Value(port)})
           .empty()) {
    return;
  }
  // There is one row per key, so a new address replaces the old one and peer_reached_at then knows
  // only the new one. As unchanged addresses return above, reached_unixtime tells when this
  // address was first recorded, not the latest contact.
  connection.execute(
      "INSERT INTO peer_reached (pubkey, ip, port, reached_unixtime) "
      "VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER)) ON CONFLICT (pubkey) DO UPDATE "
      "SET ip = excluded.ip, port = excluded.port, reached_unixtime = excluded.reached_unixtime",
      {Value(peer_key), Value(ip), Value(port)});
  connection.commit();
}

bool peer_reached_at(std::string_view peer_key, std::string_view ip, std::string_view port) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "peer_reached")) return false;
  return !connection
              .execute("SELECT 1 FROM peer_reached WHERE pubkey = ? AND ip = ? AND port = ?",
                       {Value(peer_key), Value(ip), Value(port)})
              .empty();
}

}  // namespace korvane::database_query
