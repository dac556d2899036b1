// The records of data items: the node's own items (`data_owned`), the items of other nodes kept
// here (`data_shared`) and the storage folder numbers of foreign owners (`folder`). Not
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// ---- Owned data ----

// Columns of a data_owned row as get_link_data_by_name returns them; a null reads as absent.
struct KORVANE_EXPORT OwnedDataLink {
  std::optional<std::string> name;
  std::optional<std::string> originalfilename;
  std::optional<std::string> key;
  std::optional<std::string> iv;
  friend bool operator==(const OwnedDataLink&, const OwnedDataLink&) = default;
};

// (name, originalfilename, key, iv) of the first row with that name, or absent.
KORVANE_EXPORT std::optional<OwnedDataLink> get_link_data_by_name(std::string_view name);
// Id of the first row with that name, or absent.
KORVANE_EXPORT std::optional<std::int64_t> get_link_dataid_by_name(std::string_view name);
// (name, originalfilename) of the row, or two absent values.
KORVANE_EXPORT std::pair<std::optional<std::string>, std::optional<std::string>>
get_link_data_by_dataid(std::int64_t data_id);
// A random id among the rows whose key is neither null nor empty, or absent.
KORVANE_EXPORT std::optional<std::int64_t> get_random_local_data_id();
// A random id drawn from the owned rows (with a key) joined with their finger rows: an item
// with three fingers is three times as likely as one with one finger; an item without fingers
// is never drawn. Absent when nothing qualifies.
KORVANE_EXPORT std::optional<std::int64_t> get_random_not_shared_data();
KORVANE_EXPORT std::optional<std::int64_t> get_wanted_fingers(std::int64_t data_id);
KORVANE_EXPORT void set_wanted_fingers(std::int64_t data_id, std::int64_t number);
KORVANE_EXPORT std::optional<std::int64_t> get_owned_data_version(std::int64_t data_id);
KORVANE_EXPORT void set_owned_data_version(std::int64_t data_id, std::int64_t version);
// The address kind as an integer. Without a value (no row, null or empty) prints
// "#ERROR trying to get get_translation_file_type for inexisting (owned) data id: <id>"; with a
// stored value that is not a decimal number prints
// "#ERROR get_translation_file_type found no number for (owned) data id: <id>"; both absent.
KORVANE_EXPORT std::optional<std::int64_t> get_translation_file_type(std::int64_t data_id);
// originalfilename of the row with that name and owner key text, or absent.
KORVANE_EXPORT std::optional<std::string> get_originalfilename_from_data(
    std::string_view name, std::string_view public_key_text);
// Deletes every row with that name, and the data file digests recorded for them, in one
// transaction; false when there was none. Fingers, addresses and files of the item stay.
KORVANE_EXPORT bool delete_owned_data(std::string_view name);
// Replaces address_list and its time stamp of the row with that name and owner key when the
// stored time stamp is older: prints "Update address list for name: <name>", or else
// "Abort insert, data is stale (too old)". Without such a row, or with a stored time stamp that
// is not a number, prints an "#Error: cannot update address list ..." line and changes nothing.
KORVANE_EXPORT void try_update_address_list(std::string_view name, std::string_view public_key_text,
                                            std::string_view address_list, std::int64_t epoch_time);

// ---- Shared data and folders ----

// (name, data_version) as get_link_data_by_name_and_rsapub returns them.
struct KORVANE_EXPORT DataVersionLink {
  std::string name;
  std::optional<std::int64_t> data_version;
  friend bool operator==(const DataVersionLink&, const DataVersionLink&) = default;
};

// The first data_shared row with that name and owner key, else the first data_owned one, else
// absent.
KORVANE_EXPORT std::optional<DataVersionLink> get_link_data_by_name_and_rsapub(
    std::string_view name, std::string_view public_key_text);
// Id of the data_shared row with that name and owner key, or 0.
KORVANE_EXPORT std::int64_t get_shared_data_id_by_name_and_rsapub(std::string_view name,
                                                                  std::string_view public_key_text);
KORVANE_EXPORT void set_shared_data_version(std::int64_t shared_id, std::int64_t version);
// data_version of the data_shared row, or 0.
KORVANE_EXPORT std::int64_t get_shared_data_version(std::int64_t shared_id);
KORVANE_EXPORT std::optional<std::string> get_shared_data_name(std::int64_t shared_id);
// Adds a data_shared row with data_version 1 (committed). An existing (name, key) pair throws
// the engine's unique-constraint error.
KORVANE_EXPORT void insert_data_shared(std::string_view name, std::string_view public_key_text);
// In one transaction: adds the data_shared row of (name, owner key) when there is none (as
// insert_data_shared does) and sets its data_version to `version`. Returns the row's id.
KORVANE_EXPORT std::int64_t put_shared_data(std::string_view name, std::string_view owner_key_text,
                                            std::int64_t version);
// Deletes the data_shared row of (name, owner key); true when there was one.
KORVANE_EXPORT bool delete_shared_data(std::string_view name, std::string_view owner_key_text);
// The storage folder name of an owner: "local" for the node's own key, else its folder number
// as decimal text. A foreign owner seen for the first time gets the next number (committed).
KORVANE_EXPORT std::string get_folder(std::string_view public_key_text);

}  // namespace korvane::database_query
