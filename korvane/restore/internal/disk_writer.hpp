// Writes the members of a folder archive below a root folder, through the root's descriptor.
// Every folder on a member's way is opened by the kernel beneath the root without following a
// symbolic link (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or one component at a time
// with O_NOFOLLOW where openat2 is missing), and the member itself is created without following
// one: whatever earlier members made, no member writes outside the tree or through a link. The
// member policy refuses such names before; this holds even when it would not.
//
// A file costs one open, its writes, a mode and a time stamp and one close; the folder a file is
// in stays open for the next member in it. Nothing is synced here: the tree is made durable as a
// whole before it is moved into place.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "korvane/util/unique_fd.hpp"

struct archive_entry;

namespace korvane::restore_data {

class DiskWriter {
 public:
  // Opens `root`: an absolute path of an empty folder that this process made. Without
  // `openat2`, the folders are always opened one component at a time (for tests; the writer
  // also falls back to it by itself where the system lacks openat2). Throws RestoreError.
  explicit DiskWriter(const std::string& root, bool openat2 = true);

  // Creates the member `entry`, admitted by the member policy: a regular file (then its data
  // follows through write() and it ends with end()), a folder, a symbolic link, a hard link to
  // an earlier member or a named pipe. Missing folders on its way are made. A member replaces
  // an earlier entry of its name, unless that is a folder: folders merge, and a folder that is
  // not empty cannot be replaced. Throws RestoreError naming the member.
  void begin(archive_entry* entry);
  // Writes `size` bytes at `offset` of the regular file begun last.
  void write(const void* data, std::size_t size, std::int64_t offset);
  // Finishes the member begun last: a regular file gets its length, mode and times.
  void end();
  // Gives every folder of the archive its mode and times, the deepest first (a member written
  // into a folder changes its time).
  void close();

 private:
  struct Times {
    timespec atime{0, UTIME_OMIT};
    timespec mtime{0, UTIME_OMIT};
  };
  struct FolderFix {
    mode_t mode = 0;
    Times times;
  };
  // Makes an entry named `leaf` in the folder `dir`; returns 0 or an errno.
  using Maker = std::function<int(int dir, const char* leaf)>;

  // Opens the folder `path` below the root (not the root itself) with `flags` (O_PATH or
  // O_RDONLY); -1 with errno when it cannot.
  int open_folder(const std::string& path, int flags);
  // Makes the folder `path` with the missing folders on its way and opens it (O_PATH).
  int make_folders(const std::string& path);
  // The descriptor of the folder `folder` ("" for the root), made first when `make`; the last
  // one is kept for the next member. -1 with errno when it cannot.
  int folder_of(const std::string& folder, bool make);
  // Runs `make` in the folder of `path`: the folder is made when missing, and an existing entry
  // of the name is removed, each once. Returns the folder's descriptor.
  int create(const std::string& path, const Maker& make);
  // Removes the entry `leaf` (whose path is `path`) of `dir`, if a folder only when empty.
  void remove_entry(int dir, const std::string& path, const std::string& leaf);
  [[noreturn]] void fail(int error) const;
  [[noreturn]] void fail(const std::string& why) const;

  UniqueFd root_;
  bool openat2_;
  std::string member_;  // the name of the member begun last, for messages

  std::string cached_path_;  // the folder whose descriptor is kept
  UniqueFd cached_;

  // The regular file being written.
  UniqueFd file_;
  mode_t file_mode_ = 0;
  timespec file_times_[2]{};
  std::int64_t file_size_ = 0;
  std::int64_t file_end_ = 0;

  std::map<std::string, FolderFix> folders_;  // by normalized path, "" for the root
};

}  // namespace korvane::restore_data
