// Reading one table of an address translation file that may come from another node: the file
// is hostile input, so it is opened read-only and the work it can cause is bounded.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvane/store/address_map.hpp"

namespace korvane::address_registry::internal {

// Rows beyond which a table is not a translation file's: real lists hold tens of entries.
constexpr std::size_t kMaxTranslationRows = 10000;

// The address map of `table` ("address" or "other_tr_sub_address") in the SQLite file at
// `file`: key by key in row order, a later row with a known key taking its place's values, rows
// with a null or non-text column skipped. The file is opened read-only and never created,
// changed or given side files. When it cannot be opened, prints the engine's message and gives
// an empty map. Also empty (silently) when the file is not a database or is damaged, when the
// table is not a plain table with exactly the columns id, pubkey, ip and port, or when reading
// it would take more than kMaxTranslationRows rows, 64 KiB for one value or a bounded amount of
// the engine's work.
AddressMap read_translation_table(const std::filesystem::path& file, std::string_view table);

}  // namespace korvane::address_registry::internal
