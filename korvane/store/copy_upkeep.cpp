/*
 * Keeps two sets of upkeep records in the node database: failed audits in a row for fingers held
 * by peers, and last touch and swap state for copies kept here for others. On the owner's side a
 * finger is picked, its audit result recorded, and the finger dropped when the caller decides so.
 * On the holder's side touches move a copy's time forward, and the expiry and incomplete queries
 * find copies that forget_shared_data can then remove. Changes that span several statements run in
 * one immediate transaction, so they take effect together or not at all.
 */
#include "korvane/store/copy_upkeep.hpp"

#include "korvane/store/database_connection.hpp"

namespace korvane::database_query {

namespace {

// Pasted into the SQL text, so times come from SQLite's clock in whole seconds. The cast is needed
// because strftime returns text, which SQLite sorts after every number.
constexpr const char* kNow = "CAST(strftime('%s', 'now') AS INTEGER)";

std::vector<KeptCopy> kept_copies(Connection& connection, const std::string& sql,
                                  const Params& params = {}) {
  std::vector<KeptCopy> out;
  for (const Row& row : connection.execute(sql, params)) {
    // Rows with a NULL or otherwise unexpected name or key are left out, so callers get only
    // complete entries.
    if (!row[0].is_int() || !row[1].is_text() || !row[2].is_text()) continue;
    out.push_back({row[0].as_int(), row[1].as_text(), row[2].as_text()});
  }
  return out;
}

}  // namespace

// The LEFT JOIN keeps fingers without an audit row and counts them as 0 failures. Failures outrank
// items_first: with counts 2, 0 and 0 the first finger wins, whoever owns the item. Among equals,
// "pubkey IS NULL" is 0 for items with a key and 1 for the others, so keyed items sort first, and
// RANDOM() settles the rest.
std::optional<AuditTarget> get_finger_to_audit(bool items_first) {
  // Fingers at their item's current version whose holder has a row; those that failed first.
  const Rows rows = database_connection::query_all(
      "SELECT f.id, f.nodeid, f.dataid, COALESCE(a.failures_in_row, 0) AS failures "
      "FROM finger f JOIN data_owned o ON o.id = f.dataid JOIN node n ON n.id = f.nodeid "
      "LEFT JOIN finger_audit a ON a.fingerid = f.id "
      "WHERE f.data_version = o.data_version "
      "ORDER BY failures DESC, CASE WHEN ? THEN o.pubkey IS NULL ELSE 0 END, RANDOM() LIMIT 1",
      {Value(std::int64_t{items_first ? 1 : 0})});
  if (rows.empty()) return std::nullopt;
  const Row& row = rows[0];
  return AuditTarget{row[0].as_int(), row[1].as_int(), row[2].as_int(), row[3].as_int()};
}

std::int64_t record_audit(std::int64_t finger_id, bool passed) {
  Connection connection = database_connection::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  // A pass removes the row instead of storing 0, since readers take a missing row as no failures.
  if (passed) {
    connection.execute("DELETE FROM finger_audit WHERE fingerid = ?", {finger_id});
    transaction.commit();
    return 0;
  }
  // The first failure inserts 1 and later ones without a pass between give 2, 3 and so on.
  // RETURNING yields the count after the change, so no second query is needed.
  const Rows rows = connection.execute(
      "INSERT INTO finger_audit (fingerid, failures_in_row) VALUES (?, 1) "
      "ON CONFLICT (fingerid) DO UPDATE SET failures_in_row = failures_in_row + 1 "
      "RETURNING failures_in_row",
      {finger_id});
  transaction.commit();
  return rows.at(0).at(0).as_int();
}

std::int64_t get_audit_failures(std::int64_t finger_id) {
  const auto value = database_connection::query_one(
      "SELECT failures_in_row FROM finger_audit WHERE fingerid = ?", {finger_id});
  return value && value->is_int() ? value->as_int() : 0;
}

// One transaction covers both deletes, so a failure between them cannot leave a count behind for a
// finger that is gone.
void drop_audited_finger(std::int64_t finger_id) {
  Connection connection = database_connection::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  connection.execute("DELETE FROM finger WHERE id = ?", {finger_id});
  connection.execute("DELETE FROM finger_audit WHERE fingerid = ?", {finger_id});
  transaction.commit();
}

void touch_shared_data(std::int64_t shared_id, std::optional<bool> swap_complete) {
  const std::string now = kNow;
  if (swap_complete) {
    database_connection::update(
        "INSERT INTO data_shared_kept (sharedid, last_touch_unixtime, swap_complete) "
        "VALUES (?, " +
            now +
            ", ?) ON CONFLICT (sharedid) DO UPDATE SET "
            "last_touch_unixtime = excluded.last_touch_unixtime, "
            "swap_complete = excluded.swap_complete",
        {shared_id, std::int64_t{*swap_complete ? 1 : 0}});
  } else {
    // The update part leaves out swap_complete, so a copy marked 0 stays incomplete after a plain
    // touch; the 1 is used only for a new record.
    database_connection::update(
        "INSERT INTO data_shared_kept (sharedid, last_touch_unixtime, swap_complete) "
        "VALUES (?, " +
            now +
            ", 1) ON CONFLICT (sharedid) DO UPDATE SET "
            "last_touch_unixtime = excluded.last_touch_unixtime",
        {shared_id});
  }
}

std::optional<bool> get_shared_swap_complete(std::int64_t shared_id) {
  const auto value = database_connection::query_one(
      "SELECT swap_complete FROM data_shared_kept WHERE sharedid = ?", {shared_id});
  if (!value || !value->is_int()) return std::nullopt;
  return value->as_int() != 0;
}

// Writes as well as reads: the records added first must be committed, or their touch time would
// start anew at each call. With keep_days 7 the limit is now minus 604800 seconds, and a copy
// touched exactly then is still kept.
std::vector<KeptCopy> get_expired_shared_data(std::int64_t keep_days) {
  Connection connection = database_connection::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  connection.execute(std::string("INSERT OR IGNORE INTO data_shared_kept ") +
                     "(sharedid, last_touch_unixtime, swap_complete) SELECT id, " + kNow +
                     ", 1 FROM data_shared");
  auto out = kept_copies(connection,
                         std::string("SELECT s.id, s.name, s.pubkey FROM data_shared s ") +
                             "JOIN data_shared_kept k ON k.sharedid = s.id "
                             "WHERE k.last_touch_unixtime < " +
                             kNow + " - ? * 86400 ORDER BY s.id",
                         {keep_days});
  transaction.commit();
  return out;
}

// The inner join leaves out copies without a record, which matches the rule that such copies count
// as complete.
std::vector<KeptCopy> get_incomplete_shared_data() {
  Connection connection = database_connection::connect();
  return kept_copies(connection,
                     "SELECT s.id, s.name, s.pubkey FROM data_shared s "
                     "JOIN data_shared_kept k ON k.sharedid = s.id "
                     "WHERE k.swap_complete = 0 ORDER BY s.id");
}

// Both rows must go together. If only the record went, the next get_expired_shared_data would give
// the copy a new one marked complete.
void forget_shared_data(std::int64_t shared_id) {
  Connection connection = database_connection::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  connection.execute("DELETE FROM data_shared WHERE id = ?", {shared_id});
  connection.execute("DELETE FROM data_shared_kept WHERE sharedid = ?", {shared_id});
  transaction.commit();
}

}  // namespace korvane::database_query
