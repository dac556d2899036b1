/*
 * Keeps the owner's notes on its copy holders in three side tables, one row per unreached finger,
 * per dropped item and node pair, and per item short of copies. Each public function opens its own
 * connection, and those that write commit before returning. The tables are created by the
 * functions that insert into them, so the others test with has_table first and treat a missing
 * table as no records. A failed try starts or extends an unreached row, a successful one deletes
 * it, and dropping a finger moves what is worth remembering into finger_dropped while its other
 * rows go.
 */
#include "korvane/store/holder_records.hpp"

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"

namespace korvane::database_query {

namespace {

using internal::has_table;

// since_unixtime keeps the first miss while last_try_unixtime moves with later tries. The distance
// between the two is what count_unreachable_fingers measures.
constexpr const char* kCreateUnreached =
    "CREATE TABLE IF NOT EXISTS finger_unreached (fingerid INTEGER PRIMARY KEY, "
    "since_unixtime INTEGER NOT NULL, last_try_unixtime INTEGER NOT NULL)";
// The key allows one row per item and node, so a later drop of the same pair overwrites the
// earlier one. pubkey may be NULL because the node row can be gone when the finger is dropped.
constexpr const char* kCreateDropped =
    "CREATE TABLE IF NOT EXISTS finger_dropped (dataid INTEGER NOT NULL, nodeid INTEGER NOT NULL, "
    "pubkey TEXT, data_version INTEGER NOT NULL, cause INTEGER NOT NULL, "
    "dropped_unixtime INTEGER NOT NULL, PRIMARY KEY (dataid, nodeid))";
// An item without a row has no reason recorded; set_short_reason deletes the row rather than
// storing an empty text.
constexpr const char* kCreateShortfall =
    "CREATE TABLE IF NOT EXISTS owned_shortfall (dataid INTEGER PRIMARY KEY, reason TEXT NOT NULL, "
    "since_unixtime INTEGER NOT NULL)";

// NULL and values of another type give the fallback, which matters for columns without NOT NULL
// and for aggregates over no rows.
std::int64_t int_or(const Value& value, std::int64_t fallback) {
  return value.is_int() ? value.as_int() : fallback;
}

// Reads by position, so every SELECT passed here must list its columns in the order of
// kDroppedColumns. A NULL key becomes an empty string.
DroppedFinger dropped_of(const Row& row) {
  DroppedFinger out;
  out.data_id = int_or(row[0], 0);
  out.node_id = int_or(row[1], 0);
  out.pubkey = row[2].is_text() ? row[2].as_text() : "";
  out.version = int_or(row[3], 0);
  // The number on disk is the enumerator's value, so renumbering DropCause would change the
  // meaning of stored rows.
  out.cause = static_cast<DropCause>(int_or(row[4], 0));
  out.dropped_unixtime = int_or(row[5], 0);
  return out;
}

// Shared by the INSERT in drop_finger_remembered and the SELECT in get_dropped_finger;
// get_unreachable_drops spells out the same order with a table prefix.
constexpr const char* kDroppedColumns =
    "dataid, nodeid, pubkey, data_version, cause, dropped_unixtime";

}  // namespace

std::int64_t record_finger_unreached(std::int64_t finger_id, std::int64_t now) {
  Connection connection = database_connection::connect();
  connection.execute(kCreateUnreached);
  // The conflict branch leaves since_unixtime alone. A first failure at 1000 stores 1000 and 1000;
  // a second at 1600 changes only the last try to 1600 and still returns 1000.
  const Rows rows = connection.execute(
      "INSERT INTO finger_unreached (fingerid, since_unixtime, last_try_unixtime) "
      "VALUES (?1, ?2, ?2) ON CONFLICT (fingerid) DO UPDATE SET last_try_unixtime = ?2 "
      "RETURNING since_unixtime",
      {finger_id, now});
  connection.commit();
  return rows.empty() ? now : int_or(rows[0][0], now);
}

void clear_finger_unreached(std::int64_t finger_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_unreached")) return;
  connection.execute("DELETE FROM finger_unreached WHERE fingerid = ?", {finger_id});
  connection.commit();
}

std::optional<Unreached> get_finger_unreached(std::int64_t finger_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_unreached")) return std::nullopt;
  const Rows rows = connection.execute(
      "SELECT since_unixtime, last_try_unixtime FROM finger_unreached WHERE fingerid = ?",
      {finger_id});
  if (rows.empty()) return std::nullopt;
  return Unreached{int_or(rows[0][0], 0), int_or(rows[0][1], 0)};
}

// Time is measured between recorded tries, not up to the present, so a finger nobody retries does
// not become unreachable by waiting. With confirm_seconds 3600, a first miss at 1000 and a last
// try at 4600 counts, while a single failed try spans 0 and does not.
std::int64_t count_unreachable_fingers(std::int64_t data_id, std::int64_t confirm_seconds) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_unreached")) return 0;
  // The current version here is the highest among the item's fingers, not the one in data_owned,
  // so copies of an older version are left out even before the item row is consulted.
  const Rows rows = connection.execute(
      "SELECT COUNT(*) FROM finger f JOIN finger_unreached u ON u.fingerid = f.id "
      "WHERE f.dataid = ?1 AND u.last_try_unixtime - u.since_unixtime >= ?2 AND "
      "f.data_version = (SELECT MAX(data_version) FROM finger WHERE dataid = ?1)",
      {data_id, confirm_seconds});
  return rows.empty() ? 0 : int_or(rows[0][0], 0);
}

std::optional<AuditTarget> get_unreached_finger_due(std::int64_t now, std::int64_t retry_seconds) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_unreached")) return std::nullopt;
  // Unlike the count above, the version must equal the one in data_owned. The inner joins pass
  // over rows whose finger, item or node no longer exists. With now 10000 and a retry of 600, a
  // last try at 9400 or earlier is due.
  const Rows rows = connection.execute(
      "SELECT f.id, f.nodeid, f.dataid FROM finger_unreached u "
      "JOIN finger f ON f.id = u.fingerid JOIN data_owned o ON o.id = f.dataid "
      "JOIN node n ON n.id = f.nodeid "
      "WHERE f.data_version = o.data_version AND u.last_try_unixtime <= ?1 - ?2 "
      "ORDER BY u.last_try_unixtime LIMIT 1",
      {now, retry_seconds});
  if (rows.empty()) return std::nullopt;
  return AuditTarget{int_or(rows[0][0], 0), int_or(rows[0][1], 0), int_or(rows[0][2], 0), 0};
}

void hasten_unreached(std::int64_t node_id, std::int64_t retry_seconds) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_unreached")) return;
  // Used in both statements below, so node_id has to stay the first bound parameter in each.
  const char* kOfNode = "fingerid IN (SELECT id FROM finger WHERE nodeid = ?1)";
  // Looking first spares a write and a commit when the node has no unreached finger.
  if (connection.execute(std::string("SELECT 1 FROM finger_unreached WHERE ") + kOfNode, {node_id})
          .empty()) {
    return;
  }
  // Moves the last try back just far enough for get_unreached_finger_due to pick it. At clock
  // 10000 with a retry of 600, a last try of 9900 becomes 9400, while one of 9000 is already older
  // and MIN keeps it.
  connection.execute(std::string("UPDATE finger_unreached SET last_try_unixtime = "
                                 "MIN(last_try_unixtime, CAST(strftime('%s', 'now') AS INTEGER) "
                                 "- ?2) WHERE ") +
                         kOfNode,
                     {node_id, retry_seconds});
  connection.commit();
}

std::optional<std::int64_t> get_item_unreached_since(std::int64_t data_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_unreached")) return std::nullopt;
  const Rows rows = connection.execute(
      "SELECT MIN(u.since_unixtime) FROM finger_unreached u JOIN finger f ON f.id = u.fingerid "
      "WHERE f.dataid = ?",
      {data_id});
  // MIN over no rows still returns one row holding NULL, so the type test is what detects that
  // nothing is unreached.
  if (rows.empty() || !rows[0][0].is_int()) return std::nullopt;
  return rows[0][0].as_int();
}

// Returns one finger per call, taking the item with the lowest id first. If an item wants 2 and
// has fingers with tries/fails of 10/1, 4/0 and 5/1, the passed tries are 9, 4 and 4; the tie goes
// to the one with more failures, 5/1.
std::optional<AuditTarget> get_surplus_finger() {
  Connection connection = database_connection::connect();
  // Naming a missing table would make the whole query fail, so the condition is added only when
  // the table exists. It looks at the item's fingers of every version: one unreached holder holds
  // back the whole item.
  const std::string unreached =
      has_table(connection, "finger_unreached")
          ? "AND NOT EXISTS (SELECT 1 FROM finger_unreached u JOIN finger g ON g.id = u.fingerid "
            "WHERE g.dataid = f.dataid) "
          : "";
  // Both the count and the candidates are limited to the highest finger version. A NULL
  // wanted_fingers counts as 10, the column's default.
  const Rows rows = connection.execute(
      "SELECT f.id, f.nodeid, f.dataid FROM finger f JOIN data_owned o ON o.id = f.dataid "
      "JOIN node n ON n.id = f.nodeid "
      "WHERE f.data_version = (SELECT MAX(data_version) FROM finger WHERE dataid = f.dataid) "
      "AND (SELECT COUNT(*) FROM finger g WHERE g.dataid = f.dataid "
      "AND g.data_version = f.data_version) > IFNULL(o.wanted_fingers, 10) " +
      unreached +
      "ORDER BY f.dataid, IFNULL(f.connection_tries, 0) - IFNULL(f.connection_fails, 0), "
      "IFNULL(f.connection_fails, 0) DESC, f.id DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return AuditTarget{int_or(rows[0][0], 0), int_or(rows[0][1], 0), int_or(rows[0][2], 0), 0};
}

void drop_finger_remembered(std::int64_t finger_id, DropCause cause, std::int64_t now) {
  Connection connection = database_connection::connect();
  connection.execute(kCreateDropped);
  // Takes the write lock at the start, so the finger read by the first statement cannot be changed
  // by another connection before the deletes below.
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  // Has to run while the finger row still exists, since it copies from it. The LEFT JOIN keeps the
  // record even without a node row, and an unknown finger id selects nothing and so records
  // nothing.
  connection.execute("INSERT OR REPLACE INTO finger_dropped (" + std::string(kDroppedColumns) +
                         ") SELECT f.dataid, f.nodeid, n.pubkey, IFNULL(f.data_version, 1), ?2, ?3 "
                         "FROM finger f LEFT JOIN node n ON n.id = f.nodeid WHERE f.id = ?1",
                     {finger_id, static_cast<std::int64_t>(cause), now});
  // The holder's address rows of the item go with the finger: they tell where a copy is.
  connection.execute(
      "DELETE FROM address WHERE dataid = (SELECT dataid FROM finger WHERE id = ?1) AND pubkey = "
      "(SELECT n.pubkey FROM finger f JOIN node n ON n.id = f.nodeid WHERE f.id = ?1)",
      {finger_id});
  // Comes after the address delete, whose subqueries find the item and the holder's key through
  // this row.
  connection.execute("DELETE FROM finger WHERE id = ?", {finger_id});
  if (has_table(connection, "finger_audit")) {
    connection.execute("DELETE FROM finger_audit WHERE fingerid = ?", {finger_id});
  }
  if (has_table(connection, "finger_unreached")) {
    connection.execute("DELETE FROM finger_unreached WHERE fingerid = ?", {finger_id});
  }
  transaction.commit();
}

std::optional<DroppedFinger> get_dropped_finger(std::int64_t data_id, std::int64_t node_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_dropped")) return std::nullopt;
  const Rows rows = connection.execute("SELECT " + std::string(kDroppedColumns) +
                                           " FROM finger_dropped WHERE dataid = ? AND nodeid = ?",
                                       {data_id, node_id});
  if (rows.empty()) return std::nullopt;
  return dropped_of(rows[0]);
}

std::vector<DroppedFinger> get_unreachable_drops(std::size_t limit) {
  Connection connection = database_connection::connect();
  std::vector<DroppedFinger> out;
  if (!has_table(connection, "finger_dropped")) return out;
  // Joining on the key as well as the id skips a record whose node row now carries another key,
  // and one with a NULL key. The literal cause 0 is DropCause::kUnreachable.
  for (const Row& row :
       connection.execute("SELECT d.dataid, d.nodeid, d.pubkey, d.data_version, d.cause, "
                          "d.dropped_unixtime FROM finger_dropped d "
                          "JOIN node n ON n.id = d.nodeid AND n.pubkey = d.pubkey "
                          "JOIN data_owned o ON o.id = d.dataid "
                          "WHERE d.cause = 0 ORDER BY d.dropped_unixtime DESC LIMIT ?",
                          {static_cast<std::int64_t>(limit)})) {
    out.push_back(dropped_of(row));
  }
  return out;
}

bool dropped_after_audits(std::string_view pubkey, std::optional<std::int64_t> data_id,
                          std::int64_t since) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_dropped")) return false;
  // Matches on the key rather than the node id; cause 1 is DropCause::kAudits. A NULL third
  // parameter switches the item condition off. Since a pair keeps only its latest drop, an audit
  // drop later replaced by one for another cause no longer counts.
  return !connection
              .execute(
                  "SELECT 1 FROM finger_dropped WHERE pubkey = ?1 AND cause = 1 "
                  "AND dropped_unixtime >= ?2 AND (?3 IS NULL OR dataid = ?3) LIMIT 1",
                  {Value(pubkey), since, data_id ? Value(*data_id) : Value()})
              .empty();
}

void forget_dropped_finger(std::int64_t data_id, std::int64_t node_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_dropped")) return;
  connection.execute("DELETE FROM finger_dropped WHERE dataid = ? AND nodeid = ?",
                     {data_id, node_id});
  connection.commit();
}

bool set_short_reason(std::int64_t data_id, std::string_view reason) {
  Connection connection = database_connection::connect();
  const bool exists = has_table(connection, "owned_shortfall");
  const Rows now =
      exists ? connection.execute("SELECT reason FROM owned_shortfall WHERE dataid = ?", {data_id})
             : Rows{};
  // No table, no row and no reason all read as an empty string, so clearing a reason that was
  // never set returns false without writing.
  const std::string before = now.empty() || !now[0][0].is_text() ? "" : now[0][0].as_text();
  if (before == reason) return false;
  // Reaching the delete means a non-empty reason was read, so the table is known to exist.
  if (reason.empty()) {
    connection.execute("DELETE FROM owned_shortfall WHERE dataid = ?", {data_id});
  } else {
    connection.execute(kCreateShortfall);
    // since_unixtime restarts whenever the text changes; setting the same reason again returned
    // earlier and keeps the old time.
    connection.execute(
        "INSERT INTO owned_shortfall (dataid, reason, since_unixtime) "
        "VALUES (?, ?, CAST(strftime('%s', 'now') AS INTEGER)) ON CONFLICT (dataid) DO UPDATE "
        "SET reason = excluded.reason, since_unixtime = excluded.since_unixtime",
        {data_id, Value(reason)});
  }
  connection.commit();
  return true;
}

std::optional<std::string> get_short_reason(std::int64_t data_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "owned_shortfall")) return std::nullopt;
  const Rows rows =
      connection.execute("SELECT reason FROM owned_shortfall WHERE dataid = ?", {data_id});
  if (rows.empty() || !rows[0][0].is_text()) return std::nullopt;
  return rows[0][0].as_text();
}

}  // namespace korvane::database_query
