#include "korvane/util/stale_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

namespace {

constexpr std::string_view kTemporaryStart = ".korvane-";
constexpr std::string_view kTemporaryEnd = ".tmp";

// Removes the folder `name` of the folder open as `dir_fd` with all it holds; a symbolic link
// inside is removed, never followed. What cannot be removed stays.
void remove_tree(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
      ::close(fd);
    } else {
      std::vector<std::pair<std::string, bool>> children;  // name, whether a folder
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        struct stat st {};
        const bool folder =
            ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        children.emplace_back(child, folder);
      }
      for (const auto& [child, folder] : children) {
        if (folder) {
          remove_tree(fd, child);
        } else {
          ::unlinkat(fd, child.c_str(), 0);
        }
      }
    }
  }
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool process_is_running(long pid) {
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

namespace {

// The process id that `name` begins with (at most 10 digits) and the number of its digits.
std::pair<long, std::size_t> leading_pid(std::string_view name) {
  long pid = 0;
  std::size_t digits = 0;
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9') {
    pid = pid * 10 + (name[digits] - '0');
    ++digits;
  }
  return {pid, digits};
}

}  // namespace

std::optional<long> owner_after_prefix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto [pid, digits] = leading_pid(name);
  if (digits == 0 || digits == name.size() || (name[digits] != '.' && name[digits] != '-')) {
    return std::nullopt;
  }
  return pid;
}

void remove_leftovers(int dir_fd, const LeftoverForm& form) {
  // Listed first on a descriptor of its own, so that the caller's stays usable and the
  // removals do not disturb the listing.
  std::vector<std::pair<std::string, bool>> dead;  // name, whether a folder
  {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), &::closedir);
    if (!dir) {
      ::close(listing_fd);
      return;
    }
    const uid_t user = ::geteuid();
    while (const dirent* entry = ::readdir(dir.get())) {
      const auto pid = form.owner(entry->d_name);
      if (!pid || process_is_running(*pid)) continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool folder = S_ISDIR(st.st_mode);
      if (folder ? !form.folders : !form.files) continue;
      if (form.own_user_only && st.st_uid != user) continue;
      dead.emplace_back(entry->d_name, folder);
    }
  }
  for (const auto& [name, folder] : dead) {
    if (folder) {
      remove_tree(dir_fd, name);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

void remove_stale_files(int dir_fd, std::string_view prefix) {
  remove_leftovers(dir_fd,
                   {[prefix](std::string_view name) { return owner_after_prefix(name, prefix); }});
}

std::string temporary_name(std::string_view tag) {
  std::string name(kTemporaryStart);
  name += std::to_string(static_cast<long>(::getpid()));
  name += '-';
  name += tag;
  return name += kTemporaryEnd;
}

std::optional<long> temporary_owner(std::string_view name) {
  if (!name.starts_with(kTemporaryStart) || !name.ends_with(kTemporaryEnd)) return std::nullopt;
  name.remove_prefix(kTemporaryStart.size());
  name.remove_suffix(kTemporaryEnd.size());
  const auto [pid, digits] = leading_pid(name);
  // The process id is followed by "-" and a tag of at least one character.
  if (digits == 0 || name.size() < digits + 2 || name[digits] != '-') return std::nullopt;
  if (name.substr(digits + 1).find('/') != std::string_view::npos) return std::nullopt;
  return pid;
}

bool is_temporary_name(std::string_view name) { return temporary_owner(name).has_value(); }

void remove_stale_temporaries(int dir_fd) { remove_leftovers(dir_fd, {temporary_owner}); }

}  // namespace korvane
