// Byte counts as the size text of the status reports.
#pragma once

#include <cstdint>
#include <string>

#include "korvane/util/export.hpp"

namespace korvane::helpers {

// The size text of the status reports: the count in the largest unit of "Bytes", "KiloBytes",
// "MegaBytes", "GB", "TB", "PB" (steps of 1024) that keeps the value at or above 1, written with
// two correctly rounded decimals whose trailing zeros and point are dropped ("1.5 KiloBytes",
// "1000 Bytes", "1024 KiloBytes" for 1024 * 1024 - 1). Counts beyond 1024 PB stay in PB.
KORVANE_EXPORT std::string human_readable_file_size(std::int64_t count);

}  // namespace korvane::helpers
