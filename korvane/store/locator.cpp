#include "korvane/store/locator.hpp"

#include <algorithm>
#include <optional>

namespace korvane::locator {

namespace {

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
  if (override_path()) return override_path()->string();
  static const std::string directory = executable_directory().string();
  return directory;
}

std::string create_path(std::string_view relative_path) {
  std::string joined = (std::filesystem::path(module_path()) / relative_path).string();
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return joined;
}

void set_module_path(const std::filesystem::path& directory) { override_path() = directory; }

}  // namespace korvane::locator
