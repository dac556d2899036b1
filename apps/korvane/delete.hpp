// The delete command: removes an owned item with everything the node keeps of it.
#pragma once

#include <string>

namespace korvane::cli {

struct DeleteRequest {
  std::string name;
  bool yes = false;  // confirmed on the command line: no question asked
};

// Removes the owned item `name`: its fingers, its row, its encrypted data file and its two
// address translation files. Without `yes` it asks on the terminal first, and throws
// UsageError when standard input is not a terminal. Throws Failure for an unknown item, an
// answer other than yes, or a file that cannot be removed (the rows are gone by then, which the
// message says).
void delete_item(const DeleteRequest& request);

}  // namespace korvane::cli
