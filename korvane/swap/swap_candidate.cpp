#include "korvane/swap/swap_candidate.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/holder_records.hpp"
#include "korvane/store/internal/record_values.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/store/peers.hpp"
#include "korvane/swap/accept_swicharoo.hpp"

namespace korvane::database_query {

namespace {

using internal::id_or_zero;
using internal::VersionTally;

constexpr int kSwapDraws = 49;

// What the choice needs to know of one drawn item.
struct SwapCandidate {
  std::string name;
  std::optional<std::int64_t> wanted_fingers;
  VersionTally fingers;
  bool held_by_peer = false;
};

// "(?,?,...)" with `count` placeholders, for an IN list of bound values.
std::string placeholder_list(std::size_t count) {
  std::string text = "(";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  text += ')';
  return text;
}

// Independent uniform draws among the owned items, in draw order; empty when there are none.
// One read of the ids instead of one random ordering of the table per draw.
std::vector<std::int64_t> draw_owned_ids(Connection& connection, int draws) {
  const Rows rows = connection.execute("SELECT id FROM data_owned");
  std::vector<std::int64_t> ids;
  if (rows.empty()) return ids;
  std::random_device seed;
  std::mt19937_64 engine((static_cast<std::uint64_t>(seed()) << 32) | seed());
  std::uniform_int_distribution<std::size_t> pick(0, rows.size() - 1);
  for (int i = 0; i < draws; ++i) ids.push_back(id_or_zero(rows[pick(engine)].at(0)));
  return ids;
}

// Name, wanted fingers and finger counts of the drawn items: one lookup of the items by id and
// one pass over the finger table for all of them.
std::map<std::int64_t, SwapCandidate> describe_candidates(Connection& connection,
                                                          const std::vector<std::int64_t>& draws,
                                                          std::int64_t peer_node_id) {
  std::map<std::int64_t, SwapCandidate> candidates;
  Params ids;
  for (std::int64_t id : draws) {
    if (candidates.try_emplace(id).second) ids.emplace_back(id);
  }
  const std::string in_list = placeholder_list(ids.size());
  for (const Row& row : connection.execute(
           "SELECT id, name, wanted_fingers FROM data_owned WHERE id IN " + in_list, ids)) {
    SwapCandidate& candidate = candidates[id_or_zero(row.at(0))];
    candidate.name = to_piece(row.at(1));
    candidate.wanted_fingers = int_or_absent(row.at(2));
  }
  Params finger_params{Value(peer_node_id)};
  finger_params.insert(finger_params.end(), ids.begin(), ids.end());
  for (const Row& row :
       connection.execute("SELECT dataid, data_version, COUNT(*), SUM(nodeid = ?) FROM finger"
                          " WHERE dataid IN " +
                              in_list + " GROUP BY dataid, data_version",
                          finger_params)) {
    SwapCandidate& candidate = candidates[id_or_zero(row.at(0))];
    candidate.fingers.add(row.at(1), row.at(2).as_int());
    // The peer's id comes from its node row, so a finger with that node id has its node row.
    if (peer_node_id != 0 && id_or_zero(row.at(3)) > 0) candidate.held_by_peer = true;
  }
  return candidates;
}

}  // namespace

std::int64_t get_valid_dataid_needing_finger_for_swicharoo(
    std::uint64_t peer_size, std::string_view peer_pubkey,
    std::optional<std::int64_t> dropped_since) {
  const std::int64_t peer_node_id = get_nodeid(peer_pubkey);
  std::vector<std::int64_t> draws;
  std::map<std::int64_t, SwapCandidate> candidates;
  {
    Connection connection = database_connection::connect();
    // One consistent view for the draws and their details; nothing is written.
    const Transaction view(connection);
    draws = draw_owned_ids(connection, kSwapDraws);
    if (draws.empty()) return 0;
    candidates = describe_candidates(connection, draws, peer_node_id);
  }
  // The decision's settings and shared data size are read once for all draws.
  accept_swicharoo::SwapTerms terms;
  for (std::int64_t id : draws) {
    const SwapCandidate& candidate = candidates.at(id);
    if (candidate.held_by_peer) continue;
    if (!candidate.wanted_fingers || *candidate.wanted_fingers <= candidate.fingers.count) continue;
    if (dropped_since && dropped_after_audits(peer_pubkey, id, *dropped_since)) continue;
    const auto own_size = std::filesystem::file_size(node_files::local_data_file(candidate.name));
    if (terms.accepts(own_size, peer_size, /*log=*/false)) return id;
  }
  return 0;
}

}  // namespace korvane::database_query
