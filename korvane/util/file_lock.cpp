/*
 * Polls a non-blocking exclusive flock until it is granted or the limit runs out, and moves the
 * locked descriptor into the returned FileLock.
 */
#include "korvane/util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace korvane {

namespace {

// A limit of 50 ms gives attempts at about 0, 20, 40 and 60 ms, so the wait can overrun slightly.
constexpr std::chrono::milliseconds kRetryStep{20};

}  // namespace

std::optional<FileLock> FileLock::acquire(const std::string& path,
                                          std::chrono::milliseconds limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // flock has no time-out of its own; polling keeps the wait bounded without a signal handler.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
    }
    // Tested only after a failed attempt, so a zero limit still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kRetryStep);
  }
}

}  // namespace korvane
