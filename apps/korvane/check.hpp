// The check command: reads owned items back without writing anything.
#pragma once

#include <string>
#include <vector>

namespace korvane::cli {

// Checks the named owned items, or every one when `names` is empty, printing "ok <name>" or
// "FAILED <name>: <reason>" per item. Throws Failure when any item failed.
// With `json` one document {"items": [{name, ok, reason}], "failed": N} instead of the lines
// (reason only for a failed item).
void check(const std::vector<std::string>& names, bool json = false);

}  // namespace korvane::cli
