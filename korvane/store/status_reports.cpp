#include "korvane/store/status_reports.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/store/data_usage.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/helpers.hpp"

namespace korvane::database_query {

namespace {

// Whole part of 10000 * (tries - fails) / tries, as a percentage with at most two decimals and
// at least one: 10000 -> "100.0", 6666 -> "66.66", 1250 -> "12.5". Needs tries > 0.
std::string success_rate_text(std::int64_t tries, std::int64_t fails) {
  const std::int64_t good = tries - fails;
  // Split so that 10000 * good cannot overflow for any realistic counter.
  const std::int64_t basis_points = good / tries * 10000 + good % tries * 10000 / tries;
  const std::int64_t cents = basis_points % 100;
  std::string text = std::to_string(basis_points / 100) + ".";
  text += static_cast<char>('0' + cents / 10);
  if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
  return text;
}

// Whole part of 100 * (tries - fails) / tries followed by "%", or "---" when never tried.
std::string finger_percent_text(const Value& tries, const Value& fails) {
  const auto t = int_or_absent(tries);
  const auto f = int_or_absent(fails);
  if (!t || *t == 0 || !f) return "---";
  const std::int64_t good = *t - *f;
  return std::to_string(good / *t * 100 + good % *t * 100 / *t) + "%";
}

std::int64_t count_rows(std::string_view sql) {
  return int_or_absent(database_connection::query_one(sql).value_or(Value(0))).value_or(0);
}

}  // namespace

void flush_owned_data() {
  const Rows rows = database_connection::query_all(
      "SELECT id, name, originalfilename, data_version FROM data_owned");
  say("Owned data:", rows.size());
  say("<fingers> <Name>    <version>   <Original file/folder name>   <size> ");
  for (const Row& row : rows) {
    const std::int64_t id = row.at(0).as_int();
    const std::optional<std::int64_t> wanted = get_wanted_fingers(id);
    const std::int64_t fingers = get_number_of_fingers(id);
    const std::int64_t size = get_owned_file_size(id);
    say(to_piece(fingers) + "/" + to_piece(wanted) + " \t  [" + to_piece(row.at(1)) + "]  \t" +
        to_piece(row.at(3)) + " \t " + to_piece(row.at(2)) + " " + " \t " +
        helpers::human_readable_file_size(size));
  }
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
    const std::int64_t tries = row.at(2).as_int();
    const std::int64_t fails = row.at(3).as_int();
    say("Node: address=" + to_piece(row.at(0)) + ":" + to_piece(row.at(1)) +
        " tries/fails: " + to_piece(tries) + "/" + to_piece(fails) + " [" +
        success_rate_text(tries, fails) + "% success]");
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
