/*
 * Drives a ProgressMeter through a million updates to check that its callback is throttled and
 * that finish() reports the closing figure once, even when called twice. A second meter with an
 * empty callback must still keep its count.
 */
#include "korvane/util/internal/progress_meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace korvane {
namespace {

TEST(ProgressMeterTest, ReportsAFewTimesASecondAndOnceAtTheEnd) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const ProgressFn report = [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
  };
  const auto start = std::chrono::steady_clock::now();
  {
    ProgressMeter meter(report, 1'000'000);
    for (std::uint64_t i = 1; i <= 1'000'000; ++i) meter.update(i);
    meter.finish();
    const std::size_t reported = calls.size();
    meter.finish();
    EXPECT_EQ(reported, calls.size()) << "the final figure is reported once";
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(calls.empty());
  // The bound is four calls for each second measured, plus two. The cast drops the fraction: a
  // loop of 0.6 s allows 2 + 2 = 4 calls.
  EXPECT_LE(calls.size(), 2 + static_cast<std::size_t>(seconds * 4)) << "throttled";
  EXPECT_EQ(std::make_pair(std::uint64_t{1'000'000}, std::uint64_t{1'000'000}), calls.back());
}

TEST(ProgressMeterTest, WithoutCallbackDoesNothing) {
  const ProgressFn none;
  ProgressMeter meter(none, 10);
  meter.add(5);
  meter.finish();
  EXPECT_EQ(5u, meter.done());
}

}  // namespace
}  // namespace korvane
