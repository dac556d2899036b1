// Why an owned item has fewer copies on peers than it wants, in words for its owner ("peers
// refuse: policy (2), no credit left (1)"), and the fixed class of that reason for the metrics.
// The daemon works the reason out every few seconds and records it when it changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::node::internal {

// What the owner knows of one item's copies.
struct ShortfallFacts {
  std::int64_t data_id = 0;
  std::string name;
  bool registry = false;         // a published address translation file
  std::int64_t wanted = 0;       // copies it wants
  std::int64_t fingers = 0;      // at its current finger version
  std::int64_t unreachable = 0;  // of those, holders that count as unreachable
  // The end of the grace of the first holder not reached at its last try, when there is one.
  std::optional<std::int64_t> grace_until;
  std::int64_t candidates = 0;  // reached peers without a copy that this node may offer it to
  // Peers that lately did not take a copy, by what stopped them ("policy", "no credit left").
  std::map<std::string, std::size_t> refusals;
};

// "" when the item has as many reachable copies as it wants; else why not, the parts joined by
// "; ": "holder unreachable, within grace until 14:05 UTC", then "no reachable peer without a
// copy" or "peers refuse: policy (2), no credit left (1)", or "placing a copy" when nothing
// stands in the way.
std::string shortfall_reason(const ShortfallFacts& facts);

// The class of a reason as the metrics label it: "none" for "", "unreachable_holder",
// "no_peer", "refused" or "placing", by its first part.
const char* shortfall_class(std::string_view reason);

// "HH:MM UTC" of a Unix time.
std::string utc_clock(std::int64_t unix_seconds);

// Blocking: the facts of every owned item (a user's item or a registry item). `refusals` by
// item id; `grace_seconds` the holders' grace.
std::vector<ShortfallFacts> gather_shortfall_facts(
    const std::string& own_key, std::int64_t grace_seconds,
    const std::map<std::int64_t, std::map<std::string, std::size_t>>& refusals);

}  // namespace korvane::node::internal
