/*
 * Decides which finger is audited next, and keeps one row per finger in finger_audited with its
 * due time, last audit time, outcome and audit count. A finger first gets a row with a random due
 * time, the picker then returns a target, and recording the result moves the due time on. The
 * writers create the table when it is missing, while the read-only queries check for it and give
 * an empty answer. All state is in the database, apart from a random generator per thread.
 */
#include "korvane/store/audit_schedule.hpp"

#include <ctime>
#include <random>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"

namespace korvane::database_query {

namespace {

using internal::has_table;

// `last_unixtime` and `outcome` stay NULL until an audit is recorded, which is how a finger that
// is only scheduled is told from an audited one.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS finger_audited (fingerid INTEGER PRIMARY KEY, "
    "due_unixtime INTEGER NOT NULL, last_unixtime INTEGER, outcome INTEGER, "
    "audits INTEGER NOT NULL DEFAULT 0)";

// audit_of() reads these by position, so the order here and the indexes there must change
// together.
constexpr const char* kColumns = "fingerid, last_unixtime, outcome, due_unixtime, audits";

// A whole number of seconds drawn evenly from [low, high] of the period.
std::int64_t share_of(std::int64_t period, double low, double high) {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto from = static_cast<std::int64_t>(static_cast<double>(period) * low);
  const auto to = static_cast<std::int64_t>(static_cast<double>(period) * high);
  // The distribution requires from <= to. A short period can round both ends to the same second: 5
  // s with shares 0 and 0.1 gives 0 and 0, so 0 is returned.
  if (to <= from) return from;
  return std::uniform_int_distribution<std::int64_t>(from, to)(random);
}

FingerAudit audit_of(const Row& row) {
  FingerAudit out;
  out.finger_id = row[0].is_int() ? row[0].as_int() : 0;
  if (row[1].is_int()) out.last_unixtime = row[1].as_int();
  if (row[2].is_int()) out.outcome = static_cast<AuditOutcome>(row[2].as_int());
  out.due_unixtime = row[3].is_int() ? row[3].as_int() : 0;
  out.audits = row[4].is_int() ? row[4].as_int() : 0;
  return out;
}

// Fingers at their item's current version whose holder has a row and was reached at its last
// try; with `due`, only those due at ?1 or whose last audit failed.
std::string candidates(Connection& connection, bool due) {
  // Returns the tail of a SELECT from FROM on, ending in an open WHERE, so callers put their
  // columns before it and add further AND terms or ORDER BY after it. The inner join on
  // finger_audited leaves out fingers without a row; the left join keeps those with no failure
  // record, which count as 0 failures.
  std::string sql =
      "FROM finger f JOIN data_owned o ON o.id = f.dataid JOIN node n ON n.id = f.nodeid "
      "JOIN finger_audited s ON s.fingerid = f.id "
      "LEFT JOIN finger_audit a ON a.fingerid = f.id "
      "WHERE f.data_version = o.data_version ";
  // The table may not exist yet, and a statement naming a missing table would fail as a whole.
  if (has_table(connection, "finger_unreached")) {
    sql += "AND NOT EXISTS (SELECT 1 FROM finger_unreached u WHERE u.fingerid = f.id) ";
  }
  return due ? sql + "AND (IFNULL(a.failures_in_row, 0) > 0 OR s.due_unixtime <= ?1) " : sql;
}

}  // namespace

void schedule_new_fingers(std::int64_t now, std::int64_t period_seconds) {
  Connection connection = database_connection::connect();
  connection.execute(kCreate);
  // The write lock is taken before the reads, so two processes cannot both see a finger as new and
  // collide on its primary key.
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  // Rows of deleted fingers go first; otherwise a finger that got a reused id would inherit the
  // old one's schedule.
  connection.execute("DELETE FROM finger_audited WHERE fingerid NOT IN (SELECT id FROM finger)");
  const Rows fresh = connection.execute(
      "SELECT f.id FROM finger f WHERE NOT EXISTS "
      "(SELECT 1 FROM finger_audited s WHERE s.fingerid = f.id)");
  for (const Row& row : fresh) {
    if (!row[0].is_int()) continue;
    // Random due times keep fingers that were first seen together from all falling due at the same
    // moment.
    connection.execute("INSERT INTO finger_audited (fingerid, due_unixtime) VALUES (?, ?)",
                       {row[0].as_int(), now + share_of(period_seconds, 0, kFirstAuditSpread)});
  }
  transaction.commit();
}

std::optional<AuditTarget> get_finger_due(std::int64_t now, std::int64_t period_seconds) {
  // Creates the table and gives new fingers their rows; the queries below join on both.
  schedule_new_fingers(now, period_seconds);
  Connection connection = database_connection::connect();
  // Failures in a row outrank the due time: a finger with 2 comes before one with 1, however long
  // the latter has been due.
  Rows rows = connection.execute(
      "SELECT f.id, f.nodeid, f.dataid, IFNULL(a.failures_in_row, 0) AS failures " +
          candidates(connection, true) + "ORDER BY failures DESC, s.due_unixtime, f.id LIMIT 1",
      {now});
  // The constant 0 for failures is exact here, since the first query would have returned any
  // candidate with failures. A never audited finger qualifies at once; with a period of 86400 s,
  // others need a last audit at least 8640 s old.
  if (rows.empty()) {
    // Nothing due: a round with time to spare audits the finger due next, early, as long as
    // its last audit is a tenth of a period old.
    rows =
        connection.execute("SELECT f.id, f.nodeid, f.dataid, 0 " + candidates(connection, false) +
                               "AND (s.last_unixtime IS NULL OR s.last_unixtime <= ?1 - ?2) "
                               "ORDER BY s.due_unixtime, f.id LIMIT 1",
                           {now, period_seconds / 10});
  }
  if (rows.empty()) return std::nullopt;
  const Row& row = rows[0];
  return AuditTarget{row[0].as_int(), row[1].as_int(), row[2].as_int(), row[3].as_int()};
}

std::int64_t count_fingers_due(std::int64_t now) {
  Connection connection = database_connection::connect();
  // Nothing is scheduled here, so fingers still without a row are not counted.
  if (!has_table(connection, "finger_audited")) return 0;
  const Rows rows = connection.execute("SELECT COUNT(*) " + candidates(connection, true), {now});
  return rows.empty() || !rows[0][0].is_int() ? 0 : rows[0][0].as_int();
}

void record_audit_time(std::int64_t finger_id, AuditOutcome outcome, std::int64_t now,
                       std::int64_t period_seconds) {
  // A failed audit is due again at once (the failures in a row decide), a holder not reached
  // is retried on its own, slower clock; a pass waits most of a period.
  const std::int64_t due =
      outcome == AuditOutcome::kPassed
          ? now + share_of(period_seconds, kNextAuditEarliest, kNextAuditLatest)
          : now;
  Connection connection = database_connection::connect();
  connection.execute(kCreate);
  // The row may be missing, hence the upsert. On conflict, `audits` means the stored count: a new
  // row starts at 1, and a row that was only scheduled goes from 0 to 1.
  connection.execute(
      "INSERT INTO finger_audited (fingerid, due_unixtime, last_unixtime, outcome, audits) "
      "VALUES (?1, ?2, ?3, ?4, 1) ON CONFLICT (fingerid) DO UPDATE SET "
      "due_unixtime = ?2, last_unixtime = ?3, outcome = ?4, audits = audits + 1",
      {finger_id, due, now, static_cast<std::int64_t>(outcome)});
  connection.commit();
}

// Moves only the due time; the last audit, its outcome and the count stay. The new time matters
// only for a finger without failures in a row, as the others are picked whatever their due time.
void postpone_audit(std::int64_t finger_id, std::int64_t due) {
  Connection connection = database_connection::connect();
  connection.execute(kCreate);
  connection.execute(
      "INSERT INTO finger_audited (fingerid, due_unixtime) VALUES (?1, ?2) "
      "ON CONFLICT (fingerid) DO UPDATE SET due_unixtime = ?2",
      {finger_id, due});
  connection.commit();
}

std::optional<FingerAudit> get_finger_audit(std::int64_t finger_id) {
  Connection connection = database_connection::connect();
  if (!has_table(connection, "finger_audited")) return std::nullopt;
  const Rows rows = connection.execute(
      "SELECT " + std::string(kColumns) + " FROM finger_audited WHERE fingerid = ?", {finger_id});
  if (rows.empty()) return std::nullopt;
  return audit_of(rows[0]);
}

// Covers the item's fingers at every version, unlike the picker, which takes only those at the
// current one.
std::vector<FingerAudit> get_item_audits(std::int64_t data_id) {
  Connection connection = database_connection::connect();
  std::vector<FingerAudit> out;
  if (!has_table(connection, "finger_audited")) return out;
  for (const Row& row : connection.execute(
           "SELECT " + std::string(kColumns) +
               " FROM finger_audited WHERE fingerid IN (SELECT id FROM finger WHERE dataid = ?) "
               "ORDER BY fingerid",
           {data_id})) {
    out.push_back(audit_of(row));
  }
  return out;
}

// An unknown item gives the default result. `current_fingers` counts the current version only,
// whereas `last` may come from a finger at an older version; audits in the same second are settled
// by the higher finger id.
ItemAudits get_item_audit_summary(std::int64_t data_id) {
  Connection connection = database_connection::connect();
  ItemAudits out;
  const Rows rows = connection.execute(
      "SELECT o.data_version, (SELECT COUNT(*) FROM finger f WHERE f.dataid = o.id AND "
      "f.data_version = o.data_version) FROM data_owned o WHERE o.id = ?",
      {data_id});
  if (rows.empty()) return out;
  out.version = rows[0][0].is_int() ? rows[0][0].as_int() : 1;
  out.current_fingers = rows[0][1].is_int() ? rows[0][1].as_int() : 0;
  if (!has_table(connection, "finger_audited")) return out;
  const Rows last = connection.execute(
      "SELECT " + std::string(kColumns) +
          " FROM finger_audited WHERE last_unixtime IS NOT NULL AND fingerid IN "
          "(SELECT id FROM finger WHERE dataid = ?) ORDER BY last_unixtime DESC, fingerid DESC "
          "LIMIT 1",
      {data_id});
  if (!last.empty()) out.last = audit_of(last[0]);
  return out;
}

std::string utc_time_text(std::int64_t unixtime) {
  const auto seconds = static_cast<std::time_t>(unixtime);
  std::tm parts{};
  // Fails when the year does not fit the fields; the plain number is returned then. Otherwise
  // 86400 gives "1970-01-02 00:00:00".
  if (::gmtime_r(&seconds, &parts) == nullptr) return std::to_string(unixtime);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

const char* outcome_text(AuditOutcome outcome) {
  switch (outcome) {
    case AuditOutcome::kPassed:
      return "passed";
    case AuditOutcome::kFailed:
      return "failed";
    case AuditOutcome::kNotReached:
      return "holder not reached";
  }
  // Reachable, because audit_of() casts the stored integer without a range check.
  return "unknown";
}

}  // namespace korvane::database_query
