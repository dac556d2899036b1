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
    throw UsageError(std::string(option) + " '" + pattern +
                     "' is not a valid regular expression: " + re->error());
  }
  return re;
}

}  // namespace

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
    if (fs::is_symlink(status) && entry.is_directory(ignored)) continue;
    const std::string path = top + "/" + entry.path().lexically_relative(folder).string();
    if (!RE2::PartialMatch(path, *wanted)) continue;
    if (std::any_of(unwanted.begin(), unwanted.end(),
                    [&](const auto& re) { return RE2::PartialMatch(path, *re); })) {
      continue;
    }
    ++selection.files;
    if (fs::is_regular_file(status)) {
      const auto size = entry.file_size(ignored);
      if (!ignored) selection.bytes += size;
    }
  }
  selection.complete = !error;
  return selection;
}

}  // namespace korvane::cli
