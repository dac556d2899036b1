// The read-only commands: status, fingers and pubkey.
#pragma once

#include <string>

#include "apps/korvane/node.hpp"

namespace korvane::cli {

// The library's reports on owned data, shared data and known nodes, in that order.
void print_status();

// The library's finger report of one owned item. Throws Failure, after the library's own
// "Unknown data:" line, when there is no such item.
void print_fingers(const std::string& name);

// The node's public key text on one line.
void print_public_key(const Node& node);

}  // namespace korvane::cli
