// The several-node fixture itself: two daemons on their own addresses that reach each other.
#include "tests/apps/multi_node.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace korvane::testing {
namespace {

TEST_F(MultiNodeTest, TwoNodesGreetEachOther) {
  make_nodes(2);
  for (std::size_t k = 0; k < 2; ++k) {
    std::string why;
    ASSERT_TRUE(start_node(k, &why)) << "node " << k << ": " << why;
  }
  const ProgramResult added = add_peer(1, 0);
  ASSERT_EQ(0, added.status) << added.out << added.err;
  EXPECT_TRUE(added.out.ends_with("reached " + node(0).key_tail() + " at " + node(0).ip + ":" +
                                  std::to_string(node(0).port) + "\n"))
      << added.out;

  // Node 0 was reached at its own address and recorded node 1 under its key.
  EXPECT_TRUE(wait_for_log(0, "Listener: connection from "));
  const std::string by_key = "SELECT count(*) FROM node WHERE pubkey = ?";
  EXPECT_TRUE(wait_until(0, [&] { return count(0, by_key, {node(1).key_text}) == 1; }))
      << node(0).log();
  EXPECT_EQ(1, count(1, by_key + " AND ip = ?", {node(0).key_text, node(0).ip}));

  EXPECT_EQ(0, stop_node(0));
  kill_node(1);
  EXPECT_EQ(128 + SIGKILL, exit_status(1));
  EXPECT_FALSE(running(1));
}

}  // namespace
}  // namespace korvane::testing
