/*
 * Turns the user's patterns into one RE2 expression and counts what it selects under a folder,
 * without opening the files. Shell patterns are translated by glob_pattern and joined with the
 * regular expressions by selection_pattern, whose result has the form select_folder takes as
 * `match`. select_folder compiles its patterns before the walk, so a bad one throws UsageError
 * before the folder is read.
 */
#include "apps/korvane/folder_selection.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "apps/korvane/interrupt.hpp"
#include "apps/korvane/outcome.hpp"

namespace fs = std::filesystem;

namespace korvane::cli {

namespace {

std::unique_ptr<RE2> compiled(const std::string& pattern, const char* option) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) {
    const bool looks_like_glob = pattern.starts_with('*') || pattern.starts_with('?');
    throw UsageError(std::string(option) + " '" + pattern +
                     "' is not a valid regular expression: " + re->error() +
                     (looks_like_glob ? " (--glob takes shell patterns such as '*.jpg')" : ""));
  }
  return re;
}

}  // namespace

std::string glob_pattern(std::string_view glob) {
  std::string re = glob.starts_with('/') ? "^" : "(?:^|/)";
  std::size_t i = glob.starts_with('/') ? 1 : 0;
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == '*' && glob.substr(i, 3) == "**/") {
      re += "(?:.*/)?";
      i += 3;
    } else if (c == '*' && glob.substr(i, 2) == "**") {
      re += ".*";
      i += 2;
    } else if (c == '*') {
      re += "[^/]*";
      ++i;
    } else if (c == '?') {
      re += "[^/]";
      ++i;
    } else if (c == '[' && glob.find(']', i + 2) != std::string_view::npos) {
      // A set: "]" right after the opening (or its "!") is a member, as in the shell.
      std::size_t end = glob.find(']', i + (glob.substr(i + 1, 1) == "!" ? 3 : 2));
      // In "[!]" the only closing bracket is a member, so the set never ends and its "[" is taken
      // literally.
      if (end == std::string_view::npos) {
        re += "\\[";
        ++i;
        continue;
      }
      std::string_view members = glob.substr(i + 1, end - i - 1);
      std::string set = "[";
      if (members.starts_with('!') || members.starts_with('^')) {
        set += '^';
        members.remove_prefix(1);
      }
      for (const char m : members) {
        if (m == '\\' || m == '[' || m == ']' || m == '^') set += '\\';
        set += m;
      }
      re += set + "]";
      i = end + 1;
    } else {
      re += RE2::QuoteMeta(std::string(1, c));
      ++i;
    }
  }
  return re + "$";
}

std::string selection_pattern(const std::vector<std::string>& match,
                              const std::vector<std::string>& glob) {
  std::vector<std::string> parts;
  for (const std::string& pattern : match) {
    // Checked alone, since "a)|(b" is invalid by itself but would pass once wrapped in a group
    // below.
    compiled(pattern, "--match");
    parts.push_back(pattern);
  }
  for (const std::string& pattern : glob) parts.push_back(glob_pattern(pattern));
  if (parts.size() == 1) return parts.front();
  std::string joined;
  // The groups keep a flag such as (?i) in one part from reaching the next.
  for (const std::string& part : parts) joined += (joined.empty() ? "(?:" : "|(?:") + part + ")";
  return joined;
}

FolderSelection select_folder(const fs::path& folder, const std::string& match,
                              const std::vector<std::string>& exclude) {
  const auto wanted = compiled(match, "--match");
  std::vector<std::unique_ptr<RE2>> unwanted;
  for (const auto& pattern : exclude) unwanted.push_back(compiled(pattern, "--exclude"));

  FolderSelection selection;
  std::uint64_t seen = 0;
  const std::string top = folder.filename().string();
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    // A large tree takes a while to walk: Ctrl-C stops it as it stops the insert.
    if (++seen % 256 == 0) InterruptScope::check();
    const fs::directory_entry& entry = *walk;
    std::error_code ignored;
    const fs::file_status status = entry.symlink_status(ignored);
    if (fs::is_directory(status) || fs::is_block_file(status) || fs::is_character_file(status)) {
      continue;
    }
    // symlink_status does not follow links but is_directory does; a dangling link is no folder and
    // stays in the running.
    if (fs::is_symlink(status) && entry.is_directory(ignored)) continue;
    // For /data/notes the file /data/notes/a/b.txt is matched as notes/a/b.txt; a trailing
    // separator on `folder` would leave `top` empty.
    const std::string path = top + "/" + entry.path().lexically_relative(folder).string();
    if (!RE2::PartialMatch(path, *wanted)) continue;
    if (std::any_of(unwanted.begin(), unwanted.end(),
                    [&](const auto& re) { return RE2::PartialMatch(path, *re); })) {
      continue;
    }
    ++selection.files;
    if (fs::is_regular_file(status)) {
      const auto size = entry.file_size(ignored);
      // A file whose size cannot be read still counts in `files`.
      if (!ignored) selection.bytes += size;
    }
  }
  selection.complete = !error;
  return selection;
}

}  // namespace korvane::cli
