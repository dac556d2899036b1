// The records that keep copies honest over time. The owner's side: how many audits of each
// finger failed in a row (table `finger_audit`), kept across restarts so that a holder that lost
// or damaged a copy is dropped after a set number of failures. The holder's side: when the owner
// last audited, pushed or fetched each kept copy, and whether the swap that brought it completed
// (table `data_shared_kept`), so that abandoned copies can go. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// ---- The owner's audits ----

// A finger to audit: a copy at its item's current version on a peer whose row exists.
struct KORVANE_EXPORT AuditTarget {
  std::int64_t finger_id = 0;
  std::int64_t node_id = 0;
  std::int64_t data_id = 0;
  std::int64_t failures_in_row = 0;
  friend bool operator==(const AuditTarget&, const AuditTarget&) = default;
};

// A finger at its item's current version to audit next: one that already failed in a row (the
// most failures first), else a random one; with `items_first`, a random finger of the user's own
// items (those with an owner key) before any of the published address translation files.
// Absent when there is none.
KORVANE_EXPORT std::optional<AuditTarget> get_finger_to_audit(bool items_first = false);

// Records one audit of the finger (committed): a pass resets its failures in a row to 0, a
// failure adds one. Returns the failures in a row afterwards.
KORVANE_EXPORT std::int64_t record_audit(std::int64_t finger_id, bool passed);

// The finger's failed audits in a row (0 when it never failed or has no row).
KORVANE_EXPORT std::int64_t get_audit_failures(std::int64_t finger_id);

// Deletes the finger and its audit record together (committed).
KORVANE_EXPORT void drop_audited_finger(std::int64_t finger_id);

// ---- The holder's kept copies ----

// A kept copy of another node's item (`data_shared` row).
struct KORVANE_EXPORT KeptCopy {
  std::int64_t shared_id = 0;
  std::string name;
  std::string owner_key;
  friend bool operator==(const KeptCopy&, const KeptCopy&) = default;
};

// The copy was just kept, pushed, fetched or audited by its owner: its touch time becomes now
// (committed). With `swap_complete`, its completion is set too; without, a new record counts
// as complete and an existing one keeps its flag.
KORVANE_EXPORT void touch_shared_data(std::int64_t shared_id,
                                      std::optional<bool> swap_complete = std::nullopt);

// Whether the swap that brought the copy completed; absent when the copy has no record.
KORVANE_EXPORT std::optional<bool> get_shared_swap_complete(std::int64_t shared_id);

// Copies not touched for `keep_days` days. Copies without a record (kept by an older program
// between its upgrade and now) get one touched now first, so none goes by surprise.
KORVANE_EXPORT std::vector<KeptCopy> get_expired_shared_data(std::int64_t keep_days);

// Copies whose swap did not complete.
KORVANE_EXPORT std::vector<KeptCopy> get_incomplete_shared_data();

// Deletes the copy's row and its record together (committed); the caller removed the file.
KORVANE_EXPORT void forget_shared_data(std::int64_t shared_id);

}  // namespace korvane::database_query
