// The two address translation files of an owned item: small SQLite files in "trans" that tell
// where the item's copies live and where the copies of its other translation file live. They are
// published as owned items of their own so that peers keep copies of them too. Not thread-safe.
//
// Two path bases meet here, on purpose: the existence tests resolve the relative paths against
// the working directory, while every open resolves them against the program directory (through
// database_connection::get_connection). In normal use both are the node's directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/store/address_map.hpp"
#include "korvane/util/export.hpp"

namespace korvane::address_registry {

// "trans", the folder of both files (relative).
KORVANE_EXPORT std::string get_translation_folder();
KORVANE_EXPORT std::string get_substitution_folder();

// "<name>_tr" and "<name>_sub": the data names under which the two files are published.
KORVANE_EXPORT std::string generate_trans_name(std::string_view data_name);
KORVANE_EXPORT std::string generate_sub_name(std::string_view data_name);
// "<name>_tr.atf" and "<name>_sub.atf".
KORVANE_EXPORT std::string generate_trans_file_name(std::string_view data_name);
KORVANE_EXPORT std::string generate_sub_file_name(std::string_view data_name);
// "trans/<name>_tr.atf" and "trans/<name>_sub.atf" (relative).
KORVANE_EXPORT std::string get_trans_file_path(std::string_view data_name);
KORVANE_EXPORT std::string get_sub_file_path(std::string_view data_name);

// Opens the file below the program directory (created if missing) and creates its `address`
// and `other_tr_sub_address` tables, committing after each. Without a connection (the engine's
// message was printed) nothing is created. A file that already has the tables throws the
// engine's "table address already exists" DatabaseError.
KORVANE_EXPORT void create_tr_sub_database_file(std::string_view file_path);

// Creates the translation file, then the substitution file of the item. An "already exists"
// error on the translation file stops before the substitution file is touched. A data name the
// owned data name rule refuses prints one "#Error: ..." line and creates nothing.
KORVANE_EXPORT void create_address_registry_files(std::string_view data_name);

// The address map of the owned item of that name: this node's own entry first, then the
// holders of its fingers. For a name without an owned item, the own entry alone.
KORVANE_EXPORT AddressMap get_all_addresses(std::string_view data_name);

// The map read from the `address` table of the file (or `other_tr_sub_address` with
// `other_table`), key by key in row order; a later row with a known key takes its place's
// values. Rows with a null or non-text column are skipped. Empty when nothing exists at the path
// (relative to the working directory; prints "load_adresses() could not find file: <path>") or
// when the file cannot be opened below the program directory (prints the engine's message).
// Translation files come from other nodes too, so the file is opened read-only and never
// created, and the map is also empty (silently) for a file that is not a database or is
// damaged, for a table that is not a plain table with the columns id, pubkey, ip and port, and
// for a table too large or too costly to be any real list (see
// internal/translation_file_reader.hpp). The other two readers read the same way.
KORVANE_EXPORT AddressMap load_adresses(std::string_view file_path, bool other_table = false);

// The `address` table of the item's translation file, or an empty map when it does not exist
// (silently). A refused data name prints its "#Error: ..." line and gives an empty map.
KORVANE_EXPORT AddressMap get_addresses_from_translation_file(std::string_view data_name);

// The `other_tr_sub_address` table of the file, or an empty map when it does not exist
// (silently).
KORVANE_EXPORT AddressMap get_other_addresses_from_tr_sub_file(std::string_view file_path);

// True when the `address` table of the item's translation file lists exactly the item's current
// locations (same keys, addresses and ports, in any order). A refused data name prints its
// "#Error: ..." line and gives false.
KORVANE_EXPORT bool verify_addres_database(std::string_view data_name);

// With `translation` set: true when the `other_tr_sub_address` table of the translation file
// lists the current locations of the item named by the substitution name. With it clear: the
// same for the substitution file and the item named by the translation name. Order-free. A
// refused data name prints its "#Error: ..." line and gives false.
KORVANE_EXPORT bool verify_tr_sub_addresses(std::string_view data_name, bool translation);

// Rewrites the translation file (`translation` set) or the substitution file of the item from
// the current address maps: its own locations into `address`, those of the other file's item
// into `other_tr_sub_address`, in map order, committing after the deletes and after each row.
// A file that does not exist (relative to the working directory) is left alone: it is never
// created here. A refused data name prints its "#Error: ..." line and does nothing.
KORVANE_EXPORT void set_addresses(std::string_view data_name, bool translation);

// Rewrites the item's files that its address kind names (0: both, 1: the substitution file, 2:
// the translation file; anything else: none), translation file first, and publishes each with
// insert_data::insert_our_data under the translation or substitution name (a new item the first
// time, a new version with the same key afterwards). An id without an owned item prints the
// records' error line and writes nothing; a stored name the owned data name rule refuses (or
// none) prints one "#Error: ..." line and writes nothing. A missing file is not rewritten, and
// its publication prints insert_our_data's "#Error: cannot find file" line.
KORVANE_EXPORT void refresh_data_addresses(std::int64_t data_id);

}  // namespace korvane::address_registry
