// Connections to the node database and to other SQLite files below the program directory, and
// the one-shot statement operations that every store module builds on. Not thread-safe.
//
// A connection behaves like the common SQLite bindings: it opens a transaction by itself just
// before the first INSERT, UPDATE, DELETE or REPLACE when none is open; commit() ends it; a
// connection dropped with a transaction open rolls it back. Table creation and queries never
// open one. Every statement waits up to 5 s for a lock held by another process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/store/value.hpp"
#include "korvane/util/export.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane {

// How a Connection opens its file.
struct OpenOptions {
  // Read only; otherwise read and write, creating a missing file when `create` is set.
  bool read_only = false;
  bool create = true;
  // `path` is a "file:" URI, whose parameters (immutable=1, say) the engine obeys.
  bool uri = false;
  // How long a statement waits for a lock held by another connection.
  int busy_timeout_msec = 5000;
};

class KORVANE_EXPORT Connection {
 public:
  // Opens the database file at `path` as `options` say (by default read and write, creating it
  // when missing). Throws DatabaseError when the engine refuses it.
  explicit Connection(const std::string& path, const OpenOptions& options = {});
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Runs one statement with its parameters bound and returns every result row.
  Rows execute(std::string_view sql, const Params& params = {});
  // Commits the open transaction, if any.
  void commit();
  bool in_transaction() const noexcept;
  sqlite3* handle() const noexcept { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// An explicit transaction on a connection: begun by the constructor, ended by commit(), and
// rolled back when dropped still open, so an error between the two changes nothing.
class KORVANE_EXPORT Transaction {
 public:
  enum class Kind {
    kDeferred,   // takes locks as statements need them
    kImmediate,  // takes the write lock at once (waiting up to the busy timeout)
  };
  // Throws DatabaseError when the engine refuses (for example "database is locked").
  explicit Transaction(Connection& connection, Kind kind = Kind::kDeferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  // Ends the transaction without keeping its changes; never throws.
  void rollback() noexcept;

 private:
  Connection& connection_;
  bool open_ = true;
};

// A prepared statement for running one statement many times on one connection.
class KORVANE_EXPORT Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Binds `params`, runs the statement to the end and returns its rows.
  Rows run(const Params& params = {});
  // Binds `params` and returns the first result row only, or absent when there is none.
  std::optional<Row> first_row(const Params& params = {});

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  void start(const Params& params);
  bool step();
  Row current_row() const;

  Connection* connection_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  bool writes_rows_ = false;
};

namespace database_connection {

// The node database file: "korvane.db" in the program directory (node_files::database_file).
KORVANE_EXPORT std::string get_database_file_path();
// True when a regular file exists at get_database_file_path().
KORVANE_EXPORT bool database_exists();

// With no path: the node database; when `check` is set and it does not exist, prints
// "The database does not exist. Try using generate_database" and ends the process with status
// -2. With a path: that file, joined to the program directory unless absolute (`check` has no
// effect). A missing file is created empty. When the engine refuses to open the file, prints its
// message and returns absent.
KORVANE_EXPORT std::optional<Connection> get_connection(
    bool check = true, std::optional<std::string_view> path = std::nullopt);

// get_connection() for the node database, throwing the engine's DatabaseError (with its result
// codes) when the engine refuses to open it, after its message was printed.
KORVANE_EXPORT Connection connect();

// The statement operations each open their own connection to the node database (ending the
// process with status -2 when it is missing) and drop it before returning.

// Runs the statement and returns its rows; nothing is committed.
KORVANE_EXPORT Rows execute(std::string_view sql, const Params& params = {});
// Runs the statement and commits.
KORVANE_EXPORT void update(std::string_view sql, const Params& params = {});
// Runs the statement and commits (the same as update).
KORVANE_EXPORT void insert(std::string_view sql, const Params& params = {});
// The single column of the first result row; absent when there is no row, the value is null,
// or the row has more than one column.
KORVANE_EXPORT std::optional<Value> query_one(std::string_view sql, const Params& params = {});
// Every result row, in the order the engine yields them.
KORVANE_EXPORT Rows query_all(std::string_view sql, const Params& params = {});

}  // namespace database_connection
}  // namespace korvane
