// Temporary files that a killed process left behind: their names carry the id of the process
// that made them, so a later process can tell leftovers from files still being written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane {

// True while a process with that id exists (of any user); also true for ids that cannot be
// a process (0 or negative), so that their files are never taken for leftovers.
KORVANE_EXPORT bool process_is_running(long pid);

// What a search for the leftovers of ended processes looks for in a folder.
struct KORVANE_EXPORT LeftoverForm {
  // The id of the process that made an entry, read from its name; absent for every entry that
  // is no leftover.
  std::function<std::optional<long>(std::string_view name)> owner;
  bool files = true;           // entries that are not folders
  bool folders = false;        // folders, removed with all they hold
  bool own_user_only = false;  // only entries owned by this process's (effective) user
};

// Removes the entries of the folder open as `dir_fd` that have `form` and whose process no
// longer runs. Symbolic links are removed, never followed. Entries that cannot be removed (or
// a folder that cannot be listed) are left as they are.
KORVANE_EXPORT void remove_leftovers(int dir_fd, const LeftoverForm& form);

// The process id right after `prefix` in `name` when "." or "-" follows it: the owner of names
// of the form "<prefix><pid>.<anything>" or "<prefix><pid>-<anything>".
KORVANE_EXPORT std::optional<long> owner_after_prefix(std::string_view name,
                                                      std::string_view prefix);

// Removes the entries of the folder open as `dir_fd` whose name is `prefix`, a process id and
// then "." or "-" and anything, when no process with that id runs (remove_leftovers of files
// with owner_after_prefix). Entries that cannot be removed are left as they are.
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
