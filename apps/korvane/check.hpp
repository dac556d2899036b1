// The check command: reads owned items back without writing anything.
#pragma once

#include <string>
#include <vector>

namespace korvane::cli {

// Checks the named owned items, or every one when `names` is empty, printing "ok <name>" or
// "FAILED <name>: <reason>" per item. Throws Failure when any item failed.
void check(const std::vector<std::string>& names);

}  // namespace korvane::cli
