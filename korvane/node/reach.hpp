// One-off exchanges from the operator's commands, in their own process with the node's key: a
// hello with a given peer (`korvane peer add`) and the reachability checks of `korvane -test`.
// Each records what it learns as the daemon does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane::node {

struct KORVANE_EXPORT ReachOutcome {
  bool reached = false;
  std::string reason;  // why not, in words for the operator; empty when reached
};

// Connects to `address`:`port`, expects the peer's key to be `key_text` and completes a hello.
// Records the outcome with update_node_quality (and, on success, the peer's signed address and
// the address it sees this node at) on the row of that key, which the caller has admitted.
// Never throws for what the peer or the network does; throws korvane::Error when the node's own
// records cannot be read.
KORVANE_EXPORT ReachOutcome reach_peer(const std::string& address, std::uint16_t port,
                                       const std::string& key_text);

struct KORVANE_EXPORT ReachabilityCheck {
  std::string what;  // what was checked, e.g. "hello with this node at 127.0.0.1:46000"
  bool ok = false;
  std::string reason;  // why not; empty when ok
};

// The checks of `korvane -test`: a hello with this node itself at its recorded `ip` and `port`
// (the daemon must be running), then, when a validated peer is known, that peer's own attempt to
// connect back to the address this node signed. The first check decides reachability.
KORVANE_EXPORT std::vector<ReachabilityCheck> check_reachability();

}  // namespace korvane::node
