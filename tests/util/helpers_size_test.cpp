#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "korvane/util/helpers.hpp"

namespace korvane {
namespace {

using helpers::human_readable_file_size;

constexpr std::int64_t kKi = 1024;
constexpr std::int64_t kMi = kKi * kKi;
constexpr std::int64_t kPi = kMi * kMi * kKi;

TEST(HumanReadableFileSizeTest, UnitsRoundingAndTrimming) {
  struct Case {
    std::int64_t count;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 Bytes"},
      {1, "1 Bytes"},
      {10, "10 Bytes"},
      {1000, "1000 Bytes"},
      {1023, "1023 Bytes"},
      {kKi, "1 KiloBytes"},
      {kKi + 1, "1 KiloBytes"},      // 1.0009... rounds away entirely
      {kKi + 10, "1.01 KiloBytes"},  // 1.0097...
      {kKi + 512, "1.5 KiloBytes"},  // one trailing zero dropped
      {1126, "1.1 KiloBytes"},       // 1.0996 rounds up to 1.10
      {1152, "1.12 KiloBytes"},      // exactly 1.125: ties go to even
      {1408, "1.38 KiloBytes"},      // exactly 1.375
      {10 * kKi, "10 KiloBytes"},    // zeros before the point stay
      {100 * kKi, "100 KiloBytes"},
      {kMi - 1, "1024 KiloBytes"},  // rounding comes after the choice of unit
      {kMi, "1 MegaBytes"},
      {kMi * kKi, "1 GB"},
      {kMi * kMi, "1 TB"},
      {kPi, "1 PB"},
      {kPi * 1024, "1024 PB"},  // no unit beyond PB
      {kPi * 4096 + kPi / 4, "4096.25 PB"},
      {std::numeric_limits<std::int64_t>::max(), "8192 PB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(c.want, human_readable_file_size(c.count));
  }
}

}  // namespace
}  // namespace korvane
