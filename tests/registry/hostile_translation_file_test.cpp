// Translation files written by someone else: whatever a file holds, the readers give the rows of
// a plain table with the expected columns or an empty map, soon, and leave the file as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/registry/address_registry.hpp"
#include "korvane/registry/internal/translation_file_reader.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using address_registry::load_adresses;
using testing::capture_stdout;

// The same two tables that the library creates. Cases that use this script have a correct schema,
// so only the number or size of their values can be the reason for an empty result.
constexpr const char* kTables =
    "CREATE TABLE address (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, ip CHAR, port "
    "CHAR);"
    "CREATE TABLE other_tr_sub_address (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, ip "
    "CHAR, port CHAR);";

// Builds a database file with the engine itself, by an SQL script.
void write_database(const fs::path& file, const std::string& script) {
  // The owner takes the handle before the result is tested, so it is closed on success and on both
  // kinds of failure. The error text is copied before sqlite3_free releases it; if the open itself
  // failed there is none, and the connection's own message is used.
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  char* error = nullptr;
  if (rc != SQLITE_OK || sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on file when a
  // reader opens it next.
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Directory iteration has no fixed order, hence the sort. The tests use the list to catch journal
// or other side files that reading might leave next to the database.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HostileTranslationFileTest : public testing::NodeTest {
 protected:
  // No node is created here, since reading a translation file needs only the folder.
  void SetUp() override {
    NodeTest::SetUp();
    fs::create_directory(dir() / "trans");
  }
  fs::path file() const { return dir() / "trans" / "photos_tr.atf"; }
};

TEST_F(HostileTranslationFileTest, AnythingButThePlainTablesReadsAsEmpty) {
  // Rows of the real table that a reader would give if it trusted the file.
  const std::string one_row =
      "INSERT INTO address (pubkey, ip, port) VALUES ('k', '10.0.0.1', '1');";
  struct Case {
    const char* name;
    // An optional is needed because an empty string is a case of its own: it writes a file of zero
    // bytes, while nullopt means that the script builds the file.
    std::optional<std::string> bytes;  // the file's bytes, or else
    std::string script;                // the SQL that builds it
  };
  // Both tables are made bad in each scripted case with data, because both are read below. The
  // endless view sorts its rows, so a query on it would never give even a first one; it has to be
  // refused by its kind, not by counting rows. The row case goes one above kMaxTranslationRows,
  // and hex(zeroblob(40000)) gives a key of 80000 characters.
  const Case cases[] = {
      {"empty file", "", ""},
      {"not a database", "not a database", ""},
      {"no such tables", std::nullopt, "CREATE TABLE other (x);"},
      {"address is a view of many rows", std::nullopt,
       "CREATE VIEW address AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
       "LIMIT 200000) SELECT 'k' || x AS pubkey, '10.0.0.1' AS ip, '1' AS port FROM c;"
       "CREATE VIEW other_tr_sub_address AS SELECT * FROM address;"},
      {"address is an endless view", std::nullopt,
       "CREATE VIEW address AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
       "SELECT 'k' AS pubkey, '10.0.0.1' AS ip, '1' AS port FROM c ORDER BY x;"
       "CREATE VIEW other_tr_sub_address AS SELECT * FROM address;"},
      {"a generated column", std::nullopt,
       "CREATE TABLE address (id INTEGER PRIMARY KEY, pubkey CHAR, ip CHAR, port CHAR AS ('1'));"
       "CREATE TABLE other_tr_sub_address (id INTEGER PRIMARY KEY, pubkey CHAR, ip CHAR, port "
       "CHAR AS ('1'));"
       "INSERT INTO address (pubkey, ip) VALUES ('k', '10.0.0.1');"
       "INSERT INTO other_tr_sub_address (pubkey, ip) VALUES ('k', '10.0.0.1');"},
      {"a further column", std::nullopt,
       "CREATE TABLE address (id INTEGER PRIMARY KEY, pubkey CHAR, ip CHAR, port CHAR, x);"
       "CREATE TABLE other_tr_sub_address (id INTEGER PRIMARY KEY, pubkey CHAR, ip CHAR, port "
       "CHAR, x);" +
           one_row + "INSERT INTO other_tr_sub_address SELECT * FROM address;"},
      {"more rows than any list", std::nullopt,
       std::string(kTables) +
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
           std::to_string(address_registry::internal::kMaxTranslationRows + 1) +
           ") INSERT INTO address (pubkey, ip, port) SELECT 'k' || x, '10.0.0.1', '1' FROM c;"
           "INSERT INTO other_tr_sub_address SELECT * FROM address;"},
      {"a value longer than any key text", std::nullopt,
       std::string(kTables) +
           "INSERT INTO address (pubkey, ip, port) VALUES (hex(zeroblob(40000)), '10.0.0.1', "
           "'1');"
           "INSERT INTO other_tr_sub_address SELECT * FROM address;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the removal, the next script would run inside the previous case's database and fail
    // on tables that exist.
    fs::remove(file());
    if (c.bytes) {
      write_bytes(file(), *c.bytes);
    } else {
      write_database(file(), c.script);
    }
    const std::string before = read_bytes(file());
    // The optionals start unset, so the checks below tell a reader that returned an empty map from
    // one that never returned.
    std::optional<AddressMap> own, other;
    // Refused content is silent: no message is expected, in contrast to a file that cannot be
    // found or opened.
    EXPECT_EQ("", capture_stdout([&] {
                own = load_adresses("trans/photos_tr.atf");
                other = load_adresses("trans/photos_tr.atf", true);
              }));
    EXPECT_TRUE(own && own->empty());
    EXPECT_TRUE(other && other->empty());
    EXPECT_EQ(before, read_bytes(file()));
    EXPECT_EQ(std::vector<std::string>{"photos_tr.atf"}, folder_listing(dir() / "trans"));
  }
}

TEST_F(HostileTranslationFileTest, ADamagedPageReadsAsEmpty) {
  // One transaction around the 200 inserts saves a commit for each of them.
  std::string script = std::string("BEGIN;") + kTables;
  for (int i = 0; i < 200; ++i) {
    script += "INSERT INTO address (pubkey, ip, port) VALUES ('key" + std::to_string(i) +
              "', '10.0.0.1', '1');";
  }
  write_database(file(), script + "COMMIT;");
  // Shows that the undamaged file reads in full, so the empty result at the end comes from the
  // damage.
  ASSERT_EQ(200u, load_adresses("trans/photos_tr.atf").size());
  std::string bytes = read_bytes(file());
  // Page 1 starts with the file header and holds the schema, so the damage must begin later. At
  // 4096 bytes a page, page 2 covers offsets 4096 to 8191; the loop skips its first 8 bytes and
  // overwrites every seventh byte after them.
  ASSERT_GT(bytes.size(), 3 * 4096u);
  // Page 2 holds the root of the first table: scrambling its cells breaks the table.
  for (std::size_t i = 4096 + 8; i < 2 * 4096; i += 7) bytes[i] = static_cast<char>(0xA5);
  write_bytes(file(), bytes);
  EXPECT_TRUE(load_adresses("trans/photos_tr.atf").empty());
}

TEST_F(HostileTranslationFileTest, AFileInWalModeIsReadWithoutFilesBesideIt) {
  write_database(file(), std::string("PRAGMA journal_mode = WAL;") + kTables +
                             "INSERT INTO address (pubkey, ip, port) VALUES ('k', '10.0.0.1', "
                             "'1');");
  // WAL mode is recorded in the database header and outlasts the connection, while closing the
  // last connection removes the side files. The test thus starts from a single file, and any
  // second one found after the read was made by the reader.
  ASSERT_EQ(std::vector<std::string>{"photos_tr.atf"}, folder_listing(dir() / "trans"));
  const std::vector<AddressEntry> want{{"k", "10.0.0.1", "1"}};
  EXPECT_EQ(want, load_adresses("trans/photos_tr.atf").entries());
  EXPECT_EQ(std::vector<std::string>{"photos_tr.atf"}, folder_listing(dir() / "trans"));
}

TEST_F(HostileTranslationFileTest, AFileMissingBelowTheProgramDirectoryIsNotCreated) {
  // Present below the working directory only.
  fs::create_directories(dir() / "work" / "trans");
  // A valid database is used here, so the empty result cannot be blamed on its content.
  write_database(dir() / "work" / "trans" / "photos_tr.atf", kTables);
  fs::current_path(dir() / "work");
  AddressMap read;
  // The existence test succeeds below "work", then the open below the program directory fails. The
  // final listing matters because an open that may create files would have left an empty database
  // there.
  EXPECT_EQ("unable to open database file\n",
            capture_stdout([&] { read = load_adresses("trans/photos_tr.atf"); }));
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(folder_listing(dir() / "trans").empty());
}

}  // namespace
}  // namespace korvane
