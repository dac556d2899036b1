// A file or socket descriptor with one owner: closed when its holder dies.
#pragma once

#include <unistd.h>

#include <utility>

#include "korvane/util/export.hpp"

namespace korvane {

class KORVANE_EXPORT UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and says whether the close succeeded (errno tells why not): the last chance to
  // see a delayed write error.
  [[nodiscard]] bool close() noexcept { return ::close(release()) == 0; }

 private:
  int fd_;
};

}  // namespace korvane
