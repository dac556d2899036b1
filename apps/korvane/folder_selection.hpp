// What a folder insert will take in, found before any archive is built: a pattern that selects
// no file is a mistake the user should hear of, not an empty item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::cli {

struct FolderSelection {
  std::uint64_t files = 0;  // entries the archive will hold (files, links, pipes)
  std::uint64_t bytes = 0;  // content bytes of the regular files among them
  bool complete = true;     // false when a folder could not be walked to its end
};

// Walks `folder` as the folder insert does (its paths begin with the folder's own name, links to
// folders are not entered, devices are left out) and counts the entries whose path `match`
// matches and no `exclude` pattern matches. Throws UsageError for an invalid pattern,
// Interrupted on Ctrl-C.
FolderSelection select_folder(const std::filesystem::path& folder, const std::string& match,
                              const std::vector<std::string>& exclude);

}  // namespace korvane::cli
