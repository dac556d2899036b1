// Settings lookup: the node's settings live in the tables configuration_string and
// configuration_int of the node database and are read afresh at every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane {

// A setting's value: text from configuration_string, integer from configuration_int.
using Setting = std::variant<std::int64_t, std::string>;

// Plain text form: the text, or the integer in decimal.
KORVANE_EXPORT std::string to_piece(const Setting& setting);

namespace configuration {

// The setting `name`: from configuration_string when its value there is present and not empty,
// else from configuration_int when present and not zero, else `default_value` after printing
// the "#WARNING, could not find information in config file, ..." line. Without a node database
// the default is returned silently. Throws korvane::Error when the integer table holds text that
// is not a number (one sign at most) or a real beyond the 64-bit range.
KORVANE_EXPORT std::optional<Setting> get_configuration_value(
    std::string_view name, std::optional<Setting> default_value = {});

// The setting as decimal text (an integer setting turned into text), or absent.
KORVANE_EXPORT std::optional<std::string> get_configuration_text(std::string_view name);
// The setting as an integer (a text setting parsed as a decimal number), or absent.
KORVANE_EXPORT std::optional<std::int64_t> get_configuration_int(std::string_view name);

// Writes `value` into every row named `name` of the table of its kind (configuration_string for
// text, configuration_int for an integer) and commits; returns how many rows changed. A setting
// without a row there gets none: settings are added only by the node database's defaults.
// Throws DatabaseError for engine errors.
KORVANE_EXPORT std::int64_t set_configuration_value(std::string_view name, const Setting& value);

// Every configuration_string value named "exclude_ip_list", in the engine's row order.
KORVANE_EXPORT std::vector<std::string> get_exclude_ip_list();

}  // namespace configuration
}  // namespace korvane
