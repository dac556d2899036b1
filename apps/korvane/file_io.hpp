// Small descriptor helpers of the korvane program.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::cli {

// Writes all `size` bytes, retrying after interruptions; false (errno set) when writing fails.
bool write_all(int fd, const char* data, std::size_t size);

// "<what> <path>: <reason of errno>", as a Failure to throw.
[[noreturn]] void fail_errno(const std::string& what, const std::string& path, int error);

}  // namespace korvane::cli
