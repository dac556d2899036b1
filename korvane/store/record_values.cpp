/*
 * Turns stored values and settings into optional C++ values, so that a null or unreadable one
 * stays distinct from a real one, except in id_or_zero, which folds it into 0. The rest is a table
 * probe, the node's own address settings and a running tally over versions.
 */
#include "korvane/store/internal/record_values.hpp"

#include <charconv>
#include <system_error>

#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"

namespace korvane::internal {

bool has_table(Connection& connection, std::string_view name) {
  return !connection
              .execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                       {Value(name)})
              .empty();
}

std::int64_t id_or_zero(const Value& value) { return int_or_absent(value).value_or(0); }

std::optional<std::string> optional_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return to_piece(value);
}

std::optional<std::int64_t> optional_int(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return int_or_absent(*value);
}

// The whole trimmed text must be one number: " +42 " gives 42, while "4 2", "12x", a lone "+" and
// 9223372036854775808, one past the 64-bit maximum, give none. The plus is removed by hand because
// std::from_chars accepts only a minus.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(kBlanks) + 1 - begin);
  // One sign at most: "+-5" is no number.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return number;
}

std::optional<std::string> own_address_setting() {
  return configuration::get_configuration_text("ip");
}

std::optional<std::string> own_port_setting() {
  return configuration::get_configuration_text("port");
}

// Sums fingers at the highest version seen, in whatever order they come. From highest 3 with count
// 2, adding (5, 1) restarts the count at 1, (5, 4) makes it 5, and (4, 9) is ignored.
void VersionTally::add(const Value& version, std::int64_t fingers) {
  const auto v = int_or_absent(version);
  if (!v || *v < highest) return;
  if (*v > highest) {
    highest = *v;
    count = 0;
  }
  count += fingers;
}

}  // namespace korvane::internal
