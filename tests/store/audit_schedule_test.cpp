// The audit schedule: every finger once per period, spread out, never twice within a tenth of
// the period unless its last audit failed; failing fingers first; what a user is shown.
#include "korvane/store/audit_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/holder_records.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using namespace database_query;

class AuditScheduleTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
  }
  static void run(std::string_view sql) { database_connection::update(sql); }
  static std::int64_t last_id(const char* table) {
    return database_connection::query_one(std::string("SELECT MAX(id) FROM ") + table)->as_int();
  }
  // `count` fingers of a new item at its version 1 on nodes of their own; a registry item
  // (no owner key) when `registry`.
  static std::vector<std::int64_t> add_item(const std::string& name, int count,
                                            bool registry = false) {
    database_connection::update("INSERT INTO data_owned (name, pubkey) VALUES (?, ?)",
                                {Value(name), registry ? Value() : Value("me")});
    const std::int64_t item = last_id("data_owned");
    std::vector<std::int64_t> fingers;
    for (int i = 0; i < count; ++i) {
      database_connection::update("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', ?)",
                                  {Value(name + std::to_string(i))});
      database_connection::update("INSERT INTO finger (nodeid, dataid) VALUES (?, ?)",
                                  {Value(last_id("node")), Value(item)});
      fingers.push_back(last_id("finger"));
    }
    return fingers;
  }
};

// 40 fingers (of user items and registry items alike), one round a second, each audit passing,
// over three periods: the audit records show every finger audited within the first period and
// then again at most a period and at least a tenth of one apart (the rounds with nothing due
// audit early, but never sooner than that).
TEST_F(AuditScheduleTest, FortyFingersAreEachAuditedOncePerPeriod) {
  constexpr std::int64_t kPeriod = 600;
  constexpr std::int64_t kStart = 1'000'000;
  std::vector<std::int64_t> fingers = add_item("notes", 10);
  for (const std::int64_t f : add_item("photos", 10)) fingers.push_back(f);
  for (const std::int64_t f : add_item("notes_tr", 10, true)) fingers.push_back(f);
  for (const std::int64_t f : add_item("notes_sub", 10, true)) fingers.push_back(f);
  ASSERT_EQ(40u, fingers.size());

  // The first audits are drawn over most of the period, not all at once.
  schedule_new_fingers(kStart, kPeriod);
  std::vector<std::int64_t> dues;
  for (const std::int64_t finger : fingers) dues.push_back(get_finger_audit(finger)->due_unixtime);
  const auto [earliest, latest] = std::minmax_element(dues.begin(), dues.end());
  EXPECT_GE(*earliest, kStart);
  EXPECT_LE(*latest, kStart + kPeriod * 8 / 10);
  EXPECT_GE(*latest - *earliest, kPeriod / 2) << "the first audits are not spread";

  std::map<std::int64_t, std::vector<std::int64_t>> audited;  // finger -> times
  for (std::int64_t now = kStart; now < kStart + 3 * kPeriod; ++now) {
    const auto target = get_finger_due(now, kPeriod);
    if (!target) continue;
    record_audit_time(target->finger_id, AuditOutcome::kPassed, now, kPeriod);
    // What the table says is what was done.
    const auto record = get_finger_audit(target->finger_id);
    ASSERT_TRUE(record);
    ASSERT_EQ(now, record->last_unixtime);
    audited[target->finger_id].push_back(now);
  }
  for (const std::int64_t finger : fingers) {
    SCOPED_TRACE(finger);
    const auto& times = audited[finger];
    ASSERT_FALSE(times.empty());
    EXPECT_LE(times.front() - kStart, kPeriod);
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_LE(times[i] - times[i - 1], kPeriod);
      EXPECT_GE(times[i] - times[i - 1], kPeriod / 10);
    }
    EXPECT_GE(times.size(), 3u);
    EXPECT_EQ(static_cast<std::int64_t>(times.size()), get_finger_audit(finger)->audits);
  }
}

TEST_F(AuditScheduleTest, FailingFingersFirstAndUnauditableOnesWait) {
  constexpr std::int64_t kPeriod = 3600;
  const auto fingers = add_item("notes", 4);
  const std::int64_t now = 5000;
  schedule_new_fingers(now, kPeriod);
  // Every finger passed just now: nothing is due for most of a period.
  for (const std::int64_t f : fingers) record_audit_time(f, AuditOutcome::kPassed, now, kPeriod);
  EXPECT_EQ(std::nullopt, get_finger_due(now + 1, kPeriod));
  EXPECT_EQ(0, count_fingers_due(now + 1));

  struct Case {
    const char* name;
    std::string setup;
    std::optional<std::int64_t> due;  // the finger due at now + 1
  };
  const Case cases[] = {
      {"a failed audit is due again at once, before the tenth of the period",
       "INSERT INTO finger_audit (fingerid, failures_in_row) VALUES (" +
           std::to_string(fingers[2]) + ", 1)",
       fingers[2]},
      {"the most failures in a row first",
       "INSERT INTO finger_audit (fingerid, failures_in_row) VALUES (" +
           std::to_string(fingers[1]) + ", 2)",
       fingers[1]},
      {"a holder not reached waits for its own retry",
       "INSERT INTO finger_unreached VALUES (" + std::to_string(fingers[1]) + ", 1, 1)",
       fingers[2]},
      {"a finger behind its item's version is left to the pushes",
       "UPDATE data_owned SET data_version = 2", std::nullopt},
  };
  record_finger_unreached(fingers[3], now);  // makes the table
  clear_finger_unreached(fingers[3]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.setup);
    const auto target = get_finger_due(now + 1, kPeriod);
    EXPECT_EQ(c.due, target ? std::optional(target->finger_id) : std::nullopt);
  }

  // A finger that cannot be audited now is put off without an audit being recorded.
  run("UPDATE data_owned SET data_version = 1");
  run("DELETE FROM finger_audit");
  run("DELETE FROM finger_unreached");
  postpone_audit(fingers[0], now + 10);
  EXPECT_EQ(std::nullopt, get_finger_due(now + 9, kPeriod));
  EXPECT_EQ(fingers[0], get_finger_due(now + 10, kPeriod)->finger_id);
  EXPECT_EQ(1, get_finger_audit(fingers[0])->audits);
}

TEST_F(AuditScheduleTest, RecordsOfGoneFingersGoAndTheSummaryShowsTheLatestAudit) {
  const auto fingers = add_item("notes", 3);
  const std::int64_t item = last_id("data_owned");
  EXPECT_EQ(3, get_item_audit_summary(item).current_fingers);
  EXPECT_EQ(std::nullopt, get_item_audit_summary(item).last);
  record_audit_time(fingers[0], AuditOutcome::kPassed, 1000, 600);
  record_audit_time(fingers[1], AuditOutcome::kNotReached, 1200, 600);
  record_audit_time(fingers[2], AuditOutcome::kFailed, 1100, 600);
  const ItemAudits summary = get_item_audit_summary(item);
  ASSERT_TRUE(summary.last);
  EXPECT_EQ(fingers[1], summary.last->finger_id);
  EXPECT_EQ(AuditOutcome::kNotReached, summary.last->outcome);
  EXPECT_STREQ("holder not reached", outcome_text(*summary.last->outcome));
  EXPECT_EQ("1970-01-01 00:20:00", utc_time_text(1200));

  // A new version: the fingers behind it no longer count as current.
  run("UPDATE data_owned SET data_version = 2");
  EXPECT_EQ(0, get_item_audit_summary(item).current_fingers);

  drop_finger_remembered(fingers[1], DropCause::kUnreachable, 1300);
  schedule_new_fingers(1300, 600);
  EXPECT_EQ(std::nullopt, get_finger_audit(fingers[1]));
  EXPECT_EQ(2u, get_item_audits(item).size());
}

}  // namespace
}  // namespace korvane
