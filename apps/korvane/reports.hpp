// The commands that report: status, fingers (which also sets an item's wanted fingers) and
// pubkey.
#pragma once

#include <cstdint>
#include <string>

#include "apps/korvane/node.hpp"

namespace korvane::cli {

// Prints `document` and a line feed on standard output.
void print_json(const std::string& document);

// The library's reports on owned data, shared data and known nodes, in that order; with `json`
// one document {"owned": [{name, version, original_name, size, fingers, wanted_fingers}],
// "shared": {count, size}, "nodes": {good: [{ip, port, tries, fails}], new_or_bad,
// never_connected}}, ports as numbers.
void print_status(bool json = false);

// The copies of one owned item, one line each under a header: finger id, holder (the last 20
// characters of its key text), its address, version, tries/fails, success rate and last
// connection. With `json` one document {name, fingers: [{id, node_id, version, tries, fails,
// last_connection, holder_key, ip, port}]} (the whole key; null for a holder that is no longer
// known). Throws Failure before printing anything when there is no such item.
void print_fingers(const std::string& name, bool json = false);

// Sets how many fingers the owned item `name` wants and prints "<name> wants <N> fingers".
// Throws Failure when there is no such item.
void want_fingers(const std::string& name, std::int64_t number);

// The node's public key text on one line.
void print_public_key(const Node& node);

}  // namespace korvane::cli
