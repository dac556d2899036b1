/*
 * Looks up named settings in a text table and an integer table and writes changes back. A lookup
 * tries the text table, then the integer table, then the caller's default, and passes over an
 * empty or zero value as if the row were absent. The typed getters go through that one lookup and
 * convert what it finds, so they share its order and its warning.
 */
#include "korvane/store/configuration.hpp"

#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/record_values.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"

namespace korvane {

std::string to_piece(const Setting& setting) {
  if (const auto* text = std::get_if<std::string>(&setting)) return *text;
  return std::to_string(std::get<std::int64_t>(setting));
}

namespace configuration {

namespace {

// Integer conversion of a configuration_int value that SQLite kept as text (or as a real beyond
// the 64-bit range, whose text is no decimal number either).
std::int64_t parse_integer(const std::string& text) {
  if (const auto number = internal::parse_decimal(text)) return *number;
  throw Error("invalid literal for int() with base 10: '" + text + "'");
}

// Tells whether a stored value counts as unset: 0, 0.0, empty text or an empty blob. The text "0"
// is not empty, so it counts as set. NULL needs no case here because query_one already turns it
// into absent.
bool is_zero(const Value& value) {
  return (value.is_int() && value.as_int() == 0) || (value.is_real() && value.as_real() == 0.0) ||
         (value.is_text() && value.as_text().empty()) ||
         (value.is_blob() && value.as_blob().empty());
}

}  // namespace

std::optional<Setting> get_configuration_value(std::string_view name,
                                               std::optional<Setting> default_value) {
  // This test must come before the queries: they connect through connect(), which ends the process
  // when the node database is missing.
  if (!database_connection::database_exists()) return default_value;
  const auto text = database_connection::query_one(
      "SELECT value FROM configuration_string WHERE name = ?", {Value(name)});
  if (text && !is_zero(*text)) return to_piece(*text);
  const auto number = database_connection::query_one(
      "SELECT value FROM configuration_int WHERE name = ?", {Value(name)});
  if (number && !is_zero(*number)) {
    if (const auto integer = int_or_absent(*number)) return *integer;
    return parse_integer(to_piece(*number));
  }
  // An integer setting stored as 0 also gets here, so without a default the caller sees it as
  // absent.
  const std::string shown_default = default_value ? to_piece(*default_value) : "None";
  say("#WARNING, could not find information in config file, uses default value[", shown_default,
      "], entry missing=", name);
  return default_value;
}

std::optional<std::string> get_configuration_text(std::string_view name) {
  const auto value = get_configuration_value(name);
  if (!value) return std::nullopt;
  return to_piece(*value);
}

std::optional<std::int64_t> get_configuration_int(std::string_view name) {
  const auto value = get_configuration_value(name);
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) return *number;
  return parse_integer(std::get<std::string>(*value));
}

std::int64_t set_configuration_value(std::string_view name, const Setting& value) {
  Connection connection = database_connection::connect();
  const bool text = std::holds_alternative<std::string>(value);
  const Value stored =
      text ? Value(std::get<std::string>(value)) : Value(std::get<std::int64_t>(value));
  connection.execute(text ? "UPDATE configuration_string SET value = ? WHERE name = ?"
                          : "UPDATE configuration_int SET value = ? WHERE name = ?",
                     {stored, Value(std::string(name))});
  // changes() counts per connection, so it has to run on the one that did the UPDATE. It counts
  // matched rows, even those that already held the value.
  const std::int64_t changed = connection.execute("SELECT changes()").at(0).at(0).as_int();
  connection.commit();
  return changed;
}

// Queries the table directly because get_configuration_value stops at the first row, while this
// name may have several. No default or warning applies: no rows give an empty list.
std::vector<std::string> get_exclude_ip_list() {
  std::vector<std::string> patterns;
  for (const Row& row : database_connection::query_all(
           "SELECT value FROM configuration_string WHERE name = ?", {Value("exclude_ip_list")})) {
    patterns.push_back(to_piece(row.at(0)));
  }
  return patterns;
}

}  // namespace configuration
}  // namespace korvane
