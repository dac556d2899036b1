// What each known setting may hold: the integer settings with the ranges the daemon uses them in
// and the text settings with the form the node reads them in. `korvane -p` checks a value here
// before it stores it, and the daemon takes its ranges and built-in defaults from the same rows,
// so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane::node {

struct IntegerRule {
  std::string_view name;
  std::int64_t minimum;
  std::int64_t maximum;
  std::int64_t fallback;  // what the daemon uses while the setting is missing or out of range
  bool optional;          // not among a fresh node's defaults: `-p` adds its row
};

// The integer settings with a range, in no particular order.
KORVANE_EXPORT std::span<const IntegerRule> integer_rules();
// The rule of `name`, or nullptr for a setting without one (any whole number from 0).
KORVANE_EXPORT const IntegerRule* integer_rule(std::string_view name);

// Why `value` cannot be stored in the setting `name` (an integer setting when `integer`), as a
// sentence naming what is allowed ("scheduler_wait_msec must be a whole number from 10 to
// 3600000, not 0"); absent when it can. A text setting without a rule takes any text without
// control characters; an integer one any whole number from 0.
KORVANE_EXPORT std::optional<std::string> setting_value_problem(std::string_view name,
                                                                std::string_view value,
                                                                bool integer);

// The patterns of an `exclude_ip_list` value: regular expressions separated by ";". Absent
// (with `problem` set) when one is empty or not a valid expression.
KORVANE_EXPORT std::optional<std::vector<std::string>> exclude_patterns(std::string_view value,
                                                                        std::string* problem);

}  // namespace korvane::node
