#include "apps/korvane/check.hpp"

#include "apps/korvane/outcome.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/util/console.hpp"

namespace korvane::cli {

void check(const std::vector<std::string>& names) {
  // Data files as their rows name them, should an insertion have been killed half-way.
  insert_data::finish_interrupted_insertions();
  std::vector<restore_data::CheckResult> results;
  if (names.empty()) {
    results = restore_data::check_all_owned_data();
  } else {
    for (const auto& name : names) results.push_back(restore_data::check_owned_data(name));
  }
  std::size_t failed = 0;
  for (const auto& result : results) {
    if (result.ok) {
      say("ok", result.name);
    } else {
      ++failed;
      say("FAILED", result.name + ":", result.reason);
    }
  }
  if (failed != 0) {
    throw Failure(std::to_string(failed) + " of " + std::to_string(results.size()) +
                  " items failed the check");
  }
}

}  // namespace korvane::cli
