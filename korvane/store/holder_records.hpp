// What the owner remembers about the holders of its copies beyond a finger's counters: since
// when a holder has not been reached (table `finger_unreached`), the holders whose finger was
// dropped and why (table `finger_dropped`), and why an item has fewer copies than it wants
// (table `owned_shortfall`). The tables are made on first use and kept across restarts. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/store/copy_upkeep.hpp"
#include "korvane/util/export.hpp"

namespace korvane::database_query {

// ---- Holders not reached ----

// A failed attempt to reach the finger's holder at `now` (Unix seconds): the first one starts
// its time unreached. Returns since when it is unreached (committed).
KORVANE_EXPORT std::int64_t record_finger_unreached(std::int64_t finger_id, std::int64_t now);

// The holder was reached (committed).
KORVANE_EXPORT void clear_finger_unreached(std::int64_t finger_id);

// Since when the finger's holder has not been reached and when it was last tried; absent when
// it was reached at its last try.
struct KORVANE_EXPORT Unreached {
  std::int64_t since = 0;
  std::int64_t last_try = 0;
  friend bool operator==(const Unreached&, const Unreached&) = default;
};
KORVANE_EXPORT std::optional<Unreached> get_finger_unreached(std::int64_t finger_id);

// The item's fingers at its current finger version whose holder counts as unreachable: its
// failed tries since it was last reached span at least `confirm_seconds`.
KORVANE_EXPORT std::int64_t count_unreachable_fingers(std::int64_t data_id,
                                                      std::int64_t confirm_seconds);

// A finger at its item's current version whose holder was not reached at its last try, longer
// than `retry_seconds` before `now` (the longest waiting first); absent when none is due.
KORVANE_EXPORT std::optional<AuditTarget> get_unreached_finger_due(std::int64_t now,
                                                                   std::int64_t retry_seconds);

// The peer of `node_id` was just heard from: its fingers whose holder was not reached at the
// last try are due for another try at once (`retry_seconds` being the usual wait; committed
// only when there is such a finger).
KORVANE_EXPORT void hasten_unreached(std::int64_t node_id, std::int64_t retry_seconds);

// The earliest time one of the item's holders not reached at its last try was first missed;
// absent when every holder was reached at its last try.
KORVANE_EXPORT std::optional<std::int64_t> get_item_unreached_since(std::int64_t data_id);

// A finger beyond what its item wants: of an item with more fingers at its current finger
// version than it wants, each holder reached at its last try, the least reliable finger: the
// fewest tries that passed (a holder with a long record that was away for a while outweighs a
// copy placed meanwhile), then the most failures, then the newest.
KORVANE_EXPORT std::optional<AuditTarget> get_surplus_finger();

// ---- Dropped holders ----

// Why a finger was dropped.
enum class DropCause : std::int64_t {
  kUnreachable = 0,  // its holder was not reached for longer than its grace
  kAudits = 1,       // it failed its audits (a wrong answer, the copy not kept)
  kSurplus = 2,      // the item had more copies than it wants
};

// A finger this node dropped: the item, the holder's node row and key, the version the holder
// had, why and when.
struct KORVANE_EXPORT DroppedFinger {
  std::int64_t data_id = 0;
  std::int64_t node_id = 0;
  std::string pubkey;
  std::int64_t version = 0;
  DropCause cause = DropCause::kUnreachable;
  std::int64_t dropped_unixtime = 0;
  friend bool operator==(const DroppedFinger&, const DroppedFinger&) = default;
};

// Deletes the finger with its audit and reach records and the holder's address rows of the
// item, and remembers it as dropped (one record per item and holder, the latest; committed).
KORVANE_EXPORT void drop_finger_remembered(std::int64_t finger_id, DropCause cause,
                                           std::int64_t now);

// The record of the item's finger at that node, when one was dropped.
KORVANE_EXPORT std::optional<DroppedFinger> get_dropped_finger(std::int64_t data_id,
                                                               std::int64_t node_id);

// Fingers dropped for being unreachable at holders that have a node row, the latest first.
KORVANE_EXPORT std::vector<DroppedFinger> get_unreachable_drops(std::size_t limit);

// Whether this node dropped a finger held by the peer of `pubkey` after failed audits since
// `since` (Unix seconds): of item `data_id`, or of any item when absent.
[[nodiscard]] KORVANE_EXPORT bool dropped_after_audits(std::string_view pubkey,
                                                       std::optional<std::int64_t> data_id,
                                                       std::int64_t since);

// Forgets the record of the item's finger at that node (committed).
KORVANE_EXPORT void forget_dropped_finger(std::int64_t data_id, std::int64_t node_id);

// ---- Why an item is short ----

// Sets why the item has fewer copies than it wants ("" when it has them all). Returns whether
// the reason changed (committed only then).
KORVANE_EXPORT bool set_short_reason(std::int64_t data_id, std::string_view reason);

// The reason recorded for the item, when one is.
KORVANE_EXPORT std::optional<std::string> get_short_reason(std::int64_t data_id);

}  // namespace korvane::database_query
