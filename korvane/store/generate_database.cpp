#include "korvane/store/generate_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/console.hpp"

namespace korvane::generate_database {

namespace {

constexpr std::array<std::string_view, 9> kCreateTables = {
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

// Creates the empty database file with owner-only permissions before SQLite opens it, so the
// node's secrets are never readable by others, not even for an instant.
void create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void create_software_database() {
  if (database_connection::database_exists()) {
    say("The database already exists.");
    exit_process(-1);
  }
  say("Creating database:");
  create_private_file(database_connection::get_database_file_path());
  auto connection = database_connection::get_connection(false);
  if (!connection) {
    say("There were errors.");
    return;
  }
  say("Creating tables:");
  for (std::string_view sql : kCreateTables) connection->execute(sql);
  say("Database created.");
  set_database_default_values();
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
  connection->execute("DELETE FROM configuration_string");
  connection->execute("DELETE FROM configuration_int");
  Statement text_insert(*connection,
                        "INSERT INTO configuration_string (name, value) VALUES (?, ?)");
  for (const auto& setting : kTextDefaults) text_insert.run({setting.name, setting.value});
  Statement int_insert(*connection, "INSERT INTO configuration_int (name, value) VALUES (?, ?)");
  for (const auto& setting : kIntDefaults) int_insert.run({setting.name, setting.value});
  connection->commit();
}

}  // namespace korvane::generate_database
