// What this node and each peer keep for each other, and where each peer was reached: the
// ledger behind copies kept one way on credit (table `peer_ledger`, one row per copy, either
// side) and the addresses this node reached each peer at itself (table `peer_reached`). Both
// tables are made on first use; a node that never kept a copy has neither. Not thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// Which way a copy goes: this node keeps one of the peer's items, or the peer keeps one of ours.
enum class LedgerSide : std::int64_t { kKeptForPeer = 0, kKeptByPeer = 1 };

// Records (or updates to `bytes`) one copy of item `name` between this node and the peer of
// `peer_key`, on `side` (committed).
KORVANE_EXPORT void record_ledger_copy(std::string_view peer_key, LedgerSide side,
                                       std::string_view name, std::uint64_t bytes);

// Removes that copy from the ledger (committed); nothing when it has no row.
KORVANE_EXPORT void forget_ledger_copy(std::string_view peer_key, LedgerSide side,
                                       std::string_view name);

// The bytes each way between this node and one peer. A row counts only while its copy still
// exists (the `data_shared` row of the peer's item, or the peer's finger of our item), so a
// copy that went by another road (an item deleted, a row removed by hand) never weighs.
struct KORVANE_EXPORT LedgerBalance {
  std::uint64_t kept_for_peer = 0;
  std::uint64_t kept_by_peer = 0;
  friend bool operator==(const LedgerBalance&, const LedgerBalance&) = default;
};
KORVANE_EXPORT LedgerBalance get_ledger_balance(std::string_view peer_key);

// Whether a peer may keep a copy of `bytes` more here one way, on credit: what this node keeps
// for it, plus the copy, less what it keeps for this node, stays within `credit_bytes`.
[[nodiscard]] KORVANE_EXPORT bool ledger_allows(const LedgerBalance& balance, std::uint64_t bytes,
                                                std::uint64_t credit_bytes);

// This node completed a hello of its own with the peer of `peer_key` at `ip`:`port`, the
// address the peer signed (committed).
KORVANE_EXPORT void record_peer_reached(std::string_view peer_key, std::string_view ip,
                                        std::string_view port);

// Whether this node ever reached the peer of `peer_key` itself at `ip`:`port`.
[[nodiscard]] KORVANE_EXPORT bool peer_reached_at(std::string_view peer_key, std::string_view ip,
                                                  std::string_view port);

}  // namespace korvane::database_query
