// Copies of items between nodes: a swap (each side keeps a copy of one of the other's items), a
// push (a holder gets the current version of an item it keeps) and a fetch (the owner takes its
// copy back). The exchanges run on the network thread; everything that touches the node
// database or waits for the disk runs on the pool, each record as one job.
//
// What travels is an owned item's data file under the copy layer of its version
// (encryption::copy_cipher), in pieces of at most `server_send_package_size` bytes followed by
// the SHA-256 of the whole copy. A side records nothing before the other has confirmed a copy
// that it verified: the holder its shared row (after size, digest, fsync and rename), the owner
// its finger (after the holder's confirmation).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvane/net/messages.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/node/internal/metrics.hpp"
#include "korvane/store/copy_upkeep.hpp"
#include "korvane/util/secret.hpp"

namespace korvane::node::internal {

// Seconds since the Unix epoch, now.
std::int64_t unix_now();

// How long a peer that let a copy of ours fail its audits gets no storage from this node: no
// item in return for its offers, nothing kept for it one way.
constexpr std::int64_t kDistrustSeconds = 86400;

// A holder not reached is tried again after this many seconds, and counts as unreachable (its
// item then wants a copy elsewhere) once its failed tries span as long: a restart of a few
// seconds costs no copy.
constexpr std::int64_t kUnreachableConfirmSeconds = kUnreachableRetrySeconds;

// The item's fingers at its current finger version less those whose holder counts as
// unreachable.
std::int64_t reachable_fingers(std::int64_t data_id);

// An owned item as a copy of it is made: its current version and data file.
struct LocalItem {
  std::int64_t data_id = 0;
  std::string name;
  std::int64_t version = 0;
  std::filesystem::path data_file;
  std::uint64_t size = 0;  // of the data file, as the copy is just as long
  SecretBytes key;         // the item's 32-byte key
  bool registry = false;   // a published address translation file (no owner key)
};

// The item's row and data file (blocking). Absent, with `why` set, when it has no usable key or,
// with `need_file`, its data file is missing.
std::optional<LocalItem> read_local_item(std::int64_t data_id, std::string* why = nullptr,
                                         bool need_file = true);

// The folder below the program directory where the copies of `owner_key`'s items live
// (blocking: it may add the owner's folder number).
std::filesystem::path shared_folder(const std::string& owner_key);

// The peers this node is in a swap with right now, by key text. Two nodes that offer each other a
// swap at the same moment would each return the very item the other is sending, and every copy
// would travel twice and land twice on the same file: one swap between two nodes at a time.
struct SwapsUnderWay {
  std::set<std::string> offering;   // this node offered them a swap and it is not over
  std::set<std::string> answering;  // they offered this node one and it is not over
};

// What the exchanges share with the daemon (or a command's own loop).
struct Exchange {
  asio::thread_pool& pool;
  const Identity& identity;
  const LinkSettings& settings;
  // Owned items whose fingers changed; the daemon refreshes their address translation files.
  std::set<std::int64_t>* changed = nullptr;
  // Touched on the network thread only, like the exchanges themselves.
  SwapsUnderWay* swaps = nullptr;
  // Peers to say hello to soon (network thread only): one refused for not being reached at its
  // signed address is reached back, so that its next offer can be taken.
  std::vector<PeerAddress>* greet = nullptr;
};

// Adds the peer of a signed address to `greet` (an IP literal only, once, at most 64 waiting).
void greet_soon(std::vector<PeerAddress>* greet, const net::AddressStatement& statement);

// Whether this node may offer a swap to `peer_key` now: no swap with it under way either way.
bool may_offer_swap(const SwapsUnderWay* swaps, const std::string& peer_key);
// Whether this node (`own_key`) declines a swap that `peer_key` offers now: it answers one of
// theirs already, or it offered them one and has the smaller key. When two nodes offer each other
// a swap at once, exactly one of them declines, so exactly one swap goes ahead.
bool must_decline_swap(const SwapsUnderWay* swaps, const std::string& own_key,
                       const std::string& peer_key);

// ---- The owner's side ----

// An owned item that wants more fingers than it has, and a validated peer without a finger of it.
struct SwapPlan {
  LocalItem item;
  PeerAddress peer;
  std::int64_t node_id = 0;
};
// `avoid` holds (item, node) pairs not to swap again: holders whose finger of the item failed
// its audits in this run (and those recorded as such within kDistrustSeconds are skipped too).
// An item wants more while it has fewer fingers at its current finger version whose holder is
// reachable (counts_as_unreachable) than it wants. Only peers reached recently (not
// unreachable for longer than `live_seconds`) are offered a swap.
std::optional<SwapPlan> plan_swap(const std::string& own_key,
                                  const std::set<std::pair<std::int64_t, std::int64_t>>& avoid = {},
                                  std::int64_t live_seconds = 600);

// A finger behind its item's version, and the item as it is now.
struct PushPlan {
  LocalItem item;
  PeerAddress peer;
  std::int64_t node_id = 0;
  std::int64_t finger_id = 0;
  std::int64_t finger_version = 0;
  // The holder has not been reached recently: nothing is sent, the push counts as missed, so
  // that a finger behind its version on a holder that is gone is dropped after its grace.
  bool holder_away = false;
};
// A holder reached recently gets the push (as plan_swap); one that is not yields a plan with
// holder_away set.
std::optional<PushPlan> plan_push(const std::string& own_key, std::int64_t live_seconds = 600);

// Swap on an open session with the plan's peer: a swap, or, when the peer has nothing to give
// in return, a copy it keeps one way on credit. Returns what happened, for the log, and how it
// ended (kNone or kOneWay when the copy was placed).
struct SwapResult {
  std::string text;
  SwapReason reason = SwapReason::kFailed;
};
asio::awaitable<SwapResult> offer_swap(Session& session, const SwapPlan& plan, Exchange& x);

// Blocking: records the finger of a holder whose copy of `item` (at its current version) passed
// an audit after its finger was dropped; `holder` is the address the holder signed.
void record_returned_finger(std::int64_t node_id, const LocalItem& item,
                            const net::AddressStatement& holder, const Identity& identity);

// Sends the current version to the holder; a holder that refuses loses its finger.
asio::awaitable<std::string> push_version(Session& session, const PushPlan& plan, Exchange& x);

// Asks the holder for the owner's copy of `item` at its current version and puts the data file
// back in place when it verifies against the stored digest. Returns "" on success, else why not.
asio::awaitable<std::string> fetch_copy(Session& session, const LocalItem& item, Exchange& x);

// ---- The holder's side (requests on an incoming connection) ----

asio::awaitable<void> answer_offer(Session& session, const net::Offer& offer, Exchange& x);
asio::awaitable<void> answer_fetch(Session& session, const net::FetchRequest& request, Exchange& x);

// ---- Upkeep (blocking) ----

// Rewrites and republishes the address translation files of the item (created first when
// missing); nothing for an item that is gone. For a registry item (one of an item's two
// files), the files of its item, and only when they list a holder of it that holds it no
// longer: a push of a new version changes no holder, and republishing after each would never
// end.
void refresh_item_addresses(std::int64_t data_id);

// Deletes a kept copy of another node's item: its file (made durable) and then its rows.
// Throws std::system_error when the file cannot be deleted (the rows then stay).
void delete_kept_copy(const database_query::KeptCopy& copy);
// The same for the copy of `name` kept for `owner_key`; false when there is none.
bool discard_kept_copy(const std::string& name, const std::string& owner_key);

// The owners of the copies this node keeps, with a usable address, not `own_key` (blocking).
std::vector<PeerAddress> owners_of_kept_copies(const std::string& own_key);

// Removes what killed transfers left in the shared data folders; returns how many went.
std::size_t sweep_transfer_leftovers();

}  // namespace korvane::node::internal
