// One-off exchanges from the operator's commands, in their own process with the node's key: a
// hello with a given peer (`korvane peer add`), the reachability checks of `korvane -test` and
// the fetch of an item's copy back from its holders (`korvane restore --from-peers`).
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

struct KORVANE_EXPORT FetchAttempt {
  std::string holder;  // e.g. "<key20> at 127.0.0.2:46000"
  bool ok = false;
  std::string reason;  // why not; empty when ok
};

struct KORVANE_EXPORT FetchOutcome {
  bool fetched = false;
  std::vector<FetchAttempt> attempts;  // in the order tried
  std::string reason;                  // why nothing was tried, when nothing was
};

// Fetches the current version of the owned item `name` from the peers that hold it at that
// version, one after another, until one copy (its copy layer removed) matches the digest stored
// at insertion; that copy becomes the item's data file again, atomically. Records each holder's
// outcome with update_finger_quality. Never throws for what a peer or the network does; throws
// korvane::Error when the node's own records cannot be read.
KORVANE_EXPORT FetchOutcome fetch_from_peers(const std::string& name);

}  // namespace korvane::node
