/*
 * Turns the node's event counters and database rows into a metrics page in the Prometheus text
 * format, and converts the page's listening address between text and struct. The counters are
 * relaxed atomics that audit() and swap() raise and values() copies out; the gauges are computed
 * from the tables on each call of read_node_gauges(). render_metrics() works from those two
 * snapshots and a connection count and looks nothing up itself. The label tables are indexed by
 * enum value or array position, so their order has to match the enums and the gauge arrays.
 */
#include "korvane/node/metrics.hpp"

#include <sstream>

#include "korvane/net/validate.hpp"
#include "korvane/node/internal/metrics.hpp"
#include "korvane/node/internal/shortfall.hpp"
#include "korvane/store/database_connection.hpp"

namespace korvane::node {

// Splits at the last colon, so an IPv6 host keeps its own: `[::1]:9100` gives the host `[::1]` and
// the port text `9100`.
std::optional<MetricsEndpoint> parse_metrics_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = net::parse_port_text(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // The size test comes first because front() and back() are undefined on an empty view, which is
  // the host that `:9100` leaves.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An IPv6 literal only in brackets (its own colons would hide the port), IPv4 never.
  const bool ipv6 = host.find(':') != std::string_view::npos;
  if (ipv6 != bracketed || !net::valid_ip_literal(host)) return std::nullopt;
  return MetricsEndpoint{std::string(host), *port};
}

std::string metrics_endpoint_text(const MetricsEndpoint& endpoint) {
  const bool ipv6 = endpoint.address.find(':') != std::string::npos;
  return (ipv6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
         std::to_string(endpoint.port);
}

namespace internal {

namespace {

// Indexed by the numeric value of SwapReason. A new reason needs its label at the same position; a
// list shorter than kSwapReasons still compiles and leaves null pointers at its end.
constexpr std::array<const char*, kSwapReasons> kReasonLabels = {
    "none",   "policy", "no_item", "unknown_peer", "declined",   "bad_name",
    "failed", "busy",   "one_way", "no_credit",    "not_reached"};
// The positions are the numbers the CASE in read_node_gauges() yields: 0 full, 1 partial, 2 none.
constexpr std::array<const char*, 3> kPlacementLabels = {"full", "partial", "none"};
// shortfall_index() relies on position 0 for no shortfall and position 4 as its fallback, so
// reordering these changes what it counts.
constexpr std::array<const char*, 5> kShortfallLabels = {"none", "unreachable_holder", "no_peer",
                                                         "refused", "placing"};

// The index of a shortfall class among kShortfallLabels; an item short of copies without a
// recorded reason (the daemon has not looked yet) counts as being placed.
std::size_t shortfall_index(const std::optional<std::string>& reason, std::size_t placement) {
  // A recorded reason is classified even at placement 0, because an item can have all its copies
  // placed while some of them are unreachable.
  if (!reason || reason->empty()) return placement == 0 ? 0 : 4;
  const std::string_view label = shortfall_class(*reason);
  for (std::size_t i = 0; i < kShortfallLabels.size(); ++i) {
    if (label == kShortfallLabels[i]) return i;
  }
  // A class that is not in the table still counts, as `placing`, so the item does not vanish from
  // the totals.
  return 4;
}

// An absent or negative value becomes 0; cast directly to unsigned, a negative one would turn into
// a huge count.
std::uint64_t count_of(const Value& value) {
  const auto n = int_or_absent(value);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// One metric family: its help and type lines, then `samples` (each "name{labels} value").
void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

const char* label(SwapSide side) { return side == SwapSide::kOffered ? "offered" : "answered"; }
// at() throws std::out_of_range for a value beyond the table instead of reading past it.
const char* label(SwapReason reason) { return kReasonLabels.at(static_cast<std::size_t>(reason)); }

// Relaxed order is enough: no increment is lost, and no other data is published through these
// counters.
void Metrics::audit(bool passed) {
  (passed ? audits_passed_ : audits_failed_).fetch_add(1, std::memory_order_relaxed);
}

void Metrics::swap(SwapSide side, SwapReason reason) {
  swaps_.at(static_cast<std::size_t>(side))
      .at(static_cast<std::size_t>(reason))
      .fetch_add(1, std::memory_order_relaxed);
}

// Each counter is loaded on its own, so the copy is not one instant: an event recorded meanwhile
// may show in one counter and not yet in another.
CounterValues Metrics::values() const {
  CounterValues v;
  v.audits_passed = audits_passed_.load(std::memory_order_relaxed);
  v.audits_failed = audits_failed_.load(std::memory_order_relaxed);
  for (std::size_t s = 0; s < kSwapSides; ++s) {
    for (std::size_t r = 0; r < kSwapReasons; ++r) {
      v.swaps[s][r] = swaps_[s][r].load(std::memory_order_relaxed);
    }
  }
  v.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
  v.bytes_received = bytes_received_.load(std::memory_order_relaxed);
  return v;
}

NodeGauges read_node_gauges() {
  NodeGauges g;
  // A comparison is 0 or 1 in SQLite, so each SUM counts rows. A peer with 5 tries and 3 fails is
  // good, one with 4 and 4 is unreached, one with 0 tries is untried. SUM over no rows is NULL,
  // hence the IFNULL.
  const Rows peers = database_connection::query_all(
      "SELECT IFNULL(SUM(connection_tries > connection_fails), 0),"
      " IFNULL(SUM(connection_tries = connection_fails AND connection_tries > 0), 0),"
      " IFNULL(SUM(connection_tries = 0), 0) FROM node");
  if (!peers.empty()) {
    g.peers_good = count_of(peers[0].at(0));
    g.peers_unreached = count_of(peers[0].at(1));
    g.peers_untried = count_of(peers[0].at(2));
  }
  // An item's fingers at its current version against the number it wants, with the reason the
  // daemon recorded when it has fewer reachable ones; the published address translation files
  // are the owned items without an owner key. One pass over the tables, whatever the number of
  // items.
  const bool reasons = database_connection::query_one(
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                           "name = 'owned_shortfall'")
                           .has_value();
  // The LEFT JOIN keeps items without a finger, and COUNT(f.id) skips NULL, so they get 0 placed.
  // An item wanting 3 copies is 0 (full) with 3, 1 with one and 2 with none; one wanting 0 is
  // full. Naming a table that does not exist would fail the statement, so without owned_shortfall
  // the reason is the constant NULL.
  const Rows owned = database_connection::query_all(
      std::string("SELECT registry, CASE WHEN placed >= wanted THEN 0 WHEN placed > 0 THEN 1 "
                  "ELSE 2 END, reason, COUNT(*) FROM ("
                  "  SELECT o.pubkey IS NULL AS registry, IFNULL(o.wanted_fingers, 0) AS wanted,"
                  "   COUNT(f.id) AS placed, ") +
      (reasons ? "(SELECT s.reason FROM owned_shortfall s WHERE s.dataid = o.id)" : "NULL") +
      " AS reason"
      "  FROM data_owned AS o LEFT JOIN finger AS f"
      "   ON f.dataid = o.id AND f.data_version = IFNULL(o.data_version, 1)"
      "  GROUP BY o.id)"
      " GROUP BY 1, 2, 3");
  for (const Row& row : owned) {
    const std::size_t kind = count_of(row.at(0)) != 0 ? 1 : 0;
    const std::size_t placement = static_cast<std::size_t>(count_of(row.at(1)));
    const std::optional<std::string> reason =
        row.at(2).is_text() ? std::optional<std::string>(row.at(2).as_text()) : std::nullopt;
    if (placement < 3) {
      // Added, not assigned: rows are grouped by reason text, and several texts can share a class.
      // Rows of 2 and 3 items in the same class make 5.
      g.owned[kind][placement][shortfall_index(reason, placement)] += count_of(row.at(3));
    }
  }
  // Counts finger rows of every version, so it can exceed the current copies that the query above
  // counts.
  if (const auto fingers = database_connection::query_one("SELECT COUNT(*) FROM finger")) {
    g.fingers = count_of(*fingers);
  }
  return g;
}

std::string render_metrics(const CounterValues& c, const NodeGauges& g,
                           std::size_t open_connections) {
  std::ostringstream out;
  family(out, "korvane_up", "gauge", "1 while the node's daemon runs.");
  out << "korvane_up 1\n";
  family(out, "korvane_peers", "gauge",
         "Known peers: good (reached at least once), unreached (tried and never "
         "reached), untried (never tried).");
  out << "korvane_peers{class=\"good\"} " << g.peers_good << '\n'
      << "korvane_peers{class=\"unreached\"} " << g.peers_unreached << '\n'
      << "korvane_peers{class=\"untried\"} " << g.peers_untried << '\n';
  family(out, "korvane_owned_items", "gauge",
         "Owned items by their copies on peers at the current version: full (as many as "
         "wanted), partial (some), none; kind registry for published address translation files; "
         "reason why the item has fewer reachable copies than it wants (none when it does not).");
  for (std::size_t kind = 0; kind < 2; ++kind) {
    for (std::size_t p = 0; p < 3; ++p) {
      for (std::size_t r = 0; r < kShortfallLabels.size(); ++r) {
        // Combinations with a zero count are printed too, so the set of series stays the same
        // between scrapes. `owned[0][1][2]` becomes kind `item`, placement `partial`, reason
        // `no_peer`.
        out << "korvane_owned_items{kind=\"" << (kind == 0 ? "item" : "registry")
            << "\",placement=\"" << kPlacementLabels[p] << "\",reason=\"" << kShortfallLabels[r]
            << "\"} " << g.owned[kind][p][r] << '\n';
      }
    }
  }
  family(out, "korvane_fingers", "gauge", "Copies of owned items on peers (finger rows).");
  out << "korvane_fingers " << g.fingers << '\n';
  family(out, "korvane_audits_total", "counter", "Audits of copies on peers, by result.");
  out << "korvane_audits_total{result=\"passed\"} " << c.audits_passed << '\n'
      << "korvane_audits_total{result=\"failed\"} " << c.audits_failed << '\n';
  family(out, "korvane_swaps_total", "counter",
         "Swaps this node offered or answered, by result and reason.");
  for (std::size_t s = 0; s < kSwapSides; ++s) {
    for (std::size_t r = 0; r < kSwapReasons; ++r) {
      // The result label is derived from the reason, so the two cannot contradict each other.
      out << "korvane_swaps_total{side=\"" << label(static_cast<SwapSide>(s)) << "\",result=\""
          << (swap_accepted(static_cast<SwapReason>(r)) ? "accepted" : "refused") << "\",reason=\""
          << kReasonLabels[r] << "\"} " << c.swaps[s][r] << '\n';
    }
  }
  family(out, "korvane_bytes_sent_total", "counter", "Bytes of frames sent to peers.");
  out << "korvane_bytes_sent_total " << c.bytes_sent << '\n';
  family(out, "korvane_bytes_received_total", "counter", "Bytes of frames received from peers.");
  out << "korvane_bytes_received_total " << c.bytes_received << '\n';
  family(out, "korvane_open_connections", "gauge", "Peer connections open now, both directions.");
  out << "korvane_open_connections " << open_connections << '\n';
  return out.str();
}

}  // namespace internal

}  // namespace korvane::node
