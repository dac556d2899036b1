#include "util/helpers.hpp"

namespace korvane::helpers {

// ---- Public address discovery ----

// ---- end of public address discovery ----

// ---- Size text and gzip ----

// ---- end of size text and gzip ----

}  // namespace korvane::helpers
