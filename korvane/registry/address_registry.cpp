#include "korvane/registry/address_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "korvane/insert/insert_data.hpp"
#include "korvane/registry/internal/translation_file_reader.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/store/value.hpp"
#include "korvane/util/console.hpp"

namespace korvane::address_registry {

namespace {

// Both tables of a translation file have these columns.
constexpr const char* kOwnTable = "address";
constexpr const char* kOtherTable = "other_tr_sub_address";
constexpr const char* kTableColumns =
    " (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, ip CHAR, port CHAR)";

// Existence test against the working directory (unlike the opens, which resolve the same
// relative path against the program directory).
bool file_exists(std::string_view path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

std::optional<Connection> open_file(std::string_view path) {
  return database_connection::get_connection(false, path);
}

// Translation files also come from other nodes, so they are read as hostile input: read-only,
// never created, with the engine's work bounded.
AddressMap read_table(std::string_view path, const char* table) {
  return internal::read_translation_table(node_files::database_file(path), table);
}

void write_table(Connection& connection, const char* table, const AddressMap& map) {
  Statement insert(connection,
                   std::string("INSERT INTO ") + table + " (pubkey, ip, port) VALUES (?, ?, ?)");
  for (const AddressEntry& entry : map) {
    insert.run({entry.pubkey, entry.ip, entry.port});
    connection.commit();
  }
}

void clear_table(Connection& connection, const char* table) {
  connection.execute(std::string("DELETE FROM ") + table);
  connection.commit();
}

// True when the data name may become part of a file path; a refused name (one that could lead
// out of "trans" or name no file) prints the owned data rule's one "#Error: ..." line.
bool name_allowed(std::string_view data_name) { return insert_data::check_data_name(data_name); }

// Rewrites one of the item's files and publishes it under its own data name.
void refresh_file(const std::string& data_name, bool translation) {
  set_addresses(data_name, translation);
  insert_data::insert_our_data(
      translation ? generate_trans_name(data_name) : generate_sub_name(data_name),
      node_files::kTranslationFolder,
      translation ? generate_trans_file_name(data_name) : generate_sub_file_name(data_name));
}

}  // namespace

std::string get_translation_folder() { return node_files::kTranslationFolder; }
std::string get_substitution_folder() { return node_files::kTranslationFolder; }

std::string generate_trans_name(std::string_view data_name) {
  return node_files::translation_name(data_name);
}

std::string generate_sub_name(std::string_view data_name) {
  return node_files::substitution_name(data_name);
}

std::string generate_trans_file_name(std::string_view data_name) {
  return node_files::translation_file_name(data_name);
}

std::string generate_sub_file_name(std::string_view data_name) {
  return node_files::substitution_file_name(data_name);
}

std::string get_trans_file_path(std::string_view data_name) {
  return node_files::translation_file(data_name);
}

std::string get_sub_file_path(std::string_view data_name) {
  return node_files::substitution_file(data_name);
}

void create_tr_sub_database_file(std::string_view file_path) {
  // The engine would create the file as the umask allows; the node's files are its owner's
  // alone, so it is made here first, owner-only.
  const std::string path = node_files::database_file(file_path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::close(fd);
  auto connection = open_file(file_path);
  if (!connection) return;
  for (const char* table : {kOwnTable, kOtherTable}) {
    connection->execute(std::string("CREATE TABLE ") + table + kTableColumns);
    connection->commit();
  }
}

void create_address_registry_files(std::string_view data_name) {
  if (!name_allowed(data_name)) return;
  create_tr_sub_database_file(get_trans_file_path(data_name));
  create_tr_sub_database_file(get_sub_file_path(data_name));
}

AddressMap get_all_addresses(std::string_view data_name) {
  return database_query::get_address_list_as_dict(
      database_query::get_link_dataid_by_name(data_name), false);
}

AddressMap load_adresses(std::string_view file_path, bool other_table) {
  if (!file_exists(file_path)) {
    say("load_adresses() could not find file:", file_path);
    return {};
  }
  return read_table(file_path, other_table ? kOtherTable : kOwnTable);
}

AddressMap get_addresses_from_translation_file(std::string_view data_name) {
  if (!name_allowed(data_name)) return {};
  const std::string path = get_trans_file_path(data_name);
  if (!file_exists(path)) return {};
  return read_table(path, kOwnTable);
}

AddressMap get_other_addresses_from_tr_sub_file(std::string_view file_path) {
  if (!file_exists(file_path)) return {};
  return read_table(file_path, kOtherTable);
}

bool verify_addres_database(std::string_view data_name) {
  if (!name_allowed(data_name)) return false;
  return get_addresses_from_translation_file(data_name).same_addresses(
      get_all_addresses(data_name));
}

bool verify_tr_sub_addresses(std::string_view data_name, bool translation) {
  if (!name_allowed(data_name)) return false;
  const std::string path =
      translation ? get_trans_file_path(data_name) : get_sub_file_path(data_name);
  const std::string other_name =
      translation ? generate_sub_name(data_name) : generate_trans_name(data_name);
  return get_other_addresses_from_tr_sub_file(path).same_addresses(get_all_addresses(other_name));
}

void set_addresses(std::string_view data_name, bool translation) {
  if (!name_allowed(data_name)) return;
  const std::string path =
      translation ? get_trans_file_path(data_name) : get_sub_file_path(data_name);
  const std::string other_name =
      translation ? generate_sub_name(data_name) : generate_trans_name(data_name);
  if (!file_exists(path)) return;
  const AddressMap own = get_all_addresses(data_name);
  const AddressMap others = get_all_addresses(other_name);
  auto connection = open_file(path);
  if (!connection) return;
  clear_table(*connection, kOwnTable);
  clear_table(*connection, kOtherTable);
  write_table(*connection, kOwnTable, own);
  write_table(*connection, kOtherTable, others);
}

void refresh_data_addresses(std::int64_t data_id) {
  const auto kind = database_query::get_translation_file_type(data_id);
  const auto name = database_query::get_link_data_by_dataid(data_id).first;
  if (!kind) return;  // no such item, or no number as its kind (the records printed why)
  const bool translation = *kind == 0 || *kind == 2;
  const bool substitution = *kind == 0 || *kind == 1;
  if (!translation && !substitution) return;
  // A row without a name counts as an empty, refused name.
  if (!name_allowed(name.value_or(""))) return;
  if (translation) refresh_file(*name, true);
  if (substitution) refresh_file(*name, false);
}

}  // namespace korvane::address_registry
