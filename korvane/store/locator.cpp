/*
 * Resolves the directory that node paths hang from: the folder set through set_module_path if
 * there is one, otherwise the folder of the running executable. create_path asks module_path on
 * each call, so a changed override applies to the next path built, while texts already returned
 * keep the old folder.
 */
#include "korvane/store/locator.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

namespace korvane::locator {

namespace {

// The override may be set while other threads resolve paths; each read sees either the old
// or the new folder whole.
std::mutex& override_lock() {
  static std::mutex lock;
  return lock;
}

// Touch the returned reference only while holding override_lock(), as both users below do.
std::optional<std::filesystem::path>& override_path() {
  static std::optional<std::filesystem::path> path;
  return path;
}

std::filesystem::path executable_directory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace

std::string module_path() {
  {
    const std::lock_guard lock(override_lock());
    if (override_path()) return override_path()->string();
  }
  // Worked out once, on the first call without an override; a fallback to the working directory is
  // therefore kept even if the process changes directory later.
  static const std::string directory = executable_directory().string();
  return directory;
}

std::string create_path(std::string_view relative_path) {
  std::string joined = (std::filesystem::path(module_path()) / relative_path).string();
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return joined;
}

void set_module_path(const std::filesystem::path& directory) {
  std::optional<std::filesystem::path> next = directory;
  const std::lock_guard lock(override_lock());
  // After the swap `next` holds the old path; declared before the guard, it is freed only once the
  // lock is released.
  override_path().swap(next);
}

}  // namespace korvane::locator
