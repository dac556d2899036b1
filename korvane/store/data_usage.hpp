// The disk space that owned and shared data take up below the data folder, and the size of one
// item's encrypted data file. Paths resolve against the working directory (see node_files.hpp).
#pragma once

#include <cstdint>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// Both totals walk the tree top-down by themselves. A file belongs to owned data when its path
// (formed as "./data/" + path below it) begins with "./data/local" (a plain prefix test, so
// "./data/localfoo/x" is owned too), to shared data otherwise. Symbolic links are neither
// followed nor counted; a missing or unreadable folder counts nothing. A file that vanishes
// before it is measured prints "#Warning: database contains missing file: <path>" and counts
// nothing.

// Total size in bytes of the shared data files.
KORVANE_EXPORT std::int64_t get_shared_files_size();
// Total size in bytes of the owned data files.
KORVANE_EXPORT std::int64_t get_owned_files_size();
// Size of the item's encrypted data file "data/local/<name>.aes" (relative to the working
// directory). 0 for an id without a row (silently) and for a missing file (after the
// missing-file warning).
KORVANE_EXPORT std::int64_t get_owned_file_size(std::int64_t data_id);

}  // namespace korvane::database_query
