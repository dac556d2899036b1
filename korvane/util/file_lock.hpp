// An exclusive advisory lock (flock) on a file or folder, held while its owner lives. Locks of
// other processes are waited for a bounded time only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "korvane/util/export.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane {

class KORVANE_EXPORT FileLock {
 public:
  // Locks the existing file or folder at `path`, waiting up to `limit` while another process
  // holds it. Absent when it is still held after the wait; throws std::system_error when it
  // cannot be opened or locked.
  static std::optional<FileLock> acquire(const std::string& path, std::chrono::milliseconds limit);

 private:
  explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;  // the lock goes with the descriptor
};

}  // namespace korvane
