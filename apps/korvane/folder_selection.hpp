// What a folder insert will take in, found before any archive is built: a pattern that selects
// no file is a mistake the user should hear of, not an empty item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// The one regular expression that takes in what any of `match` (regular expressions) or `glob`
// (shell patterns) selects; empty, which takes in everything, when both are empty. Throws
// UsageError for an invalid regular expression, with a hint at --glob where it looks like one.
std::string selection_pattern(const std::vector<std::string>& match,
                              const std::vector<std::string>& glob);

// A shell pattern as a regular expression over the paths of a folder insert: "*" and "?" stand
// for any characters but "/" (any number, one), "**" for any characters, "[...]" (or "[!...]")
// for one of a set (or none of it). A pattern matches at the start of a path component and to
// the end of the path: "*.jpg" takes in every JPEG file, "2026/*.txt" the text files of every
// folder named 2026; a leading "/" ties it to the top folder ("/notes/*.txt").
std::string glob_pattern(std::string_view glob);

}  // namespace korvane::cli
