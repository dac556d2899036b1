// Getting owned data back: an owned item's encrypted data file is decrypted with the item's
// stored key and written out as the file that was inserted, or, for a folder item, extracted
// into a folder; and items are checked without writing anything. Nothing is printed.
//
// The SHA-256 of each version's data file is recorded when it is written: restore and check
// hold the data file against it, so a damaged or replaced data file is refused (nothing is
// written). An item without a recorded digest is read as it is; a folder item's archive still
// carries the gzip CRC and length.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/util/error.hpp"
#include "korvane/util/export.hpp"
#include "korvane/util/progress.hpp"

namespace korvane::restore_data {

struct KORVANE_EXPORT RestoreOptions {
  bool overwrite = false;  // replace an existing destination file / non-empty destination folder
  bool raw = false;        // write the decrypted bytes as stored (a folder item's .tar.gz) instead
  ProgressFn progress{};   // (bytes done, bytes total) of the encrypted data file
};

// Every failure of a restore; what() names the item and the destination and says what is wrong.
class KORVANE_EXPORT RestoreError : public korvane::Error {
 public:
  using Error::Error;
};

// The item's local data file is missing, or damaged (shorter than its random prefix, or not
// matching the digest recorded for its version): fetching the data back from the nodes that
// hold copies of it would mend it.
class KORVANE_EXPORT DataFileError : public RestoreError {
 public:
  using RestoreError::RestoreError;
};

// Restores the current version of the owned item `name`.
//
// A folder item (one whose originalfilename is "<name>.tar.gz") is extracted into the folder
// `destination`, which is created (with its missing parents) when missing. Any other item, and
// any item with `options.raw`, is written as a file to `destination`, or to
// "<destination>/<last component of originalfilename>" when `destination` is a folder.
// An existing destination file, or a non-empty destination folder, is refused unless
// `options.overwrite` is set. Overwriting replaces only the item's own paths: the file, or in
// an existing folder the top entries of the archive (the inserted folder's name); whatever
// else the folder holds stays. A destination that is, holds or lies inside one of the node's
// own files or folders (node_files::own_paths) is refused, symbolic links resolved.
//
// The result is written under a temporary name (".korvane-restore-<pid>-...") next to the
// destination, or inside an existing destination folder, and moved into place only when it
// is complete and on disk; leftovers of killed restores there are removed by the next restore.
// Archive members are
// hostile input: absolute names, ".." components, writing through a symbolic link, hard links
// that leave the tree, devices and sockets are refused, which aborts the whole restore;
// owners, setuid, setgid and sticky bits are never applied; permission bits and modification
// times are restored.
//
// A folder item is decrypted, inflated and written on threads of the restore's own; the
// progress callback still runs on the calling thread, and the process's working directory is
// never changed.
//
// Throws RestoreError (nothing changed at the destination, no folder left that the restore
// made) for: no such item, a stored key or counter block that is not hex or of the wrong
// length, an unreadable data file (or one that is not a regular file), a corrupt or truncated
// archive, a refused destination or archive member, and file system errors (a full disk among
// them); DataFileError, a RestoreError, for a missing or damaged data file. Ends the process with
// status -2 when the node database is missing.
KORVANE_EXPORT void restore_owned_data(std::string_view name,
                                       const std::filesystem::path& destination,
                                       const RestoreOptions& options = {});

// Writes a file item, or with `options.raw` any item's stored bytes, to the open descriptor `fd`
// (standard output, a pipe) instead of a file; `overwrite` has no effect. The data file is held
// against its recorded SHA-256 before the first byte is written, so that a damaged one writes
// nothing. Throws as restore_owned_data, and RestoreError for a folder item without `raw`.
KORVANE_EXPORT void restore_owned_data_to(std::string_view name, int fd,
                                          const RestoreOptions& options = {});

struct KORVANE_EXPORT CheckResult {
  std::string name;
  bool ok = false;
  std::string reason;  // empty when ok
};

// Decrypts the item and, for a folder item, reads every member of its archive to the end,
// writing nothing, and holds the data file against the digest recorded for its version. Gives
// ok, or the reason it would not restore (missing data file, a data file that does not match
// its digest, bad key text, corrupt or truncated archive, refused member).
KORVANE_EXPORT CheckResult check_owned_data(std::string_view name);

// check_owned_data of every data_owned row, ordered by name. A row whose name is null or not
// text fails as "row <id>".
KORVANE_EXPORT std::vector<CheckResult> check_all_owned_data();

}  // namespace korvane::restore_data
