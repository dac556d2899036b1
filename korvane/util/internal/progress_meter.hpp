// Throttles progress reports: a long loop calls update() as often as it likes, the caller's
// callback hears of it at most a few times per second, and once more at the end.
#pragma once

#include <chrono>
#include <cstdint>

#include "korvane/util/progress.hpp"

namespace korvane {

class ProgressMeter {
 public:
  // `report` may be empty: the meter then does nothing. It is not copied; it must outlive the
  // meter.
  ProgressMeter(const ProgressFn& report, std::uint64_t total) : report_(report), total_(total) {}

  void set_total(std::uint64_t total) noexcept { total_ = total; }
  // Reports `done` when enough time has passed since the last report.
  void update(std::uint64_t done);
  void add(std::uint64_t bytes) { update(done_ + bytes); }
  // Reports the final figure (once, however often it is called).
  void finish();
  std::uint64_t done() const noexcept { return done_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{250};

  const ProgressFn& report_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  Clock::time_point last_{};
  bool finished_ = false;
};

}  // namespace korvane
