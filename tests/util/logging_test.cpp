// The log's level names and the counting of repeated lines.
#include "korvane/util/logging.hpp"

#include <gtest/gtest.h>

namespace korvane::logging {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<RepeatedLines::Line>;

TEST(LoggingTest, LevelNames) {
  EXPECT_EQ(parse_level("error"), Level::kError);
  EXPECT_EQ(parse_level("warn"), Level::kWarning);
  EXPECT_EQ(parse_level("warning"), Level::kWarning);
  EXPECT_EQ(parse_level("info"), Level::kInfo);
  EXPECT_EQ(parse_level("debug"), Level::kDebug);
  EXPECT_EQ(parse_level("INFO"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
}

// A refusal repeated every few seconds shows once, then once per window with its count.
TEST(LoggingTest, RepeatedLinesAreCountedAndSummarised) {
  RepeatedLines repeats(10min);
  const auto t0 = RepeatedLines::Clock::time_point() + 1h;
  const std::string refusal = "Listener: refused a swap: their file is too big";
  EXPECT_EQ(repeats.take(Level::kInfo, refusal, t0), (Lines{{Level::kInfo, refusal}}));
  for (int i = 1; i <= 333; ++i) {
    EXPECT_TRUE(repeats.take(Level::kInfo, refusal, t0 + i * 1s).empty()) << i;
  }
  // Other lines pass meanwhile, and the first line after the window brings the summary.
  EXPECT_EQ(repeats.take(Level::kError, "Scheduler: round failed", t0 + 9min),
            (Lines{{Level::kError, "Scheduler: round failed"}}));
  EXPECT_EQ(repeats.take(Level::kInfo, "Listener: stopping", t0 + 10min),
            (Lines{{Level::kInfo, "repeated 333 more times: " + refusal},
                   {Level::kInfo, "Listener: stopping"}}));
  // Counting starts again from the summary.
  EXPECT_TRUE(repeats.take(Level::kInfo, refusal, t0 + 11min).empty());
  EXPECT_EQ(repeats.flush(), (Lines{{Level::kInfo, "repeated 1 more time: " + refusal}}));
  EXPECT_TRUE(repeats.flush().empty());
  // A window without repeats makes the line news again.
  EXPECT_EQ(repeats.take(Level::kInfo, refusal, t0 + 30min), (Lines{{Level::kInfo, refusal}}));
}

// What is remembered is bounded: the oldest line goes first, with its count.
TEST(LoggingTest, RememberedLinesAreBounded) {
  RepeatedLines repeats(10min, 2);
  const auto t0 = RepeatedLines::Clock::time_point() + 1h;
  repeats.take(Level::kInfo, "a", t0);
  repeats.take(Level::kInfo, "a", t0 + 1s);
  repeats.take(Level::kInfo, "b", t0 + 2s);
  EXPECT_EQ(repeats.take(Level::kInfo, "c", t0 + 3s),
            (Lines{{Level::kInfo, "repeated 1 more time: a"}, {Level::kInfo, "c"}}));
  EXPECT_EQ(repeats.take(Level::kInfo, "a", t0 + 4s), (Lines{{Level::kInfo, "a"}}));
}

}  // namespace
}  // namespace korvane::logging
