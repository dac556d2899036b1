// The daemon against peers built here from the link's own pieces: a peer is a TLS server or
// client with the second test key, on its own 127.0.0.x address. The node is the test's node
// directory; every wait polls with a deadline.
#include "korvane/node/daemon.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/internal/frame_io.hpp"
#include "korvane/net/internal/tls_stream.hpp"
#include "korvane/net/messages.hpp"
#include "korvane/net/tls.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/node/reach.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/peer_nick_names.hpp"
#include "korvane/store/peers.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/logging.hpp"
#include "tests/node/daemon_fixture.hpp"
#include "tests/node/peer_kit.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::node {
namespace {

using namespace std::chrono_literals;
using namespace internal;
using namespace kit;
using korvane::testing::peer_keys;
using korvane::testing::test_keys;
using korvane::testing::test_public_text;
using tcp = asio::ip::tcp;

// A peer node that answers hellos on its own thread: it completes the hello as the daemon
// does, answers PeersRequests with `peers` and ReachabilityRequests with a hello at the asker's
// signed address.
class FakePeer {
 public:
  FakePeer(const KeyPair& keys, const std::string& ip, std::uint16_t port = 0,
           std::vector<net::PeerEntry> peers = {})
      : tls_(net::make_tls_context(keys)),
        acceptor_(io_, {asio::ip::make_address(ip), port}),
        peers_(std::move(peers)) {
    identity_ = identity_at(keys, ip, acceptor_.local_endpoint().port());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakePeer() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int hellos() const { return hellos_.load(); }
  // Where this peer saw the last node that completed a hello with it (and told it so).
  std::string saw_ip() const {
    const std::lock_guard lock(mutex_);
    return saw_ip_;
  }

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
      {
        const std::lock_guard lock(mutex_);
        saw_ip_ = session.remote_ip;
      }
      ++hellos_;
      for (;;) {
        const net::Message message = co_await read_message(session, settings);
        if (std::holds_alternative<net::PeersRequest>(message)) {
          const net::Message reply = net::PeersReply{peers_};
          co_await send_message(session, reply, settings);
        } else if (std::holds_alternative<net::ReachabilityRequest>(message)) {
          const net::Message reply = co_await connect_back(session, settings);
          co_await send_message(session, reply, settings);
        } else {
          break;
        }
      }
    } catch (const std::exception&) {
    }
    co_await net::close_tls(*session.stream, 1s);
  }

  asio::awaitable<net::ReachabilityReply> connect_back(const Session& asker,
                                                       const LinkSettings& settings) {
    Session back = make_session(co_await asio::this_coro::executor, tls_);
    std::string failure;
    try {
      co_await open_session(back, identity_, settings, asker.peer_hello.address.ip,
                            *net::parse_port_text(asker.peer_hello.address.port), asker.peer_key);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_await close_session(back, settings);
    using Outcome = net::ReachabilityReply::Outcome;
    co_return net::ReachabilityReply{failure.empty() ? Outcome::kReached : Outcome::kNotReached,
                                     failure.substr(0, 200)};
  }

  Identity identity_;
  asio::ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<net::PeerEntry> peers_;
  std::atomic<int> hellos_{0};
  mutable std::mutex mutex_;
  std::string saw_ip_;
  std::thread thread_;
};

// One `node` row as the tests read it.
struct NodeRow {
  std::string ip, port;
  std::int64_t tries = 0, fails = 0;
  bool validated = false;
  std::string our_ip, our_port, remark;
};

std::optional<NodeRow> node_row(const std::string& key_text) {
  const Rows rows = database_connection::query_all(
      "SELECT ip, port, connection_tries, connection_fails, last_connection_unixtime, our_ip,"
      " our_port, rem FROM node WHERE pubkey = ?",
      {Value(key_text)});
  if (rows.empty()) return std::nullopt;
  const Row& r = rows[0];
  return NodeRow{to_piece(r[0].as_text()),
                 r[1].is_int() ? std::to_string(r[1].as_int()) : r[1].as_text(),
                 r[2].as_int(),
                 r[3].as_int(),
                 !(r[4].is_int() && r[4].as_int() == 0),
                 r[5].as_text(),
                 r[6].is_int() ? std::to_string(r[6].as_int()) : r[6].as_text(),
                 r[7].is_null() ? "" : r[7].as_text()};
}

class DaemonTest : public kit::InProcessDaemonTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    prepare_node(50, 2);
  }

  static void run_client(const std::function<asio::awaitable<void>()>& client) {
    ASSERT_TRUE(kit::run_client(client));
  }

  // A hello with the daemon as the peer at 127.0.0.2 (port `signed_port` signed): "" when it
  // completed, else why not. `then` runs on the session after the hello.
  std::string hello_from_peer(std::uint16_t signed_port,
                              const std::function<asio::awaitable<void>(Session&)>& then = {}) {
    return peer_session(peer_keys(), "127.0.0.2", signed_port, node_port_, test_public_text(), then,
                        &peer_view_);
  }

  net::Hello peer_view_;  // the daemon's hello as the last peer client saw it
};

TEST_F(DaemonTest, IncomingHelloRecordsThePeerAndTheAddressItSeesUsAt) {
  set_int("scheduler_wait_msec", 600000);  // no outgoing rounds to the peer's signed address
  set_int("listen_read_bytes", 512);       // the hello arrives over several reads
  start_daemon();
  EXPECT_EQ(hello_from_peer(47001), "");
  // What the peer learnt: the node's signed statement, and where the node sees the peer.
  EXPECT_EQ(peer_view_.address.key_text, test_public_text());
  EXPECT_EQ(peer_view_.address.ip, "127.0.0.1");
  EXPECT_EQ(peer_view_.address.port, std::to_string(node_port_));
  EXPECT_EQ(peer_view_.observed_ip, "127.0.0.2");
  EXPECT_EQ(peer_view_.nick_name, "Alice");

  const std::string peer = key_text_of(peer_keys());
  ASSERT_TRUE(eventually([&] { return node_row(peer).has_value(); })) << log_text();
  const NodeRow row = *node_row(peer);
  EXPECT_EQ(row.ip, "127.0.0.2");
  EXPECT_EQ(row.port, "47001");
  EXPECT_EQ(row.tries, 1);
  EXPECT_EQ(row.fails, 0);
  EXPECT_TRUE(row.validated);
  EXPECT_EQ(row.our_ip, "127.0.0.1");
  EXPECT_EQ(row.our_port, std::to_string(node_port_));
  EXPECT_EQ(row.remark, "connected to us");
  EXPECT_EQ(database_query::get_peer_nick_names().at(peer), "Bob");
  EXPECT_TRUE(logged("hello from " + peer.substr(peer.size() - 20))) << log_text();
  EXPECT_TRUE(logged(peer.substr(peer.size() - 20) + " admitted as a new peer at 127.0.0.2"))
      << log_text();

  // A second hello signed for a new address moves the peer there.
  EXPECT_EQ(hello_from_peer(47002), "");
  ASSERT_TRUE(eventually([&] { return node_row(peer)->tries == 2; }));
  EXPECT_EQ(node_row(peer)->port, "47002");
}

TEST_F(DaemonTest, OutgoingHelloRecordsThePeerAndWhereItSeesUs) {
  FakePeer peer(peer_keys(), "127.0.0.3");
  const std::string key = key_text_of(peer_keys());
  database_query::insert_node("127.0.0.3", Port(peer.port()), key, "added by test");
  start_daemon();
  ASSERT_TRUE(eventually([&] { return node_row(key)->validated; })) << log_text();
  const NodeRow row = *node_row(key);
  EXPECT_GE(row.tries, 1);
  EXPECT_EQ(row.fails, 0);
  EXPECT_EQ(row.our_ip, peer.saw_ip());
  EXPECT_EQ(row.our_port, std::to_string(node_port_));
  EXPECT_EQ(row.remark, "added by test");
  EXPECT_GE(peer.hellos(), 1);
}

TEST_F(DaemonTest, WrongKeyAtThePeersAddressIsAFailedAttempt) {
  // The row expects the peer key; the node at that address presents another one.
  FakePeer impostor(third_keys(), "127.0.0.3");
  const std::string key = key_text_of(peer_keys());
  database_query::insert_node("127.0.0.3", Port(impostor.port()), key, "added by test");
  start_daemon();
  ASSERT_TRUE(eventually([&] { return node_row(key)->fails >= 1; })) << log_text();
  const NodeRow row = *node_row(key);
  EXPECT_EQ(row.tries, row.fails);
  EXPECT_FALSE(row.validated);
  EXPECT_EQ(impostor.hellos(), 0);
  // The line follows the recorded failure, from the network thread.
  EXPECT_TRUE(eventually([&] { return logged("not the expected"); })) << log_text();
}

TEST_F(DaemonTest, PeerExchangeMakesAThirdNodeKnown) {
  const std::string third = key_text_of(third_keys());
  FakePeer peer(peer_keys(), "127.0.0.3", 0, {{"127.0.0.4", "47004", third}});
  const std::string key = key_text_of(peer_keys());
  database_query::insert_node("127.0.0.3", Port(peer.port()), key, "added by test");
  start_daemon();
  ASSERT_TRUE(eventually([&] { return node_row(third).has_value(); })) << log_text();
  const NodeRow row = *node_row(third);
  EXPECT_EQ(row.ip, "127.0.0.4");
  EXPECT_EQ(row.port, "47004");
  EXPECT_EQ(row.remark, "heard from " + key.substr(key.size() - 20));
}

TEST_F(DaemonTest, StoppedPeerIsAFailureAndIsReachedAgainAfterItsRestart) {
  set_int("hello_retry_seconds", 1);
  const std::string key = key_text_of(peer_keys());
  auto peer = std::make_unique<FakePeer>(peer_keys(), "127.0.0.3");
  const std::uint16_t port = peer->port();
  database_query::insert_node("127.0.0.3", Port(port), key, "added by test");
  start_daemon();
  ASSERT_TRUE(eventually([&] { return node_row(key)->validated; })) << log_text();
  peer.reset();
  ASSERT_TRUE(eventually([&] { return node_row(key)->fails >= 1; })) << log_text();
  const NodeRow stopped = *node_row(key);
  peer = std::make_unique<FakePeer>(peer_keys(), "127.0.0.3", port);
  ASSERT_TRUE(eventually([&] { return peer->hellos() >= 1; })) << log_text();
  ASSERT_TRUE(eventually([&] {
    const NodeRow row = *node_row(key);
    return row.tries - row.fails > stopped.tries - stopped.fails;
  }));
}

// Each of these connections misbehaves before its hello completes: it is closed, nothing is
// recorded, and the daemon goes on serving real peers.
TEST_F(DaemonTest, MisbehavingConnectionsAreClosedAndRecordNothing) {
  start_daemon();
  const tcp::endpoint daemon{asio::ip::make_address("127.0.0.1"), node_port_};
  using Client = std::function<asio::awaitable<std::string>()>;

  // A TLS client with `context` that reads the daemon's hello and then sends `bytes` (a whole
  // frame or less); returns how the connection ended.
  auto tls_client = [&](asio::ssl::context& context, Bytes bytes) -> Client {
    return [&context, bytes, daemon]() -> asio::awaitable<std::string> {
      net::TlsStream stream(co_await asio::this_coro::executor, context);
      try {
        co_await stream.lowest_layer().async_connect(daemon, asio::use_awaitable);
        co_await net::tls_handshake(stream, asio::ssl::stream_base::client, 3s);
        net::FrameReader reader;
        co_await net::read_frame(stream, reader, 4096, 3s);
        co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
        std::string said;
        try {
          for (;;) {
            const net::Message m =
                net::decode_message(co_await net::read_frame(stream, reader, 4096, 5s));
            const auto* error = std::get_if<net::ErrorMessage>(&m);
            if (!error) co_return "not closed";
            said = "error " + std::to_string(error->code) + ", then ";
          }
        } catch (const std::exception& e) {
          co_return said + e.what();
        }
      } catch (const std::exception& e) {
        co_return e.what();
      }
    };
  };
  asio::ssl::context peer_tls = net::make_tls_context(peer_keys());
  asio::ssl::context no_certificate(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(no_certificate.native_handle(), TLS1_3_VERSION);
  asio::ssl::context small_key = net::make_tls_context(rsa_helper::generate_rsa_keypair(2048));
  auto hello_bytes = [](net::Hello hello) { return net::encode_message(hello); };
  const Identity peer = identity_at(peer_keys(), "127.0.0.2", 47001);
  net::Hello moved = own_hello(peer, "127.0.0.1", peer_settings());
  moved.address.ip = "127.0.0.9";  // the signature is for 127.0.0.2
  net::Hello other_key =
      own_hello(identity_at(third_keys(), "127.0.0.2", 47001), "127.0.0.1", peer_settings());
  net::Hello old_version = own_hello(peer, "127.0.0.1", peer_settings());
  old_version.protocol_version = 2;
  const Bytes huge = {0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0};
  const Bytes unknown_type = {0, 0, 0, 0, 0, 99, 0, 0};
  const Bytes reserved_bits = {0, 0, 0, 0, 0, 1, 1, 0};

  struct Case {
    std::string name;
    Client client;
    std::string error;  // the Error code the daemon sends before it closes, if any
  };
  const std::vector<Case> cases = {
      {"bytes that are not TLS",
       [daemon]() -> asio::awaitable<std::string> {
         tcp::socket socket(co_await asio::this_coro::executor);
         co_await socket.async_connect(daemon, asio::use_awaitable);
         co_await asio::async_write(socket, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")),
                                    asio::use_awaitable);
         char byte = 0;
         asio::error_code error;
         co_await asio::async_read(socket, asio::buffer(&byte, 1),
                                   asio::redirect_error(asio::use_awaitable, error));
         co_return error ? error.message() : std::string("not closed");
       },
       ""},
      {"silent after the handshake", tls_client(peer_tls, {}), ""},
      {"no client certificate", tls_client(no_certificate, {}), ""},
      {"2048-bit client key", tls_client(small_key, {}), ""},
      {"4 GiB length prefix", tls_client(peer_tls, huge), ""},
      {"unknown message type", tls_client(peer_tls, unknown_type), ""},
      {"reserved header bits", tls_client(peer_tls, reserved_bits), ""},
      {"hello signed for another address", tls_client(peer_tls, hello_bytes(moved)), "error 4"},
      {"hello for another key than the certificate's", tls_client(peer_tls, hello_bytes(other_key)),
       "error 4"},
      {"hello of another protocol version", tls_client(peer_tls, hello_bytes(old_version)),
       "error 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome;
    run_client([&]() -> asio::awaitable<void> { outcome = co_await c.client(); });
    EXPECT_NE(outcome, "not closed");
    EXPECT_NE(outcome.find(c.error), std::string::npos) << outcome;
    EXPECT_FALSE(node_row(key_text_of(peer_keys())));
    EXPECT_FALSE(node_row(key_text_of(third_keys())));
  }
  EXPECT_TRUE(logged("over its cap")) << log_text();
  EXPECT_TRUE(logged("unknown message type 99")) << log_text();
  EXPECT_TRUE(logged("timed out waiting for a message")) << log_text();
  EXPECT_TRUE(logged("does not verify")) << log_text();
  EXPECT_TRUE(logged("another key than the certificate")) << log_text();
  EXPECT_TRUE(logged("protocol version 2")) << log_text();
  // The daemon goes on.
  EXPECT_EQ(hello_from_peer(47001), "");
  EXPECT_TRUE(eventually([&] { return node_row(key_text_of(peer_keys())).has_value(); }));
}

TEST_F(DaemonTest, SilentConnectionsDoNotKeepARealPeerOut) {
  set_int("listen_timeout_seconds", 30);  // the silent ones stay until they are pushed out
  start_daemon();
  asio::io_context io;
  std::vector<tcp::socket> silent;
  // 150 from one address (over its own cap) and 150 spread over 30 addresses (over the total).
  for (int i = 0; i < 300; ++i) {
    const std::string from = i < 150 ? "127.0.1.1" : "127.0.2." + std::to_string(1 + i % 30);
    tcp::socket& socket = silent.emplace_back(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), node_port_});
  }
  const auto start = Clock::now();
  EXPECT_EQ(hello_from_peer(47001), "") << log_text();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(logged("too many unfinished from there")) << log_text();
  EXPECT_TRUE(logged("dropped the oldest unfinished connection")) << log_text();
}

TEST_F(DaemonTest, PeerAsksToBeReachedAtItsSignedAddressAtMostOnceAMinute) {
  FakePeer me(peer_keys(), "127.0.0.2");   // the asker's own listener at its signed address
  set_int("scheduler_wait_msec", 600000);  // no rounds: only the checks connect to the asker
  start_daemon();
  std::vector<net::ReachabilityReply> replies;
  const LinkSettings settings = peer_settings();
  auto ask = [&](Session& session) -> asio::awaitable<void> {
    const net::Message request = net::ReachabilityRequest{};
    co_await send_message(session, request, settings);
    const net::Message reply = co_await read_message(session, settings, 12s);
    replies.push_back(std::get<net::ReachabilityReply>(reply));
  };
  EXPECT_EQ(hello_from_peer(me.port(), ask), "");
  EXPECT_EQ(hello_from_peer(me.port(), ask), "");
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0].outcome, net::ReachabilityReply::Outcome::kReached) << replies[0].reason;
  EXPECT_EQ(replies[1].outcome, net::ReachabilityReply::Outcome::kRefused);
  EXPECT_EQ(me.hellos(), 1);
}

// stop() and, for the program, SIGTERM end run() promptly while connections are open.
TEST_F(DaemonTest, StopReturnsPromptlyWithConnectionsOpen) {
  set_int("listen_timeout_seconds", 30);
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "stop()");
    clear_log();
    daemon_ =
        std::make_unique<Daemon>(DaemonOptions{"127.0.0.1", std::nullopt, by_signal, std::nullopt});
    thread_ = std::thread([this] { daemon_->run(); });
    asio::io_context io;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 20; ++i) {
      tcp::socket& socket = silent.emplace_back(io);
      socket.connect({asio::ip::make_address("127.0.0.1"), node_port_});
    }
    ASSERT_TRUE(eventually([&] { return logged("connection from"); }));
    const auto start = Clock::now();
    if (by_signal) {
      ASSERT_TRUE(eventually([&] { return logged("listening on"); }));
      std::raise(SIGTERM);
      thread_.join();
      daemon_.reset();
    } else {
      stop_daemon();
    }
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST_F(DaemonTest, ANodeWithoutDatabaseIsRefusedWithAnError) {
  std::filesystem::remove(db_path());
  EXPECT_THROW(Daemon(DaemonOptions{"127.0.0.1", 0, false, std::nullopt}), Error);
  EXPECT_THROW(reach_peer("127.0.0.1", 1, key_text_of(peer_keys())), Error);
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameNodeIsRefused) {
  start_daemon();
  try {
    Daemon second(DaemonOptions{"127.0.0.1", 0, false, std::nullopt});
    FAIL() << "a second daemon started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "another korvane serve is running on this node");
  }
}

TEST_F(DaemonTest, ReachPeerRecordsTheOutcome) {
  FakePeer peer(peer_keys(), "127.0.0.3");
  const std::string key = key_text_of(peer_keys());
  database_query::insert_node("127.0.0.3", Port(peer.port()), key, "added by operator");
  EXPECT_EQ(reach_peer("127.0.0.3", peer.port(), key).reason, "");
  EXPECT_TRUE(node_row(key)->validated);
  const ReachOutcome wrong = reach_peer("127.0.0.3", peer.port(), test_public_text());
  EXPECT_FALSE(wrong.reached);
  EXPECT_NE(wrong.reason.find("not the expected"), std::string::npos) << wrong.reason;
  const ReachOutcome closed = reach_peer("127.0.0.3", free_port("127.0.0.3"), key);
  EXPECT_FALSE(closed.reached);
  EXPECT_EQ(node_row(key)->tries, 2);
  EXPECT_EQ(node_row(key)->fails, 1);
}

TEST_F(DaemonTest, CheckReachabilityNeedsTheRunningDaemon) {
  auto checks = check_reachability();
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_FALSE(checks[0].ok);
  start_daemon();
  checks = check_reachability();
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_TRUE(checks[0].ok) << checks[0].reason;
  EXPECT_EQ(checks[0].what, "hello with this node at 127.0.0.1:" + std::to_string(node_port_));
}

TEST_F(DaemonTest, CheckReachabilityAsksAValidatedPeerToConnectBack) {
  FakePeer peer(peer_keys(), "127.0.0.3");
  const std::string key = key_text_of(peer_keys());
  database_query::insert_node("127.0.0.3", Port(peer.port()), key, "added by test");
  database_query::update_node_quality(database_query::get_nodeid(key), true);
  set_int("scheduler_wait_msec", 600000);
  const std::string own = "127.0.0.1:" + std::to_string(node_port_);
  const std::string asked = "peer " + key.substr(key.size() - 20) +
                            " at 127.0.0.3:" + std::to_string(peer.port()) +
                            " connecting back to " + own;

  start_daemon();
  auto checks = check_reachability();
  ASSERT_EQ(checks.size(), 2U);
  EXPECT_TRUE(checks[0].ok) << checks[0].reason;
  EXPECT_EQ(checks[1].what, asked);
  EXPECT_TRUE(checks[1].ok) << checks[1].reason;

  stop_daemon();
  checks = check_reachability();
  ASSERT_EQ(checks.size(), 2U);
  EXPECT_FALSE(checks[0].ok);
  EXPECT_FALSE(checks[1].ok);
  EXPECT_EQ(checks[1].reason.rfind("not reached: ", 0), 0U) << checks[1].reason;
}

// Exchanges past their hello are capped: one over the cap is told the node is busy.
TEST_F(DaemonTest, ExchangesOverTheCapAreToldBusy) {
  set_int("max_simultaneous_connections", 1);
  set_int("scheduler_wait_msec", 600000);
  start_daemon();
  std::optional<net::Message> second_heard;
  const std::string first = hello_from_peer(47001, [&](Session&) -> asio::awaitable<void> {
    // The first exchange stays open (idle) while a second peer says hello.
    const std::string second = hello_from_peer(47002, [&](Session& s) -> asio::awaitable<void> {
      const LinkSettings settings = peer_settings();
      second_heard = co_await read_message(s, settings);
    });
    EXPECT_EQ(second, "");
    co_return;
  });
  EXPECT_EQ(first, "");
  ASSERT_TRUE(second_heard);
  const auto* error = std::get_if<net::ErrorMessage>(&*second_heard);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, net::ErrorMessage::kBusy);
  EXPECT_TRUE(logged("busy")) << log_text();
}

}  // namespace
}  // namespace korvane::node
