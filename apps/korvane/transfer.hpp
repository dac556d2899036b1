// The commands that move an item's bytes: insert and restore, with the progress display and
// Ctrl-C handling they share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvane/node.hpp"

namespace korvane::cli {

struct InsertRequest {
  std::string name;
  std::filesystem::path path;        // absolute
  std::vector<std::string> match;    // folders only: paths in which one of these matches are
  std::vector<std::string> glob;     // taken in, and those one of these shell patterns matches;
                                     // with neither, every path is
  std::vector<std::string> exclude;  // folders only; paths in which one matches are left out
  bool quiet = false;
};

// Inserts a file or a folder as the owned item `name` (a new item or a new version). Throws
// Failure when the library refuses or fails, Interrupted when Ctrl-C stopped it; the item is then
// as it was before.
void insert(const Node& node, const InsertRequest& request);

struct RestoreRequest {
  std::string name;
  std::filesystem::path destination;  // absolute
  bool force = false;
  bool raw = false;
  bool quiet = false;       // no progress display
  bool to_output = false;   // a file item to standard output (DEST "-")
  bool from_peers = false;  // fetch the data file back from the item's holders first
};

// Restores the owned item `name` to the destination. Throws Failure or Interrupted, leaving the
// destination as it was.
void restore(const RestoreRequest& request);

}  // namespace korvane::cli
