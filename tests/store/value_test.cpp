/*
 * Pins down int_or_absent with a table of values and expected results: integers and reals within
 * the 64-bit range give a number, while the other rows give an absent value, not a clamped one.
 */
#include "korvane/store/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace korvane {
namespace {

TEST(ValueTest, IntegerReadingOfEveryStorageClass) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Value value;
    std::optional<std::int64_t> want;
  };
  // -2^63 is exactly a double and is accepted; 2^63 is one too but no longer fits. Doubles just
  // below 2^63 are 1024 apart, so the largest that fits is 2^63 - 1024.
  const Case cases[] = {
      {"integer", Value(kMin), kMin},
      {"real loses its fraction", Value(-2.75), -2},
      {"lowest real in range", Value(-9223372036854775808.0), kMin},
      {"largest real below 2^63", Value(9223372036854774784.0), 9223372036854774784},
      {"2^63 is beyond the range", Value(9223372036854775808.0), std::nullopt},
      {"far below the range", Value(-1e300), std::nullopt},
      {"infinity", Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"not a number", Value(std::nan("")), std::nullopt},
      {"text", Value("5"), std::nullopt},
      {"null", Value(), std::nullopt},
      {"blob", Value(Bytes{1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, int_or_absent(c.value));
  }
}

}  // namespace
}  // namespace korvane
