// Small helpers for the node: public address discovery, size text and gzip compression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/bytes.hpp"

namespace korvane::helpers {

// ---- Public address discovery ----

// ---- end of public address discovery ----

// ---- Size text and gzip ----

// ---- end of size text and gzip ----

}  // namespace korvane::helpers
