#include "apps/korvane/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string_view>

#include "apps/korvane/json.hpp"
#include "apps/korvane/outcome.hpp"
#include "apps/korvane/reports.hpp"
#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/util/console.hpp"

namespace korvane::cli {

namespace {

namespace db = database_connection;

enum class Kind { kInt, kText };

struct Table {
  Kind kind;
  const char* count_sql;
};

constexpr Table kTables[] = {
    // The text table first: a name found in both is read from there.
    {Kind::kText, "SELECT count(*) FROM configuration_string WHERE name = ?"},
    {Kind::kInt, "SELECT count(*) FROM configuration_int WHERE name = ?"},
};

// Settings that later features read and that a node made before them lacks: each has a
// built-in default until it is set, and setting it adds its row.
struct OptionalSetting {
  const char* name;
  std::int64_t minimum;
  std::int64_t maximum;  // the daemon falls back to its default beyond these
};

constexpr OptionalSetting kOptionalSettings[] = {
    // How long after an attempt a peer is due for another hello: a second to 366 days.
    {"hello_retry_seconds", 1, 366 * 86400},
    // Failed audits of a copy in a row after which its finger is dropped.
    {"finger_drop_after_failures", 1, 1000},
    // Days after which a holder deletes a copy its owner neither audited, pushed nor fetched.
    {"shared_keep_days", 1, 36500},
    {"swap_credit_mb", 0, 1000000},
    {"holder_grace_minutes", 1, 10080},
};

const OptionalSetting* optional_setting(const std::string& name) {
  for (const OptionalSetting& setting : kOptionalSettings) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

std::int64_t row_count(const char* sql, const std::string& name) {
  const auto count = db::query_one(sql, {name});
  return count ? int_or_absent(*count).value_or(0) : 0;
}

std::string known_names() {
  std::set<std::string> known;
  for (const auto& row : db::query_all("SELECT name FROM configuration_int UNION "
                                       "SELECT name FROM configuration_string")) {
    known.insert(to_piece(row.at(0)));
  }
  for (const OptionalSetting& setting : kOptionalSettings) known.insert(setting.name);
  std::string names;
  for (const auto& name : known) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

std::int64_t whole_number(const std::string& name, const std::string& text) {
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || text[0] == '-' || error != std::errc() || stop != end) {
    throw UsageError(name + " takes a whole number, not \"" + text + "\"");
  }
  if (name == "port" && (number < 1 || number > 65535)) {
    throw UsageError("port must be a whole number from 1 to 65535, not " + text);
  }
  const OptionalSetting* known = optional_setting(name);
  if (known && (number < known->minimum || number > known->maximum)) {
    throw UsageError(name + " must be a whole number from " + std::to_string(known->minimum) +
                     " to " + std::to_string(known->maximum) + ", not " + text);
  }
  return number;
}

void check_text(const std::string& name, const std::string& text) {
  if (text.empty()) throw UsageError(name + " cannot be set to an empty text");
  const bool bad = std::any_of(text.begin(), text.end(), [&](unsigned char c) {
    return c < 0x20 || c == 0x7f || (name == "ip" && c == ' ');
  });
  if (bad) {
    throw UsageError(name == "ip" ? "ip takes an address without blanks or control characters"
                                  : name + " takes a text without control characters");
  }
}

}  // namespace

void set_setting(const std::string& name, const std::string& value) {
  for (const Table& table : kTables) {
    const std::int64_t rows = row_count(table.count_sql, name);
    if (rows == 0) continue;
    Setting stored;
    if (table.kind == Kind::kInt) {
      stored = whole_number(name, value);
    } else {
      check_text(name, value);
      stored = value;
    }
    if (rows > 1) {
      throw Failure(name + " is held by " + std::to_string(rows) +
                    " rows, a list rather than one setting; it was left as it is");
    }
    static_cast<void>(configuration::set_configuration_value(name, stored));
    say(name, "is now", to_piece(stored));
    return;
  }
  if (optional_setting(name) != nullptr) {
    const std::int64_t number = whole_number(name, value);
    // One statement, so that two commands at once add one row between them.
    db::insert(
        "INSERT INTO configuration_int (name, value) SELECT ?1, ?2 WHERE NOT EXISTS "
        "(SELECT 1 FROM configuration_int WHERE name = ?1)",
        {name, number});
    static_cast<void>(configuration::set_configuration_value(name, number));
    say(name, "is now", to_piece(number));
    return;
  }
  throw UsageError("unknown setting \"" + name + "\"; the settings are: " + known_names());
}

void print_settings(bool json) {
  JsonList settings('[');
  for (const char* sql : {"SELECT name, value FROM configuration_int ORDER BY name, rowid",
                          "SELECT name, value FROM configuration_string ORDER BY name, rowid"}) {
    for (const auto& row : db::query_all(sql)) {
      if (json) {
        settings.add(JsonList('{')
                         .add("name", json_value(row.at(0)))
                         .add("value", json_value(row.at(1)))
                         .text());
      } else {
        say(to_piece(row.at(0)), to_piece(row.at(1)));
      }
    }
  }
  if (json) print_json(JsonList('{').add("settings", settings.text()).text());
}

}  // namespace korvane::cli
