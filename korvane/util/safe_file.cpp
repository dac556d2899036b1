/*
 * Writes a new file beside its target and moves it into place only when complete, so a reader of
 * the target name never meets half-written content. The constructor opens the folder and creates
 * the file, either without a name or under a temporary one; later steps work relative to that
 * folder descriptor. After the writes, install syncs the data, names the file, renames it and
 * syncs the folder. Until the rename succeeds, the destructor removes the temporary name.
 */
#include "korvane/util/internal/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/stale_files.hpp"

namespace korvane {

namespace {

constexpr int kNameAttempts = 100;

[[noreturn]] void throw_errno(const char* what, const std::string& path, int error = errno) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// The salt is drawn once per process and the counter separates calls within it: with salt 0x1f the
// third call gives "0000001f-2".
std::string unique_tag() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  char tag[32];
  std::snprintf(tag, sizeof tag, "%08x-%u", salt, counter++);
  return tag;
}

SafeFile::SafeFile(std::string folder, mode_t mode, bool unnamed) : folder_(std::move(folder)) {
  dir_ = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) throw_errno("cannot open folder", folder_);
  if (unnamed) {
    // An unnamed file can only be given a name through /proc; without it, a named one.
    fd_ = UniqueFd(::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_ && ::access(proc_path(fd_.get()).c_str(), F_OK) != 0) fd_.reset();
  }
  // Also reached when the open itself failed, as on file systems without O_TMPFILE.
  if (!fd_) create_named(mode);
}

SafeFile::~SafeFile() {
  if (!installed_ && !temporary_.empty()) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
}

std::string SafeFile::path() const {
  return folder_ + "/" + (temporary_.empty() ? "(new)" : temporary_);
}

void SafeFile::create_named(mode_t mode) {
  for (int attempt = 0; !fd_; ++attempt) {
    temporary_ = temporary_name(unique_tag());
    fd_ = UniqueFd(::openat(dir_.get(), temporary_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // Only a taken name is worth another try with a fresh tag; other errors end the loop at once.
    if (!fd_ && (errno != EEXIST || attempt > kNameAttempts)) {
      const int error = errno;
      temporary_.clear();
      throw_errno("cannot create file", folder_, error);
    }
  }
}

void SafeFile::write(std::string_view text) {
  if (const auto error = write_all(fd_.get(), text)) {
    throw_errno("cannot write file", path(), error.value());
  }
}

void SafeFile::sync() {
  if (::fsync(fd_.get()) != 0) throw_errno("cannot write file", path());
}

void SafeFile::name() {
  if (!temporary_.empty() || installed_) return;
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(unique_tag());
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file
    // itself. linkat never replaces an existing name, hence the retry on EEXIST.
    if (::linkat(AT_FDCWD, proc_path(fd_.get()).c_str(), dir_.get(), name.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(name);
      return;
    }
    if (errno != EEXIST || attempt > kNameAttempts)
      throw_errno("cannot name the new file", folder_);
  }
}

void SafeFile::sync_folder() {
  if (::fsync(dir_.get()) != 0) throw_errno("cannot write folder", folder_);
}

// Returns 0 or an errno value instead of throwing. The file needs a temporary name first: an
// unnamed or already installed one gives EINVAL.
int SafeFile::rename_to(const std::string& target, Replace replace) noexcept {
  if (temporary_.empty() || installed_) return EINVAL;
  const char* from = temporary_.c_str();
  const char* to = target.c_str();
  int rc = replace == Replace::kYes
               ? ::renameat(dir_.get(), from, dir_.get(), to)
               : ::renameat2(dir_.get(), from, dir_.get(), to, RENAME_NOREPLACE);
  if (rc != 0 && replace == Replace::kNo && (errno == EINVAL || errno == ENOSYS)) {
    // No RENAME_NOREPLACE here: a hard link cannot take an existing name either.
    rc = ::linkat(dir_.get(), from, dir_.get(), to, 0);
    if (rc == 0) ::unlinkat(dir_.get(), from, 0);
  }
  if (rc != 0) return errno;
  installed_ = true;
  temporary_.clear();
  return 0;
}

// Syncing first keeps a crash from leaving the target name on missing data. If sync_folder throws,
// the file is already in place and stays there.
void SafeFile::install(const std::string& target, Replace replace) {
  sync();
  name();
  if (const int error = rename_to(target, replace)) {
    throw_errno("cannot move the new file into place", folder_ + "/" + target, error);
  }
  sync_folder();
}

}  // namespace korvane
