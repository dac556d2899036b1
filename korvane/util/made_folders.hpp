// Creating the missing folders of a path, as mkdir -p does, so that they can be taken back: an
// operation that fails after making them leaves no folder it made.
#pragma once

#include <filesystem>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane {

class KORVANE_EXPORT MadeFolders {
 public:
  // Creates every missing folder up to and including `folder`. Throws
  // std::filesystem::filesystem_error "cannot create the folder" (after removing the folders it
  // made) when one cannot be made.
  explicit MadeFolders(const std::filesystem::path& folder);
  // Removes the folders made, innermost first and only while empty, unless keep() was called.
  ~MadeFolders();
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  // The operation succeeded: the folders stay.
  void keep() noexcept { made_.clear(); }

 private:
  void remove() noexcept;

  std::vector<std::filesystem::path> made_;
};

}  // namespace korvane
