// The peers' claimed nick names: one row per key, the latest claim wins, and reading a node that
// never heard one changes nothing.
#include "korvane/store/peer_nick_names.hpp"

#include <gtest/gtest.h>

#include "korvane/store/database_connection.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using namespace database_query;

class PeerNickNamesTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
  }
};

TEST_F(PeerNickNamesTest, LatestClaimPerKeyWins) {
  EXPECT_TRUE(get_peer_nick_names().empty());
  // A read does not create the table: a node that never heard a nick name keeps its schema.
  EXPECT_TRUE(
      database_connection::query_all("SELECT 1 FROM sqlite_master WHERE name = 'peer_nick_name'")
          .empty());

  record_peer_nick_name("aa", "Alice");
  record_peer_nick_name("bb", "Bob");
  record_peer_nick_name("aa", "Carol");
  const std::map<std::string, std::string> expected = {{"aa", "Carol"}, {"bb", "Bob"}};
  EXPECT_EQ(get_peer_nick_names(), expected);
  const auto stamp = database_connection::query_one(
      "SELECT heard_unixtime FROM peer_nick_name WHERE pubkey = 'aa'");
  ASSERT_TRUE(stamp);
  EXPECT_GT(stamp->as_int(), 1'700'000'000);
}

}  // namespace
}  // namespace korvane
