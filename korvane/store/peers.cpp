/*
 * Looks up, admits and updates rows of `node`, holding no state of its own between calls. A new
 * peer goes through insert_node, which has address_admissible test its key, the exclude patterns
 * and this node's own address; the update functions take a row id and test nothing. The stamp that
 * update_node_quality writes feeds back into get_random_node_id, which can limit its choice to
 * peers reached before.
 */
#include "korvane/store/peers.hpp"

#include <re2/re2.h>

#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"
#include "korvane/store/node_key_rows.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"

namespace korvane::database_query {

namespace {

using internal::optional_text;
using internal::own_address_setting;
using internal::own_port_setting;

std::int64_t first_node_id(std::string_view pubkey) {
  const auto id =
      database_connection::query_one("SELECT id FROM node WHERE pubkey = ?", {Value(pubkey)});
  return id ? int_or_absent(*id).value_or(0) : 0;
}

}  // namespace

bool ip_on_exclude_list(std::string_view address) {
  RE2::Options options;
  // RE2 logs a bad pattern by itself by default; here the exception below carries the message
  // instead.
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

// Ports are equal only as text, so a setting of "07000" does not match Port(7000), whose text is
// "7000".
bool is_my_ip_port(std::string_view address, const Port& port) {
  const auto my_address = own_address_setting();
  const auto my_port = own_port_setting();
  return my_address && my_port && *my_address == address && *my_port == port.text();
}

std::optional<std::int64_t> get_random_node_id(bool validated_only,
                                               std::optional<std::string_view> exclude_key) {
  const auto my_address = own_address_setting();
  const auto my_port = own_port_setting();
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
  if (rows.empty()) return std::nullopt;
  // All three fields have one type, so the SELECT's column order must match NodeData's field
  // order; the compiler would not notice a swap.
  return NodeData{optional_text(rows[0].at(0)), optional_text(rows[0].at(1)),
                  optional_text(rows[0].at(2))};
}

bool node_exists(std::string_view pubkey) {
  return !database_connection::query_all("SELECT 1 FROM node WHERE pubkey = ? LIMIT 1",
                                         {Value(pubkey)})
              .empty();
}

std::int64_t get_nodeid(std::string_view pubkey) { return first_node_id(pubkey); }

std::int64_t get_nodeid_from_rsapubkey(std::string_view pubkey) { return first_node_id(pubkey); }

// The own key is tested first, so it is refused without reading the exclude patterns, even when
// one of them is invalid.
bool address_admissible(std::string_view address, const Port& port, std::string_view pubkey) {
  if (get_rsa_hex_keys().second == pubkey) return false;
  return !ip_on_exclude_list(address) && !is_my_ip_port(address, port);
}

// A known key returns before any pattern is compiled, so an invalid pattern throws only for a new
// one. This first look takes no write lock; the second, inside the transaction, is the one that
// decides.
void insert_node(std::string_view address, const Port& port, std::string_view pubkey,
                 std::string_view remark) {
  if (node_exists(pubkey)) return;
  if (!address_admissible(address, port, pubkey)) return;
  // The size test keeps the unsigned subtraction from wrapping: a key of 300 characters is cut at
  // 280, one of 12 is printed whole.
  const std::string_view key_tail = pubkey.substr(pubkey.size() > 20 ? pubkey.size() - 20 : 0);
  // The test and the insert under one write lock: two hellos of one new peer at once (or the
  // daemon and `korvane peer add`) would otherwise both find the key unknown and add it twice.
  Connection connection = database_connection::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  if (!connection.execute("SELECT 1 FROM node WHERE pubkey = ? LIMIT 1", {Value(pubkey)}).empty()) {
    return;
  }
  say("Got new node, insert it: INSERT new node: ", address, port.text(), key_tail);
  connection.execute("INSERT INTO node (ip, port, pubkey, rem) VALUES (?, ?, ?, ?)",
                     {Value(address), Value(port.text()), Value(pubkey), Value(remark)});
  transaction.commit();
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

// A null our_ip or our_port reads as absent and equals no given text, not even an empty one, so an
// address not yet recorded counts as incorrect.
bool is_nodes_our_address_correct(std::int64_t node_id, std::string_view address,
                                  const Port& port) {
  const Rows rows = database_connection::query_all("SELECT our_ip, our_port FROM node WHERE id = ?",
                                                   {Value(node_id)});
  if (rows.empty()) return false;
  return optional_text(rows[0].at(0)) == address && optional_text(rows[0].at(1)) == port.text();
}

// Each attempt adds one try, and fails are a subset of tries: two successes and one failure give
// 3/1, which flush_known_nodes shows as 66.66%. The sums are done in SQL, so no count read earlier
// is written back.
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

}  // namespace korvane::database_query
