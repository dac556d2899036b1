/*
 * Reads and changes the rows of data_owned, data_shared and folder, with no state kept between
 * calls. Single-value lookups mostly pass a query_one result through optional_int, so a missing
 * row, a null and a non-number look the same to the caller: absent, or 0 where value_or(0)
 * follows. Deleting an owned item and storing a shared one take several statements, which run in
 * one immediate transaction on one connection. Shared items are identified by name plus owner key
 * text, since different owners may use the same name.
 */
#include "korvane/store/owned_data.hpp"

#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/owned_file_modes.hpp"
#include "korvane/store/internal/record_values.hpp"
#include "korvane/store/node_key_rows.hpp"
#include "korvane/util/console.hpp"

namespace korvane::database_query {

namespace {

using internal::optional_int;
using internal::optional_text;
using internal::parse_decimal;

// The first result row of a statement on a fresh connection, or absent.
std::optional<Row> first_row(std::string_view sql, const Params& params) {
  // The connection lives only for this call; the row is handed back by value, and callers pick
  // columns by their position in the SELECT list.
  Connection connection = database_connection::connect();
  return Statement(connection, sql).first_row(params);
}

}  // namespace

std::optional<OwnedDataLink> get_link_data_by_name(std::string_view name) {
  const auto row =
      first_row("SELECT name, originalfilename, key, iv FROM data_owned WHERE name = ?", {name});
  if (!row) return std::nullopt;
  return OwnedDataLink{optional_text(row->at(0)), optional_text(row->at(1)),
                       optional_text(row->at(2)), optional_text(row->at(3))};
}

std::optional<std::int64_t> get_link_dataid_by_name(std::string_view name) {
  return optional_int(
      database_connection::query_one("SELECT id FROM data_owned WHERE name = ?", {name}));
}

// Two absent values can mean a missing row or a row with both columns null; the result does not
// tell these apart.
std::pair<std::optional<std::string>, std::optional<std::string>> get_link_data_by_dataid(
    std::int64_t data_id) {
  const auto row =
      first_row("SELECT name, originalfilename FROM data_owned WHERE id = ?", {data_id});
  if (!row) return {std::nullopt, std::nullopt};
  return {optional_text(row->at(0)), optional_text(row->at(1))};
}

// Shuffles the qualifying rows and takes one, so each has the same chance, unlike
// get_random_not_shared_data, which weights items by their fingers.
std::optional<std::int64_t> get_random_local_data_id() {
  return optional_int(database_connection::query_one(
      "SELECT id FROM data_owned WHERE key IS NOT NULL AND key != '' ORDER BY RANDOM() LIMIT 1"));
}

std::optional<std::int64_t> get_random_not_shared_data() {
  // One joined row per finger, so items are drawn in proportion to their finger rows.
  return optional_int(database_connection::query_one(
      "SELECT data_owned.id FROM data_owned JOIN finger ON finger.dataid = data_owned.id "
      "WHERE data_owned.key IS NOT NULL AND data_owned.key != '' ORDER BY RANDOM() LIMIT 1"));
}

std::optional<std::int64_t> get_wanted_fingers(std::int64_t data_id) {
  return optional_int(database_connection::query_one(
      "SELECT wanted_fingers FROM data_owned WHERE id = ?", {data_id}));
}

// An id without a row matches nothing, and the caller gets no sign of it.
void set_wanted_fingers(std::int64_t data_id, std::int64_t number) {
  database_connection::update("UPDATE data_owned SET wanted_fingers = ? WHERE id = ?",
                              {number, data_id});
}

std::optional<std::int64_t> get_owned_data_version(std::int64_t data_id) {
  return optional_int(database_connection::query_one(
      "SELECT data_version FROM data_owned WHERE id = ?", {data_id}));
}

// Stores the version as given, without comparing it to the present one, so it can also go down.
void set_owned_data_version(std::int64_t data_id, std::int64_t version) {
  database_connection::update("UPDATE data_owned SET data_version = ? WHERE id = ?",
                              {version, data_id});
}

std::optional<std::int64_t> get_translation_file_type(std::int64_t data_id) {
  const auto value = database_connection::query_one(
      "SELECT address_translation_file FROM data_owned WHERE id = ?", {data_id});
  // No value and an empty text share one message; a non-empty text that is not a number gets the
  // other message further down.
  if (!value || (value->is_text() && value->as_text().empty())) {
    say("#ERROR trying to get get_translation_file_type for inexisting (owned) data id: " +
        std::to_string(data_id));
    return std::nullopt;
  }
  // An integer is taken directly, while other values are parsed from their text: " 7 " gives 7,
  // but "7a" gives absent.
  std::optional<std::int64_t> kind =
      value->is_int() ? std::optional(value->as_int()) : parse_decimal(to_piece(*value));
  if (!kind) {
    say("#ERROR get_translation_file_type found no number for (owned) data id: " +
        std::to_string(data_id));
  }
  return kind;
}

std::optional<std::string> get_originalfilename_from_data(std::string_view name,
                                                          std::string_view public_key_text) {
  const auto value = database_connection::query_one(
      "SELECT originalfilename FROM data_owned WHERE name = ? AND pubkey = ?",
      {name, public_key_text});
  if (!value) return std::nullopt;
  return optional_text(*value);
}

bool delete_owned_data(std::string_view name) {
  Connection connection = database_connection::connect();
  // An immediate transaction takes the write lock at the start, so no other writer can add or
  // change rows of this name between the deletes.
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  // The digests are found through the item's data_owned rows, so they must go first; once those
  // rows are deleted, the subquery would select nothing and the digests would stay behind.
  connection.execute(
      "DELETE FROM data_owned_digest WHERE dataid IN (SELECT id FROM data_owned WHERE name = ?)",
      {name});
  internal::forget_owned_file_modes(connection, name);
  // RETURNING yields one row per deleted item, so an empty result means that the name matched
  // nothing.
  const bool deleted =
      !connection.execute("DELETE FROM data_owned WHERE name = ? RETURNING id", {name}).empty();
  transaction.commit();
  return deleted;
}

void try_update_address_list(std::string_view name, std::string_view public_key_text,
                             std::string_view address_list, std::int64_t epoch_time) {
  Connection connection = database_connection::connect();
  const auto row =
      Statement(connection,
                "SELECT id, address_list_epoc_time FROM data_owned WHERE name = ? AND pubkey = ?")
          .first_row({name, public_key_text});
  if (!row) {
    say("#Error: cannot update address list, no owned data for name:", name);
    return;
  }
  // Column types are not enforced strictly by the engine, so the stamp may hold something other
  // than a number. Such a value has no useful order against epoch_time, and the function returns
  // before writing.
  const Value& stored = row->at(1);
  if (!stored.is_int() && !stored.is_real()) {
    say("#Error: cannot update address list, stored time stamp is not a number for name:", name);
    return;
  }
  // Strictly older is required, so repeating an update has no effect: with 100 stored, an incoming
  // 100 or 99 is refused and 101 is accepted. A real stamp is compared as a double, so 99.5 gives
  // way to 100.
  const bool older = stored.is_int() ? stored.as_int() < epoch_time
                                     : stored.as_real() < static_cast<double>(epoch_time);
  if (!older) {
    say("Abort insert, data is stale (too old)");
    return;
  }
  say("Update address list for name:", name);
  // The list and its stamp change in one statement, so a list is never stored with the stamp of
  // another. The id from the row read above limits the update to the row whose stamp was checked.
  connection.execute(
      "UPDATE data_owned SET address_list = ?, address_list_epoc_time = ? WHERE id = ?",
      {address_list, epoch_time, row->at(0)});
  connection.commit();
}

std::optional<DataVersionLink> get_link_data_by_name_and_rsapub(std::string_view name,
                                                                std::string_view public_key_text) {
  Connection connection = database_connection::connect();
  // The order sets the precedence: data_owned is queried only when data_shared has no match. A
  // match with a null version still returns a link, with data_version absent.
  for (const char* sql :
       {"SELECT name, data_version FROM data_shared WHERE name = ? AND pubkey = ?",
        "SELECT name, data_version FROM data_owned WHERE name = ? AND pubkey = ?"}) {
    if (const auto row = Statement(connection, sql).first_row({name, public_key_text})) {
      return DataVersionLink{to_piece(row->at(0)), int_or_absent(row->at(1))};
    }
  }
  return std::nullopt;
}

// 0 can stand for "none" because no row has it as its id.
std::int64_t get_shared_data_id_by_name_and_rsapub(std::string_view name,
                                                   std::string_view public_key_text) {
  return optional_int(database_connection::query_one(
                          "SELECT id FROM data_shared WHERE name = ? AND pubkey = ?",
                          {name, public_key_text}))
      .value_or(0);
}

void set_shared_data_version(std::int64_t shared_id, std::int64_t version) {
  database_connection::update("UPDATE data_shared SET data_version = ? WHERE id = ?",
                              {version, shared_id});
}

// A result of 0 covers a missing row, a null version and a stored 0 alike; use the id lookup to
// find out whether the row exists.
std::int64_t get_shared_data_version(std::int64_t shared_id) {
  return optional_int(database_connection::query_one(
                          "SELECT data_version FROM data_shared WHERE id = ?", {shared_id}))
      .value_or(0);
}

std::optional<std::string> get_shared_data_name(std::int64_t shared_id) {
  const auto value =
      database_connection::query_one("SELECT name FROM data_shared WHERE id = ?", {shared_id});
  if (!value) return std::nullopt;
  return optional_text(*value);
}

void insert_data_shared(std::string_view name, std::string_view public_key_text) {
  database_connection::insert(
      "INSERT INTO data_shared (name, pubkey, data_version) VALUES (?, ?, 1)",
      {name, public_key_text});
}

std::int64_t put_shared_data(std::string_view name, std::string_view owner_key_text,
                             std::int64_t version) {
  Connection connection = database_connection::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  const Params key{name, owner_key_text};
  // Lookup and insertion happen under the same write lock, so no other writer can add the pair in
  // between and make the insertion hit the unique constraint.
  Rows rows = connection.execute("SELECT id FROM data_shared WHERE name = ? AND pubkey = ?", key);
  if (rows.empty()) {
    rows = connection.execute(
        "INSERT INTO data_shared (name, pubkey, data_version) VALUES (?, ?, 1) RETURNING id", key);
  }
  // Both statements return a single id column, so this line works whether the row was found or
  // just added.
  const std::int64_t id = rows.at(0).at(0).as_int();
  // Runs for new rows too: with version 5, a new pair is inserted with 1 and raised to 5 before
  // the commit, so other connections do not see the 1. An existing row takes the given version
  // even when it is lower.
  connection.execute("UPDATE data_shared SET data_version = ? WHERE id = ?", {version, id});
  transaction.commit();
  return id;
}

// Removes only the database row and reports through RETURNING whether there was one; files stored
// for the item are not touched here.
bool delete_shared_data(std::string_view name, std::string_view owner_key_text) {
  Connection connection = database_connection::connect();
  const bool deleted = !connection
                            .execute(
                                "DELETE FROM data_shared WHERE name = ? AND pubkey = ? "
                                "RETURNING id",
                                {name, owner_key_text})
                            .empty();
  connection.commit();
  return deleted;
}

std::string get_folder(std::string_view public_key_text) {
  // The keys are compared as exact text, so the same key written differently counts as a foreign
  // owner. A node without a stored key skips this test and treats every owner as foreign.
  const auto own_public_key = get_rsa_hex_keys().second;
  if (own_public_key && *own_public_key == public_key_text) return "local";
  // The lowest number wins, so an owner keeps its first number even if a concurrent first
  // sighting added a second row.
  constexpr const char* kLookup =
      "SELECT folderid FROM folder WHERE pubkey = ? ORDER BY folderid LIMIT 1";
  if (const auto id = optional_int(database_connection::query_one(kLookup, {public_key_text}))) {
    return std::to_string(*id);
  }
  database_connection::insert("INSERT INTO folder (pubkey) VALUES (?)", {public_key_text});
  // Looks the number up again instead of using the id of the row just inserted. If two callers
  // added rows 4 and 5 for the same owner, a lookup that sees both returns 4, so they agree on one
  // folder.
  const auto id = optional_int(database_connection::query_one(kLookup, {public_key_text}));
  return id ? std::to_string(*id) : "error";
}

}  // namespace korvane::database_query
