#include "korvane/util/public_address.hpp"

#include <ares.h>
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
#include <mutex>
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

// The IPv4 addresses of `host` by getaddrinfo with `flags` (only AI_NUMERICHOST here: a
// lookup that may wait goes through c-ares), none when it fails.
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

// c-ares, set up once per process.
bool ares_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = ::ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; });
  return ready;
}

// A c-ares channel, destroyed (which ends its queries) with the object.
class AresChannel {
 public:
  AresChannel() = default;
  ~AresChannel() {
    if (channel_ != nullptr) ::ares_destroy(channel_);
  }
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;
  ares_channel* out() { return &channel_; }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

// What a lookup found, filled by the c-ares callback.
struct Lookup {
  bool done = false;
  std::vector<std::string> found;
};

void on_addresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& lookup = *static_cast<Lookup*>(arg);
  lookup.done = true;
  if (result == nullptr) return;
  if (status == ARES_SUCCESS) {
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
      if (node->ai_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      const auto* address = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
        lookup.found.emplace_back(text);
    }
  }
  ::ares_freeaddrinfo(result);
}

// The IPv4 addresses of `host` by c-ares (the hosts file, then the name servers of the system's
// configuration, or `servers` when given), waited for on this thread until `deadline` at most.
// A name server that never answers holds nothing: when the time is up the channel and its
// queries are dropped, and no thread is left behind.
std::optional<std::vector<std::string>> ares_resolve(const std::string& host,
                                                     const std::string& servers,
                                                     Clock::time_point deadline) {
  if (!ares_ready()) return std::nullopt;
  Lookup lookup;  // outlives the channel, whose end may still call back
  AresChannel channel;
  ares_options options{};
  options.timeout =
      static_cast<int>(std::clamp<std::int64_t>(left_until(deadline).count(), 1, 2000));
  options.tries = 3;
  if (::ares_init_options(channel.out(), &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
      ARES_SUCCESS) {
    return std::nullopt;
  }
  if (!servers.empty() &&
      ::ares_set_servers_ports_csv(channel.get(), servers.c_str()) != ARES_SUCCESS) {
    return std::nullopt;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ::ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, on_addresses, &lookup);
  while (!lookup.done) {
    const auto left = left_until(deadline);
    if (left.count() == 0) return std::nullopt;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ::ares_getsock(channel.get(), sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> watched;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) watched.push_back({sockets[i], events, 0});
    }
    timeval most{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval wait{};
    ::ares_timeout(channel.get(), &most, &wait);
    const int wait_ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    const int ready = ::poll(watched.data(), watched.size(), wait_ms);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    bool handled = false;
    for (const pollfd& entry : watched) {
      if (entry.revents == 0) continue;
      handled = true;
      const bool readable = (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (entry.revents & (POLLOUT | POLLERR)) != 0;
      ::ares_process_fd(channel.get(), readable ? entry.fd : ARES_SOCKET_BAD,
                        writable ? entry.fd : ARES_SOCKET_BAD);
    }
    // Nothing ready: c-ares looks at its own time-outs.
    if (!handled) ::ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return std::move(lookup.found);
}

// The lookup of `host`, waited for until `deadline` at most. Without a resolver of the
// caller's, c-ares looks it up on this thread. A caller's resolver may block far longer than
// the time limit and cannot be interrupted, so it runs on a thread of its own that owns what it
// uses; when it is no longer waited for, the process's LateJoiner joins it once it ends by
// itself. A numeric address needs no lookup.
std::optional<std::vector<std::string>> resolve_within(const IpResponder& responder,
                                                       Clock::time_point deadline) {
  const Resolver& resolve = responder.resolve;
  const std::string& host = responder.host;
  if (!resolve) {
    std::vector<std::string> numeric = addresses_of(host, AI_NUMERICHOST);
    if (!numeric.empty()) return numeric;
    return ares_resolve(host, responder.name_servers, deadline);
  }
  auto found = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<BackgroundTask> lookup;
  try {
    lookup = std::make_unique<BackgroundTask>([found, resolve, host](std::stop_token) {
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
  const auto addresses = resolve_within(responder, deadline);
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
