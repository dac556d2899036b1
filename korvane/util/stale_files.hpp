// Temporary files that a killed process left behind: their names carry the id of the process
// that made them, so a later process can tell leftovers from files still being written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane {

// True while a process with that id exists (of any user); also true for ids that cannot be
// a process (0 or negative), so that their files are never taken for leftovers.
KORVANE_EXPORT bool process_is_running(long pid);

// Removes the entries of the folder open as `dir_fd` whose name is `prefix`, a process id and
// then "." or "-" and anything, when no process with that id runs. Entries that cannot be
// removed are left as they are.
KORVANE_EXPORT void remove_stale_files(int dir_fd, std::string_view prefix);

// ---- Temporaries beside data files ----
//
// A temporary beside the node's data files is named ".korvane-<pid>-<tag>.tmp": the id of the
// process that made it, a tag of its own, and the ending ".tmp", which no data file ("<name>.aes")
// can have. Whatever an item is named, its data file is never taken for a temporary.

// ".korvane-<this process's id>-<tag>.tmp". `tag` is not empty and holds no "/".
KORVANE_EXPORT std::string temporary_name(std::string_view tag);

// True when `name` has the form of temporary_name (of any process).
KORVANE_EXPORT bool is_temporary_name(std::string_view name);

// The id of the process that made the temporary `name`; absent when `name` is no temporary.
KORVANE_EXPORT std::optional<long> temporary_owner(std::string_view name);

// Removes the temporaries in the folder open as `dir_fd` whose process no longer runs; every
// other entry stays. Entries that cannot be removed are left as they are.
KORVANE_EXPORT void remove_stale_temporaries(int dir_fd);

}  // namespace korvane
