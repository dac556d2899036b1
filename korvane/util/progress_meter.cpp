/*
 * Forwards a count to the callback at most once per interval; finish reports the latest count
 * once, even if update held it back.
 */
#include "korvane/util/internal/progress_meter.hpp"

namespace korvane {

void ProgressMeter::update(std::uint64_t done) {
  done_ = done;
  if (!report_) return;
  const Clock::time_point now = Clock::now();
  if (now - last_ < kInterval) return;
  last_ = now;
  report_(done_, total_);
}

void ProgressMeter::finish() {
  if (finished_) return;
  finished_ = true;
  if (report_) report_(done_, total_);
}

}  // namespace korvane
