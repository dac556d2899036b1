// Where the node's files live: the program directory (by default the folder of the running
// executable). Safe to call from several threads; a program that changes the folder while
// other threads work on the node decides itself which files those threads meant.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::locator {

// The program directory as a path text.
KORVANE_EXPORT std::string module_path();

// The program directory joined with `relative_path` (an absolute path stays as given), with
// every backslash replaced by "/".
KORVANE_EXPORT std::string create_path(std::string_view relative_path);

// Replaces the program directory for the rest of the process (embedding programs and tests).
KORVANE_EXPORT void set_module_path(const std::filesystem::path& directory);

}  // namespace korvane::locator
