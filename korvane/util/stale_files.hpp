// Temporary files that a killed process left behind: their names carry the id of the process
// that made them, so a later process can tell leftovers from files still being written.
#pragma once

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

}  // namespace korvane
