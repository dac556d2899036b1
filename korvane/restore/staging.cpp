#include "korvane/restore/internal/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/restore/restore_data.hpp"
#include "korvane/util/internal/safe_file.hpp"
#include "korvane/util/stale_files.hpp"

namespace korvane::restore_data {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = ".korvane-restore-";

// Rest between two early syncs of a tree being filled.
constexpr std::chrono::milliseconds kEarlySyncPause{20};

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string fresh_name() {
  static const std::uint64_t salt = std::random_device{}() * 0x9e3779b97f4a7c15ULL;
  // Restores may run on several threads at once, each taking names.
  static std::atomic<std::uint64_t> counter = 0;
  char name[96];
  std::snprintf(
      name, sizeof name, "%.*s%ld-%016llx", static_cast<int>(kPrefix.size()), kPrefix.data(),
      static_cast<long>(::getpid()),
      static_cast<unsigned long long>(salt + (counter.fetch_add(1) + 1) * 0x2545f4914f6cdd1dULL));
  return name;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The names in the folder `dir` (without "." and "..").
std::vector<std::string> names_in(int dir, const fs::path& path) {
  const int fd = ::dup(dir);
  if (fd < 0) throw_errno("cannot list folder", path);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
  if (!listing) {
    const int error = errno;
    ::close(fd);
    throw_errno("cannot list folder", path, error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) throw_errno("cannot list folder", path);
  return names;
}

}  // namespace

bool is_staging_name(std::string_view name) { return name.starts_with(kPrefix); }

Staging::Staging(fs::path folder) : folder_(std::move(folder)), name_(fresh_name()) {
  dir_ = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) throw_errno("cannot open folder", folder_);
  remove_dead_leftovers();
}

Staging::~Staging() {
  early_sync_.reset();
  file_.reset();  // removes a file temporary that was not installed
  if (staged_ && is_folder_) remove_quietly(folder_ / name_);
}

void Staging::remove_dead_leftovers() const {
  LeftoverForm form;
  form.owner = [](std::string_view name) { return owner_after_prefix(name, kPrefix); };
  form.folders = true;
  remove_leftovers(dir_.get(), form);
  // A file is staged as a safe file's temporary.
  remove_stale_temporaries(dir_.get());
}

int Staging::create_file(mode_t mode) {
  file_.emplace(folder_.string(), mode);
  staged_ = true;
  return file_->fd();
}

std::string Staging::create_folder() {
  for (int attempt = 0; ::mkdirat(dir_.get(), name_.c_str(), 0777) != 0; ++attempt) {
    if (errno != EEXIST || attempt > 100) throw_errno("cannot create folder", path());
    name_ = fresh_name();
  }
  staged_ = true;
  is_folder_ = true;
  // The files of a tree are written by the extraction alone, without an fsync each; one syncfs
  // before the install makes them durable. Syncing while they are written overlaps most of
  // that disk work with the extraction. Only a head start: the last sync reports the errors.
  early_sync_.emplace([dir = dir_.get()](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any rest;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      static_cast<void>(::syncfs(dir));
      rest.wait_for(lock, stop, kEarlySyncPause, [] { return false; });
    }
  });
  return path();
}

void Staging::sync_tree() {
  early_sync_.reset();
  // One call puts every file of the tree on disk, instead of one fsync per file.
  if (::syncfs(dir_.get()) != 0) throw_errno("cannot write to disk", path());
}

void Staging::install(const std::string& target, bool replace) {
  if (is_folder_) {
    sync_tree();
    install_folder(target, replace);
  } else {
    if (::fsync(file_->fd()) != 0) throw_errno("cannot write to disk", path());
    if (!file_->close()) throw_errno("cannot write to disk", path());
    install_file(target, replace);
  }
  staged_ = false;
  if (::fsync(dir_.get()) != 0) throw_errno("cannot write to disk", folder_);
}

void Staging::install_file(const std::string& target, bool replace) {
  const int error =
      file_->rename_to(target, replace ? SafeFile::Replace::kYes : SafeFile::Replace::kNo);
  if (error == 0) return;
  if (error == EEXIST) throw RestoreError("destination exists: " + (folder_ / target).string());
  throw_errno("cannot move the restored file into place", folder_ / target, error);
}

void Staging::install_contents(bool replace) {
  sync_tree();
  const UniqueFd tree(
      ::openat(dir_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree) throw_errno("cannot open folder", path());
  std::vector<std::pair<std::string, bool>> moved;  // name, and whether it was exchanged
  try {
    for (const std::string& name : names_in(tree.get(), path())) {
      moved.emplace_back(name, move_in(tree.get(), name, replace));
    }
  } catch (...) {
    // Back the way they came, so that the folder is as it was: an exchanged entry is exchanged
    // again (the old one returns), a moved one goes back into the temporary.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      const char* name = it->first.c_str();
      if (it->second) {
        static_cast<void>(::renameat2(tree.get(), name, dir_.get(), name, RENAME_EXCHANGE));
      } else {
        static_cast<void>(::renameat2(dir_.get(), name, tree.get(), name, RENAME_NOREPLACE));
      }
    }
    throw;
  }
  // What is left in the temporary are the entries that were replaced.
  remove_quietly(path());
  staged_ = false;
  if (::fsync(dir_.get()) != 0) throw_errno("cannot write to disk", folder_);
}

bool Staging::move_in(int tree, const std::string& name, bool replace) {
  const char* entry = name.c_str();
  const fs::path target = folder_ / name;
  if (replace) {
    // The old entry takes the new one's place in the temporary, in one step.
    if (::renameat2(tree, entry, dir_.get(), entry, RENAME_EXCHANGE) == 0) return true;
    if (errno != ENOENT && errno != EINVAL) {
      throw_errno("cannot move the restored entry into place", target);
    }
    if (errno == EINVAL) {
      // A file system that cannot exchange: a plain rename replaces a file or an empty folder.
      if (::renameat(tree, entry, dir_.get(), entry) == 0) return false;
      if (errno == ENOTEMPTY || errno == EEXIST) {
        throw RestoreError("destination folder is not empty: " + target.string());
      }
      throw_errno("cannot move the restored entry into place", target);
    }
  }
  int rc = ::renameat2(tree, entry, dir_.get(), entry, RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // No RENAME_NOREPLACE here: look first (a race with another writer is not guarded against).
    struct stat st {};
    if (::fstatat(dir_.get(), entry, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      rc = ::renameat(tree, entry, dir_.get(), entry);
    }
  }
  if (rc == 0) return false;
  if (errno == EEXIST) throw RestoreError("destination exists: " + target.string());
  throw_errno("cannot move the restored entry into place", target);
}

void Staging::install_folder(const std::string& target, bool replace) {
  const char* from = name_.c_str();
  const char* to = target.c_str();
  if (replace) {
    // The old tree takes the temporary name and is removed once the new one is in place.
    if (::renameat2(dir_.get(), from, dir_.get(), to, RENAME_EXCHANGE) == 0) {
      remove_quietly(path());
      return;
    }
    if (errno != ENOENT && errno != EINVAL) {
      throw_errno("cannot move the restored folder into place", folder_ / target);
    }
  }
  // Takes the place of a missing or empty folder only.
  if (::renameat(dir_.get(), from, dir_.get(), to) == 0) return;
  if (errno == ENOTEMPTY || errno == EEXIST) {
    throw RestoreError("destination folder is not empty: " + (folder_ / target).string());
  }
  throw_errno("cannot move the restored folder into place", folder_ / target);
}

}  // namespace korvane::restore_data
