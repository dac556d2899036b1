// Real daemons on 127.0.0.x and the peers that go away: a dead peer stops being offered swaps
// once it has been unreachable longer than the limit, is forgotten (its rows with it) after the
// forget limit when it holds nothing either way, and a holder that comes back is reached again
// and used again.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "tests/apps/multi_node.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// The lines of `log` that hold every one of `parts`.
std::vector<std::string> lines_with(const std::string& log, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

class KorvanePeerHealthTest : public MultiNodeTest {
 protected:
  void set_int(std::size_t k, const std::string& name, std::int64_t value) {
    execute(k, "DELETE FROM configuration_int WHERE name = ?", {Value(name)});
    execute(k, "INSERT INTO configuration_int (name, value) VALUES (?, ?)", {Value(name), value});
  }
  void insert(std::size_t k, const std::string& name, int fingers) {
    write_file(work() / (name + ".in"), std::string(20000, 'k') + name);
    ProgramResult result = run_on(k, "insert " + name + " " + name + ".in");
    ASSERT_EQ(0, result.status) << result.out << result.err;
    result = run_on(k, "fingers " + name + " --want " + std::to_string(fingers));
    ASSERT_EQ(0, result.status) << result.out << result.err;
  }
  std::int64_t fingers_on(std::size_t owner, const std::string& name, std::size_t holder) {
    return count(owner,
                 "SELECT count(*) FROM finger f JOIN node n ON n.id = f.nodeid"
                 " JOIN data_owned d ON d.id = f.dataid WHERE d.name = ? AND n.pubkey = ?",
                 {Value(name), Value(node(holder).key_text)});
  }
  // What node k recorded about node `peer`: its failed tries counted in `node`, and in
  // `peer_health` its failures that counted towards the back-off and since when it is
  // unreachable (0: not).
  struct Health {
    std::int64_t fails = 0, failures = 0, since = 0;
  };
  Health health(std::size_t k, std::size_t peer) {
    if (count(k, "SELECT count(*) FROM sqlite_master WHERE name = 'peer_health'") == 0) return {};
    const Rows rows = query(k,
                            "SELECT n.connection_fails, h.failures, h.unreachable_since FROM node n"
                            " JOIN peer_health h ON h.nodeid = n.id WHERE n.pubkey = ?",
                            {Value(node(peer).key_text)});
    if (rows.empty()) return {};
    const auto number = [](const Value& v) { return v.is_int() ? v.as_int() : 0; };
    return {number(rows[0][0]), number(rows[0][1]), number(rows[0][2])};
  }
  std::string dump(std::size_t k) {
    if (count(k, "SELECT count(*) FROM sqlite_master WHERE name = 'peer_health'") == 0) {
      return "no peer_health table";
    }
    std::string out = "node and peer_health of node " + std::to_string(k) + ":\n";
    for (const Row& row :
         query(k,
               "SELECT n.id, n.connection_fails, n.last_connection_unixtime, h.* FROM node n"
               " LEFT JOIN peer_health h ON h.nodeid = n.id")) {
      for (const Value& v : row) out += to_piece(v) + " ";
      out += "\n";
    }
    return out + "now " + std::to_string(std::time(nullptr));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (std::size_t k = 0; k < node_count(); ++k) {
        std::cerr << "==== node " << k << "\n" << node(k).log();
      }
    }
    MultiNodeTest::TearDown();
  }
};

TEST_F(KorvanePeerHealthTest, DeadPeersAreLeftAloneAndForgottenReturningOnesUsedAgain) {
  make_nodes(3);
  for (std::size_t k = 0; k < 3; ++k) {
    set_int(k, "scheduler_wait_msec", 200);
    set_int(k, "hello_retry_seconds", 2);  // also how long an unreachable peer stays in use
  }
  // Node 2 refuses every copy, so it never holds anything of node 0's.
  set_int(2, "max_storage_space_other_mb", 0);
  // More copies wanted than there are peers: node 0 keeps offering swaps to both.
  insert(0, "wide", 3);
  for (std::size_t k = 0; k < 3; ++k) {
    std::string why;
    ASSERT_TRUE(start_node(k, &why)) << "node " << k << ": " << why;
  }
  ASSERT_EQ(0, add_peer(0, 1).status);
  ASSERT_EQ(0, add_peer(0, 2).status);
  const std::string peer2 = node(2).key_tail();
  ASSERT_TRUE(wait_until(
      0, [&] { return fingers_on(0, "wide", 1) == 1; }, 60s));
  ASSERT_TRUE(wait_until(
      0, [&] { return !lines_with(node(0).log(), {"swap of \"wide\" with " + peer2}).empty(); },
      60s));

  // Dead for good: once it has been unreachable for longer than the 2 s limit, nothing but
  // its hellos, backing off (2 s, 4 s, 8 s, ...), tries it: no swap, push or peer exchange.
  kill_node(2);
  Health before;
  ASSERT_TRUE(wait_until(
      0,
      [&] {
        before = health(0, 2);
        return before.failures >= 3 && before.since != 0 && std::time(nullptr) > before.since + 3;
      },
      60s))
      << dump(0);
  Health after;
  ASSERT_TRUE(wait_until(
      0,
      [&] {
        after = health(0, 2);
        return after.failures > before.failures;
      },
      60s))
      << dump(0);
  // (A failed try counts in `node` a moment before it counts in `peer_health`: hence the 1.)
  EXPECT_LE(after.fails - before.fails, after.failures - before.failures + 1) << dump(0);

  // The forget limit, shortened by moving its time unreachable two days back: at its start
  // node 0 forgets node 2 with its rows.
  ASSERT_EQ(0, stop_node(0));
  set_int(0, "peer_forget_days", 1);
  execute(0,
          "UPDATE peer_health SET unreachable_since = unreachable_since - 2 * 86400"
          " WHERE nodeid = (SELECT id FROM node WHERE pubkey = ?)",
          {Value(node(2).key_text)});
  ASSERT_TRUE(start_node(0));
  ASSERT_TRUE(wait_for_log(0, "forgot peer " + peer2));
  const std::string rows_of =
      "SELECT (SELECT count(*) FROM node WHERE pubkey = ?1) +"
      " (SELECT count(*) FROM address WHERE pubkey = ?1)";
  EXPECT_EQ(0, count(0, rows_of, {Value(node(2).key_text)}));
  EXPECT_EQ(1, count(0, "SELECT count(*) FROM node WHERE pubkey = ?", {node(1).key_text}))
      << "a peer that holds a copy stays";

  // A holder away for longer than the limit, then back: reached again, and used again.
  const std::string peer1 = node(1).key_tail();
  kill_node(1);
  ASSERT_TRUE(wait_until(
      0,
      [&] {
        const Health h = health(0, 1);
        return h.since != 0 && std::time(nullptr) > h.since + 3;
      },
      60s))
      << dump(0);
  ASSERT_TRUE(start_node(1));
  ASSERT_TRUE(wait_for_log(0, peer1 + " reached again at " + node(1).ip));
  insert(0, "later", 1);
  EXPECT_TRUE(wait_until(
      0, [&] { return fingers_on(0, "later", 1) == 1; }, 60s));
  EXPECT_EQ(1, fingers_on(0, "wide", 1));
}

}  // namespace
}  // namespace korvane::testing
