/*
 * Runs a one-connection TCP server on its own thread: the constructors store the answer and call
 * start, which opens the socket and a stop pipe and launches serve. What serve records is written
 * without a lock, so it may be read only after join. Each wait also polls the stop pipe, which
 * lets the destructor cut it short.
 */
#include "tests/support/fake_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace korvane::testing {

namespace {

constexpr int kWaitMsec = 10000;

}  // namespace

// True when `fd` has something to read before the responder is stopped or the wait runs out.
bool FakeResponder::readable(int fd) const {
  pollfd entries[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  // Any event on fd counts, a hangup included, but a stop request wins over waiting data.
  return ::poll(entries, 2, kWaitMsec) > 0 && entries[1].revents == 0 && entries[0].revents != 0;
}

FakeResponder::FakeResponder(std::optional<std::string> answer) : answer_(std::move(answer)) {
  start();
}

FakeResponder::FakeResponder(std::vector<std::string> pieces, std::chrono::milliseconds gap)
    : answer_(pieces.empty() ? std::string() : pieces.front()), gap_(gap) {
  // Empty pieces leave an empty answer, not an absent one: serve then closes after the request
  // instead of staying silent.
  if (!pieces.empty()) later_pieces_.assign(pieces.begin() + 1, pieces.end());
  start();
}

void FakeResponder::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot start the fake IP responder");
  }
  // The port was 0 for bind, so the kernel chose a free one, which getsockname has read back.
  port_ = ntohs(address.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot start the fake IP responder");
  thread_ = std::thread([this] { serve(); });
}

FakeResponder::~FakeResponder() {
  // The byte is never read, so the pipe stays readable and ends later waits as well. The
  // descriptors are closed after the join because the thread polls them.
  if (thread_.joinable()) {
    const char stop = 0;
    if (::write(stop_[1], &stop, 1) != 1) std::abort();
  }
  join();
  for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

helpers::IpResponder FakeResponder::endpoint(std::chrono::milliseconds time_limit) const {
  return {"127.0.0.1", port_, "responder.test", time_limit};
}

void FakeResponder::join() {
  if (thread_.joinable()) thread_.join();
}

void FakeResponder::serve() {
  if (!readable(listen_fd_)) return;
  const int fd = ::accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  char buffer[8192];
  while (request_.find("\r\n\r\n") == std::string::npos && readable(fd)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (first_read_.empty()) first_read_.assign(buffer, static_cast<std::size_t>(n));
    request_.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer_) {
    ::send(fd, answer_->data(), answer_->size(), MSG_NOSIGNAL);
    for (const std::string& piece : later_pieces_) {
      pollfd stop{stop_[0], POLLIN, 0};
      // This poll is the gap between pieces: 0 means it passed in full, and a stop request ends
      // the answer early.
      if (::poll(&stop, 1, static_cast<int>(gap_.count())) != 0) break;
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
  } else if (readable(fd)) {
    // A result of 0 is an orderly close; further bytes, an error or a timeout leave saw_close_
    // false.
    saw_close_ = ::recv(fd, buffer, sizeof buffer, 0) == 0;
  }
  ::close(fd);
}

}  // namespace korvane::testing
