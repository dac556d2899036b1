// Inserting owned data: a file (or a folder packed into a gzip-compressed GNU tar archive) is
// encrypted into "data/local/<name>.aes" below the program directory and recorded in
// data_owned, as a new item or as a new version under the item's key. insert_folder builds its
// archive relative to an opened folder and never changes the process's working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/export.hpp"
#include "korvane/util/progress.hpp"

namespace korvane::insert_data {

// Options of the insertions that report progress.
struct KORVANE_EXPORT InsertOptions {
  // (bytes of input read, bytes of input total); see each operation for what its input is.
  ProgressFn progress{};
  // insert_folder only: a path in which any of these regular expressions matches is left out
  // (with a "# SKIP:" line), as one that the pattern does not match; an invalid one is an
  // invalid pattern.
  std::vector<std::string> exclude{};
  // Leaves out the four "Insert new/update data:" lines that announce the item (the "#Error"
  // lines of a refusal stay), for a caller that was asked to be quiet.
  bool quiet = false;
};

// ---- Data names ----

// True when `name` can name an owned item's files: not empty, not "." or "..", and without
// "/", "\" or a NUL character, so that "<name>.aes" stays inside its folder.
KORVANE_EXPORT bool is_valid_data_name(std::string_view name);
// is_valid_data_name(name); when refused, prints one line
// "#Error: invalid data name: "<name>"" (the name quoted, with control characters, quotes and
// backslashes escaped).
KORVANE_EXPORT bool check_data_name(std::string_view name);

// ---- Owned items ----

// True if a data_owned row has exactly that name.
KORVANE_EXPORT bool data_exists(std::string_view name);

// `text` without one trailing CR LF, or else without one trailing LF or CR.
KORVANE_EXPORT std::string chomp(std::string_view text);

// Encrypts the file `file` in the folder `filefolder` (backslashes read as "/"; an absolute file
// name stands alone) into the item's encrypted data file and creates the item's row (owner
// `rsa_pub_key`, null when absent; address kind `address_translation_file`) or, when the name
// exists, adds a version under the stored key and counter block.
//
// Prints "Insert new/update data:", "Name: ...", "Folder: ...", "File: ..." first. Returns false
// after one "#Error..." line for an invalid data name, a missing input file, or a row that
// vanished during the update. The new file is moved into place atomically and only together
// with the row change: when false is returned or an error is thrown (a full disk too), the
// encrypted data file and the row are as before, and a process killed at any instant leaves
// either the old or the new complete file under the item's name; one killed between the move
// and the commit leaves the previous file beside it, which the next insertion (or
// finish_interrupted_insertions) brings back, so that the row and the file agree again. The
// file and its folder reach the disk before the row is committed. The data folder is created
// owner-only (0700) and the data file is readable by its owner only (0600), whatever the umask.
// Whether the item is new is settled under the database's write lock, so concurrent insertions of
// one name each add a version (or fail after the 5 s lock wait); temporaries that ended processes
// left in the data folder are removed. Throws std::filesystem::filesystem_error for file system
// errors (a folder given as the file included), korvane::Error for a stored key or counter block
// that is not hex or decodes to a length AES does not take (before anything is written),
// DatabaseError for engine errors. Ends the process with status -2 when the node database is
// missing.
KORVANE_EXPORT bool insert_our_data(std::string_view name, std::string_view filefolder,
                                    std::string_view file,
                                    std::optional<std::string_view> rsa_pub_key = std::nullopt,
                                    std::int64_t address_translation_file = 0);
// The same, reporting the bytes of the input file encrypted so far against its size.
KORVANE_EXPORT bool insert_our_data(std::string_view name, std::string_view filefolder,
                                    std::string_view file,
                                    std::optional<std::string_view> rsa_pub_key,
                                    std::int64_t address_translation_file,
                                    const InsertOptions& options);

// insert_our_data with the node's own public key text; the result is dropped.
KORVANE_EXPORT void insert_file(std::string_view data_name, std::string_view folder,
                                std::string_view file_name,
                                std::int64_t address_translation_file = 0);
// The same, reporting progress as insert_our_data does, and returning its result: true when the
// item's row was added or gained a version, false after the "#Error" line of a refusal.
KORVANE_EXPORT bool insert_file(std::string_view data_name, std::string_view folder,
                                std::string_view file_name, std::int64_t address_translation_file,
                                const InsertOptions& options);

// Settles what insertions killed between the move of a new data file into place and the commit
// of its row left in the data folder: where the row change was committed the previous file is
// dropped, otherwise the previous file (or the absence of one) is brought back, so that every
// row's version and data file agree again. Then removes the temporaries of ended processes.
// Every insertion does this before it writes; callers that read data files may do it first.
// Waits for the database's write lock like an insertion. Does nothing without a node database
// or data folder. Throws std::filesystem::filesystem_error for file system errors and
// DatabaseError for engine errors.
KORVANE_EXPORT void finish_interrupted_insertions();
// The same on `locked`, a connection to the node database that already holds its write lock (a
// reader that keeps the lock while it copies data files settles under that same lock).
KORVANE_EXPORT void finish_interrupted_insertions(Connection& locked);

// Puts a data file fetched back from a peer in place as the item's data file
// ("data/local/<name>.aes" below the program directory). `file` lies in that folder already,
// under a temporary name. Under the write lock that insertions take (so none runs in between),
// after settling what killed insertions left: checks that `version` is still the item's
// current version and that the SHA-256 of `file` is the one recorded for that version, makes
// `file` durable, renames it over the data file in one step and makes the folder durable.
// Throws korvane::Error saying what does not match (no such item, another version now, no
// digest recorded, a different digest, a file that is not a regular file in the data folder),
// std::filesystem::filesystem_error for file system errors, DatabaseError for engine errors;
// the item's data file is then as it was, and `file` is left for the caller to remove.
KORVANE_EXPORT void put_back_data_file(std::string_view name, std::int64_t version,
                                       const std::filesystem::path& file);

// ---- Working directory scope ----

// While it lives, the process's working directory is the given folder; the previous one is
// restored when it ends, normally or by an error. It changes the working directory of the whole
// process, every thread's relative paths included, so it is not for programs with threads: use
// it only in a single-threaded program (or before any thread starts), and prefer opening the
// folder and working relative to its descriptor. The library itself never uses it.
class KORVANE_EXPORT WorkingDirectory {
 public:
  // Throws std::filesystem::filesystem_error when the folder cannot be entered.
  explicit WorkingDirectory(const std::filesystem::path& folder);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  int previous_;  // descriptor of the previous working directory
};

// A scope whose working directory is `folder`: `auto scope = cwd("base");`.
[[nodiscard]] KORVANE_EXPORT WorkingDirectory cwd(const std::filesystem::path& folder);

// ---- Folders ----

// Packs the files below `folder_to_add` (relative to `base_folder` unless absolute) whose path
// matches `regex` (searched anywhere in the path) into a GNU tar archive, gzip-compressed at
// level 9 on every core, and inserts it as insert_our_data would insert "<data_name>.tar.gz"
// of the base folder with the node's own key (that is its original file name). The archive
// goes straight into the encrypted data file: the data is read once and written once, and the
// base folder needs no free space. Prints "Insert folder: ...", then "# ADD: <path>" or
// "# SKIP: <path>" per entry, unless `silent`, then insert_our_data's lines. Regular files,
// symbolic links (as link members), further names of a stored file (as hard-link members),
// named pipes are archived; folders get no members, symbolic links to folders are neither
// entered nor archived, devices (which a restore refuses) are left out with a "# SKIP: <path>"
// line, sockets are reported with a "#Warning" line and left out.
//
// Refuses with one "#Error..." line, building nothing, an invalid data name and a base folder
// that already holds an entry named like the archive (that entry is left alone), or, with
// "#Error: another insertion of this folder is running; ...", one that a running insertion
// holds. While it runs, a small placeholder file that it keeps locked holds that name; it is
// removed on every exit path, and one that an ended process left (or an empty file, what
// earlier versions left) is removed by the next insertion of the folder. Throws korvane::Error for
// an invalid pattern (before anything is built), ArchiveError or std::filesystem::filesystem_error
// when the archive cannot be built or written (a file that vanishes or cannot be read, a full
// disk): the work under way stops, and the row and the data file stay as they were.
KORVANE_EXPORT void insert_folder(std::string_view data_name, std::string_view base_folder,
                                  std::string_view folder_to_add, std::string_view regex,
                                  bool silent = false);
// The same, reporting the bytes of file content archived so far: with a total of 0 while the
// walk runs (the total is not known before it ends), then once with done == total when the
// whole archive is in the data file, before the row is written. Returns true when the item's
// row was added or gained a version, false after the "#Error" line of a refusal (nothing was
// changed then).
KORVANE_EXPORT bool insert_folder(std::string_view data_name, std::string_view base_folder,
                                  std::string_view folder_to_add, std::string_view regex,
                                  bool silent, const InsertOptions& options);

}  // namespace korvane::insert_data
