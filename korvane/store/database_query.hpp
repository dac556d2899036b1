// The node database's records: the node key rows, peers, owned and shared data, fingers and
// addresses, the swap candidate choice and the status reports. Every operation opens its own
// connection and drops it before returning; writes are committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/store/address_map.hpp"
#include "korvane/store/port.hpp"
#include "korvane/store/value.hpp"

namespace korvane::database_query {

// ---- Node key rows ----

// (private key text, public key text) of the newest `rsa` row, or two absent values. Prints
// "Warning! You have multiple RSA keypairs in your datbase! Returning newest one..." when there
// is more than one row.
std::pair<std::optional<std::string>, std::optional<std::string>> get_rsa_hex_keys();

// Prints "Pubkey= <public key text>" and adds a new `rsa` row (committed).
void set_rsa_hex_keys(std::string_view private_key_text, std::string_view public_key_text);

// ---- Peer node registry ----

// A peer's address and identity as its `node` row holds them; a null column reads as absent.
struct NodeData {
  std::optional<std::string> ip;
  std::optional<std::string> port;
  std::optional<std::string> pubkey;
  friend bool operator==(const NodeData&, const NodeData&) = default;
};

// True when one of the exclude patterns (regular expressions, searched anywhere in the address)
// matches. Throws korvane::Error naming the pattern when one is not a valid regular expression.
bool ip_on_exclude_list(std::string_view address);

// True when address and port equal this node's own `ip` and `port` settings, ports compared as
// decimal text. False when either setting is missing.
bool is_my_ip_port(std::string_view address, const Port& port);

// Id of a random peer that is not at this node's own address and whose key is not `exclude_key`
// (rows without a key never qualify); with `validated_only`, only peers that were reached at
// least once. Absent when none qualifies. When the own `ip` or `port` setting is missing, no row
// counts as the own address.
std::optional<std::int64_t> get_random_node_id(
    bool validated_only = true, std::optional<std::string_view> exclude_key = std::nullopt);

// (`ip`, `port`, `pubkey`) of the row with that id, or absent.
std::optional<NodeData> get_node_data(std::int64_t node_id);

bool node_exists(std::string_view pubkey);
// Id of the first row with that key, or 0.
std::int64_t get_nodeid(std::string_view pubkey);
std::int64_t get_nodeid_from_rsapubkey(std::string_view pubkey);

// Admits a peer unless its key is known or is this node's own, or its address is excluded or
// is this node's own. On admission prints "Got new node, insert it: INSERT new node: " with the
// address, the port and the last 20 characters of the key, and adds the row (committed).
// Throws korvane::Error on an invalid exclude pattern.
void insert_node(std::string_view address, const Port& port, std::string_view pubkey,
                 std::string_view remark = "UNKNOWN PROVENANCE");

// Sets `ip` and `port` of the row, with no tests and no message (committed).
void update_node_address(std::int64_t node_id, std::string_view address, const Port& port);

// Prints "nodeid, ourip ourport <id> <address> <port>" and records this node's address as that
// peer sees it (committed).
void update_our_address_for_node(std::int64_t node_id, std::string_view address, const Port& port);

// True when the row's `our_ip` and `our_port` equal the given address and port text.
bool is_nodes_our_address_correct(std::int64_t node_id, std::string_view address, const Port& port);

// Counts a connection attempt; a success also stamps `last_connection_unixtime` with the
// engine's UTC date-time text, a failure counts a fail (committed).
void update_node_quality(std::int64_t node_id, bool success);

// ---- Owned and shared data records ----

// -- Disk space under "./data/" (relative to the working directory) --
//
// Both totals walk the tree top-down by themselves. A file belongs to owned data when its path
// (formed as "./data/" + path below it) begins with "./data/local" (a plain prefix test, so
// "./data/localfoo/x" is owned too), to shared data otherwise. Symbolic links are neither
// followed nor counted; a missing or unreadable folder counts nothing. A file that vanishes
// before it is measured prints "#Warning: database contains missing file: <path>" and counts
// nothing.

// Total size in bytes of the shared data files.
std::int64_t get_shared_files_size();
// Total size in bytes of the owned data files.
std::int64_t get_owned_files_size();
// Size of the item's encrypted data file "data/local/<name>.aes" (relative to the working
// directory). 0 for an id without a row (silently) and for a missing file (after the
// missing-file warning).
std::int64_t get_owned_file_size(std::int64_t data_id);

// -- Owned data --

// Columns of a data_owned row as get_link_data_by_name returns them; a null reads as absent.
struct OwnedDataLink {
  std::optional<std::string> name;
  std::optional<std::string> originalfilename;
  std::optional<std::string> key;
  std::optional<std::string> iv;
  friend bool operator==(const OwnedDataLink&, const OwnedDataLink&) = default;
};

// (name, originalfilename, key, iv) of the first row with that name, or absent.
std::optional<OwnedDataLink> get_link_data_by_name(std::string_view name);
// Id of the first row with that name, or absent.
std::optional<std::int64_t> get_link_dataid_by_name(std::string_view name);
// (name, originalfilename) of the row, or two absent values.
std::pair<std::optional<std::string>, std::optional<std::string>> get_link_data_by_dataid(
    std::int64_t data_id);
// A random id among the rows whose key is neither null nor empty, or absent.
std::optional<std::int64_t> get_random_local_data_id();
// A random id drawn from the owned rows (with a key) joined with their finger rows: an item
// with three fingers is three times as likely as one with one finger; an item without fingers
// is never drawn. Absent when nothing qualifies.
std::optional<std::int64_t> get_random_not_shared_data();
std::optional<std::int64_t> get_wanted_fingers(std::int64_t data_id);
void set_wanted_fingers(std::int64_t data_id, std::int64_t number);
std::optional<std::int64_t> get_owned_data_version(std::int64_t data_id);
void set_owned_data_version(std::int64_t data_id, std::int64_t version);
// The address kind as an integer. Without a value (no row, null or empty) prints
// "#ERROR trying to get get_translation_file_type for inexisting (owned) data id: <id>"; with a
// stored value that is not a decimal number prints
// "#ERROR get_translation_file_type found no number for (owned) data id: <id>"; both absent.
std::optional<std::int64_t> get_translation_file_type(std::int64_t data_id);
// originalfilename of the row with that name and owner key text, or absent.
std::optional<std::string> get_originalfilename_from_data(std::string_view name,
                                                          std::string_view public_key_text);
// Deletes every row with that name; false when there was none. Fingers, addresses and files of
// the item stay.
bool delete_owned_data(std::string_view name);
// Replaces address_list and its time stamp of the row with that name and owner key when the
// stored time stamp is older: prints "Update address list for name: <name>", or else
// "Abort insert, data is stale (too old)". Without such a row, or with a stored time stamp that
// is not a number, prints an "#Error: cannot update address list ..." line and changes nothing.
void try_update_address_list(std::string_view name, std::string_view public_key_text,
                             std::string_view address_list, std::int64_t epoch_time);

// -- Shared data and folders --

// (name, data_version) as get_link_data_by_name_and_rsapub returns them.
struct DataVersionLink {
  std::string name;
  std::optional<std::int64_t> data_version;
  friend bool operator==(const DataVersionLink&, const DataVersionLink&) = default;
};

// The first data_shared row with that name and owner key, else the first data_owned one, else
// absent.
std::optional<DataVersionLink> get_link_data_by_name_and_rsapub(std::string_view name,
                                                                std::string_view public_key_text);
// Id of the data_shared row with that name and owner key, or 0.
std::int64_t get_shared_data_id_by_name_and_rsapub(std::string_view name,
                                                   std::string_view public_key_text);
void set_shared_data_version(std::int64_t shared_id, std::int64_t version);
// data_version of the data_shared row, or 0.
std::int64_t get_shared_data_version(std::int64_t shared_id);
std::optional<std::string> get_shared_data_name(std::int64_t shared_id);
// Adds a data_shared row with data_version 1 (committed). An existing (name, key) pair throws
// the engine's unique-constraint error.
void insert_data_shared(std::string_view name, std::string_view public_key_text);
// The storage folder name of an owner: "local" for the node's own key, else its folder number
// as decimal text. A foreign owner seen for the first time gets the next number (committed).
std::string get_folder(std::string_view public_key_text);

// ---- Finger records and address lists ----

// (`nodeid`, `dataid`) of a finger row; a null column reads as 0, which no row has as id.
struct FingerData {
  std::int64_t nodeid = 0;
  std::int64_t dataid = 0;
  friend bool operator==(const FingerData&, const FingerData&) = default;
};

// A finger that holds an older version than its item has now.
struct StaleFinger {
  std::int64_t finger_id = 0;
  std::int64_t node_id = 0;
  std::int64_t data_id = 0;
  std::int64_t finger_version = 0;
  std::int64_t data_version = 0;  // the item's current version, always higher
  friend bool operator==(const StaleFinger&, const StaleFinger&) = default;
};

// Records a copy of the item on the node, at version 1 (committed).
void insert_finger(std::int64_t node_id, std::int64_t data_id);
std::optional<FingerData> get_finger_data(std::int64_t finger_id);
// Id of the first finger with that node and item, or absent.
std::optional<std::int64_t> get_finger_id(std::int64_t node_id, std::int64_t data_id);
// Id of the first finger of the item held by that node, counting only fingers whose node row
// exists; 0 when there is none.
std::int64_t get_finger(std::int64_t data_id, std::int64_t node_id);
// Node id of the finger, or 0.
std::int64_t get_node_from_finger(std::int64_t finger_id);
// Node id of the finger, or absent.
std::optional<std::int64_t> get_fingers_node_id(std::int64_t finger_id);
std::optional<std::int64_t> get_finger_version(std::int64_t finger_id);
// The item's finger ids in row order; empty for an absent id.
std::vector<std::int64_t> get_all_fingers(std::optional<std::int64_t> data_id);
// The data ids of the node's fingers in row order; empty for an absent id.
std::vector<std::int64_t> get_all_data_node_shares(std::optional<std::int64_t> node_id);
std::vector<std::int64_t> get_fingers_by_version(std::int64_t data_id, std::int64_t version);
// The highest version among the item's fingers, or 0 when it has none.
std::int64_t get_highest_version(std::int64_t data_id);
// How many of the item's fingers hold its highest finger version (the item's own version plays
// no part); 0 without fingers.
std::int64_t get_number_of_fingers(std::int64_t data_id);
std::optional<std::int64_t> get_random_finger_id();
// The fingers behind their item's version among up to 10 owned items chosen at random, item by
// item in the order of the choice.
std::vector<StaleFinger> get_stale_data_fingers();
// Counts an attempt to reach the copy; a success also stamps `last_connection_unixtime` with
// the engine's UTC date-time text, a failure counts a fail (committed). `node_id` is not used.
void update_finger_quality(std::int64_t node_id, std::int64_t finger_id, bool success);
void delete_finger(std::int64_t finger_id);
// When the owned item exists: prints "Delete fingers pointing on owned data id <id>", deletes
// all its fingers (committed) and returns true. Otherwise false.
bool delete_fingers(std::string_view data_name);

// Records a signed address under the data id (committed), unless the address is excluded or is
// this node's own address and port. The signature and the encrypted address are stored as
// given (bytes or text). Throws korvane::Error on an invalid exclude pattern.
void add_address(std::int64_t data_id, std::string_view address, const Port& port,
                 std::string_view pubkey, const Value& digest, const Value& encrypted_address);
// `encrypted_address` of every row recorded under the data id, as stored.
std::vector<Value> get_encrypted_addresses(std::int64_t data_id);

// "ip:port:pubkey" entries joined by ",": this node's own entry first, then one per finger of
// the item whose node row exists, in finger order (a node holding two fingers occurs twice).
// The own entry is left out while the node has no key pair or its `ip` or `port` setting is
// missing; a holder whose row lacks its address, port or key is left out.
std::string get_address_list(std::optional<std::int64_t> data_id);
// The same locations as an address map: the own entry first unless `silent` (left out as
// above), then the holders in finger order, each key once.
AddressMap get_address_list_as_dict(std::optional<std::int64_t> data_id, bool silent = false);

// ---- Swap candidate choice ----

// Id of an owned item to offer a peer (known by its public key text) in a swap for its file of
// `peer_size` bytes, or 0. Makes up to 49 independent random draws among all owned items (0 at
// once when there are none); a draw is skipped when the peer already holds a finger of it or
// the item has as many fingers at its current finger version as it wants; otherwise the size of
// its encrypted data file ("data/local/<name>.aes" below the program directory) is put to the
// swap decision without logging, and the first accepted item is returned. A drawn item whose
// data file is missing throws std::filesystem::filesystem_error.
std::int64_t get_valid_dataid_needing_finger_for_swicharoo(std::uint64_t peer_size,
                                                           std::string_view peer_pubkey);

// ---- Status reports ----
//
// Reports for the user on standard output; they only read. Values print in their plain text
// form (a null as "None"); sizes as human_readable_file_size gives them.

// "Owned data: <count>", a header line, then per owned item in row order
// "<fingers>/<wanted> \t  [<name>]  \t<version> \t <original name>  \t <size>", where
// fingers counts the copies at the item's highest finger version. A missing data file prints
// its warning before the item's line and shows as 0 Bytes.
void flush_owned_data();

// "Number of shared data: <count>   Total size: <size of the shared data files>".
void flush_shared_data();

// The numbers of good, new-or-bad and never-tried peers, a blank line, "Good nodes:", then per
// good peer (reached at least once) "Node: address=<ip>:<port> tries/fails: <t>/<f> [<rate>%
// success]" with the success rate truncated to two decimals (100.0, 66.66, 12.5).
void flush_known_nodes();

// A header line, then per finger of the owned item (any version, row order)
// "<name> : <finger id> <node id> <version> <tries>/<fails> <percent> <last connection>", the
// percent truncated to a whole number ("66%") or "---" when never tried. For a name without an
// owned item prints only "Unknown data: <name>".
void flush_fingers(std::string_view data_name);

}  // namespace korvane::database_query
