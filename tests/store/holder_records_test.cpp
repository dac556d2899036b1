// What the owner remembers of its holders: since when one was not reached (and when it counts as
// unreachable), the fingers it dropped and why, the finger beyond what an item wants, and why an
// item is short, recorded only when it changes.
#include "korvane/store/holder_records.hpp"

#include <gtest/gtest.h>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using namespace database_query;

class HolderRecordsTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
    // Item 1 wants 2 copies at version 1, held by nodes 1, 2 and 3.
    run("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k1'), "
        "('10.0.0.2', '1', 'k2'), ('10.0.0.3', '1', 'k3')");
    run("INSERT INTO data_owned (name, pubkey, wanted_fingers) VALUES ('notes', 'me', 2)");
    run("INSERT INTO finger (nodeid, dataid, connection_tries, connection_fails) VALUES "
        "(1, 1, 10, 1), (2, 1, 10, 3), (3, 1, 0, 0)");
  }
  static void run(std::string_view sql) { database_connection::update(sql); }
};

TEST_F(HolderRecordsTest, UnreachedHoldersCountOnceTheirMissedTriesSpanTheConfirmation) {
  EXPECT_EQ(get_finger_unreached(1), std::nullopt);
  EXPECT_EQ(count_unreachable_fingers(1, 10), 0);
  EXPECT_EQ(get_unreached_finger_due(1000, 10), std::nullopt);

  EXPECT_EQ(record_finger_unreached(2, 1000), 1000);
  EXPECT_EQ(record_finger_unreached(2, 1004), 1000);  // the first miss stays
  EXPECT_EQ(get_finger_unreached(2), (Unreached{1000, 1004}));
  EXPECT_EQ(count_unreachable_fingers(1, 10), 0);  // missed for 4 s only
  EXPECT_EQ(get_item_unreached_since(1), 1000);
  EXPECT_EQ(get_unreached_finger_due(1013, 10), std::nullopt);
  EXPECT_EQ(get_unreached_finger_due(1014, 10), (AuditTarget{2, 2, 1, 0}));
  record_finger_unreached(2, 1010);
  EXPECT_EQ(count_unreachable_fingers(1, 10), 1);
  // Nothing is surplus while a holder is away.
  EXPECT_EQ(get_surplus_finger(), std::nullopt);

  clear_finger_unreached(2);
  EXPECT_EQ(get_finger_unreached(2), std::nullopt);
  EXPECT_EQ(count_unreachable_fingers(1, 10), 0);
  EXPECT_EQ(get_item_unreached_since(1), std::nullopt);
}

TEST_F(HolderRecordsTest, TheLeastReliableFingerIsTheSurplus) {
  // 3 copies of the 2 wanted: node 1 passed 9 of 10 tries, node 2 7 of 10, node 3 none yet (a
  // copy placed while another holder was away).
  EXPECT_EQ(get_surplus_finger(), (AuditTarget{3, 3, 1, 0}));
  // Of two with the same passes, the one that failed more.
  run("UPDATE finger SET connection_tries = 12 WHERE id = 2");
  run("UPDATE finger SET connection_tries = 10, connection_fails = 0 WHERE id = 3");
  EXPECT_EQ(get_surplus_finger(), (AuditTarget{2, 2, 1, 0}));
  // All alike: the newest goes.
  run("UPDATE finger SET connection_tries = 9, connection_fails = 0 WHERE id IN (1, 2, 3)");
  EXPECT_EQ(get_surplus_finger(), (AuditTarget{3, 3, 1, 0}));
  // A finger of an older version is no copy of the current one.
  run("UPDATE finger SET data_version = 0 WHERE id = 3");
  EXPECT_EQ(get_surplus_finger(), std::nullopt);
  run("UPDATE data_owned SET wanted_fingers = 1");
  EXPECT_EQ(get_surplus_finger(), (AuditTarget{2, 2, 1, 0}));
}

TEST_F(HolderRecordsTest, DroppedFingersAreRememberedWithTheirCause) {
  EXPECT_FALSE(dropped_after_audits("k1", std::nullopt, 0));
  record_finger_unreached(1, 500);
  drop_finger_remembered(1, DropCause::kUnreachable, 1000);
  drop_finger_remembered(2, DropCause::kAudits, 2000);
  EXPECT_EQ(get_all_fingers(1), std::vector<std::int64_t>{3});
  EXPECT_EQ(get_finger_unreached(1), std::nullopt);
  EXPECT_EQ(get_dropped_finger(1, 1),
            (DroppedFinger{1, 1, "k1", 1, DropCause::kUnreachable, 1000}));
  EXPECT_EQ(get_unreachable_drops(8), (std::vector<DroppedFinger>{*get_dropped_finger(1, 1)}));

  struct Case {
    const char* name;
    const char* key;
    std::optional<std::int64_t> item;
    std::int64_t since;
    bool dropped;
  };
  const Case cases[] = {
      {"failed audits, that item", "k2", 1, 1999, true},
      {"failed audits, any item", "k2", std::nullopt, 2000, true},
      {"longer ago than asked about", "k2", 1, 2001, false},
      {"another item", "k2", 7, 0, false},
      {"dropped for being away, not for its audits", "k1", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dropped_after_audits(c.key, c.item, c.since), c.dropped);
  }
  forget_dropped_finger(1, 1);
  EXPECT_EQ(get_dropped_finger(1, 1), std::nullopt);
  EXPECT_TRUE(get_unreachable_drops(8).empty());
}

// A finger's address rows say where a copy is: they go with the finger however it goes, and
// only that holder's rows of that item do.
TEST_F(HolderRecordsTest, AddressRowsGoWithTheirFinger) {
  run("INSERT INTO data_owned (name, pubkey) VALUES ('photos', 'me')");
  run("INSERT INTO finger (nodeid, dataid) VALUES (1, 2)");
  run("INSERT INTO address (pubkey, ip, port, dataid) VALUES ('k1', '10.0.0.1', '1', 1), "
      "('k2', '10.0.0.2', '1', 1), ('k3', '10.0.0.3', '1', 1), ('k1', '10.0.0.1', '1', 2), "
      "('k9', '10.0.0.9', '1', 1)");
  const auto rows = [] {
    Rows out;
    for (const Row& row : database_connection::query_all(
             "SELECT pubkey, dataid FROM address ORDER BY dataid, pubkey")) {
      out.push_back(row);
    }
    return out;
  };
  drop_finger_remembered(1, DropCause::kAudits, 1000);
  delete_finger(2);
  EXPECT_EQ(rows(),
            (Rows{{Value("k3"), Value(1)}, {Value("k9"), Value(1)}, {Value("k1"), Value(2)}}));
  // Rows an older program left without a finger (k9 holds none) go at once.
  EXPECT_EQ(1, forget_addresses_without_finger());
  EXPECT_EQ(rows(), (Rows{{Value("k3"), Value(1)}, {Value("k1"), Value(2)}}));
  EXPECT_EQ(0, forget_addresses_without_finger());
}

TEST_F(HolderRecordsTest, ShortReasonChangesOnlyWhenItDoes) {
  EXPECT_EQ(get_short_reason(1), std::nullopt);
  EXPECT_FALSE(set_short_reason(1, ""));
  EXPECT_TRUE(
      database_connection::query_all("SELECT 1 FROM sqlite_master WHERE name = 'owned_shortfall'")
          .empty());
  EXPECT_TRUE(set_short_reason(1, "no reachable peer without a copy"));
  EXPECT_FALSE(set_short_reason(1, "no reachable peer without a copy"));
  EXPECT_EQ(get_short_reason(1), "no reachable peer without a copy");
  EXPECT_TRUE(set_short_reason(1, "peers refuse: policy (1)"));
  EXPECT_TRUE(set_short_reason(1, ""));
  EXPECT_EQ(get_short_reason(1), std::nullopt);
}

}  // namespace
}  // namespace korvane
