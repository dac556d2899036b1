// The daemon against peers that try to make it remember or dial what they choose: a peer
// exchange that names fresh junk on every request, host names, and a known key that signs an
// address it must not move to. Peers are built here from the link's own pieces, each on its own
// 127.0.0.x address; every wait polls with a deadline.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <thread>

#include "korvane/net/messages.hpp"
#include "korvane/net/tls.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/peers.hpp"
#include "tests/node/daemon_fixture.hpp"
#include "tests/node/peer_kit.hpp"

namespace korvane::node {
namespace {

using namespace std::chrono_literals;
using namespace internal;
using namespace kit;
using korvane::testing::peer_keys;
using korvane::testing::test_public_text;
using tcp = asio::ip::tcp;

// A key text of a 4096-bit key that nobody holds: `base` with bytes inside its modulus set from
// `n`. Enough to pass the checks a peer's entry goes through.
std::string made_up_key(const std::string& base, std::uint32_t n) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", n);
  std::string key = base;
  key.replace(200, 8, digits);  // byte 100 of the DER: well inside the 512 modulus bytes
  return key;
}

// A peer that completes hellos as the daemon does and answers every PeersRequest with `per_reply`
// made-up peers never named before, at 127.0.9.x on a port where nothing listens, plus a host
// name entry.
class JunkPeer {
 public:
  JunkPeer(const KeyPair& keys, const std::string& ip, std::uint16_t dead_port)
      : tls_(net::make_tls_context(keys)),
        acceptor_(io_, {asio::ip::make_address(ip), 0}),
        base_key_(key_text_of(kit::third_keys())),
        dead_port_(std::to_string(dead_port)) {
    identity_ = identity_at(keys, ip, acceptor_.local_endpoint().port());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~JunkPeer() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::error_code error;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  std::vector<net::PeerEntry> junk() {
    std::vector<net::PeerEntry> out;
    out.push_back({"localhost", dead_port_, made_up_key(base_key_, next_++)});
    while (out.size() < net::kMaxPeersPerReply) {
      const std::uint32_t n = next_++;
      out.push_back(
          {"127.0.9." + std::to_string(1 + n % 250), dead_port_, made_up_key(base_key_, n)});
    }
    return out;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Session session;
    session.stream = std::make_unique<net::TlsStream>(std::move(socket), tls_);
    const LinkSettings settings = peer_settings();
    try {
      co_await accept_session(session, identity_, settings);
      for (;;) {
        const net::Message message = co_await read_message(session, settings);
        if (!std::holds_alternative<net::PeersRequest>(message)) break;
        const net::Message reply = net::PeersReply{junk()};
        co_await send_message(session, reply, settings);
        ++requests_;
      }
    } catch (const std::exception&) {
    }
    co_await net::close_tls(*session.stream, 1s);
  }

  Identity identity_;
  asio::ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string base_key_;
  std::string dead_port_;
  std::uint32_t next_ = 1;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A peer that only completes hellos, counting them.
class QuietPeer {
 public:
  QuietPeer(const KeyPair& keys, const std::string& ip)
      : tls_(net::make_tls_context(keys)), acceptor_(io_, {asio::ip::make_address(ip), 0}) {
    identity_ = identity_at(keys, ip, acceptor_.local_endpoint().port());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~QuietPeer() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int hellos() const { return hellos_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::error_code error;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    Session session;
    session.stream = std::make_unique<net::TlsStream>(std::move(socket), tls_);
    const LinkSettings settings = peer_settings();
    try {
      co_await accept_session(session, identity_, settings);
      ++hellos_;
      for (;;) {
        const net::Message message = co_await read_message(session, settings);
        if (!std::holds_alternative<net::PeersRequest>(message)) break;
        const net::Message reply = net::PeersReply{};
        co_await send_message(session, reply, settings);
      }
    } catch (const std::exception&) {
    }
    co_await net::close_tls(*session.stream, 1s);
  }

  Identity identity_;
  asio::ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> hellos_{0};
  std::thread thread_;
};

std::int64_t count(const std::string& sql) { return database_connection::query_one(sql)->as_int(); }

class PeerBoundsTest : public InProcessDaemonTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    prepare_node(50, 2);
  }
};

TEST_F(PeerBoundsTest, JunkFromPeerExchangeStaysWithinItsCapAndRealPeersAreStillReached) {
  set_int("max_unreached_peers", 10);
  set_int("hello_retry_seconds", 1);
  const std::uint16_t dead_port = free_port("127.0.0.1");  // nothing listens there
  JunkPeer junk(third_keys(), "127.0.0.3", dead_port);
  QuietPeer real(peer_keys(), "127.0.0.4");
  database_query::insert_node("127.0.0.3", Port(junk.port()), key_text_of(third_keys()), "test");
  database_query::insert_node("127.0.0.4", Port(real.port()), key_text_of(peer_keys()), "test");
  const auto started = Clock::now();
  start_daemon();

  // While the junk peer is asked again and again, the never-reached rows stay within the cap
  // at every look, and the real peer keeps being greeted.
  std::int64_t most_waiting = 0;
  int real_hellos_at_first_junk = -1;
  ASSERT_TRUE(eventually(
      [&] {
        most_waiting = std::max(most_waiting, count("SELECT COUNT(*) FROM node WHERE "
                                                    "last_connection_unixtime = 0 AND rem LIKE "
                                                    "'heard from %'"));
        if (real_hellos_at_first_junk < 0 && junk.requests() > 0) {
          real_hellos_at_first_junk = real.hellos();
        }
        return junk.requests() >= 8 && real.hellos() >= real_hellos_at_first_junk + 3;
      },
      60s))
      << log_text();
  stop_daemon();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  EXPECT_LE(most_waiting, 10);
  EXPECT_LE(count("SELECT COUNT(*) FROM node"), 2 + 10);
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM node WHERE ip = 'localhost'"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM peer_health WHERE nodeid NOT IN (SELECT id FROM node)"));
  // Made-up peers are dialled at most once every 2 s.
  const std::size_t junk_dials = logged("at 127.0.9.");
  EXPECT_LE(static_cast<double>(junk_dials), seconds / 2 + 1) << log_text();
  EXPECT_GE(logged("never-reached peers let go to keep within the bounds"), 1u) << log_text();
}

TEST_F(PeerBoundsTest, ANewSignedAddressPassesTheAdmissionChecks) {
  set_int("scheduler_wait_msec", 600000);  // no outgoing rounds: only the hellos below count
  database_connection::update(
      "UPDATE configuration_string SET value = '^127\\.0\\.0\\.5$' WHERE name = 'exclude_ip_list'");
  start_daemon();
  const std::string key = key_text_of(peer_keys());
  const auto where = [&] {
    const auto row = database_query::get_node_data(database_query::get_nodeid(key));
    return row ? row->ip.value_or("") + ":" + row->port.value_or("") : std::string("none");
  };
  ASSERT_EQ("", peer_session(peer_keys(), "127.0.0.2", 47001, node_port_, test_public_text(), {}));
  ASSERT_TRUE(eventually([&] { return where() == "127.0.0.2:47001"; })) << log_text();

  struct Case {
    const char* name;
    const char* ip;
    std::uint16_t port;  // 0: the node's own
    std::string want;
  };
  const Case cases[] = {
      {"an excluded address", "127.0.0.5", 47002, "127.0.0.2:47001"},
      {"the node's own address and port", "127.0.0.1", 0, "127.0.0.2:47001"},
      {"an allowed address", "127.0.0.6", 47003, "127.0.0.6:47003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t tries = count("SELECT connection_tries FROM node WHERE id = " +
                                     std::to_string(database_query::get_nodeid(key)));
    EXPECT_EQ("", peer_session(peer_keys(), c.ip, c.port ? c.port : node_port_, node_port_,
                               test_public_text(), {}));
    // The hello is recorded (a success counted) whether or not the row moves.
    ASSERT_TRUE(eventually([&] {
      return count("SELECT connection_tries FROM node WHERE id = " +
                   std::to_string(database_query::get_nodeid(key))) > tries;
    })) << log_text();
    EXPECT_EQ(c.want, where());
  }
}

}  // namespace
}  // namespace korvane::node
