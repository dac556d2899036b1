// An item's encrypted data file: written beside its place, moved into place together with the
// commit of its row, and what insertions killed in between left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/internal/safe_file.hpp"

namespace korvane::insert_data::internal {

// The data folder, created owner-only when missing (whatever the umask): the node's data is
// its owner's alone. A folder that exists is left as it is.
void create_owner_only_folder(const std::string& folder);

// Settles what killed installations left in the folder open as `dir_fd`, then removes the
// temporaries of ended processes. Runs while `connection` holds the database's write lock, so no
// live process is between its rename and its commit, and the rows read here are final.
void settle_interrupted(Connection& connection, int dir_fd, const std::string& folder);

// The encrypted data file while it is written: an unnamed file in the destination folder where
// the file system has them (so a killed process leaves nothing behind), otherwise a temporary
// name there. It only takes the item's name in install(). Readable by the owner only.
class PendingFile {
 public:
  explicit PendingFile(std::string folder);

  int fd() const noexcept { return file_.fd(); }
  std::string path() const { return file_.path(); }

  // Settles what killed insertions left in the folder; see settle_interrupted. `connection`
  // holds the write lock.
  void settle(Connection& connection);

  // Moves the written file to `name` (replacing what is there) and then runs `commit`, which
  // commits the row change `row_id` to `version`. When `commit` throws, the previous file under
  // that name, or its absence, is restored before the error travels on; a process killed before
  // the commit has its previous file restored by the next one (see settle_interrupted). Each step
  // is one atomic rename, so the name never shows a partial file. The content reaches the disk
  // before the rename, and the rename before `commit`: after a power cut a committed row never
  // finds an empty or partial file under its name.
  void install(const std::string& name, std::int64_t row_id, std::int64_t version,
               const std::function<void()>& commit);

 private:
  void write_journal(const std::string& journal, const std::string& text);

  SafeFile file_;
};

}  // namespace korvane::insert_data::internal
