// The choice of the owned item to offer a peer in a swap: an item that still wants copies, that
// the peer does not hold yet, and whose size the swap decision accepts against the peer's file.
// The name stays with the other record operations in korvane::database_query. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// Id of an owned item to offer a peer (known by its public key text) in a swap for its file of
// `peer_size` bytes, or 0. Makes up to 49 independent random draws among all owned items (0 at
// once when there are none); a draw is skipped when the peer already holds a finger of it or
// the item has as many fingers at its current finger version as it wants; otherwise the size of
// its encrypted data file ("data/local/<name>.aes" below the program directory) is put to the
// swap decision without logging, and the first accepted item is returned. A drawn item whose
// data file is missing throws std::filesystem::filesystem_error. With `dropped_since` (Unix
// seconds), a draw is also skipped when this node dropped the peer's finger of it after failed
// audits since then: a holder that lost or damaged a copy does not win it back at once.
KORVANE_EXPORT std::int64_t get_valid_dataid_needing_finger_for_swicharoo(
    std::uint64_t peer_size, std::string_view peer_pubkey,
    std::optional<std::int64_t> dropped_since = std::nullopt);

}  // namespace korvane::database_query
