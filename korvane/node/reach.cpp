#include "korvane/node/reach.hpp"

#include "korvane/util/error.hpp"

namespace korvane::node {

ReachOutcome reach_peer(const std::string&, std::uint16_t, const std::string&) {
  throw Error("reach_peer is not built yet");
}

std::vector<ReachabilityCheck> check_reachability() {
  throw Error("check_reachability is not built yet");
}

}  // namespace korvane::node
