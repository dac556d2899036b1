// Where a restore writes before its result takes the destination's name: a temporary beside the
// destination, a safe file's temporary for a file, or a folder named
// ".korvane-restore-<pid>-<random>", so that a leftover of a killed process is recognised (and
// removed by the next restore in that folder).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "korvane/util/internal/background_task.hpp"
#include "korvane/util/internal/safe_file.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::restore_data {

class Staging {
 public:
  // Opens `folder` (absolute, without symbolic links) and removes the leftovers of restores
  // whose process no longer runs. Throws std::system_error when the folder cannot be opened.
  explicit Staging(std::filesystem::path folder);
  // Removes the temporary unless it was installed.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Creates the temporary as an empty file with `mode` (less the umask) and returns its
  // descriptor (owned by this object).
  int create_file(mode_t mode = 0666);
  // Creates the temporary as an empty folder and returns its absolute path. From then on until
  // the install (or the end of this object) a thread puts what is written there on disk, over
  // and over, so that the sync of the install finds little left to wait for.
  std::string create_folder();
  // Absolute path of the temporary.
  std::string path() const { return file_ ? file_->path() : (folder_ / name_).string(); }

  // Makes the temporary durable (file data, or the whole file system for a folder), gives it
  // the name `target` in the folder, and makes that durable too. Without `replace` an existing
  // file or non-empty folder of that name is kept and RestoreError thrown; with it, the old
  // one is replaced in one step (a folder by exchanging the two, then removing the old tree).
  void install(const std::string& target, bool replace);

  // For a temporary folder created inside the folder it is to land in: makes the tree durable
  // and moves every entry of it into that folder under its own name, touching nothing else
  // there. Without `replace` an existing entry of a name is kept and RestoreError thrown; with
  // it, the old entry is exchanged for the new one in one step and removed at the end. When a
  // move fails, those before it are undone, so the folder is left as it was.
  void install_contents(bool replace);

 private:
  // Moves the entry `name` of the temporary folder `tree` into the folder; true when it was
  // exchanged with an old entry of that name (which is then in `tree`).
  bool move_in(int tree, const std::string& name, bool replace);
  void remove_dead_leftovers() const;
  void install_file(const std::string& target, bool replace);
  void install_folder(const std::string& target, bool replace);
  // Stops the early syncs and makes the whole file system of the folder durable.
  void sync_tree();

  std::filesystem::path folder_;
  UniqueFd dir_;
  std::string name_;
  std::optional<SafeFile> file_;
  bool is_folder_ = false;
  bool staged_ = false;                       // the temporary exists and is ours to remove
  std::optional<BackgroundTask> early_sync_;  // while a temporary folder is being filled
};

// True when `name` is the name of a restore's temporary.
bool is_staging_name(std::string_view name);

}  // namespace korvane::restore_data
