// The SHA-256 of each owned item's encrypted data file, per version (table
// `data_owned_digest`). Insertion records it in the same transaction as the item's row; check,
// restore and a data file fetched back from a peer are held against it. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// The lowercase hex SHA-256 (64 digits) of the item's data file at that version, or absent when
// none is recorded.
KORVANE_EXPORT std::optional<std::string> get_owned_data_digest(std::int64_t data_id,
                                                                std::int64_t version);

}  // namespace korvane::database_query
