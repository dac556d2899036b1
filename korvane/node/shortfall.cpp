/*
 * Works out why an owned item has fewer reachable copies than wanted and puts it into words.
 * gather_shortfall_facts collects the counts from the store and joins them with the caller's
 * refusals, shortfall_reason makes one text of an item's facts, and shortfall_class maps that text
 * back to a fixed word. The class is found by searching the text, so the phrases in those two
 * functions must change together.
 */
#include "korvane/node/internal/shortfall.hpp"

#include <ctime>

#include "korvane/node/internal/copies.hpp"
#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/holder_records.hpp"
#include "korvane/store/owned_data.hpp"

namespace korvane::node::internal {

std::string shortfall_reason(const ShortfallFacts& f) {
  // Unreachable holders do not count: with 3 wanted, 3 fingers and 1 unreachable, 2 is below 3 and
  // a reason follows. An empty text means no shortfall.
  if (f.fingers - f.unreachable >= f.wanted) return "";
  std::string out;
  const auto add = [&out](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
  if (f.grace_until) {
    add((f.unreachable > 1 ? std::to_string(f.unreachable) + " holders" : std::string("holder")) +
        " unreachable, within grace until " + utc_clock(*f.grace_until));
  }
  // Refusals are mentioned only when there is a candidate. "placing a copy" remains for the case
  // where neither grace nor a refusal explains the gap.
  if (f.candidates == 0) {
    add("no reachable peer without a copy");
  } else if (!f.refusals.empty()) {
    std::string refused = "peers refuse: ";
    bool first = true;
    for (const auto& [why, peers] : f.refusals) {
      refused += (first ? "" : ", ") + why + " (" + std::to_string(peers) + ")";
      first = false;
    }
    add(refused);
  } else if (out.empty()) {
    add("placing a copy");
  }
  return out;
}

const char* shortfall_class(std::string_view reason) {
  if (reason.empty()) return "none";
  // The phrase must stand in the first part, which is where shortfall_reason puts it. Without a
  // semicolon find gives npos, the largest value, so the comparison still holds.
  if (reason.find("unreachable, within grace") != std::string_view::npos &&
      reason.find("unreachable, within grace") < reason.find(';')) {
    return "unreachable_holder";
  }
  if (reason.starts_with("no reachable peer")) return "no_peer";
  if (reason.starts_with("peers refuse")) return "refused";
  return "placing";
}

std::string utc_clock(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Hour and minute without a date: 3660 gives "01:01 UTC", nine characters and a terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d UTC", tm.tm_hour, tm.tm_min);
  return text;
}

namespace {

// Reached peers without a copy of the item, not this node, not at its own address, and not one
// whose copy of it failed its audits lately.
std::int64_t peers_without_copy(std::int64_t data_id, const std::string& own_key,
                                std::int64_t now) {
  // When either is unset, the NULL tests in the query switch off the address comparison, and the
  // key alone rules this node out.
  const auto ip = configuration::get_configuration_text("ip");
  const auto port = configuration::get_configuration_text("port");
  // A query naming a missing table fails to prepare, so the table is looked up first. The other
  // branch tests ?5, which is a number here, so it holds for each row and the same five values fit
  // both texts.
  const std::string distrusted =
      database_connection::query_one(
          "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'finger_dropped'")
          ? " AND NOT EXISTS (SELECT 1 FROM finger_dropped d WHERE d.dataid = ?1 AND "
            "d.nodeid = n.id AND d.cause = 1 AND d.dropped_unixtime >= ?5)"
          : " AND ?5 IS NOT NULL";  // every parameter has its place
  const auto count = database_connection::query_one(
      "SELECT COUNT(*) FROM node n WHERE n.last_connection_unixtime != 0 AND n.pubkey != ?2"
      " AND (?3 IS NULL OR ?4 IS NULL OR n.ip != ?3 OR n.port != ?4)"
      " AND NOT EXISTS (SELECT 1 FROM finger f WHERE f.dataid = ?1 AND f.nodeid = n.id)" +
          distrusted,
      {Value(data_id), Value(own_key), Value(ip), Value(port), Value(now - kDistrustSeconds)});
  return count && count->is_int() ? count->as_int() : 0;
}

}  // namespace

std::vector<ShortfallFacts> gather_shortfall_facts(
    const std::string& own_key, std::int64_t grace_seconds,
    const std::map<std::int64_t, std::map<std::string, std::size_t>>& refusals) {
  std::vector<ShortfallFacts> out;
  const std::int64_t now = unix_now();
  for (const Row& row :
       database_connection::query_all("SELECT id, name, pubkey IS NULL FROM data_owned "
                                      "WHERE key IS NOT NULL AND key != '' ORDER BY id")) {
    if (!row[0].is_int() || !row[1].is_text()) continue;
    ShortfallFacts f;
    f.data_id = row[0].as_int();
    f.name = row[1].as_text();
    f.registry = row[2].is_int() && row[2].as_int() != 0;
    // An item without a wanted number counts as wanting 0.
    f.wanted = database_query::get_wanted_fingers(f.data_id).value_or(0);
    f.fingers = database_query::get_number_of_fingers(f.data_id);
    f.unreachable =
        database_query::count_unreachable_fingers(f.data_id, kUnreachableConfirmSeconds);
    // The same test opens shortfall_reason. The two must agree, or a reason would be built from
    // fields that were not gathered.
    if (f.fingers - f.unreachable < f.wanted) {
      if (const auto since = database_query::get_item_unreached_since(f.data_id)) {
        // Grace runs from the moment the item became unreached: since 1000 with 3600 seconds of
        // grace gives 4600.
        f.grace_until = *since + grace_seconds;
      }
      f.candidates = peers_without_copy(f.data_id, own_key, now);
      if (const auto found = refusals.find(f.data_id); found != refusals.end()) {
        f.refusals = found->second;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace korvane::node::internal
