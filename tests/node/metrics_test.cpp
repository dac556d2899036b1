// The metrics page: the endpoint text, the gauges read from a small node, the page as
// Prometheus text (checked by tests/node/metrics_page_check.py with prometheus_client's parser),
// the HTTP server's limits, and the page served by a running daemon.
#include "korvane/node/metrics.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/net/messages.hpp"
#include "korvane/node/daemon.hpp"
#include "korvane/node/internal/metrics.hpp"
#include "korvane/node/internal/metrics_http.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/util/error.hpp"
#include "tests/node/daemon_fixture.hpp"
#include "tests/node/peer_kit.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace internal;
using namespace kit;
using korvane::testing::peer_keys;
using korvane::testing::test_public_text;

// ---- A plain HTTP client: one connection, bounded waits ----

class Client {
 public:
  // Connects to `ip`:`port`; connected() tells whether it worked.
  Client(const std::string& ip, std::uint16_t port, std::chrono::milliseconds wait = 5000ms)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes; `closed` false when the wait ran out first.
  std::string receive(bool* closed = nullptr) {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string exchange(std::uint16_t port, const std::string& request) {
  Client client("127.0.0.1", port);
  if (!client.connected()) return "not connected";
  client.send(request);
  return client.receive();
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The page as tests/node/metrics_page_check.py sees it: its samples, one per line, sorted; or
// "FAILED" and the script's reason.
std::string checked_samples(const std::string& page, const std::filesystem::path& folder) {
  const auto file = folder / "page.txt";
  std::ofstream(file, std::ios::binary) << page;
  std::string out;
  const std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/node/metrics_page_check.py";
  // Debian's interpreter, where python3-prometheus-client puts the parser (the first python3
  // on the path may be another one).
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const int status = korvane::testing::run_command(
      python + " '" + script + "' '" + file.string() + "' 2>&1", &out);
  return status == 0 ? out : "FAILED " + out;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// ---- The endpoint text ----

TEST(MetricsEndpointTest, OnlyAnIpLiteralAndAPortAreTaken) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"[::1]:9100", "::1", 9100},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"localhost:9100", nullptr, 0},  // no host names: the address is the one bound
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:09100", nullptr, 0},
      {"127.0.0.1:+9100", nullptr, 0},
      {"::1:9100", nullptr, 0},  // an IPv6 literal needs its brackets
      {"[127.0.0.1]:9100", nullptr, 0},
      {"[::1]9100", nullptr, 0},
      {":9100", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = parse_metrics_endpoint(c.text);
    ASSERT_EQ(endpoint.has_value(), c.address != nullptr);
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->address, c.address);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(metrics_endpoint_text(*endpoint), c.text);
  }
}

// ---- Gauges and the page ----

class MetricsPageTest : public korvane::testing::NodeTest {
 protected:
  static void run(const std::string& sql) { database_connection::update(sql); }
};

TEST_F(MetricsPageTest, GaugesOfASmallNodeAndThePageParses) {
  create_node();
  // Peers: two good, one tried and never reached, two never tried.
  run("INSERT INTO node (ip, port, pubkey, connection_tries, connection_fails) VALUES"
      " ('10.0.0.1', '1', 'a', 3, 1), ('10.0.0.2', '1', 'b', 2, 0),"
      " ('10.0.0.3', '1', 'c', 2, 2), ('10.0.0.4', '1', 'd', 0, 0), ('10.0.0.5', '1', 'e', 0, 0)");
  // Items: full (2 of 2 at version 2), partial (1 of 3), none (its 2 fingers hold an older
  // version), full without wanting any; a registry item with none.
  run("INSERT INTO data_owned (id, name, pubkey, data_version, wanted_fingers) VALUES"
      " (1, 'full', 'k', 2, 2), (2, 'partial', 'k', 1, 3), (3, 'stale', 'k', 3, 1),"
      " (4, 'unwanted', 'k', 1, 0), (5, 'full_tr', NULL, 1, 10)");
  run("INSERT INTO finger (nodeid, dataid, data_version) VALUES"
      " (1, 1, 2), (2, 1, 2), (1, 2, 1), (1, 3, 2), (2, 3, 2)");
  // Why the daemon found items short: a full one with a holder away, the partial one refused;
  // the one without copies has no reason recorded yet.
  run("CREATE TABLE owned_shortfall (dataid INTEGER PRIMARY KEY, reason TEXT NOT NULL, "
      "since_unixtime INTEGER NOT NULL)");
  run("INSERT INTO owned_shortfall VALUES (1, 'holder unreachable, within grace until 14:05 UTC', "
      "0), (2, 'peers refuse: policy (2)', 0)");
  const NodeGauges gauges = read_node_gauges();
  EXPECT_EQ(gauges.peers_good, 2u);
  EXPECT_EQ(gauges.peers_unreached, 1u);
  EXPECT_EQ(gauges.peers_untried, 2u);
  EXPECT_EQ(gauges.fingers, 5u);
  using Row = std::array<std::uint64_t, 5>;
  EXPECT_EQ(gauges.owned[0][0], (Row{1, 1, 0, 0, 0}));
  EXPECT_EQ(gauges.owned[0][1], (Row{0, 0, 0, 1, 0}));
  EXPECT_EQ(gauges.owned[0][2], (Row{0, 0, 0, 0, 1}));
  EXPECT_EQ(gauges.owned[1][2], (Row{0, 0, 0, 0, 1}));

  Metrics metrics;
  metrics.audit(true);
  metrics.audit(false);
  metrics.audit(true);
  metrics.swap(SwapSide::kOffered, SwapReason::kNone);
  metrics.swap(SwapSide::kAnswered, SwapReason::kPolicy);
  { const SwapCount abandoned(&metrics, SwapSide::kAnswered); }
  metrics.sent(100);
  metrics.received(7);
  const std::string samples = checked_samples(render_metrics(metrics.values(), gauges, 3), dir());
  const std::vector<std::string> expected = {
      "korvane_up{} 1",
      "korvane_peers{class=\"good\"} 2",
      "korvane_peers{class=\"unreached\"} 1",
      "korvane_peers{class=\"untried\"} 2",
      "korvane_owned_items{kind=\"item\",placement=\"full\",reason=\"none\"} 1",
      "korvane_owned_items{kind=\"item\",placement=\"full\",reason=\"unreachable_holder\"} 1",
      "korvane_owned_items{kind=\"item\",placement=\"partial\",reason=\"refused\"} 1",
      "korvane_owned_items{kind=\"item\",placement=\"partial\",reason=\"no_peer\"} 0",
      "korvane_owned_items{kind=\"item\",placement=\"none\",reason=\"placing\"} 1",
      "korvane_owned_items{kind=\"registry\",placement=\"full\",reason=\"none\"} 0",
      "korvane_owned_items{kind=\"registry\",placement=\"none\",reason=\"placing\"} 1",
      "korvane_fingers{} 5",
      "korvane_audits_total{result=\"passed\"} 2",
      "korvane_audits_total{result=\"failed\"} 1",
      "korvane_swaps_total{reason=\"none\",result=\"accepted\",side=\"offered\"} 1",
      "korvane_swaps_total{reason=\"policy\",result=\"refused\",side=\"answered\"} 1",
      "korvane_swaps_total{reason=\"failed\",result=\"refused\",side=\"answered\"} 1",
      "korvane_swaps_total{reason=\"bad_name\",result=\"refused\",side=\"offered\"} 0",
      "korvane_bytes_sent_total{} 100",
      "korvane_bytes_received_total{} 7",
      "korvane_open_connections{} 3",
  };
  for (const std::string& line : expected)
    EXPECT_TRUE(has_line(samples, line)) << line << "\n" << samples;
  // Every side and reason, always: a series that appears only once counted is hard to rate.
  std::size_t swap_series = 0;
  for (const auto& line : korvane::testing::split_lines(samples)) {
    swap_series += line.starts_with("korvane_swaps_total{") ? 1 : 0;
  }
  EXPECT_EQ(swap_series, kSwapSides * kSwapReasons);
}

TEST_F(MetricsPageTest, AnEmptyNodeHasZerosEverywhere) {
  create_node();
  const std::string samples =
      checked_samples(render_metrics(Metrics().values(), read_node_gauges(), 0), dir());
  ASSERT_FALSE(samples.starts_with("FAILED")) << samples;
  for (const auto& line : korvane::testing::split_lines(samples)) {
    if (!line.starts_with("korvane_up")) {
      EXPECT_TRUE(line.ends_with(" 0")) << line;
    }
  }
}

// ---- The HTTP server ----

// A server on 127.0.0.1 with a fixed page, run on its own thread.
class FixedPageServer {
 public:
  explicit FixedPageServer(HttpLimits limits, std::string page = "x_total 1\n")
      : server_(
            io_, MetricsEndpoint{"127.0.0.1", 0},
            [page]() -> asio::awaitable<std::string> { co_return page; }, limits) {
    server_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FixedPageServer() {
    asio::post(io_, [this] { server_.stop(); });
    thread_.join();
  }
  std::uint16_t port() const { return server_.endpoint().port; }

 private:
  asio::io_context io_;
  MetricsServer server_;
  std::thread thread_;
};

TEST(MetricsServerTest, RequestsAndTheirAnswers) {
  const FixedPageServer served({8192, 3000ms, 4});
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* header;  // a line the response must hold
  };
  const std::string big_header = "X-Pad: " + std::string(9000, 'a') + "\r\n";
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"query ignored, 1.0", "GET /metrics?a=b HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
       "Connection: close"},
      {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK",
       "Content-Length: 10"},
      {"index", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; charset=utf-8"},
      {"other path", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"path out", "GET /../korvane.db HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"version", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", ""},
      {"garbage", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"two blanks", "GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"no slash", "GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"absolute form", "GET http://x/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"folded header", "GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {"control in header", "GET /metrics HTTP/1.1\r\nA: \x01\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {"empty first line", "\r\nGET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"head over 8 KiB", "GET /metrics HTTP/1.1\r\n" + big_header + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = exchange(served.port(), c.request);
    EXPECT_EQ(status_line(response), c.status) << response;
    if (*c.header) {
      EXPECT_NE(response.find(std::string("\r\n") + c.header + "\r\n"), std::string::npos)
          << response;
    }
  }
  EXPECT_EQ(body_of(exchange(served.port(), "GET /metrics HTTP/1.1\r\n\r\n")), "x_total 1\n");
}

TEST(MetricsServerTest, ASlowClientIsCutOffAtTheDeadline) {
  const FixedPageServer served({8192, 300ms, 4});
  Client client("127.0.0.1", served.port());
  ASSERT_TRUE(client.connected());
  client.send("GET /metrics HTTP/1.1\r\n");  // and never the end of the head
  const auto started = Clock::now();
  bool closed = false;
  EXPECT_EQ(client.receive(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - started, 3s);
}

TEST(MetricsServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  const FixedPageServer served({8192, 10000ms, 2});
  Client first("127.0.0.1", served.port());
  Client second("127.0.0.1", served.port());
  ASSERT_TRUE(first.connected() && second.connected());
  // The server has taken both before the third arrives.
  ASSERT_TRUE(eventually(
      [&] {
        Client probe("127.0.0.1", served.port(), 2000ms);
        bool closed = false;
        return probe.receive(&closed).empty() && closed;
      },
      5s));
  // The two idle ones are still served.
  first.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(first.receive()), "HTTP/1.1 200 OK");
}

TEST(MetricsServerTest, ListensOnTheGivenAddressOnly) {
  const FixedPageServer served({8192, 3000ms, 4});
  EXPECT_TRUE(Client("127.0.0.1", served.port()).connected());
  EXPECT_FALSE(Client("127.0.0.2", served.port()).connected());
}

TEST(MetricsServerTest, AnEndpointInUseIsAClearError) {
  const FixedPageServer served({8192, 3000ms, 4});
  asio::io_context io;
  try {
    MetricsServer second(io, {"127.0.0.1", served.port()},
                         []() -> asio::awaitable<std::string> { co_return ""; });
    ADD_FAILURE() << "bound twice";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "cannot serve metrics on 127.0.0.1:" + std::to_string(served.port()) + ": ", 0),
              0u)
        << e.what();
  }
}

// ---- The daemon's page ----

class DaemonMetricsTest : public InProcessDaemonTest {
 protected:
  void SetUp() override {
    InProcessDaemonTest::SetUp();
    prepare_node(600000, 3);
  }
  void start_with_metrics() {
    daemon_ = std::make_unique<Daemon>(
        DaemonOptions{"127.0.0.1", std::nullopt, false, MetricsEndpoint{"127.0.0.1", 0}});
    thread_ = std::thread([this] { daemon_->run(); });
    metrics_port_ = daemon_->metrics_endpoint()->port;
  }
  std::string samples() {
    const std::string response = exchange(metrics_port_, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    return checked_samples(body_of(response), dir());
  }
  std::uint16_t metrics_port_ = 0;
};

TEST_F(DaemonMetricsTest, CountsWhatPeersDoAndStopsWithAScraperConnected) {
  start_with_metrics();
  EXPECT_TRUE(has_line(samples(), "korvane_peers{class=\"good\"} 0")) << log_text();
  EXPECT_EQ(
      logged("Metrics: serving http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics"), 1u)
      << log_text();
  // A peer's hello and a swap offer under a name no node may keep.
  EXPECT_EQ(peer_session(
                peer_keys(), "127.0.0.2", 47001, node_port_, test_public_text(),
                [](Session& s) -> asio::awaitable<void> {
                  const LinkSettings settings = peer_settings();
                  const net::Message offer = net::Offer{net::Offer::Kind::kSwap, {"../x", 1, 100}};
                  co_await send_message(s, offer, settings);
                  const net::Message answer = co_await read_message(s, settings);
                  static_cast<void>(answer);
                }),
            "");
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen = samples();
    return has_line(
               seen,
               "korvane_swaps_total{reason=\"bad_name\",result=\"refused\",side=\"answered\"} 1") &&
           has_line(seen, "korvane_peers{class=\"good\"} 1") &&
           has_line(seen, "korvane_open_connections{} 0");
  })) << seen;
  for (const char* name : {"korvane_bytes_sent_total{} ", "korvane_bytes_received_total{} "}) {
    EXPECT_TRUE(seen.find(name) != std::string::npos && !has_line(seen, std::string(name) + "0"))
        << seen;
  }
  Client idle("127.0.0.1", metrics_port_);
  ASSERT_TRUE(idle.connected());
  const auto started = Clock::now();
  stop_daemon();
  EXPECT_LT(Clock::now() - started, 3s);
}

}  // namespace
}  // namespace korvane::node
