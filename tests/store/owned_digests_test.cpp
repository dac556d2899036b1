// The digest table of owned data files: how a node database made before it gets it (once, with
// the digests of the files present), and that deleting an item leaves no digest behind.
#include "korvane/store/owned_digests.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/owned_data.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using database_query::get_owned_data_digest;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class OwnedDigestsTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
  }

  // A connection that bypasses the library's open (and so its upgrade).
  Connection raw() const { return Connection(db_path()); }

  fs::path data_file(const std::string& name) const {
    return dir() / "data/local" / (name + ".aes");
  }

  // The database as a node had it before the digest table.
  void make_old_format() {
    Connection c = raw();
    c.execute("DROP TABLE data_owned_digest");
    c.execute("DROP TABLE finger_audit");
    c.execute("DROP TABLE data_shared_kept");
    c.execute("PRAGMA user_version = 0");
  }

  std::int64_t add_item(const std::string& name, std::int64_t version) {
    Connection c = raw();
    const Rows rows = c.execute(
        "INSERT INTO data_owned (name, originalfilename, key, iv, data_version) "
        "VALUES (?, 'f', '00', '11', ?) RETURNING id",
        {name, version});
    c.commit();
    return rows.at(0).at(0).as_int();
  }

  // Every row of every table but those the upgrades add, as text, through a raw connection.
  std::vector<std::string> other_rows() const {
    Connection c = raw();
    std::vector<std::string> out;
    for (const Row& table :
         c.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                   "('data_owned_digest', 'finger_audit', 'data_shared_kept') ORDER BY name")) {
      for (const Row& row : c.execute("SELECT * FROM \"" + table[0].as_text() + "\"")) {
        std::string line = table[0].as_text();
        for (const Value& v : row) line += "|" + to_piece(v);
        out.push_back(line);
      }
    }
    return out;
  }

  std::int64_t user_version() const {
    return raw().execute("PRAGMA user_version").at(0).at(0).as_int();
  }

  // The file's SHA-256 as the sha256sum tool computes it.
  static std::string sha256sum(const fs::path& file) {
    std::string out;
    EXPECT_EQ(0, testing::run_command("sha256sum '" + file.string() + "'", &out));
    return out.substr(0, 64);
  }
};

TEST_F(OwnedDigestsTest, NewNodeHasTheTableAtTheCurrentVersion) {
  EXPECT_EQ(2, user_version());
  EXPECT_EQ(std::nullopt, get_owned_data_digest(1, 1));
}

// An older node database gets the table at its first open, with the digests of the data files
// present at each item's current version; nothing else changes, and a second open does nothing.
TEST_F(OwnedDigestsTest, OlderDatabaseIsUpgradedOnceWithThePresentFiles) {
  make_old_format();
  const std::int64_t a = add_item("a", 1);
  const std::int64_t b = add_item("b", 3);
  const std::int64_t gone = add_item("gone", 2);
  const std::int64_t escape = add_item("../escape", 1);  // a name no insertion makes
  write_file(data_file("a"), "data of a");
  write_file(data_file("b"), std::string(300000, 'b'));
  write_file(dir() / "data/escape.aes", "outside the data folder");
  {
    Connection c = raw();
    c.execute("INSERT INTO finger (nodeid, dataid, data_version) VALUES (4, ?, 2)", {b});
    c.execute("INSERT INTO data_shared (name, pubkey, data_version) VALUES ('s', 'k', 5)");
    c.commit();
  }
  const std::vector<std::string> before = other_rows();
  ASSERT_EQ(0, user_version());

  EXPECT_EQ(sha256sum(data_file("a")), get_owned_data_digest(a, 1));
  EXPECT_EQ(2, user_version());
  EXPECT_EQ(sha256sum(data_file("b")), get_owned_data_digest(b, 3));
  EXPECT_EQ(std::nullopt, get_owned_data_digest(b, 1)) << "only the current version";
  EXPECT_EQ(std::nullopt, get_owned_data_digest(gone, 2)) << "a missing file has no digest";
  EXPECT_EQ(std::nullopt, get_owned_data_digest(escape, 1));
  EXPECT_EQ(before, other_rows());
  EXPECT_EQ((Rows{{Value(2)}}), raw().execute("SELECT COUNT(*) FROM data_owned_digest"))
      << "one row per file";

  // Done once: later opens neither hash again nor fill in what appeared meanwhile.
  const std::string recorded = *get_owned_data_digest(a, 1);
  write_file(data_file("a"), "changed");
  write_file(data_file("gone"), "came back");
  EXPECT_EQ(recorded, get_owned_data_digest(a, 1));
  EXPECT_EQ(std::nullopt, get_owned_data_digest(gone, 2));
}

// A node database of the version before the audits keeps every row (its digests too, which
// are not taken again) and gets the audit and kept-copy tables, its kept copies touched now.
TEST_F(OwnedDigestsTest, DatabaseBeforeAuditsGetsTheirTablesAndKeepsItsRows) {
  const std::int64_t a = add_item("a", 1);
  {
    Connection c = raw();
    c.execute("DROP TABLE finger_audit");
    c.execute("DROP TABLE data_shared_kept");
    c.execute("PRAGMA user_version = 1");
    c.execute("INSERT INTO data_owned_digest VALUES (?, 1, ?)", {a, std::string(64, 'e')});
    c.execute("INSERT INTO finger (nodeid, dataid, data_version) VALUES (4, ?, 1)", {a});
    c.execute("INSERT INTO data_shared (name, pubkey, data_version) VALUES ('s', 'k', 5)");
    c.execute("INSERT INTO data_shared (name, pubkey, data_version) VALUES ('t', 'k', 1)");
    c.commit();
  }
  write_file(data_file("a"), "not what the digest says");
  const std::vector<std::string> before = other_rows();
  const auto start = std::time(nullptr);

  EXPECT_EQ(std::string(64, 'e'), get_owned_data_digest(a, 1)) << "digests are not taken again";
  EXPECT_EQ(2, user_version());
  EXPECT_EQ(before, other_rows());
  const Rows kept = raw().execute(
      "SELECT s.name, k.swap_complete, k.last_touch_unixtime FROM data_shared s "
      "JOIN data_shared_kept k ON k.sharedid = s.id ORDER BY s.name");
  ASSERT_EQ(2U, kept.size());
  for (const Row& row : kept) {
    SCOPED_TRACE(row[0].as_text());
    EXPECT_EQ(1, row[1].as_int());
    EXPECT_GE(row[2].as_int(), start - 1);
    EXPECT_LE(row[2].as_int(), std::time(nullptr) + 1);
  }
  EXPECT_EQ((Rows{{Value(0)}}), raw().execute("SELECT COUNT(*) FROM finger_audit"));
}

// Several processes or threads may open an older database at the same moment: one upgrades it,
// the others wait for its lock and find it done.
TEST_F(OwnedDigestsTest, ConcurrentFirstOpensUpgradeOnce) {
  make_old_format();
  const std::int64_t a = add_item("a", 1);
  write_file(data_file("a"), std::string(1 << 20, 'a'));
  const std::string want = sha256sum(data_file("a"));
  std::vector<std::optional<std::string>> seen(4);
  std::vector<std::string> errors(seen.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          seen[i] = get_owned_data_digest(a, 1);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("", errors[i]);
    EXPECT_EQ(want, seen[i]);
  }
  EXPECT_EQ(2, user_version());
}

// A database that is not a node database (no item table) is left as it is.
TEST_F(OwnedDigestsTest, DatabaseWithoutItemsIsLeftAlone) {
  {
    Connection c = raw();
    c.execute("DROP TABLE data_owned_digest");
    c.execute("DROP TABLE finger_audit");
    c.execute("DROP TABLE data_shared_kept");
    c.execute("DROP TABLE data_owned");
    c.execute("PRAGMA user_version = 0");
  }
  EXPECT_NO_THROW(database_connection::query_all("SELECT COUNT(*) FROM node"));
  EXPECT_EQ(0, user_version());
}

TEST_F(OwnedDigestsTest, DeletingAnItemDropsItsDigests) {
  const std::int64_t gone = add_item("gone", 2);
  const std::int64_t kept = add_item("kept", 1);
  {
    Connection c = raw();
    for (const auto& [id, version] : {std::pair{gone, 1}, {gone, 2}, {kept, 1}}) {
      c.execute("INSERT INTO data_owned_digest VALUES (?, ?, ?)",
                {id, std::int64_t{version}, std::string(64, 'a')});
    }
    c.commit();
  }
  EXPECT_TRUE(database_query::delete_owned_data("gone"));
  EXPECT_EQ((Rows{{Value(kept), Value(1)}}),
            raw().execute("SELECT dataid, data_version FROM data_owned_digest"));
}

}  // namespace
}  // namespace korvane
