// The operator's view of the node's peers: adding one by hand, listing them, and the check
// that peers can reach this node.
#pragma once

#include <string>

#include "apps/korvane/node.hpp"

namespace korvane::cli {

struct PeerRequest {
  std::string address;
  std::string port;
  std::string key;  // the peer's public key text
};

// Records the peer (remark "added by operator") unless its key is known already, then tries one
// hello with it and prints "reached <key tail> at ADDRESS:PORT", or "not reached <key tail> at
// ADDRESS:PORT: <reason>" and throws Failure (the row stays, for the daemon to try again).
// Throws UsageError, recording nothing, for an address, port or key text that is not one; and
// Failure, recording nothing, for this node's own key or address or an excluded address.
void add_peer(const Node& node, const PeerRequest& request);

// One line per known peer: key (the last 20 characters unless `full_keys`), address and port,
// tries, fails, last connection, the address this node has at that peer, remark, and the nick
// name the peer claims. With `json` one document {"peers": [{key, ip, port, tries, fails,
// last_connection, our_ip, our_port, remark, claimed_nick_name}]}, always with whole keys.
void print_peers(bool full_keys, bool json);

// The reachability checks, one line each: "ok <what>" or "failed <what>: <reason>". Throws
// Failure when the first (this node at its recorded address) failed.
void test_reachability(const Node& node);

}  // namespace korvane::cli
