// The node database's records, in one header: the node key rows, peers, owned and shared data
// with their disk usage and data file digests, fingers and addresses, the peers' nick names, and
// the status reports. Every operation opens its own connection and drops it before returning;
// writes are committed. The swap candidate choice (get_valid_dataid_needing_finger_for_swicharoo)
// belongs to the swap module: "korvane/swap/swap_candidate.hpp".
#pragma once

#include "korvane/store/copy_upkeep.hpp"
#include "korvane/store/data_usage.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/node_key_rows.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/store/owned_digests.hpp"
#include "korvane/store/peer_nick_names.hpp"
#include "korvane/store/peers.hpp"
#include "korvane/store/status_reports.hpp"
