// The node's settings from the command line: `-p SETTING VALUE` (or `-s SETTING VALUE`) and
// `settings` (or `-s`).
#pragma once

#include <string>

namespace korvane::cli {

// Sets a setting and prints "<name> is now <value>": an existing one, or one that later features
// know and that a node made before them lacks (hello_retry_seconds, a whole number from 1 to 366
// days in seconds; finger_drop_after_failures, 1 to 1000; shared_keep_days, 1 to 36500), which is
// added. "port" takes a whole number from 1 to 65535, any other integer
// setting a whole number, a text setting a text without control characters ("ip" also without
// blanks; no text may be empty, which would read as missing). Throws UsageError for an unknown name
// (listing the known ones) or a malformed value, before anything changes; Failure for a name held
// by several rows (a list, not a setting).
void set_setting(const std::string& name, const std::string& value);

// Prints every setting as "<name> <value>": the integer settings by name, then the text ones.
// With `json` one document {"settings": [{name, value}]} in the same order, integers as numbers.
void print_settings(bool json = false);

}  // namespace korvane::cli
