/*
 * Records a peer and tries it at once, lists the rows of the node table, and runs the library's
 * reachability checks. Adding moves from checks on the text alone, through refusals that need this
 * node's own data, to the insert and one connection attempt, and a stage that fails throws before
 * the next begins. Listing loads nick names and health once, then matches them to the rows, nick
 * names by key text and health by row id.
 */
#include "apps/korvane/peers.hpp"

#include <map>
#include <optional>

#include "apps/korvane/json.hpp"
#include "apps/korvane/outcome.hpp"
#include "apps/korvane/reports.hpp"
#include "apps/korvane/serve.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/reach.hpp"
#include "korvane/store/audit_schedule.hpp"
#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/peer_health.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"

namespace korvane::cli {

namespace {

namespace db = database_connection;

constexpr const char* kOperatorRemark = "added by operator";

// A stored address and port as "ADDRESS:PORT" (the port is text in the table); "unknown" for
// the address at a peer that never told it.
std::string stored_address(const Value& ip, const Value& port) {
  // Only when both parts are "unknown" does the single word stand alone; an unknown address with
  // port 4000 still reads "unknown:4000". An address that contains a colon is bracketed, so that
  // the port after the last colon can be told apart.
  const std::string address = to_piece(ip);
  if (address == "unknown" && to_piece(port) == "unknown") return address;
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  return host + ":" + to_piece(port);
}

// How a peer fares: never reached, unreachable since its first failed try after its last
// success, or reached recently (its last try succeeded).
struct PeerState {
  // Points at a string literal in each result of state_of, so it needs no owner. text() compares
  // it through string_view, by content and not by pointer.
  const char* name;  // as --json gives it
  // Set only for an unreachable peer, which is why text() can test it before it looks at the name.
  std::optional<std::int64_t> since;
  std::string text() const {
    if (since) return "unreachable since " + database_query::utc_time_text(*since) + " UTC";
    return name == std::string_view("never_reached") ? "never reached" : "reached recently";
  }
};

// Decides in a fixed order: a peer without any successful connection is "never_reached" even if
// the health map has an unreachable time for it, and only then does that map count.
PeerState state_of(const Value& last_connection,
                   const std::map<std::int64_t, database_query::PeerHealth>& health,
                   const Value& id) {
  // Null and the integer 0 both mean that no connection has succeeded yet.
  if (last_connection.is_null() || (last_connection.is_int() && last_connection.as_int() == 0)) {
    return {"never_reached", std::nullopt};
  }
  // An id that is not an integer cannot be a key of the map, so it is treated like a peer without
  // a health entry and ends as "reached_recently".
  const auto found = id.is_int() ? health.find(id.as_int()) : health.end();
  if (found != health.end() && found->second.unreachable_since) {
    return {"unreachable", found->second.unreachable_since};
  }
  return {"reached_recently", std::nullopt};
}

}  // namespace

// Everything that can be judged from the request alone comes first and ends in UsageError; what
// depends on this node's state follows and ends in Failure. Nothing is written before insert_node.
void add_peer(const Node& node, const PeerRequest& request) {
  if (!net::valid_address_text(request.address)) {
    throw UsageError("ADDRESS must be an IPv4 or IPv6 address or a host name, not \"" +
                     request.address + "\"");
  }
  const auto port = net::parse_port_text(request.port);
  if (!port) {
    throw UsageError("PORT must be a whole number from 1 to 65535, not \"" + request.port + "\"");
  }
  if (!net::valid_key_text(request.key)) {
    throw UsageError(
        "KEYTEXT must be the public key text of an RSA key of at least 4096 bits, as "
        "'korvane pubkey' prints it on the peer");
  }
  // Placed after the text checks, so a malformed request is reported as such even on a node
  // without keys, and before public_key_text and the connection attempt, which come into play only
  // once a key pair exists.
  node.require_key_pair();
  const std::string where = address_and_port(request.address, *port);
  const std::string key = key_tail(request.key);
  // The cases in which the library would pass over the peer without a word.
  if (request.key == node.public_key_text()) {
    throw Failure(key + " is this node's own key; nothing was recorded");
  }
  if (database_query::is_my_ip_port(request.address, *port)) {
    throw Failure(where + " is this node's own address; nothing was recorded");
  }
  if (database_query::ip_on_exclude_list(request.address)) {
    throw Failure(request.address +
                  " is on this node's exclude list (exclude_ip_list); nothing was recorded");
  }
  // The insert hands back no result that is used here, so the lookup by key that follows is what
  // tells success. A key that was already recorded passes that lookup too, and the peer is then
  // tried as usual.
  database_query::insert_node(request.address, *port, request.key, kOperatorRemark);
  if (!database_query::node_exists(request.key)) {
    throw Failure(key + " at " + where + " was not recorded");
  }

  // Tries the address and port of the request, not those read back from the table, which may
  // differ when the key was known before.
  const node::ReachOutcome outcome = node::reach_peer(request.address, *port, request.key);
  if (outcome.reached) {
    say("reached", key, "at", where);
    return;
  }
  // The reason is printed as a line of its own, and the exception then makes the command end with
  // status 1 although the row stays.
  say("not reached", key, "at", where + ":", outcome.reason);
  throw Failure(key + " is recorded but was not reached; the daemon tries it again later");
}

void print_peers(bool full_keys, bool json) {
  const auto nicks = database_query::get_peer_nick_names();
  const auto health = database_query::get_peer_health();
  // Both output forms read the columns by position, 0 for the key up to 9 for the id, so a change
  // to this list has to be carried through every row.at below.
  const Rows peers = db::query_all(
      "SELECT pubkey, ip, port, connection_tries, connection_fails, last_connection_unixtime, "
      "our_ip, our_port, rem, id FROM node ORDER BY id");
  // Handled before the test for an empty table, so that a program reading the JSON gets a document
  // with an empty list and not the hint meant for people.
  if (json) {
    JsonList list('[');
    for (const Row& row : peers) {
      const auto key = text_or_absent(row.at(0));
      // A row without a key skips the lookup and gets a null nick name.
      const auto nick = key ? nicks.find(*key) : nicks.end();
      const PeerState state = state_of(row.at(5), health, row.at(9));
      list.add(
          JsonList('{')
              .add("key", json_value(row.at(0)))
              .add("ip", json_value(row.at(1)))
              .add("port", json_port(row.at(2)))
              .add("tries", json_value(row.at(3)))
              .add("fails", json_value(row.at(4)))
              .add("last_connection", json_value(row.at(5)))
              .add("our_ip", json_value(row.at(6)))
              .add("our_port", json_port(row.at(7)))
              .add("remark", json_value(row.at(8)))
              .add("claimed_nick_name", nick == nicks.end() ? "null" : json_string(nick->second))
              .add("state", json_string(state.name))
              .add("unreachable_since",
                   state.since ? json_string(database_query::utc_time_text(*state.since))
                               : std::string("null"))
              .text());
    }
    print_json(JsonList('{').add("peers", list.text()).text());
    return;
  }
  if (peers.empty()) {
    say("No peers known yet; add one with: korvane peer add ADDRESS PORT KEYTEXT");
    return;
  }
  for (const Row& row : peers) {
    const auto key = text_or_absent(row.at(0));
    const std::string shown = key ? (full_keys ? *key : key_tail(*key)) : "(no key)";
    const auto last = row.at(5);
    // The same test as in state_of; the two must agree, or a line could say "last connection
    // never" beside "reached recently".
    const bool never = last.is_null() || (last.is_int() && last.as_int() == 0);
    std::string line = shown + " at " + stored_address(row.at(1), row.at(2)) + ", tries " +
                       to_piece(row.at(3)) + ", fails " + to_piece(row.at(4)) +
                       ", last connection " + (never ? "never" : to_piece(last)) + ", " +
                       state_of(last, health, row.at(9)).text() + ", sees us at " +
                       stored_address(row.at(6), row.at(7));
    if (const auto remark = text_or_absent(row.at(8)); remark && !remark->empty()) {
      line += ", remark \"" + *remark + "\"";
    }
    if (const auto nick = key ? nicks.find(*key) : nicks.end(); nick != nicks.end()) {
      line += ", nick \"" + nick->second + "\" (their claim)";
    }
    say(line);
  }
}

void test_reachability(const Node& node) {
  node.require_key_pair();
  std::vector<node::ReachabilityCheck> checks;
  try {
    // An Error of the library is turned into a Failure, the type that the program's entry maps to
    // status 1.
    checks = node::check_reachability();
  } catch (const Error& error) {
    throw Failure(error.what());
  }
  for (const auto& check : checks) {
    if (check.ok) {
      say("ok", check.what);
    } else {
      say("failed", check.what + ":", check.reason);
    }
  }
  // Judged after all results are printed. Only the first check decides: "ok" followed by "failed"
  // still returns normally. An empty list counts as failure, and testing for it first keeps
  // front() from being called on an empty vector.
  if (checks.empty() || !checks.front().ok) {
    throw Failure("this node is not reachable at its recorded address");
  }
}

}  // namespace korvane::cli
