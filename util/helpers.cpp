/*
 * Finds the node's public address by sending an HTTP request to a responder and taking the text
 * after a marker in its answer. The exchange resolves the host, connects, sends, receives and
 * checks the encoding; a failed step yields an empty optional, which the public function turns
 * into a message and the loopback address. Sockets are non-blocking, so waiting happens in poll,
 * and the time limit applies to each wait anew.
 */
#include "util/helpers.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "util/console.hpp"

namespace korvane::helpers {

// ---- Public address discovery ----

namespace {

constexpr std::string_view kFallbackAddress = "127.0.0.1";
constexpr std::string_view kMarker = "TALVERO_IP_RESPONDER:";
constexpr std::size_t kMaxAnswerBytes = 4096;

// Sole owner of a descriptor, closed at scope end unless released. Copying is deleted because two
// owners would close the same number twice, and by then it could belong to another file.
class SocketHandle {
 public:
  explicit SocketHandle(int fd) noexcept : fd_(fd) {}
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Frees the resolver's list on each way out of the function that holds it.
struct AddressList {
  addrinfo* list = nullptr;
  ~AddressList() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    // Also true when poll reports an error or hang-up, so callers still check the outcome of the
    // operation itself.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A non-blocking IPv4 socket connected to `address` within the time limit, or -1.
int connect_within(const addrinfo& address, std::chrono::milliseconds limit) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) return -1;
  SocketHandle socket(fd);
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; the socket turns writable once the
    // attempt has ended, whether it succeeded or not.
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, limit)) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR tells the two apart: a refused connection is writable too, but leaves a non-zero
    // error here.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return -1;
  }
  // Ownership passes to the caller; on the earlier returns the handle closes the socket.
  return socket.release();
}

// Sends the whole request as one buffer.
bool send_request(int fd, std::string_view request, std::chrono::milliseconds limit) {
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE, which by
    // default would end the process.
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // A send may take only part: if 50 of 80 bytes went out, the loop goes on with the last 30.
      request.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, limit)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Decodes each sequence instead of only matching bit patterns, so that overlong forms, surrogates
// and codes past the Unicode range are refused. Empty text passes.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // The smallest code for the length catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The responder's answer as text, or absent when any step of the exchange failed.
std::optional<std::string> ask_responder(const IpResponder& responder) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  const std::string port = std::to_string(responder.port);
  if (::getaddrinfo(responder.host.c_str(), port.c_str(), &hints, &addresses.list) != 0) {
    return std::nullopt;
  }
  int fd = -1;
  // Tries the addresses in resolver order and stops at the first that connects.
  for (const addrinfo* a = addresses.list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = connect_within(*a, responder.time_limit);
  }
  if (fd < 0) return std::nullopt;
  const SocketHandle socket(fd);
  const std::string request = "GET /ip_responder.php HTTP/1.1\r\nHost: " + responder.domain +
                              "\r\nAccept: text/html\r\n\r\n";
  if (!send_request(fd, request, responder.time_limit)) return std::nullopt;
  if (!wait_for(fd, POLLIN, responder.time_limit)) return std::nullopt;
  std::string answer(kMaxAnswerBytes, '\0');
  ssize_t received = -1;
  do {
    received = ::recv(fd, answer.data(), answer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::nullopt;
  // Zero bytes means the peer closed without answering; the empty text passes the check and then
  // fails the marker search, so no message is printed.
  answer.resize(static_cast<std::size_t>(received));
  if (!is_utf8(answer)) return std::nullopt;
  return answer;
}

}  // namespace

std::string get_public_ip() { return get_public_ip(IpResponder{}); }

std::string get_public_ip(const IpResponder& responder) {
  const auto answer = ask_responder(responder);
  if (!answer) {
    say("Could not connect to IP responder, please configure your public IP:PORT manually");
    return std::string(kFallbackAddress);
  }
  const auto first = answer->find(kMarker);
  if (first == std::string::npos) return std::string(kFallbackAddress);
  const auto after = first + kMarker.size();
  if (answer->find(kMarker, after) != std::string::npos) return std::string(kFallbackAddress);
  // With the marker at 100, the text starts at 121. If nothing follows it, the result is an empty
  // string.
  return answer->substr(after);
}

// ---- end of public address discovery ----

// ---- Size text and gzip ----

// ---- end of size text and gzip ----

}  // namespace korvane::helpers
