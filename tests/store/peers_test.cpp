// The peer node registry: admission of peers, the exclude patterns, the own-address rule, the
// random peer choice and the connection records.
#include "korvane/store/peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace db = database_connection;
using namespace database_query;
using testing::capture_stdout;

class PeersTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    testing::test_public_text();  // may generate the keys, which must not happen inside a capture
    create_node();
  }

  // Replaces the whole list, one row per pattern, so cases in a loop do not inherit each other's
  // patterns. An empty vector leaves no pattern at all.
  static void set_exclude_patterns(const std::vector<std::string>& patterns) {
    db::update("DELETE FROM configuration_string WHERE name = 'exclude_ip_list'");
    for (const auto& pattern : patterns) {
      db::update("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', ?)",
                 {Value(pattern)});
    }
  }

  // Adds a peer row directly, bypassing the admission tests.
  static std::int64_t add_peer(const Value& ip, const Value& port, const Value& pubkey,
                               const Value& last_connection = Value(0)) {
    // The values are bound as given, so a test can store a null address or key, or an integer
    // port. A last connection of 0 stands for a peer never reached; a reached one has a date as
    // text.
    db::update("INSERT INTO node (ip, port, pubkey, last_connection_unixtime) VALUES (?, ?, ?, ?)",
               {ip, port, pubkey, last_connection});
    // The highest id belongs to the row just added only while no other thread inserts.
    return db::query_one("SELECT MAX(id) FROM node")->as_int();
  }

  static std::int64_t node_count() { return db::query_one("SELECT COUNT(*) FROM node")->as_int(); }
};

TEST_F(PeersTest, ExcludePatternsAreSearchedAnywhereInTheAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"default pattern, dotted quad", {"nothing"}, "10.1.2.3", false},
      {"default pattern, own address", {"nothing"}, "127.0.0.1", false},
      {"anchored 10.", {"^10\\."}, "10.1.2.3", true},
      {"anchored 10. is a prefix test", {"^10\\."}, "10.255.0.1", true},
      {"anchored 10. spares 100.", {"^10\\."}, "100.1.2.3", false},
      {"unanchored point matches any character", {"10."}, "100.1.2.3", true},
      {"found in the middle", {"\\.2\\."}, "10.1.2.3", true},
      {"end anchor", {"\\.3$"}, "10.1.2.3", true},
      {"end anchor misses", {"\\.3$"}, "10.1.3.2", false},
      {"class and repetition", {"^192\\.168\\.[0-9]+\\.1$"}, "192.168.77.1", true},
      {"alternation", {"^(10|172)\\."}, "172.16.0.1", true},
      {"second of several patterns", {"nothing", "^127\\."}, "127.0.0.1", true},
      {"no patterns at all", {}, "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_exclude_patterns(c.patterns);
    EXPECT_EQ(c.want, ip_on_exclude_list(c.address));
  }
}

TEST_F(PeersTest, InvalidExcludePatternIsAnErrorForTheCaller) {
  // The first pattern is valid and does not match, so the search goes on to the second, whose
  // group is never closed.
  set_exclude_patterns({"nothing", "10.(1"});
  EXPECT_THROW(ip_on_exclude_list("10.1.2.3"), Error);
  EXPECT_THROW(insert_node("10.1.2.3", 46000, "peer-a"), Error);
  // The error leaves insert_node before anything is written.
  EXPECT_EQ(0, node_count());
  try {
    // That the call throws is asserted above; this one is made for the message, which must quote
    // the offending pattern.
    ip_on_exclude_list("10.1.2.3");
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("10.(1"));
  }
}

TEST_F(PeersTest, OwnAddressAndPortComparedAsText) {
  struct Case {
    const char* name;
    const char* address;
    Port port;
    bool want;
  };
  // An integer port is turned into text before the comparison: 46000 equals "46000", but "046000"
  // differs although it is the same number.
  const Case cases[] = {
      {"integer port", "127.0.0.1", 46000, true},
      {"text port", "127.0.0.1", "46000", true},
      {"port with a leading zero", "127.0.0.1", "046000", false},
      {"other port", "127.0.0.1", 46001, false},
      {"other address", "127.0.0.2", 46000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, is_my_ip_port(c.address, c.port));
  }
}

TEST_F(PeersTest, MissingOwnSettingMeansNotMyAddress) {
  db::update("DELETE FROM configuration_int WHERE name = 'port'");
  // Starts as true so that the false below can only come from the call.
  bool mine = true;
  const std::string out = capture_stdout([&] { mine = is_my_ip_port("127.0.0.1", 46000); });
  EXPECT_FALSE(mine);
  EXPECT_THAT(out, ::testing::HasSubstr("entry missing= port"));
}

TEST_F(PeersTest, InsertNodeRefusesSilently) {
  add_peer("10.0.0.1", "46000", "known-key");
  set_exclude_patterns({"^192\\.168\\."});
  struct Case {
    const char* name;
    const char* address;
    Port port;
    std::string key;
  };
  // Each case has one ground for refusal and is otherwise admissible, so a dropped check shows up
  // as a second row.
  const Case cases[] = {
      {"known key with a new address", "10.9.9.9", 46001, "known-key"},
      {"own public key", "10.0.0.2", 46000, testing::test_public_text()},
      {"own address, integer port", "127.0.0.1", 46000, "new-key"},
      {"own address, text port", "127.0.0.1", "46000", "new-key"},
      {"excluded address", "192.168.1.20", 46000, "new-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", capture_stdout([&] { insert_node(c.address, c.port, c.key); }));
    EXPECT_EQ(1, node_count());
  }
  // A known key arriving from a new address does not move the stored peer; update_node_address
  // does that.
  EXPECT_EQ((NodeData{"10.0.0.1", "46000", "known-key"}), get_node_data(1));
}

TEST_F(PeersTest, InsertNodeAdmitsANewPeer) {
  const std::string key = "30820222300d06092a864886f70d01010105000382020f00abcdef0123456789";
  const std::string out = capture_stdout([&] { insert_node("10.0.0.5", 46001, key); });
  // Only the last 20 characters of a key are printed; a shorter key appears whole.
  EXPECT_EQ("Got new node, insert it: INSERT new node:  10.0.0.5 46001 " +
                key.substr(key.size() - 20) + "\n",
            out);
  // typeof(port) shows that the integer 46001 was stored as text. The expected row also fixes what
  // a new peer starts with: no tries, no fails, never reached, and "unknown" for how it sees this
  // node.
  const Rows rows = db::query_all(
      "SELECT ip, port, typeof(port), pubkey, rem, connection_tries, connection_fails,"
      " last_connection_unixtime, our_ip, our_port FROM node");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((Row{Value("10.0.0.5"), Value("46001"), Value("text"), Value(key),
                 Value("UNKNOWN PROVENANCE"), Value(0), Value(0), Value(0), Value("unknown"),
                 Value("unknown")}),
            rows[0]);
  EXPECT_EQ(1, get_nodeid(key));
  EXPECT_EQ(1, get_nodeid_from_rsapubkey(key));
  EXPECT_TRUE(node_exists(key));

  capture_stdout([] { insert_node("10.0.0.6", "46002", "short", "from a peer list"); });
  EXPECT_EQ("from a peer list", db::query_one("SELECT rem FROM node WHERE id = 2")->as_text());
}

// Two hellos of one new peer arrive together (the daemon records on several threads): the key
// must be admitted once.
TEST_F(PeersTest, InsertNodeAdmitsAKeyOnceWhenCalledAtTheSameTime) {
  // A race need not show in one run, hence several rounds, each with a fresh key, as a key
  // admitted earlier would be refused anyway.
  for (int round = 0; round < 5; ++round) {
    const std::string key = "same-new-key-" + std::to_string(round);
    // Releases the threads together once all eight have arrived. The count must equal the number
    // of threads started below: with fewer, they would wait forever.
    std::latch start(8);
    capture_stdout([&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest outlives them, as they are joined below.
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          // The addresses differ, so only the key can reveal the duplicates.
          insert_node("10.0.1." + std::to_string(i + 1), 46001, key);
        });
      }
      // Joined inside the capture, so no thread prints after it ends.
      for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(1,
              db::query_one("SELECT count(*) FROM node WHERE pubkey = ?", {Value(key)})->as_int())
        << key;
  }
}

TEST_F(PeersTest, InsertNodeWithoutKeyPairStillAdmits) {
  // With no own key to compare with, the own-key check must let the peer through rather than fail.
  db::update("DELETE FROM rsa");
  const std::string out = capture_stdout([] { insert_node("10.0.0.5", 46001, "peer-key"); });
  EXPECT_EQ("Got new node, insert it: INSERT new node:  10.0.0.5 46001 peer-key\n", out);
  EXPECT_EQ(1, node_count());
}

TEST_F(PeersTest, LookupsOfUnknownPeers) {
  EXPECT_FALSE(node_exists("nobody"));
  // An id of 0 means unknown.
  EXPECT_EQ(0, get_nodeid("nobody"));
  EXPECT_EQ(0, get_nodeid_from_rsapubkey("nobody"));
  EXPECT_EQ(std::nullopt, get_node_data(1));
  // False even for "unknown", which a freshly added peer would match: without a row there is
  // nothing to agree with.
  EXPECT_FALSE(is_nodes_our_address_correct(1, "unknown", "unknown"));
}

TEST_F(PeersTest, GetNodeDataReadsNullsAsAbsent) {
  add_peer(nullptr, 46000, "key");
  EXPECT_EQ((NodeData{std::nullopt, "46000", "key"}), get_node_data(1));
}

TEST_F(PeersTest, UpdateNodeAddressChangesOnlyThatRow) {
  add_peer("10.0.0.1", "1", "a");
  add_peer("10.0.0.2", "2", "b");
  // The new address is this node's own, which insert_node would refuse; the update applies no such
  // test.
  EXPECT_EQ("", capture_stdout([] { update_node_address(1, "127.0.0.1", 46000); }));
  EXPECT_EQ((NodeData{"127.0.0.1", "46000", "a"}), get_node_data(1));
  EXPECT_EQ((NodeData{"10.0.0.2", "2", "b"}), get_node_data(2));
}

TEST_F(PeersTest, RandomNodeIsNeverOwnAddressExcludedKeyOrKeyless) {
  const std::int64_t a = add_peer("10.0.0.1", "46000", "key-a", "2024-01-01 00:00:00");
  const std::int64_t b = add_peer("10.0.0.2", "46000", "key-b", "2024-01-01 00:00:00");
  add_peer("10.0.0.3", "46000", "key-c", "2024-01-01 00:00:00");  // excluded by key below
  add_peer("127.0.0.1", "46000", "key-own", "2024-01-01 00:00:00");
  add_peer("10.0.0.4", "46000", nullptr, "2024-01-01 00:00:00");
  add_peer("10.0.0.5", "46000", "key-new");  // never reached
  const std::set<std::int64_t> allowed{a, b};
  std::set<std::int64_t> seen;
  // If both peers are equally likely, 60 draws miss one of them with a chance of 2 in 2^60, so the
  // final comparison is practically never flaky.
  for (int i = 0; i < 60; ++i) {
    const auto id = get_random_node_id(true, "key-c");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(allowed.contains(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(allowed, seen);
}

TEST_F(PeersTest, RandomNodeValidatedOnlyFlag) {
  const std::int64_t fresh = add_peer("10.0.0.1", "46000", "key-a");
  // By default only peers with a recorded connection are drawn; passing false lifts that rule but
  // not the key exclusion.
  EXPECT_EQ(std::nullopt, get_random_node_id());
  EXPECT_EQ(fresh, get_random_node_id(false));
  EXPECT_EQ(std::nullopt, get_random_node_id(false, "key-a"));
  // A failed try leaves the peer unreached; the successful one below makes it eligible.
  update_node_quality(fresh, false);
  EXPECT_EQ(std::nullopt, get_random_node_id());
  update_node_quality(fresh, true);
  EXPECT_EQ(fresh, get_random_node_id());
}

TEST_F(PeersTest, RandomNodeOwnAddressRuleAndMissingSettings) {
  // The port is given as an integer here and the row must still be recognised as this node.
  // Address and port have to match together: the same address with port 46001 is another peer.
  const std::int64_t own = add_peer("127.0.0.1", 46000, "key-own", "2024-01-01 00:00:00");
  const std::int64_t other_port = add_peer("127.0.0.1", "46001", "key-b", "2024-01-01 00:00:00");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(other_port, get_random_node_id());
  // Without a known own address no row can be recognised as this node.
  db::update("DELETE FROM configuration_string WHERE name = 'ip'");
  std::set<std::int64_t> seen;
  capture_stdout([&] {
    // An empty draw would put 0 into the set, which is no row's id, and so fail the comparison.
    for (int i = 0; i < 60; ++i) seen.insert(get_random_node_id().value_or(0));
  });
  EXPECT_EQ((std::set<std::int64_t>{own, other_port}), seen);
}

TEST_F(PeersTest, NodeQualityCountsTriesAndFails) {
  const std::int64_t id = add_peer("10.0.0.1", "46000", "key-a");
  // Success comes first on purpose: the failure after it must add a try and a fail, giving 2 and
  // 1, yet leave the date of the last connection in place.
  update_node_quality(id, true);
  update_node_quality(id, false);
  const Rows rows = db::query_all(
      "SELECT connection_tries, connection_fails, last_connection_unixtime FROM node");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(Value(2), rows[0][0]);
  EXPECT_EQ(Value(1), rows[0][1]);
  ASSERT_TRUE(rows[0][2].is_text());
  EXPECT_THAT(rows[0][2].as_text(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(PeersTest, OurAddressAsThePeerSeesIt) {
  const std::int64_t id = add_peer("10.0.0.1", "46000", "key-a");
  add_peer("10.0.0.2", "46000", "key-b");
  // A new row holds "unknown" for both values, so this matches before the peer has reported
  // anything.
  EXPECT_TRUE(is_nodes_our_address_correct(id, "unknown", "unknown"));
  EXPECT_FALSE(is_nodes_our_address_correct(id, "1.2.3.4", 46000));
  const std::string out =
      capture_stdout([&] { update_our_address_for_node(id, "1.2.3.4", 46000); });
  EXPECT_EQ("nodeid, ourip ourport 1 1.2.3.4 46000\n", out);
  EXPECT_TRUE(is_nodes_our_address_correct(id, "1.2.3.4", 46000));
  EXPECT_TRUE(is_nodes_our_address_correct(id, "1.2.3.4", "46000"));
  EXPECT_FALSE(is_nodes_our_address_correct(id, "1.2.3.4", 46001));
  EXPECT_FALSE(is_nodes_our_address_correct(id, "1.2.3.5", 46000));
  // The second peer's record is untouched, as each peer has its own view of this node's address.
  EXPECT_TRUE(is_nodes_our_address_correct(2, "unknown", "unknown"));
}

}  // namespace
}  // namespace korvane
