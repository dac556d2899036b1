// Helpers shared by the store's modules (and the swap candidate choice): reading
// column values the way every record operation reads them, the node's own address settings, and
// the tally of an item's fingers by version. Not part of the installed API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/store/value.hpp"

namespace korvane {
class Connection;
}

namespace korvane::internal {

// Whether the database of `connection` has a table `name` (tables made on first use).
bool has_table(Connection& connection, std::string_view name);

// An id column: its integer value, or 0 (which no row has as id) for anything else.
std::int64_t id_or_zero(const Value& value);

// A column value as text (numbers in decimal); null reads as absent.
std::optional<std::string> optional_text(const Value& value);

// An integer column value; absent for no value, null, and anything that is not a number.
std::optional<std::int64_t> optional_int(const std::optional<Value>& value);

// Decimal text as a number: optional blanks around one optional sign and digits. Absent for
// anything else and for a number beyond the 64-bit range.
std::optional<std::int64_t> parse_decimal(std::string_view text);

// This node's own `ip` and `port` settings as text, or absent when missing.
std::optional<std::string> own_address_setting();
std::optional<std::string> own_port_setting();

// An item's current finger version (the highest, never below 0) and how many of its fingers
// hold it, gathered from (data_version, number of fingers) groups.
struct VersionTally {
  std::int64_t highest = 0;
  std::int64_t count = 0;

  void add(const Value& version, std::int64_t fingers);
};

}  // namespace korvane::internal
