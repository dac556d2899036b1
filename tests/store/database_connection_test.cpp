/*
 * Pins down how connections to the node database are opened, when changes are committed, and what
 * callers see when the engine refuses. The one-call helpers such as query_one, execute and update
 * open the database for themselves, while tests that need a transaction or a lock held across
 * calls keep a Connection. Several tests therefore write through one connection and read back
 * through another, which sees committed data only. Missing files, locks and unopenable paths have
 * different outcomes: a process exit, a DatabaseError, or an empty optional with a printed
 * message.
 */
#include "korvane/store/database_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "korvane/store/configuration.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/util/error.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using database_connection::get_connection;
using database_connection::query_one;
using testing::capture_stdout;

class DatabaseConnectionTest : public testing::NodeTest {};

// Death tests see only standard error, so the message is checked through a child's stdout.
void expect_missing_database_exit(const std::function<void()>& operation) {
  // The statement runs in a child process, so the exit leaves the test itself running. The
  // anchored pattern also rules out extra text before or after the message.
  EXPECT_EXIT(
      {
        testing::redirect_stdout_to_stderr();
        operation();
      },
      ::testing::ExitedWithCode(254),
      "^The database does not exist. Try using generate_database\n$");
}

TEST_F(DatabaseConnectionTest, MissingDatabaseEndsProcessWith254) {
  expect_missing_database_exit([] { query_one("SELECT 1"); });
  expect_missing_database_exit([] { database_connection::update("SELECT 1"); });
  expect_missing_database_exit([] { database_connection::execute("SELECT 1"); });
  expect_missing_database_exit([] { database_connection::query_all("SELECT 1"); });
  expect_missing_database_exit([] { get_connection(); });
}

TEST_F(DatabaseConnectionTest, UncheckedConnectionCreatesTheFile) {
  EXPECT_FALSE(database_connection::database_exists());
  EXPECT_TRUE(get_connection(false).has_value());
  EXPECT_TRUE(database_connection::database_exists());
}

TEST_F(DatabaseConnectionTest, QueryOneRules) {
  create_database();
  struct Case {
    const char* name;
    const char* sql;
    std::optional<Value> want;
  };
  const Case cases[] = {
      {"no row", "SELECT value FROM configuration_int WHERE name = 'nope'", std::nullopt},
      {"one column", "SELECT value FROM configuration_int WHERE name = 'port'", Value(46000)},
      {"null counts as absent", "SELECT NULL", std::nullopt},
      {"two columns", "SELECT name, value FROM configuration_int", std::nullopt},
      {"text", "SELECT value FROM configuration_string WHERE name = 'ip'", Value("127.0.0.1")},
  };
  // An empty result, a NULL and a row of two columns give the same nullopt, so a caller cannot
  // tell them apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, query_one(c.sql));
  }
}

TEST_F(DatabaseConnectionTest, ParametersAreBoundNeverPasted) {
  create_database();
  // Pasted into the SQL text this would close the string and drop the table. Bound as a parameter
  // it comes back character for character.
  const std::string hostile = "x'); DROP TABLE node; --";
  database_connection::insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)",
                              {hostile, 46000, "key"});
  EXPECT_EQ(Value(hostile), query_one("SELECT ip FROM node WHERE pubkey = ?", {"key"}));
  // CHAR affinity turns an integer port into its decimal text.
  EXPECT_EQ(Value("46000"), query_one("SELECT port FROM node WHERE pubkey = ?", {"key"}));
}

TEST_F(DatabaseConnectionTest, ExecuteNeverCommits) {
  create_database();
  database_connection::execute("DELETE FROM configuration_int");
  // The port row is back because execute left its DELETE uncommitted and the change was lost with
  // its connection. The same statement through update stays.
  EXPECT_EQ(Value(46000), query_one("SELECT value FROM configuration_int WHERE name = 'port'"));
  database_connection::update("DELETE FROM configuration_int");
  EXPECT_EQ(std::nullopt, query_one("SELECT value FROM configuration_int WHERE name = 'port'"));
}

TEST_F(DatabaseConnectionTest, DroppedConnectionRollsBackAndReadsDoNotLock) {
  create_database();
  {
    Connection writer = database_connection::connect();
    writer.execute("UPDATE configuration_int SET value = 1 WHERE name = 'port'");
    EXPECT_TRUE(writer.in_transaction());
  }
  EXPECT_EQ(Value(46000), query_one("SELECT value FROM configuration_int WHERE name = 'port'"));

  Connection reader = database_connection::connect();
  // Neither a SELECT nor a CREATE TABLE opens a transaction here, so reader holds no lock that
  // would make the update below wait and fail.
  reader.execute("SELECT * FROM configuration_int");
  reader.execute("CREATE TABLE extra (x INTEGER)");
  EXPECT_FALSE(reader.in_transaction());
  database_connection::update("UPDATE configuration_int SET value = 2 WHERE name = 'port'");
  EXPECT_EQ(Value(2), query_one("SELECT value FROM configuration_int WHERE name = 'port'"));
}

TEST_F(DatabaseConnectionTest, EngineErrorsTravelWithTheirText) {
  create_database();
  try {
    database_connection::execute("SELECT * FROM no_such_table");
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ("no such table: no_such_table", e.what());
  }
  // Two statements in one string are refused instead of the second being dropped.
  EXPECT_THROW(database_connection::execute("SELECT 1; SELECT 2"), Error);
}

TEST_F(DatabaseConnectionTest, LockedDatabaseWaitsThenFails) {
  create_database();
  Connection holder = database_connection::connect();
  // This uncommitted UPDATE keeps the write lock until holder is destroyed at the end of the test.
  holder.execute("UPDATE configuration_int SET value = 1 WHERE name = 'port'");
  const auto start = std::chrono::steady_clock::now();
  try {
    database_connection::update("UPDATE configuration_int SET value = 2 WHERE name = 'port'");
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ("database is locked", e.what());
    EXPECT_EQ(SQLITE_BUSY, e.code());
    EXPECT_EQ(SQLITE_BUSY, e.extended_code());
  }
  // update must keep trying for at least 4.5 seconds before it gives up, so this test takes that
  // long.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

// The engine refuses a path longer than it takes, though the file system holds it.
TEST_F(DatabaseConnectionTest, RefusedNodeDatabaseIsPrintedAndTravelsWithItsCodes) {
  std::filesystem::path program = dir();
  // Ten folders of 60 characters, with their separators, add 610 characters to the path. Each name
  // alone stays short enough for the file system, so the path can be created and yet not opened by
  // the engine.
  for (int i = 0; i < 10; ++i) program /= std::string(60, 'd');
  std::filesystem::create_directories(program);
  locator::set_module_path(program);
  { std::ofstream(program / "korvane.db"); }  // an empty file is an empty database
  // If the file did not exist, get_connection would end the process with 254 and the open error
  // would not be reached.
  ASSERT_TRUE(database_connection::database_exists());

  EXPECT_EQ("unable to open database file\n",
            capture_stdout([] { EXPECT_FALSE(get_connection().has_value()); }));
  // The same refusal reaches query_one callers twice: as a printed line and as an exception.
  const std::string out = capture_stdout([] {
    try {
      query_one("SELECT 1");
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ("unable to open database file", e.what());
      EXPECT_EQ(SQLITE_CANTOPEN, e.code());
    }
  });
  EXPECT_EQ("unable to open database file\n", out);
}

TEST_F(DatabaseConnectionTest, GivenPathResolvesAgainstProgramDirectory) {
  std::filesystem::create_directories(dir() / "prog" / "trans");
  std::filesystem::create_directories(dir() / "work");
  locator::set_module_path(dir() / "prog");
  std::filesystem::current_path(dir() / "work");
  {
    auto connection = get_connection(false, "trans/a_tr.atf");
    ASSERT_TRUE(connection.has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(dir() / "prog" / "trans" / "a_tr.atf"));

  std::optional<Connection> missing;
  const auto out = capture_stdout([&] { missing = get_connection(false, "nofolder/x.atf"); });
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ("unable to open database file\n", out);
  // Opening may create a file but not the folder above it.
  EXPECT_FALSE(std::filesystem::exists(dir() / "prog" / "nofolder"));
}

TEST_F(DatabaseConnectionTest, TransactionCommitsOrRollsBackWhenDropped) {
  create_database();
  const std::string port = "SELECT value FROM configuration_int WHERE name = 'port'";
  Connection connection = database_connection::connect();
  {
    Transaction kept(connection, Transaction::Kind::kImmediate);
    connection.execute("UPDATE configuration_int SET value = 7 WHERE name = 'port'");
    kept.commit();
  }
  EXPECT_FALSE(connection.in_transaction());
  try {
    // The throw unwinds dropped before the handler runs, which rolls 8 back to the committed 7 and
    // leaves the connection free for the next transaction.
    Transaction dropped(connection);
    connection.execute("UPDATE configuration_int SET value = 8 WHERE name = 'port'");
    throw std::runtime_error("an error between the two");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(Value(7), query_one(port));

  // The write lock is taken at once, so a second writer waits for it and then fails.
  Transaction held(connection, Transaction::Kind::kImmediate);
  // A wait of 100 ms replaces the default one, which would make this test take seconds.
  Connection other(database_connection::get_database_file_path(),
                   OpenOptions{.busy_timeout_msec = 100});
  try {
    Transaction second(other, Transaction::Kind::kImmediate);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(SQLITE_BUSY, e.code());
  }
}

TEST_F(DatabaseConnectionTest, OpenOptionsReadOnlyAndNoCreate) {
  create_database();
  const std::string path = database_connection::get_database_file_path();
  Connection reader(path, OpenOptions{.read_only = true});
  EXPECT_EQ(1u, reader.execute("SELECT 1").size());
  EXPECT_THROW(reader.execute("UPDATE configuration_int SET value = 1"), DatabaseError);
  const std::string missing = (dir() / "missing.db").string();
  EXPECT_THROW(Connection(missing, OpenOptions{.create = false}), DatabaseError);
  // The refusal must not leave an empty file that would later pass for a database.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace korvane
