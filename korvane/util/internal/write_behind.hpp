// Writing ahead: a file written from start to end gets the write-back of every few MiB started
// as it goes, so that the fsync before it is put in place has little left to wait for.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>

namespace korvane {

class WriteBehind {
 public:
  // The write-back is started for every this many bytes.
  static constexpr std::uint64_t kStepBytes = std::uint64_t{8} << 20;

  explicit WriteBehind(int fd) noexcept : fd_(fd) {}

  // `bytes` more were written at the end of the file.
  void wrote(std::size_t bytes) noexcept {
    written_ += bytes;
    if (written_ - started_ < kStepBytes) return;
    // Only a hint: it fails on pipes and some file systems, and the caller's fsync is what
    // makes the data durable either way.
    static_cast<void>(::sync_file_range(fd_, static_cast<off64_t>(started_),
                                        static_cast<off64_t>(written_ - started_),
                                        SYNC_FILE_RANGE_WRITE));
    started_ = written_;
  }

 private:
  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // write-back was started for the bytes before this offset
};

}  // namespace korvane
