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

// The stamp says since when a peer claims its name: the same claim again leaves the row alone
// (and costs no write), a new one replaces it.
TEST_F(PeerNickNamesTest, SameClaimKeepsItsStamp) {
  record_peer_nick_name("aa", "Alice");
  database_connection::update("UPDATE peer_nick_name SET heard_unixtime = 1");
  const auto stamp = [] {
    return database_connection::query_one("SELECT heard_unixtime FROM peer_nick_name")->as_int();
  };
  record_peer_nick_name("aa", "Alice");
  EXPECT_EQ(1, stamp());
  record_peer_nick_name("aa", "Alicia");
  EXPECT_GT(stamp(), 1);
}

}  // namespace
}  // namespace korvane
