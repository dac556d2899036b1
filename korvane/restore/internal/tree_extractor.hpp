// Last stage of a folder restore: the tar members, checked by the member policy and written
// below a root folder by libarchive's disk writer with its secure flags, or only read (check).
#pragma once

#include <optional>
#include <string>

#include "korvane/restore/internal/byte_source.hpp"

namespace korvane::restore_data {

class TreeExtractor {
 public:
  // Reads the tar stream of `tar`. With `root` (an absolute path without symbolic links, of an
  // empty folder this process made) the members are written below it; without, they are only
  // read to the end, every byte of them.
  TreeExtractor(ByteSource& tar, std::optional<std::string> root);

  // Throws RestoreError for a refused member (naming it), a corrupt archive, or a member that
  // cannot be written; the errors of `tar` travel as they are. What was written below the
  // root stays; the caller removes it.
  void run();

 private:
  ByteSource& tar_;
  std::optional<std::string> root_;
};

}  // namespace korvane::restore_data
