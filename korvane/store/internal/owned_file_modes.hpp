// The permission bits and modification time of each version of an owned file item (table
// `data_owned_file_mode`, made by the first insertion that records one), so that a restore gives
// the file back as it was. The data file stays the bare encrypted content; a folder item keeps
// these in its archive instead, and an item inserted before the table has no row. Not part of
// the installed API.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvane/store/database_connection.hpp"

namespace korvane::internal {

struct FileMode {
  std::uint32_t permissions = 0;  // the mode's 07777 bits
  std::int64_t mtime_ns = 0;      // nanoseconds since the epoch
};

// Records (or replaces) the mode of one version of an item on `connection`, inside the caller's
// transaction, creating the table when the node has none yet.
void record_owned_file_mode(Connection& connection, std::int64_t data_id, std::int64_t version,
                            const FileMode& mode);

// The recorded mode of that version of the item; absent when none is recorded.
std::optional<FileMode> get_owned_file_mode(Connection& connection, std::int64_t data_id,
                                            std::int64_t version);

// Removes the rows of the items named `name`, inside the caller's transaction.
void forget_owned_file_modes(Connection& connection, std::string_view name);

}  // namespace korvane::internal
