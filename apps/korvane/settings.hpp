// The node's settings from the command line: `-p SETTING VALUE` (or `-s SETTING VALUE`) and
// `settings` (or `-s`).
#pragma once

#include <string>

namespace korvane::cli {

// Sets a setting and prints "<name> is now <value>": an existing one, or one that later features
// know and that a node made before them lacks (hello_retry_seconds, finger_drop_after_failures,
// shared_keep_days), which is added. A value must be one the setting allows (node::
// setting_value_problem): an integer setting the range the daemon uses it in (any whole number
// from 0 without one), "ip" an IP address, "swicharoo_policy" a policy the swap decision knows,
// "unsecure_nick_name" a nick name, "exclude_ip_list" regular expressions separated by ";" (which
// replace the list's rows, one each), any other text setting a text without control characters;
// no text may be empty. Throws UsageError for an unknown name (listing the known ones) or a value
// the setting does not allow, before anything changes; Failure for another name held by several
// rows (a list, not a setting).
void set_setting(const std::string& name, const std::string& value);

// Prints every setting as "<name> <value>": the integer settings by name, then the text ones.
// With `json` one document {"settings": [{name, value}]} in the same order, integers as numbers.
void print_settings(bool json = false);

// One name a line, sorted, for the shell's completion: "items" the owned items, "settings" every
// setting that -p takes (stored, or known and addable).
void print_names(const std::string& what);

}  // namespace korvane::cli
