// The audit records of fingers (failures in a row, the finger chosen next) and the records of
// kept copies (touch times, swaps not completed, expiry).
#include "korvane/store/copy_upkeep.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/owned_data.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace db = database_connection;
using namespace database_query;

class CopyUpkeepTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
  }

  static std::int64_t last_id(const char* table) {
    return db::query_one(std::string("SELECT MAX(id) FROM ") + table)->as_int();
  }
  static std::int64_t add_item(const std::string& name, std::int64_t version) {
    db::update("INSERT INTO data_owned (name, data_version) VALUES (?, ?)",
               {Value(name), Value(version)});
    return last_id("data_owned");
  }
  static std::int64_t add_peer(const std::string& key) {
    db::update("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '46000', ?)", {Value(key)});
    return last_id("node");
  }
  static std::int64_t add_finger(std::int64_t node, std::int64_t data, std::int64_t version) {
    insert_finger(node, data);
    const std::int64_t id = last_id("finger");
    set_finger_version(id, version);
    return id;
  }
  // A kept copy whose record says it was touched `days_ago` days ago.
  static std::int64_t kept(const std::string& name, double days_ago, bool complete = true) {
    const std::int64_t id = put_shared_data(name, "owner", 1);
    touch_shared_data(id, complete);
    db::update(
        "UPDATE data_shared_kept SET last_touch_unixtime = "
        "CAST(strftime('%s', 'now') AS INTEGER) - CAST(? * 86400 AS INTEGER) WHERE sharedid = ?",
        {Value(days_ago), Value(id)});
    return id;
  }
  static std::set<std::string> names(const std::vector<KeptCopy>& copies) {
    std::set<std::string> out;
    for (const auto& c : copies) out.insert(c.name);
    return out;
  }
};

TEST_F(CopyUpkeepTest, FailuresInARowCountUpAndAPassResetsThem) {
  const std::int64_t item = add_item("a", 1);
  const std::int64_t finger = add_finger(add_peer("k1"), item, 1);
  EXPECT_EQ(0, get_audit_failures(finger));
  EXPECT_EQ(1, record_audit(finger, false));
  EXPECT_EQ(2, record_audit(finger, false));
  EXPECT_EQ(2, get_audit_failures(finger)) << "kept in the node database";
  EXPECT_EQ(0, record_audit(finger, true));
  EXPECT_EQ(0, get_audit_failures(finger));
  EXPECT_EQ(1, record_audit(finger, false));

  drop_audited_finger(finger);
  EXPECT_EQ(0, get_audit_failures(finger));
  EXPECT_EQ(std::nullopt, get_finger_data(finger));
}

// Only fingers at their item's current version, on peers that have a row, are audited; one that
// failed before comes first.
TEST_F(CopyUpkeepTest, FingerToAuditIsCurrentAndFailingFirst) {
  EXPECT_EQ(std::nullopt, get_finger_to_audit());
  const std::int64_t item = add_item("a", 2);
  const std::int64_t peer = add_peer("k1");
  add_finger(peer, item, 1);   // behind: the push step brings it up first
  add_finger(12345, item, 2);  // no such peer
  EXPECT_EQ(std::nullopt, get_finger_to_audit());

  const std::int64_t current = add_finger(peer, item, 2);
  const std::int64_t other = add_finger(add_peer("k2"), item, 2);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(get_finger_to_audit()->finger_id);
  EXPECT_EQ((std::set<std::int64_t>{current, other}), seen) << "random among the current ones";

  // The published address translation files (no owner key) wait behind the user's items when
  // asked, and only then.
  const std::int64_t registry = add_item("a_tr", 1);
  const std::int64_t registry_finger = add_finger(peer, registry, 1);
  db::update("UPDATE data_owned SET pubkey = 'owner' WHERE id = ?", {Value(item)});
  seen.clear();
  for (int i = 0; i < 64; ++i) seen.insert(get_finger_to_audit(true)->finger_id);
  EXPECT_EQ((std::set<std::int64_t>{current, other}), seen);
  seen.clear();
  for (int i = 0; i < 64; ++i) seen.insert(get_finger_to_audit(false)->finger_id);
  EXPECT_TRUE(seen.contains(registry_finger));

  record_audit(other, false);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((AuditTarget{other, last_id("node"), item, 1}), get_finger_to_audit(true));
  }
}

TEST_F(CopyUpkeepTest, KeptCopiesExpireAfterTheirDaysAndIncompleteSwapsShow) {
  kept("fresh", 0.5);
  kept("month", 29.9);
  const std::int64_t old = kept("old", 31);
  kept("pending", 0, false);
  // A copy recorded without its touch time (an older program's row) counts as touched now.
  db::update("INSERT INTO data_shared (name, pubkey, data_version) VALUES ('bare', 'owner', 1)");

  EXPECT_EQ((std::set<std::string>{"old"}), names(get_expired_shared_data(30)));
  EXPECT_EQ((std::set<std::string>{"old", "month"}), names(get_expired_shared_data(1)));
  EXPECT_EQ((std::set<std::string>{"pending"}), names(get_incomplete_shared_data()));

  // A touch renews it and keeps its completion; completing a swap clears it from the list.
  touch_shared_data(old);
  EXPECT_EQ(std::set<std::string>{}, names(get_expired_shared_data(30)));
  touch_shared_data(get_shared_data_id_by_name_and_rsapub("pending", "owner"), true);
  EXPECT_EQ(std::set<std::string>{}, names(get_incomplete_shared_data()));

  forget_shared_data(old);
  EXPECT_EQ(0, get_shared_data_id_by_name_and_rsapub("old", "owner"));
  EXPECT_EQ(
      (Rows{{Value(0)}}),
      db::query_all("SELECT COUNT(*) FROM data_shared_kept WHERE sharedid = ?", {Value(old)}));
}

}  // namespace
}  // namespace korvane
