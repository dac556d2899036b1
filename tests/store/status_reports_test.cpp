/*
 * Checks the reports on owned data, shared data, nodes and fingers by comparing their whole
 * captured text, so a changed space or tab fails a test. The cases put rows into a fresh database
 * with SQL, write matching data files below the working folder, then run a report through
 * capture_stdout. Rows refer to each other by the number they get on insertion, so the order of
 * the inserts is part of the expected output.
 */
#include "korvane/store/status_reports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "korvane/store/audit_schedule.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using database_query::flush_fingers;
using database_query::flush_known_nodes;
using database_query::flush_owned_data;
using database_query::flush_shared_data;
using testing::capture_stdout;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The reports need only the size, so the content is filler. The stream is a temporary that closes
// at the end of its statement, so the full size is on disk before a report looks at it.
void write_file(const std::filesystem::path& path, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

class StatusReportsTest : public testing::NodeTest {
 protected:
  // The base comes first: it enters a fresh folder and points the locator there, and the database
  // is made after that.
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
  }

  void run(std::string_view sql, const Params& params = {}) {
    database_connection::update(sql, params);
  }

  // Three owned items: one with fingers at two versions, one without fingers, one whose data
  // file is missing; two shared items with their files; peers in every quality class.
  void make_fixture_node() {
    // The items get ids 1, 2 and 3 in this order; the finger rows below name them by those
    // numbers.
    const char* const owned =
        "INSERT INTO data_owned (name, originalfilename, data_version, wanted_fingers) "
        "VALUES (?, ?, ?, ?)";
    run(owned, {"alpha", "alpha.txt", 2, 10});
    run(owned, {"beta", "beta dir", 1, 3});
    run(owned, {"gamma", nullptr, 1, 10});
    // 1536 bytes is 1.5 times 1024, shown as 1.5 KiloBytes. Gamma gets no file, which brings out
    // the warning and a size of 0.
    write_file("data/local/alpha.aes", 1536);
    write_file("data/local/beta.aes", 10);

    // A node counts as good when it has more tries than fails. These rows give five good nodes,
    // one with 2 of 2 tries failed and two with no tries.
    const char* const node =
        "INSERT INTO node (ip, port, pubkey, connection_tries, connection_fails) "
        "VALUES (?, ?, ?, ?, ?)";
    run(node, {"10.0.0.1", "4000", "k1", 3, 1});
    run(node, {"10.0.0.2", "4001", "k2", 2, 0});
    run(node, {"10.0.0.3", "4002", "k3", 2, 2});  // tried, never reached
    run(node, {"10.0.0.4", "4003", "k4", 0, 0});  // never tried
    run(node, {"10.0.0.5", "4004", "k5", 8, 7});
    run(node, {"10.0.0.6", "4005", "k6", 4, 2});
    run(node, {"10.0.0.7", "4006", "k7", 0, 0});
    run(node, {"10.0.0.8", "4007", "k8", 2000, 1999});

    const char* const finger =
        "INSERT INTO finger (nodeid, dataid, data_version, connection_tries, connection_fails, "
        "last_connection_unixtime) VALUES (?, ?, ?, ?, ?, ?)";
    // Fingers 1, 2 and 4 belong to alpha, but only 2 and 4 are at its current version 2, so the
    // owned data report counts 2 of 10 while the finger report lists all three.
    run(finger, {1, 1, 1, 3, 1, 0});
    run(finger, {2, 1, 2, 0, 0, 0});
    run(finger, {5, 3, 1, 5, 5, 0});  // another item's finger
    run(finger, {6, 1, 2, 1, 0, "2026-01-02 03:04:05"});

    run("INSERT INTO data_shared (name, pubkey) VALUES ('s1', 'k1'), ('s2', 'k2')");
    write_file("data/1/s1", 1000);
    write_file("data/2/s2", 2000);
  }
};

TEST_F(StatusReportsTest, OwnedData) {
  make_fixture_node();
  EXPECT_EQ(
      "Owned data: 3\n"
      "<fingers> <Name>    <version>   <Original file/folder name>   <size> \n"
      "2/10 \t  [alpha]  \t2 \t alpha.txt  \t 1.5 KiloBytes\n"
      "0/3 \t  [beta]  \t1 \t beta dir  \t 10 Bytes\n"
      "#Warning: database contains missing file: data/local/gamma.aes\n"
      "1/10 \t  [gamma]  \t1 \t None  \t 0 Bytes\n",
      capture_stdout(flush_owned_data));
}

// The user's items first, the registry items apart, and below each item short of copies why:
// the reason the daemon recorded, else a hint that it has not looked. A full item says nothing.
TEST_F(StatusReportsTest, OwnedDataApartWithWhyItemsAreShort) {
  // The ids follow the inserts: notes_tr 1, notes 2, song 3, notes_sub 4. The two items with a
  // null pubkey are the ones expected among the registry items.
  const char* const owned =
      "INSERT INTO data_owned (name, originalfilename, pubkey, wanted_fingers) VALUES (?, ?, ?, ?)";
  run(owned, {"notes_tr", "notes_tr", nullptr, 1});
  run(owned, {"notes", "notes.txt", "k", 2});
  run(owned, {"song", "song.ogg", "k", 1});
  run(owned, {"notes_sub", "notes_sub", nullptr, 0});
  for (const char* name : {"notes_tr", "notes", "song", "notes_sub"}) {
    write_file(std::string("data/local/") + name + ".aes", 4);
  }
  run("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '4000', 'k1')");
  run("INSERT INTO finger (nodeid, dataid) VALUES (1, 2), (1, 3)");
  database_connection::update(
      "CREATE TABLE owned_shortfall (dataid INTEGER PRIMARY KEY, reason TEXT NOT NULL, "
      "since_unixtime INTEGER NOT NULL)");
  // The reason is stored for item 2, notes, and comes back word for word. notes_tr is short too
  // but has no row here, so it gets the hint; notes_sub wants 0 copies and counts as full.
  run("INSERT INTO owned_shortfall VALUES (2, 'peers refuse: policy (2), no credit left (1)', 0)");
  // Below an item with copies: those at its current version and the latest audit of one.
  database_query::record_audit_time(2, database_query::AuditOutcome::kNotReached, 1200, 600);
  // The audit was recorded for finger 2, which is the copy of song, so notes still shows none yet.
  // Time 1200 is 20 minutes after the epoch, hence 00:20:00.
  EXPECT_EQ(
      "Owned data: 2\n"
      "<fingers> <Name>    <version>   <Original file/folder name>   <size> \n"
      "1/2 \t  [notes]  \t1 \t notes.txt  \t 4 Bytes\n"
      "    fingers at version 1: 1; last audit: none yet\n"
      "    why short: peers refuse: policy (2), no credit left (1)\n"
      "1/1 \t  [song]  \t1 \t song.ogg  \t 4 Bytes\n"
      "    fingers at version 1: 1; last audit 1970-01-01 00:20:00 UTC: holder not reached\n"
      "Registry items: 2 (where the copies of the items above are)\n"
      "0/1 \t  [notes_tr]  \t1 \t notes_tr  \t 4 Bytes\n"
      "    why short: not looked at yet (is korvane serve running?)\n"
      "0/0 \t  [notes_sub]  \t1 \t notes_sub  \t 4 Bytes\n",
      capture_stdout(database_query::flush_owned_data_apart));
}

TEST_F(StatusReportsTest, OwnedDataOfAnEmptyNode) {
  EXPECT_EQ(
      "Owned data: 0\n"
      "<fingers> <Name>    <version>   <Original file/folder name>   <size> \n",
      capture_stdout(flush_owned_data));
}

// The size is rounded: 3000 / 1024 is 2.9296875 and prints as 2.93. The percentages of the node
// report are cut off instead.
TEST_F(StatusReportsTest, SharedData) {
  EXPECT_EQ("Number of shared data: 0   Total size: 0 Bytes\n", capture_stdout(flush_shared_data));
  make_fixture_node();
  // 3000 bytes below data/1 and data/2; the owned files below data/local do not count.
  EXPECT_EQ("Number of shared data: 2   Total size: 2.93 KiloBytes\n",
            capture_stdout(flush_shared_data));
}

TEST_F(StatusReportsTest, KnownNodes) {
  make_fixture_node();
  // Two of three tries succeeded gives 66.66, not 66.67, as digits after the second decimal are
  // dropped. At least one decimal stays, as in 100.0.
  EXPECT_EQ(
      "Good nodes: 5  (If any, they will be listed below)\n"
      "New or bad nodes: 1  (We have tried but never achieved a connection to these nodes)\n"
      "Never connected to nodes: 2  (Debug nodes, not yet checked out nodes...)\n"
      "\n"
      "Good nodes:\n"
      "Node: address=10.0.0.1:4000 tries/fails: 3/1 [66.66% success]\n"
      "Node: address=10.0.0.2:4001 tries/fails: 2/0 [100.0% success]\n"
      "Node: address=10.0.0.5:4004 tries/fails: 8/7 [12.5% success]\n"
      "Node: address=10.0.0.6:4005 tries/fails: 4/2 [50.0% success]\n"
      "Node: address=10.0.0.8:4007 tries/fails: 2000/1999 [0.05% success]\n",
      capture_stdout(flush_known_nodes));
}

// Counters of a damaged or foreign-written database: anywhere in the 64-bit range, reals, text.
TEST_F(StatusReportsTest, KnownNodesWithExtremeOrDamagedCounters) {
  const char* const node =
      "INSERT INTO node (ip, port, connection_tries, connection_fails) VALUES (?, ?, ?, ?)";
  // One fail in 2^63 - 1 tries stays below 100%, and cutting off the digits gives 99.99.
  run(node, {"10.1.0.1", "1", kMax, 1});
  // Tries minus fails is 2^64 - 1 here, which would overflow a signed 64-bit integer. It is about
  // twice the tries, hence 200.0%.
  run(node, {"10.1.0.2", "2", kMax, kMin});
  // The percentage reads a real without its fraction: 2.5 counts as 2, and (2 - 1) / 2 is 50.0%,
  // where the full number would give 60%. The counter itself prints as stored.
  run(node, {"10.1.0.3", "3", 2.5, 1});
  // This is read as 0 tries, which leaves nothing to divide by, so dashes stand for the
  // percentage.
  run(node, {"10.1.0.4", "4", 0.5, 0});
  run(node, {"10.1.0.5", "5", 1e300, 1});
  run(node, {"10.1.0.6", "6", "many", 1});
  EXPECT_EQ(
      "Good nodes: 6  (If any, they will be listed below)\n"
      "New or bad nodes: 0  (We have tried but never achieved a connection to these nodes)\n"
      "Never connected to nodes: 0  (Debug nodes, not yet checked out nodes...)\n"
      "\n"
      "Good nodes:\n"
      "Node: address=10.1.0.1:1 tries/fails: 9223372036854775807/1 [99.99% success]\n"
      "Node: address=10.1.0.2:2 tries/fails: 9223372036854775807/-9223372036854775808 "
      "[200.0% success]\n"
      "Node: address=10.1.0.3:3 tries/fails: 2.5/1 [50.0% success]\n"
      "Node: address=10.1.0.4:4 tries/fails: 0.5/0 [---% success]\n"
      "Node: address=10.1.0.5:5 tries/fails: 1.0000000000000001e+300/1 [---% success]\n"
      "Node: address=10.1.0.6:6 tries/fails: many/1 [---% success]\n",
      capture_stdout(flush_known_nodes));
}

TEST_F(StatusReportsTest, KnownNodesOfAnEmptyNode) {
  EXPECT_EQ(
      "Good nodes: 0  (If any, they will be listed below)\n"
      "New or bad nodes: 0  (We have tried but never achieved a connection to these nodes)\n"
      "Never connected to nodes: 0  (Debug nodes, not yet checked out nodes...)\n"
      "\n"
      "Good nodes:\n",
      capture_stdout(flush_known_nodes));
}

TEST_F(StatusReportsTest, Fingers) {
  make_fixture_node();
  // Every finger of the item whatever its version; never tried shows "---".
  EXPECT_EQ(
      "name id  nodeid  version   tries/fails [%]   <last successful finger connection>\n"
      "alpha : 1 1 1 3/1 66% 0\n"
      "alpha : 2 2 2 0/0 --- 0\n"
      "alpha : 4 6 2 1/0 100% 2026-01-02 03:04:05\n",
      capture_stdout([] { flush_fingers("alpha"); }));
  EXPECT_EQ(
      "name id  nodeid  version   tries/fails [%]   <last successful finger connection>\n"
      "gamma : 3 5 1 5/5 0% 0\n",
      capture_stdout([] { flush_fingers("gamma"); }));
  // An item without fingers prints the header alone, while an unknown name prints one message and
  // no header.
  EXPECT_EQ("name id  nodeid  version   tries/fails [%]   <last successful finger connection>\n",
            capture_stdout([] { flush_fingers("beta"); }));
  EXPECT_EQ("Unknown data: nope\n", capture_stdout([] { flush_fingers("nope"); }));
}

TEST_F(StatusReportsTest, FingersWithExtremeOrDamagedCounters) {
  run("INSERT INTO data_owned (name) VALUES ('item')");
  const char* const finger =
      "INSERT INTO finger (nodeid, dataid, connection_tries, connection_fails) "
      "VALUES (1, 1, ?, ?)";
  // Tries minus fails is -2^63; divided by -1 that is 2^63, one more than a signed 64-bit integer
  // holds, and times 100 it is 922337203685477580800.
  run(finger, {-1, kMax});  // INT64_MIN / -1 in 64 bits
  // -(2^64 - 1) / -2^63 is just under 2, so the cut percentage is 199.
  run(finger, {kMin, kMax});
  // (2^64 - 1) / (2^63 - 1) is just over 2, hence 200%.
  run(finger, {kMax, kMin});
  run(finger, {1e300, 0});
  run(finger, {"many", 0});
  EXPECT_EQ(
      "name id  nodeid  version   tries/fails [%]   <last successful finger connection>\n"
      "item : 1 1 1 -1/9223372036854775807 922337203685477580800% 0\n"
      "item : 2 1 1 -9223372036854775808/9223372036854775807 199% 0\n"
      "item : 3 1 1 9223372036854775807/-9223372036854775808 200% 0\n"
      "item : 4 1 1 1.0000000000000001e+300/0 --- 0\n"
      "item : 5 1 1 many/0 --- 0\n",
      capture_stdout([] { flush_fingers("item"); }));
}

}  // namespace
}  // namespace korvane
