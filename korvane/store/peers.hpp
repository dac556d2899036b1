// The peer node registry: which nodes this node knows (table `node`), how a newly heard-of node
// is admitted, how a random peer is chosen, and each peer's connection record. A peer is known by
// its public key text; its address may change. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/store/port.hpp"
#include "korvane/util/export.hpp"

namespace korvane::database_query {

// A peer's address and identity as its `node` row holds them; a null column reads as absent.
struct KORVANE_EXPORT NodeData {
  std::optional<std::string> ip;
  std::optional<std::string> port;
  std::optional<std::string> pubkey;
  friend bool operator==(const NodeData&, const NodeData&) = default;
};

// True when one of the exclude patterns (regular expressions, searched anywhere in the address)
// matches. Throws korvane::Error naming the pattern when one is not a valid regular expression.
KORVANE_EXPORT bool ip_on_exclude_list(std::string_view address);

// True when address and port equal this node's own `ip` and `port` settings, ports compared as
// decimal text. False when either setting is missing.
KORVANE_EXPORT bool is_my_ip_port(std::string_view address, const Port& port);

// Id of a random peer that is not at this node's own address and whose key is not `exclude_key`
// (rows without a key never qualify); with `validated_only`, only peers that were reached at
// least once. Absent when none qualifies. When the own `ip` or `port` setting is missing, no row
// counts as the own address.
KORVANE_EXPORT std::optional<std::int64_t> get_random_node_id(
    bool validated_only = true, std::optional<std::string_view> exclude_key = std::nullopt);

// (`ip`, `port`, `pubkey`) of the row with that id, or absent.
KORVANE_EXPORT std::optional<NodeData> get_node_data(std::int64_t node_id);

KORVANE_EXPORT bool node_exists(std::string_view pubkey);
// Id of the first row with that key, or 0.
KORVANE_EXPORT std::int64_t get_nodeid(std::string_view pubkey);
KORVANE_EXPORT std::int64_t get_nodeid_from_rsapubkey(std::string_view pubkey);

// Whether a peer of key `pubkey` may be recorded at `address` and `port`: the key is not this
// node's own, the address is not on the exclude list, and address and port are not this node's
// own. Throws korvane::Error on an invalid exclude pattern.
[[nodiscard]] KORVANE_EXPORT bool address_admissible(std::string_view address, const Port& port,
                                                     std::string_view pubkey);

// Admits a peer unless its key is known or is this node's own, or its address is excluded or
// is this node's own. On admission prints "Got new node, insert it: INSERT new node: " with the
// address, the port and the last 20 characters of the key, and adds the row (committed).
// Throws korvane::Error on an invalid exclude pattern.
KORVANE_EXPORT void insert_node(std::string_view address, const Port& port, std::string_view pubkey,
                                std::string_view remark = "UNKNOWN PROVENANCE");

// Sets `ip` and `port` of the row, with no tests and no message (committed). A peer's new
// address passes address_admissible first.
KORVANE_EXPORT void update_node_address(std::int64_t node_id, std::string_view address,
                                        const Port& port);

// Prints "nodeid, ourip ourport <id> <address> <port>" and records this node's address as that
// peer sees it (committed).
KORVANE_EXPORT void update_our_address_for_node(std::int64_t node_id, std::string_view address,
                                                const Port& port);

// True when the row's `our_ip` and `our_port` equal the given address and port text.
KORVANE_EXPORT bool is_nodes_our_address_correct(std::int64_t node_id, std::string_view address,
                                                 const Port& port);

// Counts a connection attempt; a success also stamps `last_connection_unixtime` with the
// engine's UTC date-time text, a failure counts a fail (committed).
KORVANE_EXPORT void update_node_quality(std::int64_t node_id, bool success);

}  // namespace korvane::database_query
