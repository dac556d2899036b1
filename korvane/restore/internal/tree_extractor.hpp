// Last stage of a folder restore: the tar members, read by libarchive, checked by the member
// policy and written below a root folder by the disk writer, or only read (check).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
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
  //
  // With a root, the members are written on a thread of its own, through the root's
  // descriptor (the working directory is not used). `tar` is read on that thread. `poll`, when
  // set, runs on the caller's thread every so often meanwhile (without a root, at every piece
  // of `tar`); an exception of it stops the extraction and is rethrown.
  void run(const std::function<void()>& poll = {});

 private:
  // Reads the archive on the calling thread. `stop` ends the reading with an error; `poll`,
  // when set, runs before every piece of `tar`.
  void extract(std::stop_token stop, const std::function<void()>& poll);
  void run_in_root(const std::function<void()>& poll);

  ByteSource& tar_;
  std::optional<std::string> root_;
};

}  // namespace korvane::restore_data
