#include "korvane/restore/internal/disk_writer.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "korvane/restore/internal/member_policy.hpp"
#include "korvane/restore/restore_data.hpp"

namespace korvane::restore_data {

namespace {

constexpr long kNanosPerSecond = 1'000'000'000;
// A file is created owner-only and gets its own mode once written.
constexpr mode_t kNewFileMode = 0600;
// A folder of the archive is created so that its members can be written into it, and gets its
// own mode at the end.
constexpr mode_t kNewFolderMode = 0700;
// A folder that the archive only implies, by a member inside it.
constexpr mode_t kImpliedFolderMode = 0777;  // less the umask

// openat2 gives up with EAGAIN when a rename races with the lookup; a few tries settle it.
constexpr int kOpenat2Tries = 8;

timespec stamp(bool set, time_t seconds, long nanos) {
  if (!set) return {0, UTIME_OMIT};
  return {seconds, nanos >= 0 && nanos < kNanosPerSecond ? nanos : 0};
}

// True when the normalized `path` could lead out of the root: absolute, or with a ".."
// component.
bool leaves_root(const std::string& path) {
  if (path.starts_with('/')) return true;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (path.compare(start, slash - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// Splits `path` into its folder ("" for the root) and its last component.
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

DiskWriter::DiskWriter(const std::string& root, bool openat2)
    : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      openat2_(openat2) {
  if (!root_) {
    throw RestoreError("cannot open the folder to extract into " + root + ": " +
                       std::strerror(errno));
  }
}

void DiskWriter::fail(int error) const { fail(std::strerror(error)); }

void DiskWriter::fail(const std::string& why) const {
  throw RestoreError("cannot write archive member " + quoted_name(member_) + ": " + why);
}

int DiskWriter::open_folder(const std::string& path, int flags) {
  if (openat2_) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kOpenat2Tries; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;
      // No openat2 here (an old kernel, or a sandbox that forbids it): one component at a time.
      if (errno != ENOSYS && errno != EPERM) return -1;
      openat2_ = false;
      break;
    }
    if (openat2_) return -1;
  }
  // The components are those of a normalized member name: no "", "." or "..".
  UniqueFd folder;
  int at = root_.get();
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash - start);
    const bool last = slash == std::string::npos;
    UniqueFd next(
        ::openat(at, part.c_str(), (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    if (last) return next.release();
    folder = std::move(next);
    at = folder.get();
    start = slash + 1;
  }
}

int DiskWriter::make_folders(const std::string& path) {
  UniqueFd folder;
  int at = root_.get();
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash - start);
    if (::mkdirat(at, part.c_str(), kImpliedFolderMode) != 0 && errno != EEXIST) return -1;
    // An entry of that name that is no folder (a link, say) is not gone through.
    UniqueFd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    if (slash == std::string::npos) return next.release();
    folder = std::move(next);
    at = folder.get();
    start = slash + 1;
  }
}

int DiskWriter::folder_of(const std::string& folder, bool make) {
  if (folder.empty()) return root_.get();
  if (cached_ && folder == cached_path_) return cached_.get();
  const int fd = make ? make_folders(folder) : open_folder(folder, O_PATH);
  if (fd < 0) return -1;
  cached_ = UniqueFd(fd);
  cached_path_ = folder;
  return fd;
}

void DiskWriter::remove_entry(int dir, const std::string& path, const std::string& leaf) {
  if (::unlinkat(dir, leaf.c_str(), 0) == 0) return;
  if (errno != EISDIR) fail(errno);
  // Only an empty folder goes; what was cached may have been it or below it.
  if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) != 0) fail(errno);
  cached_.reset();
  cached_path_.clear();
  folders_.erase(path);
}

int DiskWriter::create(const std::string& path, const Maker& make) {
  const auto [folder, leaf] = split(path);
  bool made = false;
  bool removed = false;
  for (;;) {
    const int dir = folder_of(folder, made);
    if (dir < 0) {
      if (errno != ENOENT || made) fail(errno);
      made = true;
      continue;
    }
    const int error = make(dir, leaf.c_str());
    if (error == 0) return dir;
    if (error != EEXIST || removed) fail(error);
    remove_entry(dir, path, leaf);
    removed = true;
  }
}

void DiskWriter::begin(archive_entry* entry) {
  end();
  const char* name = archive_entry_pathname(entry);
  member_ = name != nullptr ? name : "";
  const std::string path = normalized(member_);
  if (leaves_root(path)) fail("it leads out of the folder");
  const mode_t mode = archive_entry_perm(entry) & 0777;
  const timespec times[2] = {stamp(archive_entry_atime_is_set(entry) != 0,
                                   archive_entry_atime(entry), archive_entry_atime_nsec(entry)),
                             stamp(archive_entry_mtime_is_set(entry) != 0,
                                   archive_entry_mtime(entry), archive_entry_mtime_nsec(entry))};

  if (const char* target = archive_entry_hardlink(entry)) {
    // Named, because clang 14 does not yet let a lambda capture a structured binding.
    const std::string target_path = normalized(target);
    if (leaves_root(target_path) || target_path.empty()) fail("its target is outside the folder");
    const std::pair<std::string, std::string> linked = split(target_path);
    const std::string& target_leaf = linked.second;
    UniqueFd held;
    int from = root_.get();
    if (!linked.first.empty()) {
      held = UniqueFd(open_folder(linked.first, O_PATH));
      if (!held) fail(errno);
      from = held.get();
    }
    create(path, [&](int dir, const char* leaf) {
      return ::linkat(from, target_leaf.c_str(), dir, leaf, 0) == 0 ? 0 : errno;
    });
    return;
  }

  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: {
      create(path, [&](int dir, const char* leaf) {
        file_ = UniqueFd(::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  kNewFileMode));
        return file_ ? 0 : errno;
      });
      file_mode_ = mode;
      file_times_[0] = times[0];
      file_times_[1] = times[1];
      file_size_ = archive_entry_size(entry);
      file_end_ = 0;
      return;
    }
    case AE_IFDIR:
      if (!path.empty()) {
        create(path, [&](int dir, const char* leaf) {
          if (::mkdirat(dir, leaf, kNewFolderMode) == 0) return 0;
          const int error = errno;
          struct stat st {};
          // Folders merge: a later member of a folder's name keeps what is in it.
          if (error == EEXIST && ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode)) {
            return 0;
          }
          return error;
        });
      }
      folders_[path] = {mode, {times[0], times[1]}};
      return;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      const int dir = create(path, [&](int at, const char* leaf) {
        return ::symlinkat(target != nullptr ? target : "", at, leaf) == 0 ? 0 : errno;
      });
      if (::utimensat(dir, split(path).second.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(errno);
      }
      return;
    }
    case AE_IFIFO: {
      const std::string leaf = split(path).second;
      const int dir = create(path, [&](int at, const char* name_in_dir) {
        return ::mkfifoat(at, name_in_dir, kNewFileMode) == 0 ? 0 : errno;
      });
      // Just made by this call in a folder reached without links: no link to follow here.
      if (::fchmodat(dir, leaf.c_str(), mode, 0) != 0 ||
          ::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(errno);
      }
      return;
    }
    default:
      // The member policy admits no other type.
      fail(EINVAL);
  }
}

void DiskWriter::write(const void* data, std::size_t size, std::int64_t offset) {
  if (!file_) return;  // data of a hard link member: it is the earlier file's
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(file_.get(), at, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) fail(ENOSPC);
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  file_end_ = std::max(file_end_, offset);
}

void DiskWriter::end() {
  if (!file_) return;
  UniqueFd file = std::move(file_);
  // A sparse member may end in a hole.
  if (file_size_ > file_end_ && ::ftruncate(file.get(), file_size_) != 0) fail(errno);
  if (::fchmod(file.get(), file_mode_) != 0 || ::futimens(file.get(), file_times_) != 0) {
    fail(errno);
  }
  if (!file.close()) fail(errno);
}

void DiskWriter::close() {
  end();
  cached_.reset();
  // Reverse order of names: a folder's members (and their folders) come before the folder.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    member_ = it->first.empty() ? "." : it->first;
    UniqueFd held;
    int fd = root_.get();
    if (!it->first.empty()) {
      held = UniqueFd(open_folder(it->first, O_RDONLY));
      if (!held) fail(errno);
      fd = held.get();
    }
    const timespec times[2] = {it->second.times.atime, it->second.times.mtime};
    if (::fchmod(fd, it->second.mode) != 0 || ::futimens(fd, times) != 0) fail(errno);
  }
  folders_.clear();
}

}  // namespace korvane::restore_data
