#include "korvane/store/status_reports.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korvane/store/audit_schedule.hpp"
#include "korvane/store/data_usage.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/helpers.hpp"

namespace korvane::database_query {

namespace {

// Counters come from a file a damaged disk or a foreign program may have written, so they can
// be anywhere in the 64-bit range: the rates are computed in 128 bits, where (tries - fails)
// times 10000 cannot overflow and INT64_MIN / -1 is an ordinary quotient.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 WideMagnitude;

std::string to_decimal(Wide number) {
  const bool negative = number < 0;
  WideMagnitude magnitude =
      negative ? WideMagnitude(0) - static_cast<WideMagnitude>(number) : WideMagnitude(number);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

// Whole part of 10000 * (tries - fails) / tries, as a percentage with at most two decimals and
// at least one: 10000 -> "100.0", 6666 -> "66.66", 1250 -> "12.5". Needs tries != 0.
std::string success_rate_text(std::int64_t tries, std::int64_t fails) {
  const Wide basis_points = (Wide(tries) - fails) * 10000 / tries;
  const Wide whole = basis_points / 100;
  const int cents = static_cast<int>(basis_points < 0 ? -(basis_points % 100) : basis_points % 100);
  std::string text = (basis_points < 0 && whole == 0 ? "-" : "") + to_decimal(whole) + ".";
  text += static_cast<char>('0' + cents / 10);
  if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
  return text;
}

// The success rate of a peer's counters as stored, or "---" when they are not two integers
// with tries other than 0.
std::string success_rate_text(const Value& tries, const Value& fails) {
  const auto t = int_or_absent(tries);
  const auto f = int_or_absent(fails);
  if (!t || *t == 0 || !f) return "---";
  return success_rate_text(*t, *f);
}

// Whole part of 100 * (tries - fails) / tries followed by "%", or "---" when never tried.
std::string finger_percent_text(const Value& tries, const Value& fails) {
  const auto t = int_or_absent(tries);
  const auto f = int_or_absent(fails);
  if (!t || *t == 0 || !f) return "---";
  return to_decimal((Wide(*t) - *f) * 100 / *t) + "%";
}

std::int64_t count_rows(std::string_view sql) {
  return int_or_absent(database_connection::query_one(sql).value_or(Value(0))).value_or(0);
}

}  // namespace

// The size of the item's data file for the report. A data file that cannot be measured (a
// symbolic-link loop, say) is reported and counts as 0, so one bad entry does not end the report.
std::int64_t measured_size(std::int64_t data_id) {
  try {
    return get_owned_file_size(data_id);
  } catch (const std::filesystem::filesystem_error& error) {
    say("#Warning: cannot measure file:", error.path1().string() + ":", error.code().message());
    return 0;
  }
}

namespace {

constexpr const char* kOwnedHeader =
    "<fingers> <Name>    <version>   <Original file/folder name>   <size> ";

// One item's line of the owned data report, from its id, name, original name and version; with
// `reason`, the line that says why it is short of copies below it.
void say_owned_item(const Row& row, bool reason) {
  const std::int64_t id = row.at(0).as_int();
  const std::optional<std::int64_t> wanted = get_wanted_fingers(id);
  const std::int64_t fingers = get_number_of_fingers(id);
  const std::int64_t size = measured_size(id);
  say(to_piece(fingers) + "/" + to_piece(wanted) + " \t  [" + to_piece(row.at(1)) + "]  \t" +
      to_piece(row.at(3)) + " \t " + to_piece(row.at(2)) + " " + " \t " +
      helpers::human_readable_file_size(size));
  if (!reason) return;
  // The copies at the version a restore would fetch, and how the latest audit of one went.
  if (const ItemAudits audits = get_item_audit_summary(id);
      audits.current_fingers > 0 || fingers > 0) {
    std::string line = "    fingers at version " + std::to_string(audits.version) + ": " +
                       std::to_string(audits.current_fingers) + "; last audit";
    if (audits.last && audits.last->last_unixtime && audits.last->outcome) {
      line += " " + utc_time_text(*audits.last->last_unixtime) +
              " UTC: " + outcome_text(*audits.last->outcome);
    } else {
      line += ": none yet";
    }
    say(line);
  }
  if (const auto why = get_shortfall_text(id, fingers, wanted)) {
    say("    why short: " + *why);
  }
}

}  // namespace

void flush_owned_data() {
  const Rows rows = database_connection::query_all(
      "SELECT id, name, originalfilename, data_version FROM data_owned");
  say("Owned data:", rows.size());
  say(kOwnedHeader);
  for (const Row& row : rows) say_owned_item(row, false);
}

std::optional<std::string> get_shortfall_text(std::int64_t data_id, std::int64_t fingers,
                                              std::optional<std::int64_t> wanted) {
  const bool recorded = database_connection::query_one(
                            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                            "name = 'owned_shortfall'")
                            .has_value();
  if (recorded) {
    const auto reason = database_connection::query_one(
        "SELECT reason FROM owned_shortfall WHERE dataid = ?", {data_id});
    if (reason && reason->is_text() && !reason->as_text().empty()) return reason->as_text();
  }
  if (wanted && fingers < *wanted) return "not looked at yet (is korvane serve running?)";
  return std::nullopt;
}

void flush_owned_data_apart() {
  const Rows items = database_connection::query_all(
      "SELECT id, name, originalfilename, data_version FROM data_owned WHERE pubkey IS NOT NULL");
  const Rows registry = database_connection::query_all(
      "SELECT id, name, originalfilename, data_version FROM data_owned WHERE pubkey IS NULL");
  say("Owned data:", items.size());
  say(kOwnedHeader);
  for (const Row& row : items) say_owned_item(row, true);
  if (registry.empty()) return;
  say("Registry items: " + to_piece(registry.size()) +
      " (where the copies of the items above are)");
  for (const Row& row : registry) say_owned_item(row, true);
}

void flush_shared_data() {
  const std::int64_t count = count_rows("SELECT COUNT(*) FROM data_shared");
  const std::int64_t total = get_shared_files_size();
  say("Number of shared data:", count, "  Total size: " + helpers::human_readable_file_size(total));
}

void flush_known_nodes() {
  const std::int64_t bad = count_rows(
      "SELECT COUNT(*) FROM node WHERE connection_tries = connection_fails AND "
      "connection_tries > 0");
  const std::int64_t never = count_rows("SELECT COUNT(*) FROM node WHERE connection_tries = 0");
  const Rows good = database_connection::query_all(
      "SELECT ip, port, connection_tries, connection_fails FROM node "
      "WHERE connection_tries > connection_fails AND connection_tries > 0");
  say("Good nodes: " + to_piece(good.size()) + "  (If any, they will be listed below)");
  say("New or bad nodes: " + to_piece(bad) +
      "  (We have tried but never achieved a connection to these nodes)");
  say("Never connected to nodes: " + to_piece(never) +
      "  (Debug nodes, not yet checked out nodes...)");
  say();
  say("Good nodes:");
  for (const Row& row : good) {
    say("Node: address=" + to_piece(row.at(0)) + ":" + to_piece(row.at(1)) +
        " tries/fails: " + to_piece(row.at(2)) + "/" + to_piece(row.at(3)) + " [" +
        success_rate_text(row.at(2), row.at(3)) + "% success]");
  }
}

void flush_fingers(std::string_view data_name) {
  const std::optional<std::int64_t> data_id = get_link_dataid_by_name(data_name);
  if (!data_id) {
    say("Unknown data:", data_name);
    return;
  }
  say("name id  nodeid  version   tries/fails [%]   <last successful finger connection>");
  const Rows rows = database_connection::query_all(
      "SELECT id, nodeid, data_version, connection_tries, connection_fails, "
      "last_connection_unixtime FROM finger WHERE dataid = ?",
      {*data_id});
  for (const Row& row : rows) {
    say(data_name, ":", to_piece(row.at(0)), to_piece(row.at(1)), to_piece(row.at(2)),
        to_piece(row.at(3)) + "/" + to_piece(row.at(4)), finger_percent_text(row.at(3), row.at(4)),
        to_piece(row.at(5)));
  }
}

}  // namespace korvane::database_query
