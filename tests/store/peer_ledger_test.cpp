// The ledger of copies kept each way between this node and a peer, and where this node reached
// each peer itself: sums count only copies that still exist, the credit bound is exact, and a
// node that never kept a copy keeps its schema.
#include "korvane/store/peer_ledger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "korvane/store/database_connection.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using namespace database_query;

class PeerLedgerTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
  }
  static void run(std::string_view sql) { database_connection::update(sql); }
};

TEST_F(PeerLedgerTest, BalanceCountsTheCopiesThatStillExist) {
  EXPECT_EQ(get_ledger_balance("pa"), (LedgerBalance{0, 0}));
  EXPECT_FALSE(peer_reached_at("pa", "10.0.0.1", "46000"));
  forget_ledger_copy("pa", LedgerSide::kKeptForPeer, "x");
  for (const char* table : {"peer_ledger", "peer_reached"}) {
    EXPECT_TRUE(
        database_connection::query_all("SELECT 1 FROM sqlite_master WHERE name = ?", {Value(table)})
            .empty())
        << table;
  }

  // Kept here for pa: "photo" and "song"; pb's "doc". Kept by pa: our "notes".
  run("INSERT INTO data_shared (name, pubkey) VALUES ('photo', 'pa'), ('song', 'pa'), "
      "('doc', 'pb')");
  run("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '46000', 'pa')");
  run("INSERT INTO data_owned (name, pubkey) VALUES ('notes', 'me'), ('video', 'me')");
  run("INSERT INTO finger (nodeid, dataid) VALUES (1, 1)");
  record_ledger_copy("pa", LedgerSide::kKeptForPeer, "photo", 1000);
  record_ledger_copy("pa", LedgerSide::kKeptForPeer, "song", 500);
  record_ledger_copy("pa", LedgerSide::kKeptForPeer, "song", 700);  // a new version's size
  record_ledger_copy("pb", LedgerSide::kKeptForPeer, "doc", 9);
  record_ledger_copy("pa", LedgerSide::kKeptByPeer, "notes", 300);
  // Rows whose copy is gone by another road (no finger of video at pa, no shared row of
  // "lost") do not weigh.
  record_ledger_copy("pa", LedgerSide::kKeptByPeer, "video", 5000);
  record_ledger_copy("pa", LedgerSide::kKeptForPeer, "lost", 5000);
  EXPECT_EQ(get_ledger_balance("pa"), (LedgerBalance{1700, 300}));
  EXPECT_EQ(get_ledger_balance("pb"), (LedgerBalance{9, 0}));

  forget_ledger_copy("pa", LedgerSide::kKeptForPeer, "photo");
  EXPECT_EQ(get_ledger_balance("pa"), (LedgerBalance{700, 300}));
}

TEST_F(PeerLedgerTest, CreditBoundsWhatIsKeptOneWay) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    LedgerBalance balance;
    std::uint64_t bytes, credit;
    bool allowed;
  };
  const Case cases[] = {
      {"nothing yet, within", {0, 0}, 64, 64, true},
      {"nothing yet, one byte over", {0, 0}, 65, 64, false},
      {"what they keep for us adds to it", {100, 50}, 14, 64, true},
      {"and is not exceeded", {100, 50}, 15, 64, false},
      {"no credit: only up to what they keep for us", {10, 20}, 10, 0, true},
      {"no credit, one byte over", {10, 20}, 11, 0, false},
      {"already beyond the credit", {1000, 0}, 0, 64, false},
      {"sums past 64 bits do not wrap", {kMax, kMax}, kMax, kMax, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ledger_allows(c.balance, c.bytes, c.credit), c.allowed);
  }
}

TEST_F(PeerLedgerTest, ReachedAtTheLastAddressOnly) {
  record_peer_reached("pa", "10.0.0.1", "46000");
  EXPECT_TRUE(peer_reached_at("pa", "10.0.0.1", "46000"));
  EXPECT_FALSE(peer_reached_at("pa", "10.0.0.1", "46001"));
  EXPECT_FALSE(peer_reached_at("pb", "10.0.0.1", "46000"));
  // A peer that moved is reached at its new address, not at the old one any more.
  record_peer_reached("pa", "10.0.0.2", "46012");
  EXPECT_TRUE(peer_reached_at("pa", "10.0.0.2", "46012"));
  EXPECT_FALSE(peer_reached_at("pa", "10.0.0.1", "46000"));
}

}  // namespace
}  // namespace korvane
