// Where the node's files live: the program directory (by default the folder of the running
// executable). Not thread-safe; set it once, before any other call, when embedding.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::locator {

// The program directory as a path text.
std::string module_path();

// The program directory joined with `relative_path` (an absolute path stays as given), with
// every backslash replaced by "/".
std::string create_path(std::string_view relative_path);

// Replaces the program directory for the rest of the process (embedding programs and tests).
void set_module_path(const std::filesystem::path& directory);

}  // namespace korvane::locator
