// The choice of the owned item to offer a peer in a swap.
#include "korvane/swap/swap_candidate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/holder_records.hpp"
#include "tests/swap/swap_support.hpp"

namespace korvane {
namespace {

namespace db = database_connection;
using database_query::get_valid_dataid_needing_finger_for_swicharoo;
using testing::SwapTest;

class SwapCandidateTest : public SwapTest {
 protected:
  void SetUp() override {
    SwapTest::SetUp();
    peer_ = add_peer("peer-key");
    other_ = add_peer("other-key");
  }

  static std::int64_t add_peer(const std::string& key) {
    db::update("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', ?)", {Value(key)});
    return db::query_one("SELECT MAX(id) FROM node")->as_int();
  }

  // An owned item with an encrypted data file of `size` bytes below the program directory.
  static std::int64_t add_item(const std::string& name, std::uint64_t size,
                               std::int64_t wanted = 10) {
    db::update("INSERT INTO data_owned (name, wanted_fingers) VALUES (?, ?)",
               {Value(name), Value(wanted)});
    write_file("data/local/" + name + ".aes", size);
    return db::query_one("SELECT MAX(id) FROM data_owned")->as_int();
  }

  static void add_fingers(std::int64_t node, std::int64_t item, std::vector<int> versions) {
    for (int version : versions) {
      db::update("INSERT INTO finger (nodeid, dataid, data_version) VALUES (?, ?, ?)",
                 {Value(node), Value(item), Value(version)});
    }
  }

  // The ids chosen over `calls` choices.
  static std::set<std::int64_t> choices(std::uint64_t peer_size, const std::string& key,
                                        int calls = 30) {
    std::set<std::int64_t> chosen;
    for (int i = 0; i < calls; ++i) {
      chosen.insert(get_valid_dataid_needing_finger_for_swicharoo(peer_size, key));
    }
    return chosen;
  }

  std::int64_t peer_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(SwapCandidateTest, NoOwnedDataGivesZero) {
  EXPECT_EQ(0, get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key"));
}

TEST_F(SwapCandidateTest, ItemsWithEnoughFingersAreNeverOffered) {
  const std::int64_t full = add_item("full", 10, 2);
  add_fingers(other_, full, {1, 1});
  EXPECT_EQ((std::set<std::int64_t>{0}), choices(100, "peer-key", 5));
  // Only fingers at the current finger version count.
  const std::int64_t behind = add_item("behind", 10, 2);
  add_fingers(other_, behind, {1, 2});
  EXPECT_EQ((std::set<std::int64_t>{behind}), choices(100, "peer-key"));
}

TEST_F(SwapCandidateTest, ItemHeldByThePeerIsNeverOffered) {
  const std::int64_t held = add_item("held", 10);
  const std::int64_t free = add_item("free", 10);
  add_fingers(peer_, held, {1});
  add_fingers(other_, free, {1});
  EXPECT_EQ((std::set<std::int64_t>{free}), choices(100, "peer-key"));
  // A peer without a node row holds nothing.
  EXPECT_EQ((std::set<std::int64_t>{held, free}), choices(100, "stranger-key", 60));
}

// A holder whose copy of an item failed its audits is not given that item again in the window
// (the record outlives a restart: it is a table); other items, and other peers, still are.
TEST_F(SwapCandidateTest, ItemDroppedAfterAuditsIsNotOfferedAgainInTheWindow) {
  const std::int64_t lost = add_item("lost", 10);
  const std::int64_t other = add_item("other", 10);
  add_fingers(peer_, lost, {1});
  const std::int64_t finger = db::query_one("SELECT MAX(id) FROM finger")->as_int();
  database_query::drop_finger_remembered(finger, database_query::DropCause::kAudits, 1000);
  EXPECT_EQ((std::set<std::int64_t>{lost, other}), choices(100, "peer-key", 60));
  std::set<std::int64_t> chosen;
  for (int i = 0; i < 60; ++i) {
    chosen.insert(get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key", 999));
  }
  EXPECT_EQ((std::set<std::int64_t>{other}), chosen);
  chosen.clear();
  for (int i = 0; i < 60; ++i) {
    chosen.insert(get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key", 1001));
    chosen.insert(get_valid_dataid_needing_finger_for_swicharoo(100, "other-key", 999));
  }
  EXPECT_EQ((std::set<std::int64_t>{lost, other}), chosen);
}

TEST_F(SwapCandidateTest, OwnFileSizeIsPutToTheSwapRules) {
  set_policy("MAX_DOUBLE");
  add_item("small", 50000);
  const std::int64_t fitting = add_item("fitting", 100000);
  EXPECT_EQ((std::set<std::int64_t>{fitting}), choices(200000, "peer-key"));
  EXPECT_EQ(0, get_valid_dataid_needing_finger_for_swicharoo(300000, "peer-key"));
  EXPECT_TRUE(take_log().empty());  // refusals of the candidate choice are not logged
}

TEST_F(SwapCandidateTest, DataFilesLieBelowTheProgramDirectory) {
  const std::int64_t item = add_item("photos", 10);
  std::filesystem::create_directory("elsewhere");
  std::filesystem::current_path("elsewhere");
  EXPECT_EQ(item, get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key"));
}

TEST_F(SwapCandidateTest, MissingDataFileIsAnError) {
  add_item("photos", 10);
  std::filesystem::remove("data/local/photos.aes");
  EXPECT_THROW(get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key"),
               std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace korvane
