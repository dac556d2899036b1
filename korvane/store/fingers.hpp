// Finger records (one copy of an owned item on one peer, table `finger`), the signed addresses
// recorded under an item (table `address`), and the two forms that tell where an item's copies
// live: the address list string and the address map. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/store/address_map.hpp"
#include "korvane/store/port.hpp"
#include "korvane/store/value.hpp"
#include "korvane/util/export.hpp"

namespace korvane::database_query {

// ---- Fingers ----

// (`nodeid`, `dataid`) of a finger row; a null column reads as 0, which no row has as id.
struct KORVANE_EXPORT FingerData {
  std::int64_t nodeid = 0;
  std::int64_t dataid = 0;
  friend bool operator==(const FingerData&, const FingerData&) = default;
};

// A finger that holds an older version than its item has now.
struct KORVANE_EXPORT StaleFinger {
  std::int64_t finger_id = 0;
  std::int64_t node_id = 0;
  std::int64_t data_id = 0;
  std::int64_t finger_version = 0;
  std::int64_t data_version = 0;  // the item's current version, always higher
  friend bool operator==(const StaleFinger&, const StaleFinger&) = default;
};

// Records a copy of the item on the node, at version 1 (committed).
KORVANE_EXPORT void insert_finger(std::int64_t node_id, std::int64_t data_id);
KORVANE_EXPORT std::optional<FingerData> get_finger_data(std::int64_t finger_id);
// Id of the first finger with that node and item, or absent.
KORVANE_EXPORT std::optional<std::int64_t> get_finger_id(std::int64_t node_id,
                                                         std::int64_t data_id);
// Id of the first finger of the item held by that node, counting only fingers whose node row
// exists; 0 when there is none.
KORVANE_EXPORT std::int64_t get_finger(std::int64_t data_id, std::int64_t node_id);
// Node id of the finger, or 0.
KORVANE_EXPORT std::int64_t get_node_from_finger(std::int64_t finger_id);
// Node id of the finger, or absent.
KORVANE_EXPORT std::optional<std::int64_t> get_fingers_node_id(std::int64_t finger_id);
KORVANE_EXPORT std::optional<std::int64_t> get_finger_version(std::int64_t finger_id);
// Records that the finger's copy is at `version` (committed); no row, no change.
KORVANE_EXPORT void set_finger_version(std::int64_t finger_id, std::int64_t version);
// The item's finger ids in row order; empty for an absent id.
KORVANE_EXPORT std::vector<std::int64_t> get_all_fingers(std::optional<std::int64_t> data_id);
// The data ids of the node's fingers in row order; empty for an absent id.
KORVANE_EXPORT std::vector<std::int64_t> get_all_data_node_shares(
    std::optional<std::int64_t> node_id);
KORVANE_EXPORT std::vector<std::int64_t> get_fingers_by_version(std::int64_t data_id,
                                                                std::int64_t version);
// The highest version among the item's fingers, or 0 when it has none.
KORVANE_EXPORT std::int64_t get_highest_version(std::int64_t data_id);
// How many of the item's fingers hold its highest finger version (the item's own version plays
// no part); 0 without fingers.
KORVANE_EXPORT std::int64_t get_number_of_fingers(std::int64_t data_id);
KORVANE_EXPORT std::optional<std::int64_t> get_random_finger_id();
// The fingers behind their item's version among up to 10 owned items chosen at random, item by
// item in the order of the choice.
KORVANE_EXPORT std::vector<StaleFinger> get_stale_data_fingers();
// Counts an attempt to reach the copy; a success also stamps `last_connection_unixtime` with
// the engine's UTC date-time text, a failure counts a fail (committed). `node_id` is not used.
KORVANE_EXPORT void update_finger_quality(std::int64_t node_id, std::int64_t finger_id,
                                          bool success);
// Deletes the finger and its holder's address rows of the item together (committed).
KORVANE_EXPORT void delete_finger(std::int64_t finger_id);

// Deletes the address rows of holders that no longer hold a finger of their item (left by
// older programs, which kept them when a finger went); returns how many (committed).
KORVANE_EXPORT std::int64_t forget_addresses_without_finger();
// When the owned item exists: prints "Delete fingers pointing on owned data id <id>", deletes
// all its fingers (committed) and returns true. Otherwise false.
KORVANE_EXPORT bool delete_fingers(std::string_view data_name);

// ---- Addresses ----

// Records a signed address under the data id (committed), unless the address is excluded or is
// this node's own address and port. The signature and the encrypted address are stored as
// given (bytes or text). Throws korvane::Error on an invalid exclude pattern.
KORVANE_EXPORT void add_address(std::int64_t data_id, std::string_view address, const Port& port,
                                std::string_view pubkey, const Value& digest,
                                const Value& encrypted_address);
// `encrypted_address` of every row recorded under the data id, as stored.
KORVANE_EXPORT std::vector<Value> get_encrypted_addresses(std::int64_t data_id);

// "ip:port:pubkey" entries joined by ",": this node's own entry first, then one per finger of
// the item whose node row exists, in finger order (a node holding two fingers occurs twice).
// The own entry is left out while the node has no key pair or its `ip` or `port` setting is
// missing; a holder whose row lacks its address, port or key is left out.
KORVANE_EXPORT std::string get_address_list(std::optional<std::int64_t> data_id);
// The same locations as an address map: the own entry first unless `silent` (left out as
// above), then the holders in finger order, each key once.
KORVANE_EXPORT AddressMap get_address_list_as_dict(std::optional<std::int64_t> data_id,
                                                   bool silent = false);

}  // namespace korvane::database_query
