#include "korvane/util/stale_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

namespace {

// The process id right after `prefix` in `name`, when a "." or "-" follows it.
std::optional<long> owner_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  long pid = 0;
  std::size_t digits = 0;
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9') {
    pid = pid * 10 + (name[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits == name.size() || (name[digits] != '.' && name[digits] != '-')) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

bool process_is_running(long pid) {
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void remove_stale_files(int dir_fd, std::string_view prefix) {
  // The listing gets a descriptor of its own, so that the caller's stays usable.
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), &::closedir);
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = owner_pid(entry->d_name, prefix);
    if (pid && !process_is_running(*pid)) stale.emplace_back(entry->d_name);
  }
  for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace korvane
