/*
 * Reads owned items back and turns the results into a report and an outcome. Insertions cut short
 * are finished first. The results for the whole run are then collected before the first line is
 * printed, and one pass over them prints the lines or builds the JSON document. Damaged items lead
 * to a Failure at the end.
 */
#include "apps/korvane/check.hpp"

#include "apps/korvane/json.hpp"
#include "apps/korvane/outcome.hpp"
#include "apps/korvane/reports.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/util/console.hpp"

namespace korvane::cli {

void check(const std::vector<std::string>& names, bool json) {
  // Data files as their rows name them, should an insertion have been killed half-way.
  insert_data::finish_interrupted_insertions();
  std::vector<restore_data::CheckResult> results;
  if (names.empty()) {
    results = restore_data::check_all_owned_data();
  } else {
    for (const auto& name : names) results.push_back(restore_data::check_owned_data(name));
  }
  std::int64_t failed = 0;
  JsonList items('[');
  for (const auto& result : results) {
    if (!result.ok) ++failed;
    if (json) {
      JsonList item('{');
      item.add("name", json_string(result.name)).add("ok", json_bool(result.ok));
      if (!result.ok) item.add("reason", json_string(result.reason));
      items.add(item.text());
    } else if (result.ok) {
      say("ok", result.name);
    } else {
      say("FAILED", result.name + ":", result.reason);
    }
  }
  if (json) print_json(JsonList('{').add("items", items.text()).add("failed", failed).text());
  // Thrown after the report is out, so a script gets the whole JSON document as well as the error.
  if (failed != 0) {
    throw Failure(std::to_string(failed) + " of " + std::to_string(results.size()) +
                  " items failed the check");
  }
}

}  // namespace korvane::cli
