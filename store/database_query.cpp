/*
 * Reads and writes rows of the `rsa` and `node` tables; lookups that find no row answer with an
 * absent value, false or 0. insert_node is where the pieces meet: it consults node_exists,
 * get_rsa_hex_keys, ip_on_exclude_list and is_my_ip_port before it adds a row. The functions that
 * read or change one known node take its row id, as get_nodeid or get_random_node_id gives it.
 * Code that opens a Connection itself must also commit its own writes.
 */
#include "store/database_query.hpp"

#include <re2/re2.h>

#include "store/configuration.hpp"
#include "store/database_connection.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace korvane::database_query {

// ---- Node key rows ----

std::pair<std::optional<std::string>, std::optional<std::string>> get_rsa_hex_keys() {
  Connection connection = database_connection::connect();
  // The highest id comes first, so rows[0] is the newest pair; older rows stay in the table and
  // lead to the warning below.
  const Rows rows = connection.execute("SELECT privkey, pubkey FROM rsa ORDER BY id DESC");
  if (rows.size() > 1) {
    say("Warning! You have multiple RSA keypairs in your datbase! Returning newest one...");
  }
  if (rows.empty()) return {std::nullopt, std::nullopt};
  return {text_or_absent(rows[0].at(0)), text_or_absent(rows[0].at(1))};
}

void set_rsa_hex_keys(std::string_view private_key_text, std::string_view public_key_text) {
  Connection connection = database_connection::connect();
  say("Pubkey=", public_key_text);
  connection.execute("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
                     {private_key_text, public_key_text});
  connection.commit();
}

// ---- Peer node registry ----

namespace {

// Keeps a NULL column apart from an empty text: NULL becomes an absent value, which equals no text
// in a comparison.
std::optional<std::string> node_column_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return to_piece(value);
}

std::optional<std::string> own_address_setting() {
  return configuration::get_configuration_text("ip");
}
std::optional<std::string> own_port_setting() {
  return configuration::get_configuration_text("port");
}

// 0 means that no row has this key. An id that int_or_absent cannot read as a number gives 0 as
// well.
std::int64_t first_node_id(std::string_view pubkey) {
  const auto id =
      database_connection::query_one("SELECT id FROM node WHERE pubkey = ?", {Value(pubkey)});
  return id ? int_or_absent(*id).value_or(0) : 0;
}

}  // namespace

bool ip_on_exclude_list(std::string_view address) {
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& pattern : configuration::get_exclude_ip_list()) {
    const RE2 expression(pattern, options);
    if (!expression.ok()) {
      throw Error("invalid exclude_ip_list pattern '" + pattern + "': " + expression.error());
    }
    if (RE2::PartialMatch(address, expression)) return true;
  }
  return false;
}

// False when either setting is absent. Both address and port must be equal as text, so a second
// node on the same address with another port is not taken for this one.
bool is_my_ip_port(std::string_view address, const Port& port) {
  const auto my_address = own_address_setting();
  const auto my_port = own_port_setting();
  return my_address && my_port && *my_address == address && *my_port == port.text();
}

std::optional<std::int64_t> get_random_node_id(bool validated_only,
                                               std::optional<std::string_view> exclude_key) {
  const auto my_address = own_address_setting();
  const auto my_port = own_port_setting();
  // With ?1 or ?2 NULL the first condition holds for each row, so nothing is left out as our own
  // address. A row whose pubkey is NULL is not chosen, because NULL != ?3 is not true in SQL.
  // Without exclude_key, ?3 is "DUMMY", which rules out just a row with that very key.
  const auto id = database_connection::query_one(
      "SELECT id FROM node"
      " WHERE (?1 IS NULL OR ?2 IS NULL OR ip != ?1 OR port != ?2)"
      " AND pubkey != ?3 AND (?4 = 0 OR last_connection_unixtime != 0)"
      " ORDER BY RANDOM() LIMIT 1",
      {Value(my_address), Value(my_port), Value(exclude_key.value_or("DUMMY")),
       Value(validated_only ? 1 : 0)});
  if (!id) return std::nullopt;
  return int_or_absent(*id);
}

std::optional<NodeData> get_node_data(std::int64_t node_id) {
  const Rows rows = database_connection::query_all("SELECT ip, port, pubkey FROM node WHERE id = ?",
                                                   {Value(node_id)});
  // An absent result means no such row; a row with NULL columns still gives a NodeData, with those
  // members absent.
  if (rows.empty()) return std::nullopt;
  return NodeData{node_column_text(rows[0].at(0)), node_column_text(rows[0].at(1)),
                  node_column_text(rows[0].at(2))};
}

bool node_exists(std::string_view pubkey) {
  return !database_connection::query_all("SELECT 1 FROM node WHERE pubkey = ? LIMIT 1",
                                         {Value(pubkey)})
              .empty();
}

std::int64_t get_nodeid(std::string_view pubkey) { return first_node_id(pubkey); }

std::int64_t get_nodeid_from_rsapubkey(std::string_view pubkey) { return first_node_id(pubkey); }

void insert_node(std::string_view address, const Port& port, std::string_view pubkey,
                 std::string_view remark) {
  // The checks run before anything is printed or written, and a node that fails one is dropped
  // silently. An absent own key equals no pubkey, so a node without a key pair passes the second
  // check.
  if (node_exists(pubkey)) return;
  if (get_rsa_hex_keys().second == pubkey) return;
  if (ip_on_exclude_list(address) || is_my_ip_port(address, port)) return;
  // The last 20 characters, or the whole key when it is shorter: a key of 26 characters is cut at
  // position 6.
  const std::string_view key_tail = pubkey.substr(pubkey.size() > 20 ? pubkey.size() - 20 : 0);
  say("Got new node, insert it: INSERT new node: ", address, port.text(), key_tail);
  database_connection::insert("INSERT INTO node (ip, port, pubkey, rem) VALUES (?, ?, ?, ?)",
                              {Value(address), Value(port.text()), Value(pubkey), Value(remark)});
}

void update_node_address(std::int64_t node_id, std::string_view address, const Port& port) {
  database_connection::update("UPDATE node SET ip = ?, port = ? WHERE id = ?",
                              {Value(address), Value(port.text()), Value(node_id)});
}

void update_our_address_for_node(std::int64_t node_id, std::string_view address, const Port& port) {
  Connection connection = database_connection::connect();
  say("nodeid, ourip ourport", node_id, address, port.text());
  connection.execute("UPDATE node SET our_ip = ?, our_port = ? WHERE id = ?",
                     {Value(address), Value(port.text()), Value(node_id)});
  connection.commit();
}

bool is_nodes_our_address_correct(std::int64_t node_id, std::string_view address,
                                  const Port& port) {
  const Rows rows = database_connection::query_all("SELECT our_ip, our_port FROM node WHERE id = ?",
                                                   {Value(node_id)});
  // An unknown node and a NULL column both count as not correct.
  if (rows.empty()) return false;
  return node_column_text(rows[0].at(0)) == address &&
         node_column_text(rows[0].at(1)) == port.text();
}

// connection_tries grows on both paths and connection_fails on failure alone, so tries minus fails
// is the number of successes. A failure leaves the time of the last success as it was.
void update_node_quality(std::int64_t node_id, bool success) {
  if (success) {
    database_connection::update(
        "UPDATE node SET connection_tries = connection_tries + 1,"
        " last_connection_unixtime = DateTime('now') WHERE id = ?",
        {Value(node_id)});
  } else {
    database_connection::update(
        "UPDATE node SET connection_tries = connection_tries + 1,"
        " connection_fails = connection_fails + 1 WHERE id = ?",
        {Value(node_id)});
  }
}

// ---- end of peer node registry ----

// ---- Owned and shared data records ----

// ---- end of owned and shared data records ----

// ---- Finger records and address lists ----

// ---- end of finger records and address lists ----

// ---- Swap candidate choice ----

// ---- end of swap candidate choice ----

// ---- Status reports ----

// ---- end of status reports ----

}  // namespace korvane::database_query
