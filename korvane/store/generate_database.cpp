#include "korvane/store/generate_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/owned_digests.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/stale_files.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::generate_database {

namespace {

constexpr std::array<std::string_view, 12> kCreateTables = {
    "CREATE TABLE node (id INTEGER PRIMARY KEY AUTOINCREMENT, ip CHAR, port CHAR, pubkey CHAR, "
    "connection_tries INTEGER DEFAULT 0, connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0, our_ip CHAR DEFAULT 'unknown', "
    "our_port CHAR DEFAULT 'unknown', rem CHAR)",
    "CREATE TABLE data_owned (id INTEGER PRIMARY KEY AUTOINCREMENT, name CHAR, "
    "address_translation_file CHAR DEFAULT 0, originalfilename CHAR, key CHAR, iv CHAR, "
    "pubkey CHAR, data_version INTEGER DEFAULT 1, wanted_fingers INTEGER DEFAULT 10, "
    "address_list CHAR, address_list_epoc_time INTEGER DEFAULT 0, UNIQUE (name))",
    "CREATE TABLE data_shared (id INTEGER PRIMARY KEY AUTOINCREMENT, name CHAR, pubkey CHAR, "
    "data_version INTEGER DEFAULT 1, UNIQUE (name, pubkey))",
    "CREATE TABLE finger (id INTEGER PRIMARY KEY AUTOINCREMENT, nodeid INTEGER, dataid INTEGER, "
    "data_version INTEGER DEFAULT 1, connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, last_connection_unixtime INTEGER DEFAULT 0)",
    "CREATE TABLE address (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, ip CHAR, port CHAR, "
    "dataid INTEGER, digest CHAR, encrypted_address CHAR)",
    "CREATE TABLE folder (folderid INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR)",
    "CREATE TABLE rsa (id INTEGER PRIMARY KEY AUTOINCREMENT, privkey CHAR, pubkey CHAR)",
    "CREATE TABLE configuration_string (name CHAR, value CHAR)",
    "CREATE TABLE configuration_int (name CHAR, value INTEGER)",
    internal::kCreateDigestTable,
    internal::kCreateFingerAuditTable,
    internal::kCreateSharedKeptTable,
};

struct TextSetting {
  std::string_view name;
  std::string_view value;
};
struct IntSetting {
  std::string_view name;
  std::int64_t value;
};

constexpr std::array<TextSetting, 4> kTextDefaults = {{
    {"ip", "127.0.0.1"},
    {"unsecure_nick_name", "Alice"},
    {"swicharoo_policy", "GRANT_ALL"},
    {"exclude_ip_list", "nothing"},
}};

constexpr std::array<IntSetting, 9> kIntDefaults = {{
    {"port", 46000},
    {"listen_read_bytes", 10000},
    {"max_simultaneous_connections", 5},
    {"listen_timeout_seconds", 5},
    {"server_send_package_size", 32768},
    {"max_storage_space_other_mb", 16384},
    {"swicharoo_minsize_accept_all", 65536},
    {"swicharoo_file_maxsize_kb", 65536},
    {"scheduler_wait_msec", 1000},
}};

void insert_default_values(Connection& connection) {
  connection.execute("DELETE FROM configuration_string");
  connection.execute("DELETE FROM configuration_int");
  Statement text_insert(connection, "INSERT INTO configuration_string (name, value) VALUES (?, ?)");
  for (const auto& setting : kTextDefaults) text_insert.run({setting.name, setting.value});
  Statement int_insert(connection, "INSERT INTO configuration_int (name, value) VALUES (?, ?)");
  for (const auto& setting : kIntDefaults) int_insert.run({setting.name, setting.value});
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Gives the file `from` the name `to` in the folder `dir`, failing with EEXIST when `to` is
// taken. File systems without an atomic no-replace rename get a hard link and an unlink.
bool move_without_replacing(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(dir, from, dir, to, 0) != 0) return false;
  ::unlinkat(dir, from, 0);
  return true;
}

// The node database while it is built: a file of its own in the program directory, named after
// this process, that takes the database's name only when it holds every table and setting. So
// a killed run or a full disk never leaves a node database that later runs trip over; the
// temporary of a killed run is removed by the next creation.
class NewDatabase {
 public:
  NewDatabase() : name_(kTemporaryPrefix + std::to_string(::getpid()) + ".tmp") {
    folder_ = UniqueFd(::open(locator::module_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_) remove_stale_files(folder_.get(), kTemporaryPrefix);
    // Created owner-only before the engine opens it, so the node's secrets are never readable
    // by others, not even for an instant. When this fails, opening it reports why.
    if (folder_) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
      file_ = UniqueFd(
          ::openat(folder_.get(), name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
  }
  ~NewDatabase() {
    if (folder_ && !installed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }
  NewDatabase(const NewDatabase&) = delete;
  NewDatabase& operator=(const NewDatabase&) = delete;

  const std::string& name() const { return name_; }

  // Makes the complete file durable and gives it the node database's name.
  void install() {
    if (!file_) file_ = UniqueFd(::openat(folder_.get(), name_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_ || ::fsync(file_.get()) != 0) throw_errno("cannot write " + name_);
    // Never over a node database that another process made in the meantime.
    if (!move_without_replacing(folder_.get(), name_.c_str(), node_files::kDatabaseFileName)) {
      throw_errno(std::string("cannot move the new database into place as ") +
                  node_files::kDatabaseFileName);
    }
    installed_ = true;
    file_.reset();
    if (::fsync(folder_.get()) != 0) throw_errno("cannot write the program directory");
  }

 private:
  static constexpr const char* kTemporaryPrefix = ".korvane.db.";
  std::string name_;
  UniqueFd folder_;
  UniqueFd file_;
  bool installed_ = false;
};

// True when something that is not a node database (a folder, a dangling link...) holds its name.
bool name_is_taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

void create_software_database() {
  if (database_connection::database_exists()) {
    say("The database already exists.");
    exit_process(-1);
  }
  say("Creating database:");
  if (name_is_taken(database_connection::get_database_file_path())) {
    say(sqlite3_errstr(SQLITE_CANTOPEN));
    say("There were errors.");
    return;
  }
  NewDatabase file;
  auto connection = database_connection::get_connection(false, file.name());
  if (!connection) {
    say("There were errors.");
    return;
  }
  say("Creating tables:");
  // The temporary is thrown away whole on any failure, so it needs no journal on disk.
  connection->execute("PRAGMA journal_mode = MEMORY");
  Transaction transaction(*connection);
  for (std::string_view sql : kCreateTables) connection->execute(sql);
  // A new node has every table, so opening it later upgrades nothing.
  connection->execute("PRAGMA user_version = " + std::to_string(internal::kNodeSchemaVersion));
  say("Database created.");
  insert_default_values(*connection);
  transaction.commit();
  connection.reset();
  file.install();
  say("Default configuration values inserted, edit with -s.");
}

void set_database_default_values() {
  if (!database_connection::database_exists()) {
    say("The database does not yet exists.");
    return;
  }
  auto connection = database_connection::get_connection(false);
  if (!connection) {
    say("There were errors.");
    return;
  }
  insert_default_values(*connection);
  connection->commit();
}

}  // namespace korvane::generate_database
