// How peers fare: unreachable since when, the back-off of their tries, which ones count as
// reached recently, the bounds on peers that peer exchange brought, and forgetting peers long
// unreachable.
#include "korvane/store/peer_health.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/peer_ledger.hpp"
#include "korvane/store/peer_nick_names.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace db = database_connection;
using namespace database_query;

constexpr std::int64_t kNow = 1'800'000'000;

class PeerHealthTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_node();
  }

  // A peer row; `reached` stamps a last connection.
  static std::int64_t add_peer(const std::string& key, bool reached = true,
                               const std::string& ip = "10.0.0.1") {
    db::update(
        "INSERT INTO node (ip, port, pubkey, last_connection_unixtime) VALUES (?, '46000', ?, ?)",
        {Value(ip), Value(key), reached ? Value("2026-12-01 10:00:00") : Value(0)});
    return db::query_one("SELECT MAX(id) FROM node")->as_int();
  }

  static std::int64_t count(const std::string& sql) { return db::query_one(sql)->as_int(); }

  static std::set<std::string> keys() {
    std::set<std::string> out;
    for (const Row& row : db::query_all("SELECT pubkey FROM node")) out.insert(row[0].as_text());
    return out;
  }
};

TEST_F(PeerHealthTest, BackoffDoublesUpToItsCap) {
  struct Case {
    std::int64_t failures, retry, want;
  };
  const Case cases[] = {
      {1, 600, 600}, {2, 600, 1200}, {3, 600, 2400}, {4, 600, 3600},    {40, 600, 3600},  {1, 1, 1},
      {13, 1, 3600}, {0, 10, 10},    {5, 0, 16},     {3, 86400, 86400}, {99, 7200, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, retry " + std::to_string(c.retry));
    EXPECT_EQ(c.want, retry_backoff_seconds(c.failures, c.retry));
  }
}

TEST_F(PeerHealthTest, UnreachableSinceTheFirstFailureUntilReached) {
  const std::int64_t id = add_peer("key-a");
  EXPECT_TRUE(is_peer_due(id, kNow));
  EXPECT_EQ(kNow, record_peer_unreachable(id, kNow, 10));
  EXPECT_FALSE(is_peer_due(id, kNow + 9));
  EXPECT_TRUE(is_peer_due(id, kNow + 10));
  // A failure before it was due again changes nothing; the second one once due keeps the
  // start and waits twice as long.
  EXPECT_EQ(kNow, record_peer_unreachable(id, kNow + 5, 10));
  EXPECT_TRUE(is_peer_due(id, kNow + 10));
  EXPECT_EQ(kNow, record_peer_unreachable(id, kNow + 10, 10));
  EXPECT_FALSE(is_peer_due(id, kNow + 29));
  EXPECT_TRUE(is_peer_due(id, kNow + 30));
  EXPECT_EQ((PeerHealth{kNow, 2, kNow + 30, std::nullopt}), get_peer_health().at(id));

  EXPECT_EQ(kNow, record_peer_reachable(id));
  EXPECT_EQ(std::nullopt, record_peer_reachable(id));  // nothing left to clear
  EXPECT_TRUE(is_peer_due(id, kNow + 11));
  EXPECT_EQ(kNow + 100, record_peer_unreachable(id, kNow + 100, 10));  // a new spell
}

TEST_F(PeerHealthTest, OnlyPeersReachedRecentlyAreLive) {
  const std::int64_t well = add_peer("key-well");
  const std::int64_t lately = add_peer("key-lately");
  const std::int64_t long_gone = add_peer("key-gone");
  const std::int64_t never = add_peer("key-never", false);
  // Without any health record, every reached peer counts.
  EXPECT_TRUE(is_peer_live(long_gone, kNow, 600));
  record_peer_unreachable(lately, kNow - 599, 600);
  record_peer_unreachable(long_gone, kNow - 601, 600);

  struct Case {
    std::int64_t id;
    bool want;
  };
  for (const Case& c :
       {Case{well, true}, Case{lately, true}, Case{long_gone, false}, Case{never, false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.want, is_peer_live(c.id, kNow, 600));
  }
  const auto live = get_live_node_ids("key-well", kNow, 600, 100);
  EXPECT_EQ((std::set<std::int64_t>{lately}), std::set<std::int64_t>(live.begin(), live.end()));

  // The random choice: neither the excluded key, nor this node's own address (the ip and port
  // settings), nor a peer gone too long.
  add_peer("key-own", true, "127.0.0.1");
  std::set<std::int64_t> seen;
  for (int i = 0; i < 40; ++i) {
    const auto id = get_random_live_node_id("key-lately", kNow, 600);
    ASSERT_TRUE(id.has_value());
    seen.insert(*id);
  }
  EXPECT_EQ((std::set<std::int64_t>{well}), seen);
}

TEST_F(PeerHealthTest, NeverReachedPeersStayWithinTheirBoundsOldestFirst) {
  // Source a named 40 peers over time, source b 5; a reached one of a's is no longer bounded.
  for (int i = 0; i < 40; ++i) {
    record_peer_heard_from(add_peer("a" + std::to_string(i), false), "source-a", kNow + i);
  }
  record_peer_heard_from(add_peer("a-reached"), "source-a", kNow - 1);
  for (int i = 0; i < 5; ++i) {
    record_peer_heard_from(add_peer("b" + std::to_string(i), false), "source-b", kNow + i);
  }
  add_peer("by-hand", false);  // not from peer exchange

  auto removed = trim_unreached_peers("source-a", 1000);
  std::set<std::string> gone;
  for (const auto& peer : removed) gone.insert(peer.pubkey);
  EXPECT_EQ((std::set<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"}), gone);
  EXPECT_EQ(32, count("SELECT COUNT(*) FROM node WHERE pubkey LIKE 'a_' OR pubkey LIKE 'a__'"));
  EXPECT_TRUE(keys().contains("a-reached"));

  // The cap in all: of the 37 waiting, the oldest go until 10 are left (b's are as old as a's
  // first ones: heard at kNow..kNow+4).
  removed = trim_unreached_peers("source-b", 10);
  EXPECT_EQ(27u, removed.size());
  EXPECT_EQ(10, count("SELECT COUNT(*) FROM node n JOIN peer_health h ON h.nodeid = n.id "
                      "WHERE n.last_connection_unixtime = 0"));
  for (int i = 30; i < 40; ++i) EXPECT_TRUE(keys().contains("a" + std::to_string(i))) << i;
  EXPECT_TRUE(keys().contains("by-hand"));
  EXPECT_TRUE(keys().contains("a-reached"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM peer_health WHERE nodeid NOT IN (SELECT id FROM node)"));
}

TEST_F(PeerHealthTest, ForgetsOnlyPeersLongUnreachableThatHoldNothing) {
  const std::int64_t gone = add_peer("key-gone");
  const std::int64_t holds_ours = add_peer("key-holds-ours");
  const std::int64_t ours_kept = add_peer("key-ours-kept");
  const std::int64_t recent = add_peer("key-recent");
  add_peer("key-well");
  const std::int64_t day = 86400;
  for (const std::int64_t id : {gone, holds_ours, ours_kept}) {
    record_peer_unreachable(id, kNow - 31 * day, 600);
  }
  record_peer_unreachable(recent, kNow - 29 * day, 600);
  db::update("INSERT INTO finger (nodeid, dataid) VALUES (?, 1)", {holds_ours});
  db::update("INSERT INTO data_shared (name, pubkey) VALUES ('theirs', 'key-ours-kept')");
  db::update(
      "INSERT INTO address (pubkey, ip, port, dataid) VALUES ('key-gone', '10.0.0.1', "
      "'46000', 1)");
  record_peer_nick_name("key-gone", "Gone");
  record_ledger_copy("key-gone", LedgerSide::kKeptByPeer, "old", 10);

  const auto forgotten = forget_unreachable_peers(kNow, 30 * day);
  ASSERT_EQ(1u, forgotten.size());
  EXPECT_EQ((RemovedPeer{"key-gone", "10.0.0.1", "46000", kNow - 31 * day}), forgotten[0]);
  EXPECT_EQ((std::set<std::string>{"key-holds-ours", "key-ours-kept", "key-recent", "key-well"}),
            keys());
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM address WHERE pubkey = 'key-gone'"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM peer_nick_name WHERE pubkey = 'key-gone'"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM peer_ledger WHERE pubkey = 'key-gone'"));
  EXPECT_FALSE(get_peer_health().contains(gone));
  EXPECT_TRUE(forget_unreachable_peers(kNow, 30 * day).empty());
}

TEST_F(PeerHealthTest, ANodeWithoutRecordsReadsAsHealthy) {
  const std::int64_t id = add_peer("key-a");
  EXPECT_TRUE(get_peer_health().empty());
  EXPECT_TRUE(is_peer_due(id, kNow));
  EXPECT_EQ(std::nullopt, record_peer_reachable(id));
  EXPECT_TRUE(trim_unreached_peers("source", 10).empty());
  EXPECT_TRUE(forget_unreachable_peers(kNow, 1).empty());
}

}  // namespace
}  // namespace korvane
