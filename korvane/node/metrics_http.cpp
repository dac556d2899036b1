/*
 * Serves a small set of text responses over HTTP, one request per connection. A coroutine accepts
 * connections and spawns another for each, which reads the request head under a deadline, has it
 * judged, writes the response and closes. Finding the end of the head, judging it and formatting
 * the response work on strings alone, apart from the sockets. The constructor binds and listens,
 * start() launches the accept loop, and stop() closes the acceptor and the open connections. The
 * coroutines use the server's members, so it has to live until they have ended.
 */
#include "korvane/node/internal/metrics_http.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <vector>

#include "korvane/util/error.hpp"

namespace korvane::node::internal {

using tcp = asio::ip::tcp;

namespace {

// What a client may send after its head before the connection is closed regardless.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes above 127.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// all_of is true for an empty range, hence the separate test: a header line that starts with its
// colon has an empty name and fails here.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}
// Visible ASCII, as a request target must be.
bool is_visible(std::string_view text) {
  // Works whether char is signed or not: a byte above 127 is either negative and fails the first
  // comparison or large and fails the second. Empty text passes, so the caller tests for that
  // itself.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}
// A header value: visible characters, blanks, tabs and bytes above ASCII; no control character.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // A carriage return inside the line fails here too, since head_lines() strips at most one, at
    // the end.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// The lines of a head, line ends (LF or CR LF) removed; the final empty line is not one of them.
std::vector<std::string_view> head_lines(std::string_view head) {
  // The views point into `head`, so its storage must outlive the result.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    // A last line without its line end is dropped, not returned half read.
    if (lf == std::string_view::npos) break;
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(lf + 1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

// Leaves the target absent, which is how serve() knows that no page has to be fetched.
HttpVerdict status(int code) { return HttpVerdict{code, std::nullopt}; }

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    // Covers 400 and any code without a case, so a new status needs its own case above.
    default:
      return "Bad Request";
  }
}

// The error_code form does not throw. The deadline, stop() and serve() may each close the same
// socket, so a repeated close has to be harmless.
void close_socket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace

// Returns the offset just past the empty line, or absent while more bytes are needed. In `GET /
// HTTP/1.1` followed by two CR LF pairs, the first LF is at 15, the next line is a lone CR at 16,
// and the result is 18.
std::optional<std::size_t> head_end(std::string_view bytes) {
  std::size_t start = 0;
  for (;;) {
    const auto lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::size_t length = lf - start;
    if (length == 0 || (length == 1 && bytes[start] == '\r')) return lf + 1;
    start = lf + 1;
  }
}

// Syntax is judged before meaning, so any malformed line gives 400 whatever the method. After that
// the version, the method and the path decide, in this order: `POST /nowhere` gives 405 under
// HTTP/1.1 and 505 under HTTP/2.0.
HttpVerdict judge_request(std::string_view head) {
  const auto lines = head_lines(head);
  if (lines.empty()) return status(400);
  // The request line: METHOD SP TARGET SP HTTP/x.y, nothing else.
  const std::string_view request = lines.front();
  const auto first = request.find(' ');
  // Without a first space npos is passed on, because npos + 1 would wrap to 0 and search from the
  // start.
  const auto second = first == std::string_view::npos ? first : request.find(' ', first + 1);
  if (second == std::string_view::npos) return status(400);
  const std::string_view method = request.substr(0, first);
  const std::string_view target = request.substr(first + 1, second - first - 1);
  // Takes everything after the second space, so trailing text such as `HTTP/1.1 x` fails the
  // length test below.
  const std::string_view version = request.substr(second + 1);
  if (!is_token(method) || target.empty() || target.front() != '/' || !is_visible(target)) {
    return status(400);
  }
  // The length is tested first, which makes the reads at 5, 6 and 7 valid.
  if (version.size() != 8 || !version.starts_with("HTTP/") ||
      std::isdigit(static_cast<unsigned char>(version[5])) == 0 || version[6] != '.' ||
      std::isdigit(static_cast<unsigned char>(version[7])) == 0) {
    return status(400);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // NAME ":" value; no folded line, no blank before the colon.
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
        !is_field_value(line.substr(colon + 1))) {
      return status(400);
    }
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return status(505);
  if (method != "GET") return status(405);
  // Without a `?` find() gives npos and substr() takes the whole target; `/metrics?x=1` is cut to
  // `/metrics`.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/metrics") return HttpVerdict{200, HttpTarget::kMetrics};
  if (path == "/") return HttpVerdict{200, HttpTarget::kIndex};
  return status(404);
}

std::string http_response(const HttpVerdict& verdict, const std::string& page) {
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  if (verdict.status == 200 && verdict.target == HttpTarget::kMetrics) {
    // The content type by which Prometheus recognises its text format.
    content_type = "text/plain; version=0.0.4; charset=utf-8";
    body = page;
  } else if (verdict.status == 200) {
    body = "korvane node: the metrics are at /metrics\n";
  } else {
    body = std::to_string(verdict.status) + " " + reason_phrase(verdict.status) + "\n";
  }
  std::string out = "HTTP/1.1 " + std::to_string(verdict.status) + " " +
                    reason_phrase(verdict.status) + "\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
  // HTTP requires a 405 response to name the methods that are allowed.
  if (verdict.status == 405) out += "Allow: GET\r\n";
  return out + "\r\n" + body;
}

MetricsServer::MetricsServer(asio::io_context& io, const MetricsEndpoint& endpoint, PageSource page,
                             HttpLimits limits)
    : io_(io), page_(std::move(page)), limits_(limits), acceptor_(io) {
  // Each step runs only if the ones before it succeeded, so `error` still holds the first failure
  // when it is thrown. The options are set between open and bind, since they affect how the
  // address is bound.
  asio::error_code error;
  const auto address = asio::ip::make_address(endpoint.address, error);
  const tcp::endpoint where(address, endpoint.port);
  if (!error) acceptor_.open(where.protocol(), error);
  // An IPv6 address means that address alone, never the IPv4 ones beside it.
  if (!error && address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(where, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  // Read back from the socket because port 0 lets the system choose; endpoint() reports the port
  // really in use.
  if (!error) bound_ = acceptor_.local_endpoint(error);
  if (error) {
    throw Error("cannot serve metrics on " + metrics_endpoint_text(endpoint) + ": " +
                error.message());
  }
}

MetricsServer::~MetricsServer() = default;

MetricsEndpoint MetricsServer::endpoint() const {
  return {bound_.address().to_string(), bound_.port()};
}

void MetricsServer::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

void MetricsServer::stop() {
  // Set before anything is closed, so the accept loop ends when it resumes, even if an accept had
  // already completed. Closing a socket ends the read or write its serve() is waiting on. `open_`
  // is shared with accept_loop() without a lock here, so the two must not run at the same time.
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& weak : open_) {
    if (const auto socket = weak.lock()) close_socket(*socket);
  }
  open_.clear();
}

asio::awaitable<void> MetricsServer::accept_loop() {
  while (!stopped_) {
    asio::error_code error;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (stopped_ || error == asio::error::operation_aborted) break;
    if (error) {
      // Out of descriptors, say: give the system a moment rather than spin.
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    // Finished connections leave expired entries; they are removed first so that the limit counts
    // live ones only.
    open_.remove_if([](const auto& weak) { return weak.expired(); });
    if (open_.size() >= limits_.max_connections) {
      // Over the limit the client is dropped without a response, which keeps the loop free to
      // accept.
      close_socket(socket);
      continue;
    }
    // serve() and its deadline handler own the socket. `open_` keeps a weak reference, enough for
    // stop() to close it without prolonging its life.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    open_.push_back(shared);
    asio::co_spawn(io_, serve(std::move(shared)), asio::detached);
  }
}

asio::awaitable<void> MetricsServer::serve(std::shared_ptr<tcp::socket> socket) {
  // One deadline for the whole exchange: when it passes the socket is closed, which ends any
  // read or write in progress. The handler keeps the socket alive, not this frame.
  asio::steady_timer deadline(io_, limits_.deadline);
  deadline.async_wait([socket](const asio::error_code& error) {
    // When serve() ends first, destroying the timer cancels the wait and the handler runs with an
    // error, so only a real expiry closes the socket here.
    if (!error) close_socket(*socket);
  });
  std::string head;
  std::array<char, 1024> buffer{};
  HttpVerdict verdict;
  for (;;) {
    // One byte more than the limit may be read, to tell a head that just fits from one that is too
    // long. With a limit of 100 and 60 bytes held, room is 41. It cannot reach 0, because the loop
    // ends once the head exceeds the limit.
    const std::size_t room = limits_.max_head_bytes + 1 - head.size();
    asio::error_code error;
    const std::size_t got =
        co_await socket->async_read_some(asio::buffer(buffer.data(), std::min(buffer.size(), room)),
                                         asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;  // closed by the client, the deadline or stop
    head.append(buffer.data(), got);
    const auto end = head_end(head);
    if (end && *end <= limits_.max_head_bytes) {
      verdict = judge_request(std::string_view(head).substr(0, *end));
      break;
    }
    if (head.size() > limits_.max_head_bytes) {
      verdict = status(431);
      break;
    }
  }
  std::string page;
  if (verdict.target == HttpTarget::kMetrics) {
    try {
      page = co_await page_();
    } catch (const std::exception&) {
      // Replaces the whole verdict, clearing the target as well, so the client gets a plain 503
      // without the exception's text.
      verdict = status(503);
    }
  }
  // Kept in a named local because async_write only refers to the bytes and needs them until it
  // completes.
  const std::string response = http_response(verdict, page);
  asio::error_code error;
  co_await asio::async_write(*socket, asio::buffer(response),
                             asio::redirect_error(asio::use_awaitable, error));
  if (!error) socket->shutdown(tcp::socket::shutdown_send, error);
  // Whatever the client sent past the head is read and dropped until it closes (or the
  // deadline passes): closing with unread bytes would reset the connection, and the client
  // could lose the response.
  for (std::size_t drained = 0; !error && drained < kMaxDrainBytes;) {
    // The cap is tested before each read, so the last one may pass it by less than a buffer. The
    // client's close arrives as an error and ends the loop.
    drained += co_await socket->async_read_some(asio::buffer(buffer),
                                                asio::redirect_error(asio::use_awaitable, error));
  }
  close_socket(*socket);
}

}  // namespace korvane::node::internal
