/*
 * Runs the SQL behind the finger and address tables and turns the rows into ids, small records or
 * location lists. Single statements go through the database_connection helpers, while
 * delete_finger and forget_addresses_without_finger hold a connection themselves and commit on it.
 * An address row carries no finger id: it belongs to a finger through the item id and the key of
 * the finger's node, so both of those functions match the two tables by way of node. The address
 * list and the address map draw on the same two sources, own_address_entry and finger_holders, and
 * differ in how they treat a key that occurs twice.
 */
#include "korvane/store/fingers.hpp"

#include <string>
#include <utility>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"
#include "korvane/store/node_key_rows.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/store/peers.hpp"
#include "korvane/util/console.hpp"

namespace korvane::database_query {

namespace {

using internal::id_or_zero;
using internal::own_address_setting;
using internal::own_port_setting;
using internal::VersionTally;

// A missing row and a null column both come back as absent, so callers cannot tell the two apart.
std::optional<std::int64_t> finger_column(std::string_view sql, std::int64_t id) {
  const auto value = database_connection::query_one(sql, {Value(id)});
  return value ? int_or_absent(*value) : std::nullopt;
}

// Gives one element per row: a null id becomes 0 and is not dropped.
std::vector<std::int64_t> first_column_ids(std::string_view sql, const Params& params) {
  std::vector<std::int64_t> ids;
  for (const Row& row : database_connection::query_all(sql, params)) {
    ids.push_back(id_or_zero(row.at(0)));
  }
  return ids;
}

// Lets the engine count per version, so one small row per version comes back. Fingers at versions
// 1, 1, 3, 3, 3 arrive as (1, 2) and (3, 3), which makes the highest version 3 and its count 3.
// The query sets no order for the groups.
VersionTally tally_versions(std::int64_t data_id) {
  VersionTally tally;
  for (const Row& row : database_connection::query_all(
           "SELECT data_version, COUNT(*) FROM finger WHERE dataid = ? GROUP BY data_version",
           {Value(data_id)})) {
    tally.add(row.at(0), row.at(1).as_int());
  }
  return tally;
}

// This node's own entry, or absent while it has no key pair or its own address or port setting
// is missing: an entry without them would name no reachable node.
std::optional<AddressEntry> own_address_entry() {
  auto ip = own_address_setting();
  auto port = own_port_setting();
  auto pubkey = get_rsa_hex_keys().second;
  if (!ip || !port || !pubkey) return std::nullopt;
  return AddressEntry{std::move(*pubkey), std::move(*ip), std::move(*port)};
}

// The holders of the item's fingers in finger order, one entry per finger whose node row exists
// and has an address, a port and a key. One pass over the finger table.
std::vector<AddressEntry> finger_holders(std::optional<std::int64_t> data_id) {
  std::vector<AddressEntry> holders;
  if (!data_id) return holders;
  // SQLite keeps the written table order for CROSS JOIN, so finger is the outer table and node is
  // looked up by id for each finger. It still joins as an inner join: a finger without a node row
  // yields nothing.
  for (const Row& row : database_connection::query_all(
           "SELECT n.ip, n.port, n.pubkey FROM finger AS f CROSS JOIN node AS n"
           " ON n.id = f.nodeid WHERE f.dataid = ? ORDER BY f.id",
           {Value(*data_id)})) {
    if (row.at(0).is_null() || row.at(1).is_null() || row.at(2).is_null()) continue;
    // The query yields ip, port, pubkey, but AddressEntry takes the key first, hence the shuffled
    // indexes.
    holders.push_back({to_piece(row[2]), to_piece(row[0]), to_piece(row[1])});
  }
  return holders;
}

}  // namespace

// data_version is not named in the insert, so the starting version comes from the column's
// default.
void insert_finger(std::int64_t node_id, std::int64_t data_id) {
  database_connection::insert("INSERT INTO finger (nodeid, dataid) VALUES (?, ?)",
                              {Value(node_id), Value(data_id)});
}

std::optional<FingerData> get_finger_data(std::int64_t finger_id) {
  const Rows rows = database_connection::query_all("SELECT nodeid, dataid FROM finger WHERE id = ?",
                                                   {Value(finger_id)});
  if (rows.empty()) return std::nullopt;
  return FingerData{id_or_zero(rows[0].at(0)), id_or_zero(rows[0].at(1))};
}

// Takes the node first and the item second, the reverse of get_finger. Both are plain integers, so
// the compiler does not notice swapped arguments.
std::optional<std::int64_t> get_finger_id(std::int64_t node_id, std::int64_t data_id) {
  const Rows rows = database_connection::query_all(
      "SELECT id FROM finger WHERE nodeid = ? AND dataid = ? LIMIT 1",
      {Value(node_id), Value(data_id)});
  if (rows.empty()) return std::nullopt;
  return int_or_absent(rows[0].at(0));
}

std::int64_t get_finger(std::int64_t data_id, std::int64_t node_id) {
  const auto id = database_connection::query_one(
      "SELECT f.id FROM finger AS f CROSS JOIN node AS n ON n.id = f.nodeid"
      " WHERE f.dataid = ? AND f.nodeid = ? LIMIT 1",
      {Value(data_id), Value(node_id)});
  return id ? id_or_zero(*id) : 0;
}

std::int64_t get_node_from_finger(std::int64_t finger_id) {
  return get_fingers_node_id(finger_id).value_or(0);
}

std::optional<std::int64_t> get_fingers_node_id(std::int64_t finger_id) {
  return finger_column("SELECT nodeid FROM finger WHERE id = ?", finger_id);
}

std::optional<std::int64_t> get_finger_version(std::int64_t finger_id) {
  return finger_column("SELECT data_version FROM finger WHERE id = ?", finger_id);
}

void set_finger_version(std::int64_t finger_id, std::int64_t version) {
  // The values follow the placeholders, version before id, not the order of the function's
  // parameters.
  database_connection::update("UPDATE finger SET data_version = ? WHERE id = ?",
                              {version, finger_id});
}

std::vector<std::int64_t> get_all_fingers(std::optional<std::int64_t> data_id) {
  // An id of 0 counts as absent and is answered without a query.
  if (!data_id || *data_id == 0) return {};
  return first_column_ids("SELECT id FROM finger WHERE dataid = ?", {Value(*data_id)});
}

std::vector<std::int64_t> get_all_data_node_shares(std::optional<std::int64_t> node_id) {
  if (!node_id || *node_id == 0) return {};
  return first_column_ids("SELECT dataid FROM finger WHERE nodeid = ?", {Value(*node_id)});
}

std::vector<std::int64_t> get_fingers_by_version(std::int64_t data_id, std::int64_t version) {
  return first_column_ids("SELECT id FROM finger WHERE dataid = ? AND data_version = ?",
                          {Value(data_id), Value(version)});
}

// This and get_number_of_fingers each run the tally query anew, so a write between the two calls
// can make their answers belong to different states.
std::int64_t get_highest_version(std::int64_t data_id) { return tally_versions(data_id).highest; }

std::int64_t get_number_of_fingers(std::int64_t data_id) { return tally_versions(data_id).count; }

std::optional<std::int64_t> get_random_finger_id() {
  // Sorting by RANDOM() visits the whole finger table for one id, so the cost grows with the
  // table. An empty table gives absent.
  const auto id = database_connection::query_one("SELECT id FROM finger ORDER BY RANDOM() LIMIT 1");
  return id ? int_or_absent(*id) : std::nullopt;
}

std::vector<StaleFinger> get_stale_data_fingers() {
  // The ten items are chosen first; the finger table is then read once, not once per item, and
  // the IN test keeps the other items' fingers from being paired with each chosen item.
  const Rows rows = database_connection::query_all(
      "WITH chosen(pos, id, version) AS MATERIALIZED ("
      "  SELECT row_number() OVER (), id, data_version"
      "  FROM (SELECT id, data_version FROM data_owned ORDER BY RANDOM() LIMIT 10))"
      " SELECT f.id, f.nodeid, f.dataid, f.data_version, c.version"
      " FROM finger AS f CROSS JOIN chosen AS c ON c.id = f.dataid"
      " WHERE f.dataid IN (SELECT id FROM chosen) AND f.data_version < c.version"
      " ORDER BY c.pos, f.id");
  std::vector<StaleFinger> stale;
  stale.reserve(rows.size());
  for (const Row& row : rows) {
    // The select list follows the field order of StaleFinger; change both together, as all five
    // are integers.
    stale.push_back({id_or_zero(row.at(0)), id_or_zero(row.at(1)), id_or_zero(row.at(2)),
                     id_or_zero(row.at(3)), id_or_zero(row.at(4))});
  }
  return stale;
}

// Tries go up on either outcome, so successes are tries minus fails: four successes and one
// failure add 5 and 1. A failure leaves the time of the last connection as it was.
void update_finger_quality(std::int64_t /*node_id*/, std::int64_t finger_id, bool success) {
  if (success) {
    database_connection::update(
        "UPDATE finger SET connection_tries = connection_tries + 1,"
        " last_connection_unixtime = DateTime('now') WHERE id = ?",
        {Value(finger_id)});
  } else {
    database_connection::update(
        "UPDATE finger SET connection_tries = connection_tries + 1,"
        " connection_fails = connection_fails + 1 WHERE id = ?",
        {Value(finger_id)});
  }
}

void delete_finger(std::int64_t finger_id) {
  Connection connection = database_connection::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  // Must run before the finger is deleted: both subqueries read the item and the holder's key
  // through that row, and without it they give null and match no address. The same happens when
  // the node row is gone; the finger is then deleted and the address rows stay.
  connection.execute(
      "DELETE FROM address WHERE dataid = (SELECT dataid FROM finger WHERE id = ?1) AND pubkey = "
      "(SELECT n.pubkey FROM finger f JOIN node n ON n.id = f.nodeid WHERE f.id = ?1)",
      {Value(finger_id)});
  connection.execute("DELETE FROM finger WHERE id = ?", {Value(finger_id)});
  transaction.commit();
}

std::int64_t forget_addresses_without_finger() {
  Connection connection = database_connection::connect();
  // Item and key must match on the same finger. An address of item 5 under some key goes if that
  // key's node holds only a finger of item 6. RETURNING yields one row per deleted address, which
  // is what the result counts.
  const Rows rows = connection.execute(
      "DELETE FROM address WHERE NOT EXISTS (SELECT 1 FROM finger f JOIN node n ON "
      "n.id = f.nodeid WHERE f.dataid = address.dataid AND n.pubkey = address.pubkey) "
      "RETURNING id");
  connection.commit();
  return static_cast<std::int64_t>(rows.size());
}

bool delete_fingers(std::string_view data_name) {
  const auto data_id = get_link_dataid_by_name(data_name);
  // The result tells whether the item exists, not whether it had fingers: an item with none still
  // gives true.
  if (!data_id) return false;
  say("Delete fingers pointing on owned data id", *data_id);
  database_connection::update("DELETE FROM finger WHERE dataid = ?", {Value(*data_id)});
  return true;
}

void add_address(std::int64_t data_id, std::string_view address, const Port& port,
                 std::string_view pubkey, const Value& digest, const Value& encrypted_address) {
  // A skipped address is not reported to the caller. The test comes before the insert, so an
  // exclude pattern that throws leaves no row behind.
  if (ip_on_exclude_list(address) || is_my_ip_port(address, port)) return;
  database_connection::insert(
      "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      {Value(pubkey), Value(address), Value(port.text()), Value(data_id), digest,
       encrypted_address});
}

std::vector<Value> get_encrypted_addresses(std::int64_t data_id) {
  std::vector<Value> addresses;
  for (const Row& row : database_connection::query_all(
           "SELECT encrypted_address FROM address WHERE dataid = ?", {Value(data_id)})) {
    addresses.push_back(row.at(0));
  }
  return addresses;
}

std::string get_address_list(std::optional<std::int64_t> data_id) {
  std::vector<AddressEntry> entries;
  if (auto own = own_address_entry()) entries.push_back(std::move(*own));
  for (AddressEntry& holder : finger_holders(data_id)) entries.push_back(std::move(holder));
  std::string list;
  for (const AddressEntry& entry : entries) {
    // An entry holds at least its two colons, so the list is empty only before the first one,
    // whether that is the own entry or a holder.
    if (!list.empty()) list += ',';
    list += entry.ip + ':' + entry.port + ':' + entry.pubkey;
  }
  return list;
}

AddressMap get_address_list_as_dict(std::optional<std::int64_t> data_id, bool silent) {
  AddressMap map;
  if (!silent) {
    if (auto own = own_address_entry()) {
      map.set(std::move(own->pubkey), std::move(own->ip), std::move(own->port));
    }
  }
  // Entries are keyed by pubkey, so a node with two fingers of the item fills one place here but
  // two in get_address_list. With the own entry, that node and one other holder, the list has four
  // entries and the map three, or two when silent.
  for (AddressEntry& holder : finger_holders(data_id)) {
    map.set(std::move(holder.pubkey), std::move(holder.ip), std::move(holder.port));
  }
  return map;
}

}  // namespace korvane::database_query
