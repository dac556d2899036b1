#include "korvane/util/public_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <utility>

#include "korvane/util/console.hpp"
#include "korvane/util/internal/background_task.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::helpers {

namespace {

constexpr std::string_view kFallbackAddress = "127.0.0.1";
constexpr std::string_view kMarker = "TALVERO_IP_RESPONDER:";
constexpr std::size_t kMaxAnswerBytes = 4096;

using Clock = std::chrono::steady_clock;

struct AddressList {
  addrinfo* list = nullptr;
  ~AddressList() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// What is left of the exchange's time, never negative.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The IPv4 addresses of `host` by getaddrinfo with `flags`, none when it fails.
std::vector<std::string> addresses_of(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  AddressList addresses;
  std::vector<std::string> found;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &addresses.list) != 0) return found;
  for (const addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found.emplace_back(text);
  }
  return found;
}

std::vector<std::string> system_resolve(const std::string& host) { return addresses_of(host, 0); }

// The lookup of `host`, waited for until `deadline` at most. A lookup can block far longer
// than the time limit and cannot be interrupted, so it runs on a thread of its own that owns
// what it uses; when it is no longer waited for, the process's LateJoiner joins it once it
// ends by itself (at exit at the latest). A numeric address of the system's resolver needs no
// lookup and no thread.
std::optional<std::vector<std::string>> resolve_within(const Resolver& resolve,
                                                       const std::string& host,
                                                       Clock::time_point deadline) {
  if (!resolve) {
    std::vector<std::string> numeric = addresses_of(host, AI_NUMERICHOST);
    if (!numeric.empty()) return numeric;
  }
  auto found = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<BackgroundTask> lookup;
  try {
    lookup = std::make_unique<BackgroundTask>(
        [found, resolve = resolve ? resolve : Resolver(system_resolve), host](std::stop_token) {
          try {
            *found = resolve(host);
          } catch (...) {
            // A failed lookup finds nothing.
          }
        });
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had
  }
  if (!lookup->wait_until(deadline)) {
    LateJoiner::process().adopt(std::move(lookup));
    return std::nullopt;
  }
  lookup->join();
  return std::move(*found);
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A non-blocking socket connected to the IPv4 `address` and `port` within the time limit, or -1.
int connect_within(const std::string& address, std::uint16_t port,
                   std::chrono::milliseconds limit) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  UniqueFd socket(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, limit)) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return -1;
  }
  return socket.release();
}

// Sends the whole request as one buffer.
bool send_request(int fd, std::string_view request, std::chrono::milliseconds limit) {
  while (!request.empty()) {
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      request.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, limit)) return false;
    } else {
      return false;
    }
  }
  return true;
}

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
      code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// What the peer sends until it closes the connection, kMaxAnswerBytes are in, or the time limit
// ends: an answer may come in several pieces. Absent when the time limit ends, or the
// connection fails, before anything arrived.
std::optional<std::string> receive_answer(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  char buffer[kMaxAnswerBytes];
  while (answer.size() < kMaxAnswerBytes) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for(fd, POLLIN, left)) break;
    const ssize_t n = ::recv(fd, buffer, kMaxAnswerBytes - answer.size(), 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return answer;  // closed by the peer; an empty answer is an answer too
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  if (answer.empty()) return std::nullopt;
  return answer;
}

// The responder's answer as text, or absent when any step of the exchange failed.
std::optional<std::string> ask_responder(const IpResponder& responder) {
  const auto deadline = Clock::now() + responder.time_limit;
  const auto addresses = resolve_within(responder.resolve, responder.host, deadline);
  if (!addresses) return std::nullopt;
  int fd = -1;
  for (std::size_t i = 0; i < addresses->size() && fd < 0; ++i) {
    fd = connect_within((*addresses)[i], responder.port, left_until(deadline));
  }
  if (fd < 0) return std::nullopt;
  const UniqueFd socket(fd);
  // The responder is asked to close the connection after its answer, which ends the read: a
  // responder that would keep the connection open would otherwise make setup wait out its time
  // limit.
  const std::string request = "GET /ip_responder.php HTTP/1.1\r\nHost: " + responder.domain +
                              "\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
  if (!send_request(fd, request, left_until(deadline))) return std::nullopt;
  auto answer = receive_answer(fd, left_until(deadline));
  if (!answer || !is_utf8(*answer)) return std::nullopt;
  return answer;
}

}  // namespace

std::string get_public_ip() { return get_public_ip(IpResponder{}); }

std::string get_public_ip(const IpResponder& responder) {
  return find_public_ip(responder).value_or(std::string(kFallbackAddress));
}

std::optional<std::string> find_public_ip(const IpResponder& responder) {
  const auto answer = ask_responder(responder);
  if (!answer) {
    say("Could not connect to IP responder, please configure your public IP:PORT manually");
    return std::nullopt;
  }
  const auto first = answer->find(kMarker);
  if (first == std::string::npos) return std::nullopt;
  const auto after = first + kMarker.size();
  if (answer->find(kMarker, after) != std::string::npos) return std::nullopt;
  return answer->substr(after);
}

}  // namespace korvane::helpers
