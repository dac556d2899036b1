// Progress reports of long operations (inserting and restoring large items).
#pragma once

#include <cstdint>
#include <functional>

namespace korvane {

// Called with (bytes done, bytes total); at most a few times per second, and once at the end.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace korvane
