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

constexpr std::string_view kTemporaryStart = ".korvane-";
constexpr std::string_view kTemporaryEnd = ".tmp";

// The names of a folder for which `pick` is true, listed on a descriptor of their own, so that
// the caller's stays usable.
template <class Pick>
std::vector<std::string> entries(int dir_fd, Pick pick) {
  std::vector<std::string> picked;
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return picked;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), &::closedir);
  if (!dir) {
    ::close(listing_fd);
    return picked;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    if (pick(std::string_view(entry->d_name))) picked.emplace_back(entry->d_name);
  }
  return picked;
}

}  // namespace

bool process_is_running(long pid) {
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void remove_stale_files(int dir_fd, std::string_view prefix) {
  const auto stale = entries(dir_fd, [&](std::string_view name) {
    const auto pid = owner_pid(name, prefix);
    return pid && !process_is_running(*pid);
  });
  for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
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
  long pid = 0;
  std::size_t digits = 0;
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9') {
    pid = pid * 10 + (name[digits] - '0');
    ++digits;
  }
  // The process id is followed by "-" and a tag of at least one character.
  if (digits == 0 || name.size() < digits + 2 || name[digits] != '-') return std::nullopt;
  if (name.substr(digits + 1).find('/') != std::string_view::npos) return std::nullopt;
  return pid;
}

bool is_temporary_name(std::string_view name) { return temporary_owner(name).has_value(); }

void remove_stale_temporaries(int dir_fd) {
  const auto stale = entries(dir_fd, [](std::string_view name) {
    const auto pid = temporary_owner(name);
    return pid && !process_is_running(*pid);
  });
  for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace korvane
