/*
 * Checks what creating the node database leaves on disk and what resetting its settings does to an
 * existing one. The schema tests compare the engine's own reports with literal lists, so a change
 * to a table has to be made here as well. The failure tests put obstacles in the way, such as a
 * size limit, a folder, a missing directory or leftover temporary files, and look at what remains
 * on disk. Creation works on a temporary file named after the process, which is why those names
 * matter.
 */
#include "korvane/store/generate_database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using database_connection::execute;
using database_connection::update;
using testing::capture_stdout;

class GenerateDatabaseTest : public testing::NodeTest {};

// Every row of a query as one text line per row, the values joined by "|".
std::vector<std::string> lines(std::string_view sql) {
  std::vector<std::string> out;
  for (const Row& row : execute(sql)) {
    std::string line;
    // The separator goes in front of every value but the first. A NULL comes out as None, which
    // the schema tables below rely on.
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + to_piece(row[i]);
    out.push_back(line);
  }
  return out;
}

TEST_F(GenerateDatabaseTest, CreationPrintsItsStagesAndLeavesAnOwnerOnlyFile) {
  const mode_t old_mask = ::umask(0);  // even a permissive umask must not widen the file's mode
  const auto out = capture_stdout([] { generate_database::create_software_database(); });
  ::umask(old_mask);
  EXPECT_EQ(
      "Creating database:\nCreating tables:\nDatabase created.\n"
      "Default configuration values inserted, edit with -s.\n",
      out);
  struct stat info {};
  ASSERT_EQ(0, ::stat(db_path().c_str(), &info));
  // The mask keeps the set-id and sticky bits too, so 0600 means that the owner may read and write
  // and no other bit is set.
  EXPECT_EQ(0600u, info.st_mode & 07777);
}

TEST_F(GenerateDatabaseTest, SchemaAsTheEngineReportsIt) {
  create_database();
  // Ordering by rowid gives the order of creation. SQLite adds sqlite_sequence with the first
  // AUTOINCREMENT table, here node, and an automatic index for each unique constraint or composite
  // primary key. Single INTEGER primary keys need none.
  EXPECT_EQ(
      (std::vector<std::string>{
          "table|node", "table|sqlite_sequence", "table|data_owned",
          "index|sqlite_autoindex_data_owned_1", "table|data_shared",
          "index|sqlite_autoindex_data_shared_1", "table|finger", "table|address", "table|folder",
          "table|rsa", "table|configuration_string", "table|configuration_int",
          "table|data_owned_digest", "index|sqlite_autoindex_data_owned_digest_1",
          "table|finger_audit", "table|data_shared_kept"}),
      lines("SELECT type, name FROM sqlite_master ORDER BY rowid"));
  EXPECT_EQ(std::vector<std::string>{"2"}, lines("PRAGMA user_version"));

  // name|declared type|not null|default|primary key
  const std::pair<const char*, std::vector<std::string>> tables[] = {
      {"node",
       {"id|INTEGER|0|None|1", "ip|CHAR|0|None|0", "port|CHAR|0|None|0", "pubkey|CHAR|0|None|0",
        "connection_tries|INTEGER|0|0|0", "connection_fails|INTEGER|0|0|0",
        "last_connection_unixtime|INTEGER|0|0|0", "our_ip|CHAR|0|'unknown'|0",
        "our_port|CHAR|0|'unknown'|0", "rem|CHAR|0|None|0"}},
      {"data_owned",
       {"id|INTEGER|0|None|1", "name|CHAR|0|None|0", "address_translation_file|CHAR|0|0|0",
        "originalfilename|CHAR|0|None|0", "key|CHAR|0|None|0", "iv|CHAR|0|None|0",
        "pubkey|CHAR|0|None|0", "data_version|INTEGER|0|1|0", "wanted_fingers|INTEGER|0|10|0",
        "address_list|CHAR|0|None|0", "address_list_epoc_time|INTEGER|0|0|0"}},
      {"data_shared",
       {"id|INTEGER|0|None|1", "name|CHAR|0|None|0", "pubkey|CHAR|0|None|0",
        "data_version|INTEGER|0|1|0"}},
      {"finger",
       {"id|INTEGER|0|None|1", "nodeid|INTEGER|0|None|0", "dataid|INTEGER|0|None|0",
        "data_version|INTEGER|0|1|0", "connection_tries|INTEGER|0|0|0",
        "connection_fails|INTEGER|0|0|0", "last_connection_unixtime|INTEGER|0|0|0"}},
      {"address",
       {"id|INTEGER|0|None|1", "pubkey|CHAR|0|None|0", "ip|CHAR|0|None|0", "port|CHAR|0|None|0",
        "dataid|INTEGER|0|None|0", "digest|CHAR|0|None|0", "encrypted_address|CHAR|0|None|0"}},
      {"folder", {"folderid|INTEGER|0|None|1", "pubkey|CHAR|0|None|0"}},
      {"rsa", {"id|INTEGER|0|None|1", "privkey|CHAR|0|None|0", "pubkey|CHAR|0|None|0"}},
      {"configuration_string", {"name|CHAR|0|None|0", "value|CHAR|0|None|0"}},
      {"configuration_int", {"name|CHAR|0|None|0", "value|INTEGER|0|None|0"}},
      {"data_owned_digest",
       {"dataid|INTEGER|1|None|1", "data_version|INTEGER|1|None|2", "sha256|TEXT|1|None|0"}},
      {"finger_audit", {"fingerid|INTEGER|0|None|1", "failures_in_row|INTEGER|1|0|0"}},
      {"data_shared_kept",
       {"sharedid|INTEGER|0|None|1", "last_touch_unixtime|INTEGER|1|None|0",
        "swap_complete|INTEGER|1|1|0"}},
  };
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    const std::string t(table);
    // The last field is the column's place in the primary key, not a flag: in data_owned_digest
    // dataid is 1 and data_version is 2. notnull is quoted because it is an SQL keyword.
    EXPECT_EQ(columns, lines("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                             "pragma_table_info('" +
                             t + "')"));
    // Without foreign keys the engine neither refuses nor cascades a delete, so rows that point to
    // a deleted node or item stay until other code removes them.
    EXPECT_EQ(std::vector<std::string>{},
              lines("SELECT * FROM pragma_foreign_key_list('" + t + "')"));
    // Seven of the twelve tables count their ids with AUTOINCREMENT. The stored CREATE text is
    // searched for the word, as the column list does not tell.
    const bool keyed = t != "configuration_string" && t != "configuration_int" &&
                       t != "data_owned_digest" && t != "finger_audit" && t != "data_shared_kept";
    EXPECT_EQ(keyed,
              execute("SELECT sql FROM sqlite_master WHERE name = ?", {t})[0][0].as_text().find(
                  "AUTOINCREMENT") != std::string::npos);
  }
  // The only indexes: the two unique constraints and the digest table's key.
  EXPECT_EQ(
      (std::vector<std::string>{"data_owned|u|1|name", "data_owned_digest|pk|1|dataid,data_version",
                                "data_shared|u|1|name,pubkey"}),
      lines("SELECT m.name, l.origin, l.\"unique\", "
            "(SELECT group_concat(name, ',') FROM pragma_index_info(l.name)) "
            "FROM sqlite_master m, pragma_index_list(m.name) l "
            "WHERE m.type = 'table' ORDER BY m.name"));
}

TEST_F(GenerateDatabaseTest, ColumnTypesShapeWhatComesBack) {
  create_database();
  update("INSERT INTO data_owned (name) VALUES ('a')");
  // address_translation_file is a CHAR column, so its default 0 and a stored integer 2 both come
  // back as text, while the INTEGER columns give numbers.
  EXPECT_EQ(std::vector<std::string>{"1|10|0|0|text"},
            lines("SELECT data_version, wanted_fingers, address_list_epoc_time, "
                  "address_translation_file, typeof(address_translation_file) FROM data_owned"));
  update("UPDATE data_owned SET address_translation_file = 2");
  EXPECT_EQ(std::vector<std::string>{"2|text"},
            lines("SELECT address_translation_file, typeof(address_translation_file) "
                  "FROM data_owned"));
  EXPECT_THROW(update("INSERT INTO data_owned (name) VALUES ('a')"), DatabaseError);
  update("INSERT INTO data_shared (name, pubkey) VALUES ('a', 'k')");
  update("INSERT INTO data_shared (name, pubkey) VALUES ('a', 'l')");
  EXPECT_THROW(update("INSERT INTO data_shared (name, pubkey) VALUES ('a', 'k')"), DatabaseError);
  // Ids are never reused after a delete.
  for (const char* table : {"node", "data_owned", "finger", "address", "folder", "rsa"}) {
    SCOPED_TRACE(table);
    const std::string t(table);
    const std::string key = t == "folder" ? "folderid" : "id";
    update("DELETE FROM " + t);
    update("INSERT INTO " + t + " DEFAULT VALUES");
    update("DELETE FROM " + t);
    update("INSERT INTO " + t + " DEFAULT VALUES");
    // data_owned already gave id 1 to the row from above, so its two inserts take 2 and 3. In the
    // other tables they take 1 and 2. The refused duplicate used up no id.
    EXPECT_EQ(std::vector<std::string>{t == "data_owned" ? "3" : "2"},
              lines("SELECT " + key + " FROM " + t));
  }
}

TEST_F(GenerateDatabaseTest, DefaultSettingsInOrder) {
  create_database();
  EXPECT_EQ(
      (std::vector<std::string>{"ip|127.0.0.1|text", "unsecure_nick_name|Alice|text",
                                "swicharoo_policy|GRANT_ALL|text", "exclude_ip_list|nothing|text"}),
      lines("SELECT name, value, typeof(value) FROM configuration_string ORDER BY rowid"));
  EXPECT_EQ(
      (std::vector<std::string>{
          "port|46000|integer", "listen_read_bytes|10000|integer",
          "max_simultaneous_connections|5|integer", "listen_timeout_seconds|5|integer",
          "server_send_package_size|32768|integer", "max_storage_space_other_mb|16384|integer",
          "swicharoo_minsize_accept_all|65536|integer", "swicharoo_file_maxsize_kb|65536|integer",
          "scheduler_wait_msec|1000|integer"}),
      lines("SELECT name, value, typeof(value) FROM configuration_int ORDER BY rowid"));
  EXPECT_EQ(std::vector<std::string>{}, lines("SELECT * FROM rsa"));
}

TEST_F(GenerateDatabaseTest, ExistingDatabaseIsRefusedAndUntouched) {
  { std::ofstream(db_path()) << "not a database"; }
  // Existence alone decides: the content is no database, yet it is refused with 255 and must not
  // be overwritten. The child works on the same files, so the parent can look at the result
  // afterwards.
  EXPECT_EXIT(
      {
        testing::redirect_stdout_to_stderr();
        generate_database::create_software_database();
      },
      ::testing::ExitedWithCode(255), "^The database already exists.\n$");
  std::ifstream in(db_path());
  EXPECT_EQ("not a database", std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(GenerateDatabaseTest, UnopenableFileIsReportedAndLeftAbsent) {
  locator::set_module_path(dir() / "missing");
  const auto out = capture_stdout([] { generate_database::create_software_database(); });
  EXPECT_EQ("Creating database:\nunable to open database file\nThere were errors.\n", out);
  EXPECT_FALSE(std::filesystem::exists(dir() / "missing"));
}

// Names in the program directory, to find leftovers.
std::vector<std::string> program_directory() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(locator::module_path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory entries come in no fixed order, so they are sorted to be compared with literal
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(GenerateDatabaseTest, FailedCreationLeavesNoDatabase) {
  // A disk that fills up while the tables are written: no half-made node database may stay
  // behind for the next run to take as a node.
  {
    // 16 KiB is too small for the tables, so writing fails part of the way. The limit ends with
    // this block, before the creation that has to succeed.
    const testing::FileSizeLimit limit(16 * 1024);
    // Unlike a failed open, which is printed, a failure while writing is thrown to the caller.
    EXPECT_THROW(capture_stdout([] { generate_database::create_software_database(); }),
                 DatabaseError);
  }
  EXPECT_FALSE(database_connection::database_exists());
  EXPECT_EQ(std::vector<std::string>{}, program_directory());

  // The second run shows that the failed one does not block a retry. The 13 below is the 4 text
  // settings plus the 9 integer ones.
  create_database();
  EXPECT_EQ(std::vector<std::string>{"korvane.db"}, program_directory());
  EXPECT_EQ(13, execute("SELECT (SELECT count(*) FROM configuration_string) + "
                        "(SELECT count(*) FROM configuration_int)")[0][0]
                    .as_int());
}

TEST_F(GenerateDatabaseTest, LeftoversOfKilledCreationsAreRemoved) {
  // A process that has ended, and one that runs (init) and may still be creating its own.
  const pid_t ended = ::fork();
  // _exit skips the exit handlers and buffers copied from the test process. The child is then
  // waited for, because until then its pid still exists and would look like a running process.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The name carries the pid of the creating process, which is how a leftover is told from a file
  // still in use. The -journal file is SQLite's rollback journal for it.
  const std::string dead = ".korvane.db." + std::to_string(ended) + ".tmp";
  const std::string alive = ".korvane.db.1.tmp";
  for (const auto& name : {dead, dead + "-journal", alive}) {
    std::ofstream(dir() / name) << "partial";
  }
  create_database();
  EXPECT_EQ((std::vector<std::string>{alive, "korvane.db"}), program_directory());
}

TEST_F(GenerateDatabaseTest, FolderInTheWayIsReported) {
  // A folder at the database path is reported as an open failure, not as an existing database with
  // exit 255. It must neither be replaced nor leave a temporary file next to it.
  std::filesystem::create_directory(db_path());
  const auto out = capture_stdout([] { generate_database::create_software_database(); });
  EXPECT_EQ("Creating database:\nunable to open database file\nThere were errors.\n", out);
  EXPECT_EQ(std::vector<std::string>{"korvane.db"}, program_directory());
  EXPECT_TRUE(std::filesystem::is_directory(db_path()));
}

TEST_F(GenerateDatabaseTest, ResetReplacesEverySetting) {
  EXPECT_EQ("The database does not yet exists.\n",
            capture_stdout([] { generate_database::set_database_default_values(); }));
  EXPECT_FALSE(database_connection::database_exists());

  create_database();
  // Three kinds of drift: a changed value, a second row under one name, and a missing row.
  // Updating rows in place would not cure the last two, so the reset has to end with one default
  // row per name.
  update("UPDATE configuration_string SET value = '203.0.113.1' WHERE name = 'ip'");
  update("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '^10')");
  update("DELETE FROM configuration_int WHERE name = 'port'");
  EXPECT_EQ("", capture_stdout([] { generate_database::set_database_default_values(); }));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"},
            lines("SELECT value FROM configuration_string WHERE name = 'ip'"));
  EXPECT_EQ(std::vector<std::string>{"nothing"},
            lines("SELECT value FROM configuration_string WHERE name = 'exclude_ip_list'"));
  EXPECT_EQ(std::vector<std::string>{"46000"},
            lines("SELECT value FROM configuration_int WHERE name = 'port'"));
  EXPECT_EQ(13, execute("SELECT (SELECT count(*) FROM configuration_string) + "
                        "(SELECT count(*) FROM configuration_int)")[0][0]
                    .as_int());
}

TEST_F(GenerateDatabaseTest, ResetCommitsOnlyAfterTheLastInsert) {
  create_database();
  // Bob differs from the default Alice, so a reset committed halfway would show.
  update("UPDATE configuration_string SET value = 'Bob' WHERE name = 'unsecure_nick_name'");
  // Make the very last default insert fail: nothing done before it may have been committed.
  execute(
      "CREATE TRIGGER refuse_last BEFORE INSERT ON configuration_int "
      "WHEN NEW.name = 'scheduler_wait_msec' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto before_strings = lines("SELECT rowid, * FROM configuration_string");
  const auto before_ints = lines("SELECT rowid, * FROM configuration_int");
  // ABORT undoes just the failing insert. The settings changed before it are undone because the
  // reset runs as one transaction that ends uncommitted.
  EXPECT_THROW(generate_database::set_database_default_values(), DatabaseError);
  EXPECT_EQ(before_strings, lines("SELECT rowid, * FROM configuration_string"));
  EXPECT_EQ(before_ints, lines("SELECT rowid, * FROM configuration_int"));
}

}  // namespace
}  // namespace korvane
