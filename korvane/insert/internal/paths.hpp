// Paths and errors as the insertions name them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::insert_data::internal {

[[noreturn]] inline void throw_errno(const char* what, const std::string& path, int error = errno) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

// Joins like the usual path join: an absolute `file` stands alone, and no "/" is doubled.
inline std::string join_path(std::string_view folder, std::string_view file) {
  if (file.starts_with('/') || folder.empty()) return std::string(file);
  std::string joined(folder);
  if (!joined.ends_with('/')) joined += '/';
  return joined += file;
}

// `text` with every backslash read as "/".
inline std::string with_slashes(std::string_view text) {
  std::string result(text);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

}  // namespace korvane::insert_data::internal
