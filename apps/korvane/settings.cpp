/*
 * Changes and lists the node's settings, which live in two tables, one for integers and one for
 * texts. A change first finds which table holds the name, since that decides how the value is
 * checked and stored. A name with no row is accepted only if its integer rule is optional, and its
 * row is then added. Values are checked before any write, so a refused one leaves the database
 * untouched. The listings read the same tables, and the name listing shares its set of known names
 * with the unknown-setting message.
 */
#include "apps/korvane/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include "apps/korvane/json.hpp"
#include "apps/korvane/outcome.hpp"
#include "apps/korvane/reports.hpp"
#include "korvane/node/setting_rules.hpp"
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

// Null both for a name without an integer rule and for one whose rule is not optional, so a caller
// can treat either as unknown.
const node::IntegerRule* optional_setting(const std::string& name) {
  const node::IntegerRule* rule = node::integer_rule(name);
  return rule && rule->optional ? rule : nullptr;
}

// No result row, or a count that is not an integer, is taken as 0, which callers read as "not in
// this table".
std::int64_t row_count(const char* sql, const std::string& name) {
  const auto count = db::query_one(sql, {name});
  return count ? int_or_absent(*count).value_or(0) : 0;
}

// The set sorts the names and merges duplicates: an optional setting that already has a row
// appears once.
std::set<std::string> known_set() {
  std::set<std::string> known;
  for (const auto& row : db::query_all("SELECT name FROM configuration_int UNION "
                                       "SELECT name FROM configuration_string")) {
    known.insert(to_piece(row.at(0)));
  }
  for (const node::IntegerRule& rule : node::integer_rules()) {
    if (rule.optional) known.emplace(rule.name);
  }
  return known;
}

std::string known_names() {
  const std::set<std::string> known = known_set();
  std::string names;
  for (const auto& name : known) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// Refuses a value the setting cannot hold, before anything is stored.
void check_value(const std::string& name, const std::string& value, bool integer) {
  if (const auto problem = node::setting_value_problem(name, value, integer)) {
    throw UsageError(*problem);
  }
}

std::int64_t whole_number(const std::string& name, const std::string& text) {
  // The check must come first: stoll alone would read "12abc" as 12 and throw its own exception
  // for "abc".
  check_value(name, text, true);
  return std::stoll(text);
}

// The exclude list is the one setting held by several rows: its patterns replace them all at
// once, one row each, so that a reader sees the old list or the new one.
void set_exclude_list(const std::string& value) {
  std::string problem;
  const auto patterns = node::exclude_patterns(value, &problem);
  if (!patterns) check_value("exclude_ip_list", value, false);  // throws with the message
  auto connection = db::connect();
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  // Old rows go first, so a list of three patterns replaced by "a;b" ends with two rows, not five.
  connection.execute("DELETE FROM configuration_string WHERE name = 'exclude_ip_list'");
  for (const std::string& pattern : *patterns) {
    connection.execute(
        "INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', ?)", {pattern});
  }
  transaction.commit();
  say("exclude_ip_list", "is now", value);
}

}  // namespace

void set_setting(const std::string& name, const std::string& value) {
  if (name == "exclude_ip_list") {
    set_exclude_list(value);
    return;
  }
  for (const Table& table : kTables) {
    const std::int64_t rows = row_count(table.count_sql, name);
    if (rows == 0) continue;
    Setting stored;
    if (table.kind == Kind::kInt) {
      stored = whole_number(name, value);
    } else {
      check_value(name, value, false);
      stored = value;
    }
    // One value cannot replace a list, so two or more rows are refused. This follows the value
    // check, so a bad value is reported first.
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
    // Needed even after the insert, which adds nothing if another command got there first: with 30
    // already added by that command, this still stores our 60.
    static_cast<void>(configuration::set_configuration_value(name, number));
    say(name, "is now", to_piece(number));
    return;
  }
  throw UsageError("unknown setting \"" + name + "\"; the settings are: " + known_names());
}

void print_settings(bool json) {
  JsonList settings('[');
  // Two queries keep integers ahead of texts; rowid gives rows sharing a name, as in the exclude
  // list, a fixed order.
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

// Every argument other than "settings" lists the owned items.
void print_names(const std::string& what) {
  if (what == "settings") {
    for (const std::string& name : known_set()) say(name);
    return;
  }
  for (const auto& row : db::query_all("SELECT DISTINCT name FROM data_owned ORDER BY name")) {
    if (row.at(0).is_text()) say(row.at(0).as_text());
  }
}

}  // namespace korvane::cli
