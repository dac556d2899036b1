/*
 * Keeps a record per peer of failed tries, back-off and who named it, and uses it to choose peers
 * to contact and to drop surplus or long silent ones. record_peer_unreachable and
 * record_peer_reachable move a peer into and out of the unreachable state, which the liveness,
 * selection and due queries read. Removals go through remove_rows, inside an immediate transaction
 * that the public function opens and commits. Functions that may write a peer's first record
 * create the table; the others check for it and have an answer for when it is absent.
 */
#include "korvane/store/peer_health.hpp"

#include <algorithm>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"
#include "korvane/util/console.hpp"

namespace korvane::database_query {

namespace {

using internal::has_table;
using internal::optional_text;
using internal::own_address_setting;
using internal::own_port_setting;

// The defaults let a row begin with only a source: no failures, and a next_try of 0, which is due
// at once. A NULL unreachable_since means no run of failures is open. The upserts on nodeid below
// depend on it being the primary key.
constexpr const char* kCreateHealth =
    "CREATE TABLE IF NOT EXISTS peer_health (nodeid INTEGER PRIMARY KEY, "
    "unreachable_since INTEGER, failures INTEGER NOT NULL DEFAULT 0, "
    "next_try INTEGER NOT NULL DEFAULT 0, source_key TEXT, heard_unixtime INTEGER)";

// A `node` row n reached at least once and not unreachable for longer than the limit (?2 now,
// ?3 the limit in seconds). Without a health table every reached peer counts.
std::string live_condition(bool with_health) {
  // A NULL time fails this test too, because NULL != 0 is not true in SQL.
  std::string sql = "n.last_connection_unixtime != 0";
  if (with_health) {
    // A peer exactly at the limit still counts: with now 1000 and a limit of 300, one unreachable
    // since 700 passes and one since 699 does not. A peer without a health row passes as well.
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM peer_health h WHERE h.nodeid = n.id"
        " AND h.unreachable_since IS NOT NULL AND h.unreachable_since < ?2 - ?3)";
  }
  return sql;
}

std::int64_t int_or(const Value& value, std::int64_t fallback) {
  return value.is_int() ? value.as_int() : fallback;
}

// Removes the peer's row and every record about it. The caller commits.
void remove_peer(Connection& connection, std::int64_t node_id, const std::string& pubkey) {
  connection.execute("DELETE FROM node WHERE id = ?", {node_id});
  connection.execute("DELETE FROM address WHERE pubkey = ?", {Value(pubkey)});
  // This table needs no check, as every path to here has found or created it. The ones in the loop
  // below may not exist, and a DELETE on a missing table would fail and stop the removal.
  connection.execute("DELETE FROM peer_health WHERE nodeid = ?", {node_id});
  for (const char* table : {"peer_reached", "peer_nick_name", "peer_ledger"}) {
    if (has_table(connection, table)) {
      connection.execute(std::string("DELETE FROM ") + table + " WHERE pubkey = ?",
                         {Value(pubkey)});
    }
  }
}

// Reads columns 1 to 4 of the row layout that remove_rows expects, so each query passed there must
// select its columns in that order. NULL text becomes an empty string.
RemovedPeer removed_of(const Row& row) {
  RemovedPeer out;
  out.pubkey = row[1].is_text() ? row[1].as_text() : "";
  out.ip = optional_text(row[2]).value_or("");
  out.port = optional_text(row[3]).value_or("");
  if (row[4].is_int()) out.unreachable_since = row[4].as_int();
  return out;
}

// Removes the peers of `rows` (id, pubkey, ip, port, unreachable_since) and returns them.
std::vector<RemovedPeer> remove_rows(Connection& connection, const Rows& rows) {
  std::vector<RemovedPeer> removed;
  for (const Row& row : rows) {
    removed.push_back(removed_of(row));
    remove_peer(connection, int_or(row[0], 0), removed.back().pubkey);
  }
  return removed;
}

// A peer that holds a copy of one of our items, or whose item we keep, is never removed here.
constexpr const char* kHoldsNothing =
    " AND NOT EXISTS (SELECT 1 FROM finger f WHERE f.nodeid = n.id)"
    " AND NOT EXISTS (SELECT 1 FROM data_shared s WHERE s.pubkey = n.pubkey)";

// Removes the never-reached peers that peer exchange brought beyond their bounds (see
// trim_unreached_peers). The caller commits.
std::vector<RemovedPeer> trim_within(Connection& connection, std::string_view source_key,
                                     std::int64_t total) {
  // Peers left out by kHoldsNothing do not count towards either bound, since they never appear in
  // this list.
  const std::string waiting =
      "SELECT n.id, n.pubkey, n.ip, n.port, h.unreachable_since FROM node n"
      " JOIN peer_health h ON h.nodeid = n.id"
      " WHERE h.source_key IS NOT NULL AND n.last_connection_unixtime = 0" +
      std::string(kHoldsNothing);
  // The newest stay: everything after the first so many, newest first, goes.
  std::vector<RemovedPeer> removed = remove_rows(
      connection,
      connection.execute(waiting + " AND h.source_key = ?1"
                                   " ORDER BY h.heard_unixtime DESC, n.id DESC LIMIT -1 OFFSET ?2",
                         {Value(source_key), kMaxUnreachedPerSource}));
  // This query runs after the deletions above, so peers the source bound removed no longer count
  // towards the total. If a source has 40 waiting, its 8 oldest go first; if 105 then remain in
  // all and total is 100, 5 more go. LIMIT -1 means no limit, which SQLite needs before OFFSET,
  // and a total of 0 or less removes all that wait.
  for (RemovedPeer& peer : remove_rows(
           connection, connection.execute(waiting + " ORDER BY h.heard_unixtime DESC, n.id DESC"
                                                    " LIMIT -1 OFFSET ?1",
                                          {std::max<std::int64_t>(total, 0)}))) {
    removed.push_back(std::move(peer));
  }
  return removed;
}

}  // namespace

// With a retry of 60, the waits are 60, 120, 240, 480, 960, 1920 and then 3600 from the seventh
// failure on. A retry below 1 is taken as 1, and one above the cap becomes the cap itself, so it
// is never doubled. Stopping once wait reaches the cap also keeps the doubling from overflowing
// for a large count.
std::int64_t retry_backoff_seconds(std::int64_t failures, std::int64_t retry_seconds) {
  const std::int64_t retry = std::max<std::int64_t>(retry_seconds, 1);
  const std::int64_t cap = std::max(retry, kMaxRetryBackoffSeconds);
  std::int64_t wait = retry;
  for (std::int64_t i = 1; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

std::int64_t record_peer_unreachable(std::int64_t node_id, std::int64_t now,
                                     std::int64_t retry_seconds) {
  Connection connection = database_connection::connect();
  connection.execute(kCreateHealth);
  const Rows before = connection.execute(
      "SELECT unreachable_since, failures, next_try FROM peer_health WHERE nodeid = ?", {node_id});
  // Only a try once the back-off is over counts towards the next one: several exchanges that
  // fail at one moment (a swap, an audit, a hello) are one failure, not a run of them.
  const bool counts = before.empty() || before[0][0].is_null() || now >= int_or(before[0][2], 0);
  // With a retry of 60, a first failure at 1000 gives count 1 and next try 1060. Another at 1030
  // changes neither, and one at 1060 gives count 2 and next try 1180.
  const std::int64_t failures = (before.empty() ? 0 : int_or(before[0][1], 0)) + (counts ? 1 : 0);
  const std::int64_t next =
      counts ? now + retry_backoff_seconds(failures, retry_seconds) : int_or(before[0][2], 0);
  // In the update, the bare unreachable_since is the value already in the row, so COALESCE keeps
  // the start of the current run and takes the new time only when none is open. RETURNING hands
  // back whichever was kept.
  const Rows rows = connection.execute(
      "INSERT INTO peer_health (nodeid, unreachable_since, failures, next_try) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (nodeid) DO UPDATE SET "
      "unreachable_since = COALESCE(unreachable_since, ?2), failures = ?3, next_try = ?4 "
      "RETURNING unreachable_since",
      {node_id, now, failures, next});
  connection.commit();
  return rows.empty() ? now : int_or(rows[0][0], now);
}

std::optional<std::int64_t> record_peer_reachable(std::int64_t node_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "peer_health")) return std::nullopt;
  const Rows rows = connection.execute(
      "SELECT unreachable_since, failures FROM peer_health WHERE nodeid = ?", {node_id});
  // Nothing to clear: no write, no sync (a peer says hello often).
  if (rows.empty() || (rows[0][0].is_null() && int_or(rows[0][1], 0) == 0)) return std::nullopt;
  // Only the failure state is cleared. The source and the time it named the peer stay in the row.
  connection.execute(
      "UPDATE peer_health SET unreachable_since = NULL, failures = 0, next_try = 0 "
      "WHERE nodeid = ?",
      {node_id});
  connection.commit();
  // The rows were read before the update, so they still hold the old start time.
  if (!rows[0][0].is_int()) return std::nullopt;
  return rows[0][0].as_int();
}

std::map<std::int64_t, PeerHealth> get_peer_health() {
  std::map<std::int64_t, PeerHealth> out;
  Connection connection = database_connection::connect();
  if (!has_table(connection, "peer_health")) return out;
  for (const Row& row : connection.execute(
           "SELECT nodeid, unreachable_since, failures, next_try, source_key FROM peer_health")) {
    PeerHealth health;
    if (row[1].is_int()) health.unreachable_since = row[1].as_int();
    health.failures = int_or(row[2], 0);
    health.next_try = int_or(row[3], 0);
    health.source_key = optional_text(row[4]);
    out.emplace(int_or(row[0], 0), std::move(health));
  }
  return out;
}

bool is_peer_live(std::int64_t node_id, std::int64_t now, std::int64_t limit_seconds) {
  Connection connection = database_connection::connect();
  const bool with_health = has_table(connection, "peer_health");
  // Without the health condition the statement has only ?1, and binding values for parameters it
  // does not have would fail, so the list is shortened to match. The two queries below use ?4,
  // which makes SQLite count all lower numbers as parameters, and can bind the full list.
  return !connection
              .execute("SELECT 1 FROM node n WHERE n.id = ?1 AND " + live_condition(with_health),
                       with_health ? Params{node_id, now, limit_seconds} : Params{node_id})
              .empty();
}

std::optional<std::int64_t> get_random_live_node_id(std::string_view exclude_key, std::int64_t now,
                                                    std::int64_t limit_seconds) {
  Connection connection = database_connection::connect();
  const bool with_health = has_table(connection, "peer_health");
  // A NULL own address or port switches the address test off. Otherwise only a row matching both
  // is left out, so a peer at the same address on another port can still be chosen.
  const Rows rows = connection.execute(
      "SELECT n.id FROM node n WHERE n.pubkey IS NOT NULL AND n.pubkey != ?1"
      " AND (?4 IS NULL OR ?5 IS NULL OR n.ip != ?4 OR n.port != ?5) AND " +
          live_condition(with_health) + " ORDER BY RANDOM() LIMIT 1",
      {Value(exclude_key), now, limit_seconds, Value(own_address_setting()),
       Value(own_port_setting())});
  if (rows.empty()) return std::nullopt;
  return int_or_absent(rows[0][0]);
}

std::vector<std::int64_t> get_live_node_ids(std::string_view exclude_key, std::int64_t now,
                                            std::int64_t limit_seconds, std::size_t limit) {
  Connection connection = database_connection::connect();
  const bool with_health = has_table(connection, "peer_health");
  std::vector<std::int64_t> ids;
  for (const Row& row : connection.execute(
           "SELECT n.id FROM node n WHERE n.pubkey IS NOT NULL AND n.pubkey != ?1 AND " +
               live_condition(with_health) + " ORDER BY RANDOM() LIMIT ?4",
           {Value(exclude_key), now, limit_seconds, static_cast<std::int64_t>(limit)})) {
    ids.push_back(int_or(row[0], 0));
  }
  return ids;
}

// A peer is due at next_try itself, the same boundary that record_peer_unreachable uses to count a
// failure. No table or no row means nothing is holding the peer back.
bool is_peer_due(std::int64_t node_id, std::int64_t now) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "peer_health")) return true;
  return connection
      .execute("SELECT 1 FROM peer_health WHERE nodeid = ? AND next_try > ?", {node_id, now})
      .empty();
}

void record_peer_heard_from(std::int64_t node_id, std::string_view source_key, std::int64_t now) {
  Connection connection = database_connection::connect();
  connection.execute(kCreateHealth);
  // The latest source replaces an earlier one, which moves the peer to that source's bound. An
  // existing failure count and back-off are left alone.
  connection.execute(
      "INSERT INTO peer_health (nodeid, source_key, heard_unixtime) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (nodeid) DO UPDATE SET source_key = ?2, heard_unixtime = ?3",
      {node_id, Value(source_key), now});
  connection.commit();
}

std::vector<RemovedPeer> trim_unreached_peers(std::string_view source_key, std::int64_t total) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "peer_health")) return {};
  // The immediate transaction takes the write lock before the peers are counted, so no other
  // writer can add or change rows between the choice and the deletions.
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  std::vector<RemovedPeer> removed = trim_within(connection, source_key, total);
  transaction.commit();
  return removed;
}

HeardOutcome admit_heard_peers(const std::vector<HeardPeer>& peers, std::string_view source_key,
                               std::string_view remark, std::int64_t now, std::int64_t total) {
  HeardOutcome out;
  Connection connection = database_connection::connect();
  connection.execute(kCreateHealth);
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  for (const HeardPeer& peer : peers) {
    // The lookup sees rows inserted earlier in this loop, so a key listed twice is added once and
    // the first address wins.
    if (!connection.execute("SELECT 1 FROM node WHERE pubkey = ? LIMIT 1", {Value(peer.pubkey)})
             .empty()) {
      continue;
    }
    const std::string_view key_tail =
        std::string_view(peer.pubkey).substr(peer.pubkey.size() > 20 ? peer.pubkey.size() - 20 : 0);
    say("Got new node, insert it: INSERT new node: ", peer.ip, peer.port, key_tail);
    connection.execute("INSERT INTO node (ip, port, pubkey, rem) VALUES (?, ?, ?, ?)",
                       {Value(peer.ip), Value(peer.port), Value(peer.pubkey), Value(remark)});
    // last_insert_rowid() is the id of the node row just inserted, so no other insert may come
    // between the two statements. REPLACE drops any health row left under that id, so the new peer
    // starts without old failures.
    connection.execute(
        "INSERT OR REPLACE INTO peer_health (nodeid, source_key, heard_unixtime) "
        "VALUES (last_insert_rowid(), ?, ?)",
        {Value(source_key), now});
    ++out.added;
  }
  // The count in added is not lowered when the trim removes a peer admitted in this same call.
  if (out.added > 0) out.removed = trim_within(connection, source_key, total);
  transaction.commit();
  return out;
}

std::vector<RemovedPeer> forget_unreachable_peers(std::int64_t now, std::int64_t forget_seconds) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "peer_health")) return {};
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  // The comparison is strict: with forget_seconds 500, a peer unreachable since 1000 stays at 1500
  // and is forgotten at 1501. Choosing and deleting under one write lock keeps a peer from gaining
  // a copy in between.
  std::vector<RemovedPeer> removed = remove_rows(
      connection, connection.execute(
                      "SELECT n.id, n.pubkey, n.ip, n.port, h.unreachable_since FROM node n"
                      " JOIN peer_health h ON h.nodeid = n.id"
                      " WHERE h.unreachable_since IS NOT NULL AND h.unreachable_since < ?1 - ?2" +
                          std::string(kHoldsNothing),
                      {now, forget_seconds}));
  transaction.commit();
  return removed;
}

}  // namespace korvane::database_query
