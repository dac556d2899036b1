/*
 * Divides by 1024 until the value drops below 1024 or the units run out, then trims the decimals:
 * 1536 prints as "1.50" and ends as "1.5 KiloBytes". Negative counts are never divided and stay in
 * Bytes.
 */
#include "korvane/util/size_text.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace korvane::helpers {

std::string human_readable_file_size(std::int64_t count) {
  static constexpr std::array<std::string_view, 6> kUnits = {"Bytes", "KiloBytes", "MegaBytes",
                                                             "GB",    "TB",        "PB"};
  double value = static_cast<double>(count);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // glibc's printf rounds correctly from the exact binary value.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  // The point stops the trimming, so "100.00" keeps its whole zeros.
  std::string text(buffer);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  text += ' ';
  text += kUnits[unit];
  return text;
}

}  // namespace korvane::helpers
