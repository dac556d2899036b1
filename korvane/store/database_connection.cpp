#include "korvane/store/database_connection.hpp"

#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "korvane/store/internal/owned_digests.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"

namespace korvane {

namespace {

// Reading the node database through a memory map spares SQLite copying every page it reads
// into its own cache: a pass over the finger table takes about half the time. Only the node's
// own database is mapped; files from elsewhere are read the ordinary way.
constexpr const char* kMapNodeDatabase = "PRAGMA mmap_size = 268435456";

[[noreturn]] void throw_engine_error(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // "disk I/O error" alone does not tell a full disk from a lost lock or a vanished file: the
  // system's own reason goes with it.
  if ((rc & 0xff) == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) != 0) {
    message += " (" + std::error_code(sqlite3_system_errno(db), std::generic_category()).message() +
               ", SQLite code " + std::to_string(extended) + ")";
  }
  throw DatabaseError(message, rc & 0xff, extended);
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw_engine_error(db, rc);
}

// Skips blanks and SQL comments, so that the first keyword can be read.
std::string_view skip_blanks_and_comments(std::string_view sql) {
  for (;;) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) {
      sql.remove_prefix(1);
    }
    if (sql.starts_with("--")) {
      const auto end = sql.find('\n');
      sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
    } else if (sql.starts_with("/*")) {
      const auto end = sql.find("*/", 2);
      sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 2);
    } else {
      return sql;
    }
  }
}

// True for the statements before which a transaction is opened implicitly.
bool changes_rows(std::string_view sql) {
  sql = skip_blanks_and_comments(sql);
  std::string keyword;
  for (char c : sql) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    keyword += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "REPLACE";
}

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t n) const { return sqlite3_bind_int64(stmt, index, n); }
    int operator()(double d) const { return sqlite3_bind_double(stmt, index, d); }
    int operator()(const std::string& s) const {
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Bytes& b) const {
      // A null data pointer would bind NULL; an empty blob must stay a blob.
      if (b.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
      return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
  };
  check(db, std::visit(Binder{stmt, index}, value.storage()));
}

Value column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      return Value(size == 0 ? Bytes{} : Bytes(data, data + size));
    }
    default:
      return Value();
  }
}

}  // namespace

void Connection::Close::operator()(sqlite3* db) const noexcept {
  // Closing with a transaction open rolls it back.
  sqlite3_close_v2(db);
}

Connection::Connection(const std::string& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY
                                : SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  db_.reset(db);  // the handle is owned even when opening failed
  check(db, rc);
  check(db, sqlite3_busy_timeout(db, options.busy_timeout_msec));
}

Rows Connection::execute(std::string_view sql, const Params& params) {
  return Statement(*this, sql).run(params);
}

void Connection::commit() {
  if (in_transaction())
    check(handle(), sqlite3_exec(handle(), "COMMIT", nullptr, nullptr, nullptr));
}

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(handle()) == 0; }

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  const char* begin = kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN";
  check(connection.handle(), sqlite3_exec(connection.handle(), begin, nullptr, nullptr, nullptr));
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
  if (!open_) return;
  check(connection_.handle(),
        sqlite3_exec(connection_.handle(), "COMMIT", nullptr, nullptr, nullptr));
  open_ = false;
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  open_ = false;
  // A failed statement may have rolled the transaction back already.
  if (connection_.in_transaction()) {
    sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Statement::Statement(Connection& connection, std::string_view sql)
    : connection_(&connection), writes_rows_(changes_rows(sql)) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail));
  stmt_.reset(stmt);
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!skip_blanks_and_comments(rest).empty() && skip_blanks_and_comments(rest) != ";") {
    throw Error("You can only execute one statement at a time.");
  }
  if (stmt_ == nullptr) throw Error("empty SQL statement");
}

void Statement::start(const Params& params) {
  sqlite3* db = connection_->handle();
  sqlite3_stmt* stmt = stmt_.get();
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw Error("Incorrect number of bindings supplied. The current statement uses " +
                std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                " supplied.");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    bind_value(db, stmt, static_cast<int>(i) + 1, params[i]);
  }
  if (writes_rows_ && !connection_->in_transaction()) {
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const int reset_rc = sqlite3_reset(stmt_.get());
  throw_engine_error(connection_->handle(), reset_rc != SQLITE_OK ? reset_rc : rc);
}

Row Statement::current_row() const {
  const int columns = sqlite3_column_count(stmt_.get());
  Row row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) row.push_back(column_value(stmt_.get(), c));
  return row;
}

Rows Statement::run(const Params& params) {
  start(params);
  Rows rows;
  while (step()) rows.push_back(current_row());
  sqlite3_reset(stmt_.get());
  return rows;
}

std::optional<Row> Statement::first_row(const Params& params) {
  start(params);
  std::optional<Row> row;
  if (step()) row = current_row();
  sqlite3_reset(stmt_.get());  // releases the read lock at once
  return row;
}

namespace database_connection {

std::string get_database_file_path() { return node_files::database_file(); }

bool database_exists() {
  std::error_code ec;
  return std::filesystem::is_regular_file(get_database_file_path(), ec);
}

namespace {

// The file a connection opens: the node database (ending the process when `check` is set and it
// is missing), or the given path below the program directory.
std::string connection_file(bool check, std::optional<std::string_view> path) {
  if (path) return node_files::database_file(*path);
  if (check && !database_exists()) {
    say("The database does not exist. Try using generate_database");
    exit_process(-2);
  }
  return get_database_file_path();
}

// Opens the file, through a memory map when it is the node database; the engine's refusal is
// printed as one line and then travels on.
Connection open_or_print(const std::string& file, bool node_database) {
  try {
    Connection connection(file);
    // A speed hint only: the connection works the same without it, so a refusal is ignored.
    if (node_database) {
      sqlite3_exec(connection.handle(), kMapNodeDatabase, nullptr, nullptr, nullptr);
      // Every reader and writer of the node's records comes through here, so an older node
      // database is brought up to date before any of them sees it.
      internal::upgrade_node_database(connection);
    }
    return connection;
  } catch (const DatabaseError& e) {
    say(e.what());
    throw;
  }
}

}  // namespace

std::optional<Connection> get_connection(bool check, std::optional<std::string_view> path) {
  try {
    return open_or_print(connection_file(check, path), !path);
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

Connection connect() { return open_or_print(connection_file(true, std::nullopt), true); }

Rows execute(std::string_view sql, const Params& params) { return connect().execute(sql, params); }

void update(std::string_view sql, const Params& params) {
  Connection connection = connect();
  connection.execute(sql, params);
  connection.commit();
}

void insert(std::string_view sql, const Params& params) { update(sql, params); }

std::optional<Value> query_one(std::string_view sql, const Params& params) {
  Connection connection = connect();
  const auto row = Statement(connection, sql).first_row(params);
  if (!row || row->size() != 1 || (*row)[0].is_null()) return std::nullopt;
  return (*row)[0];
}

Rows query_all(std::string_view sql, const Params& params) {
  return connect().execute(sql, params);
}

}  // namespace database_connection
}  // namespace korvane
