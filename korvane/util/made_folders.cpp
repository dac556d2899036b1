/*
 * Walks up from the wanted folder to the nearest existing ancestor, then makes the missing ones
 * downwards, recording only those its own mkdir created.
 */
#include "korvane/util/made_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

MadeFolders::MadeFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code unknown;
  // With only /a present, /a/b/c gathers /a/b/c, then /a/b; a dangling symlink counts as present.
  for (fs::path path = folder;
       path.has_relative_path() && !fs::exists(fs::symlink_status(path, unknown));
       path = path.parent_path()) {
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made_.push_back(*it);
    } else if (errno != EEXIST) {
      // Saved before remove(), whose rmdir calls may change errno; a throwing constructor runs no
      // destructor, hence the explicit call.
      const std::error_code error(errno, std::generic_category());
      remove();
      throw fs::filesystem_error("cannot create the folder", *it, error);
    }
  }
}

MadeFolders::~MadeFolders() { remove(); }

void MadeFolders::remove() noexcept {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  made_.clear();
}

}  // namespace korvane
