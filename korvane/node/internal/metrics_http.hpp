// The metrics page over HTTP: a small read-only server on the daemon's io_context, bound to
// the one address the operator named. Every request is bounded: a capped head, a deadline for
// the whole exchange, a few connections at once, one request per connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/node/metrics.hpp"

namespace korvane::node::internal {

struct HttpLimits {
  std::size_t max_head_bytes = 8 * 1024;     // request line and headers
  std::chrono::milliseconds deadline{5000};  // from accept to the response sent
  std::size_t max_connections = 4;           // more are closed at once
};

// What a request head asks for.
enum class HttpTarget { kMetrics, kIndex };
struct HttpVerdict {
  int status = 400;                  // 200, 400, 404, 405, 431 or 505
  std::optional<HttpTarget> target;  // with status 200
};

// Where a complete head ends in `bytes` (just past its empty line; a line ends with LF,
// optionally after CR), or absent while it is incomplete.
std::optional<std::size_t> head_end(std::string_view bytes);

// Judges a complete request head (request line, header lines, the empty line): GET of
// /metrics or / (a query is ignored) is 200; another path 404; another method 405; an HTTP
// version other than 1.0 or 1.1 505; anything malformed 400.
HttpVerdict judge_request(std::string_view head);

// The whole response for a verdict, with `page` as the body of a 200 for /metrics.
std::string http_response(const HttpVerdict& verdict, const std::string& page);

class MetricsServer {
 public:
  // Makes the page of one request; runs on the io_context. An exception becomes a 503.
  using PageSource = std::function<asio::awaitable<std::string>()>;

  // Binds to `endpoint` (no other address). Throws korvane::Error naming the endpoint when
  // the address is not local or is in use.
  MetricsServer(asio::io_context& io, const MetricsEndpoint& endpoint, PageSource page,
                HttpLimits limits = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // As bound; safe from any thread.
  MetricsEndpoint endpoint() const;

  // Starts accepting (on the io_context's thread).
  void start();
  // Closes the listener and every open metrics connection; on the io_context's thread.
  void stop();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket);

  asio::io_context& io_;
  PageSource page_;
  HttpLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint bound_;
  std::list<std::weak_ptr<asio::ip::tcp::socket>> open_;
  bool stopped_ = false;
};

}  // namespace korvane::node::internal
