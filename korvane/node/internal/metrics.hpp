// What the daemon counts while it runs (swaps, audits, bytes on the link) and the metrics page
// made of those counters and of gauges read from the node database. The counters are atomic:
// any thread may count. The page names no peer, no address, no item and no key.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::node::internal {

// Which side of a swap this node was on: it offered the swap, or answered a peer's offer.
enum class SwapSide : std::uint8_t { kOffered, kAnswered };
inline constexpr std::size_t kSwapSides = 2;

// How a swap ended. A fixed set, so that what a peer writes never becomes a label.
enum class SwapReason : std::uint8_t {
  kNone,         // accepted: the swap was done
  kPolicy,       // this node's swap policy refused the other side's item
  kNoItem,       // the answering node had nothing to give in return
  kUnknownPeer,  // the answering node does not know the offering peer
  kDeclined,     // the peer refused this node's offer
  kBadName,      // an item name that cannot be kept
  kFailed,       // the link or a transfer failed, or a copy was not kept
  kBusy,         // the answering node was in a swap with the offering one already
  kOneWay,       // accepted: the copy was kept one way, on credit, with nothing in return
  kNoCredit,     // nothing to give in return, and the offering peer's credit is used up
  kNotReached,   // the answering node never reached the offering one at its signed address
};
inline constexpr std::size_t kSwapReasons = 11;

// Whether a swap that ended so placed a copy.
constexpr bool swap_accepted(SwapReason reason) {
  return reason == SwapReason::kNone || reason == SwapReason::kOneWay;
}

// The label text of a side or reason.
const char* label(SwapSide side);
const char* label(SwapReason reason);

struct CounterValues {
  std::uint64_t audits_passed = 0;
  std::uint64_t audits_failed = 0;
  std::array<std::array<std::uint64_t, kSwapReasons>, kSwapSides> swaps{};
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// The daemon's counters; one per daemon.
class Metrics {
 public:
  void audit(bool passed);
  void swap(SwapSide side, SwapReason reason);
  void sent(std::uint64_t bytes) { bytes_sent_.fetch_add(bytes, std::memory_order_relaxed); }
  void received(std::uint64_t bytes) {
    bytes_received_.fetch_add(bytes, std::memory_order_relaxed);
  }
  CounterValues values() const;

 private:
  std::atomic<std::uint64_t> audits_passed_{0};
  std::atomic<std::uint64_t> audits_failed_{0};
  std::array<std::array<std::atomic<std::uint64_t>, kSwapReasons>, kSwapSides> swaps_{};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
};

// Counts one swap when it goes out of scope: as failed unless `set` named another outcome, so a
// swap that ends with an exception or is abandoned at stop is counted too. Counts nothing
// without a Metrics.
class SwapCount {
 public:
  SwapCount(Metrics* metrics, SwapSide side) : metrics_(metrics), side_(side) {}
  ~SwapCount() {
    if (metrics_) metrics_->swap(side_, reason_);
  }
  SwapCount(const SwapCount&) = delete;
  SwapCount& operator=(const SwapCount&) = delete;
  void set(SwapReason reason) { reason_ = reason; }

 private:
  Metrics* metrics_;
  SwapSide side_;
  SwapReason reason_ = SwapReason::kFailed;
};

// What the page shows of the node database.
struct NodeGauges {
  std::uint64_t peers_good = 0;       // tries above fails
  std::uint64_t peers_unreached = 0;  // tries equal to fails, above 0
  std::uint64_t peers_untried = 0;    // tries 0
  // [registry][placement][reason]: registry 0 for items, 1 for the published address
  // translation files; placement 0 full, 1 partial, 2 none; reason the class of why the item
  // has fewer reachable copies than it wants, as the daemon recorded it last (kShortfallLabels:
  // 0 none, 1 unreachable_holder, 2 no_peer, 3 refused, 4 placing).
  std::array<std::array<std::array<std::uint64_t, 5>, 3>, 2> owned{};
  std::uint64_t fingers = 0;
};

// Reads the gauges from the node database (blocking: run it on the pool).
NodeGauges read_node_gauges();

// The page in the Prometheus text format (version 0.0.4).
std::string render_metrics(const CounterValues& counters, const NodeGauges& gauges,
                           std::size_t open_connections);

}  // namespace korvane::node::internal
