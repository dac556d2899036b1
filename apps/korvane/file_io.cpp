/*
 * Pushes a whole buffer through write(2) and words system errors as Failure exceptions.
 */
#include "apps/korvane/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/korvane/outcome.hpp"

namespace korvane::cli {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, since repeating a write without progress could loop
    // forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void fail_errno(const std::string& what, const std::string& path, int error) {
  throw Failure(what + " " + path + ": " + std::strerror(error));
}

}  // namespace korvane::cli
