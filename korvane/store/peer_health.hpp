// How each peer fares (table `peer_health`, made on first use): since when it has not been
// reached and when it is due for another try, and, for a peer that peer exchange brought, which
// peer named it and when. What a peer sends can add rows here and to `node` only within the
// bounds below; peers long unreachable that hold nothing either way are forgotten. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// The peer exchange entries one source may have waiting, never reached, at any time.
inline constexpr std::int64_t kMaxUnreachedPerSource = 32;

// The longest wait between two tries of an unreachable peer (unless the hello retry is longer).
inline constexpr std::int64_t kMaxRetryBackoffSeconds = 3600;

// A peer's health as recorded: `unreachable_since` is the first failed try after its last
// success (absent while its last try succeeded), `next_try` when it may be tried again (0: at
// once), `source_key` the peer that named it in a peer exchange (absent otherwise).
struct KORVANE_EXPORT PeerHealth {
  std::optional<std::int64_t> unreachable_since;
  std::int64_t failures = 0;
  std::int64_t next_try = 0;
  std::optional<std::string> source_key;
  friend bool operator==(const PeerHealth&, const PeerHealth&) = default;
};

// The wait before the next try after `failures` failed tries in a row (at least 1): the hello
// retry, doubled with each failure, at most kMaxRetryBackoffSeconds (or the retry, when longer).
KORVANE_EXPORT std::int64_t retry_backoff_seconds(std::int64_t failures,
                                                  std::int64_t retry_seconds);

// A failed try of the peer of `node_id` at `now` (Unix seconds): the first one after a success
// starts its time unreachable; a failure once the peer was due again counts one more, and the
// next try waits retry_backoff_seconds of the count (failures before it was due count nothing).
// Returns since when it is unreachable (committed).
KORVANE_EXPORT std::int64_t record_peer_unreachable(std::int64_t node_id, std::int64_t now,
                                                    std::int64_t retry_seconds);

// The peer of `node_id` was reached: it is no longer unreachable nor waiting for a try. Returns
// since when it had been unreachable, when it had (committed only then).
KORVANE_EXPORT std::optional<std::int64_t> record_peer_reachable(std::int64_t node_id);

// The health of every peer with a record, by node id.
KORVANE_EXPORT std::map<std::int64_t, PeerHealth> get_peer_health();

// Whether the peer of `node_id` counts as reached recently: it was reached at least once and
// has not been unreachable for longer than `limit_seconds` before `now`.
[[nodiscard]] KORVANE_EXPORT bool is_peer_live(std::int64_t node_id, std::int64_t now,
                                               std::int64_t limit_seconds);

// Id of a random peer reached recently (as is_peer_live), not at this node's own address and
// whose key is not `exclude_key`; absent when none is.
KORVANE_EXPORT std::optional<std::int64_t> get_random_live_node_id(std::string_view exclude_key,
                                                                   std::int64_t now,
                                                                   std::int64_t limit_seconds);

// Ids of up to `limit` random peers reached recently, none with the key `exclude_key`.
KORVANE_EXPORT std::vector<std::int64_t> get_live_node_ids(std::string_view exclude_key,
                                                           std::int64_t now,
                                                           std::int64_t limit_seconds,
                                                           std::size_t limit);

// Whether the peer of `node_id` may be dialled at `now`: its back-off after failed tries is over.
[[nodiscard]] KORVANE_EXPORT bool is_peer_due(std::int64_t node_id, std::int64_t now);

// Notes that the peer exchange of `source_key` named the peer of `node_id` at `now` (committed).
KORVANE_EXPORT void record_peer_heard_from(std::int64_t node_id, std::string_view source_key,
                                           std::int64_t now);

// A peer as a peer exchange names it, after the caller's checks (address_admissible).
struct KORVANE_EXPORT HeardPeer {
  std::string ip;
  std::string port;
  std::string pubkey;
};

// A peer removed from the records, for the log.
struct KORVANE_EXPORT RemovedPeer {
  std::string pubkey;
  std::string ip;
  std::string port;
  std::optional<std::int64_t> unreachable_since;
  friend bool operator==(const RemovedPeer&, const RemovedPeer&) = default;
};

// Keeps the never-reached peers that peer exchange brought within their bounds: at most
// kMaxUnreachedPerSource named by `source_key`, at most `total` in all; over a bound the oldest
// go first, with their address rows. Peers that hold copies either way are kept. Returns the
// removed ones (committed).
KORVANE_EXPORT std::vector<RemovedPeer> trim_unreached_peers(std::string_view source_key,
                                                             std::int64_t total);

// Admits the peers that `source_key` named at `now` whose keys are unknown (remark `remark`;
// each with the line insert_node prints) and keeps the never-reached ones within their bounds
// as trim_unreached_peers, all in one transaction, so that the bounds hold at every commit.
// Returns how many were added and the removed ones (committed).
struct KORVANE_EXPORT HeardOutcome {
  std::size_t added = 0;
  std::vector<RemovedPeer> removed;
};
KORVANE_EXPORT HeardOutcome admit_heard_peers(const std::vector<HeardPeer>& peers,
                                              std::string_view source_key, std::string_view remark,
                                              std::int64_t now, std::int64_t total);

// Forgets the peers unreachable for longer than `forget_seconds` before `now` that hold no
// copy of this node's items (no finger) and whose items this node keeps none of: their `node`
// rows, address rows and every record kept about them. Returns them (committed).
KORVANE_EXPORT std::vector<RemovedPeer> forget_unreachable_peers(std::int64_t now,
                                                                 std::int64_t forget_seconds);

}  // namespace korvane::database_query
