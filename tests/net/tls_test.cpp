/*
 * Runs TLS handshakes over loopback sockets and checks what each side ends up with: the other's
 * key text or an error. Server and client are coroutines on one io_context, driven by the test's
 * own thread, and leave their results in two Side records that are read once the loop has
 * returned. The server sends one byte after its handshake, and the client records the server's key
 * only when that byte has come. The fixture can run more than once in a test if the records are
 * reset and the io_context restarted in between.
 */
#include "korvane/net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/internal/tls_stream.hpp"
#include "korvane/net/limits.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using korvane::testing::peer_keys;
using korvane::testing::test_keys;
using korvane::testing::test_public_text;
using tcp = asio::ip::tcp;
using Role = asio::ssl::stream_base::handshake_type;

std::string key_text_of(const KeyPair& keys) {
  return rsa_helper::to_key_text(rsa_helper::public_key_der(keys.public_key));
}

// When the other branch of a || wins, this wait is cancelled; the redirected error lets it end
// without an exception.
asio::awaitable<void> sleep_for(Deadline d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// What one side of a connection saw: the peer's key text, or why it gave up.
struct Side {
  // Empty unless the side got all the way through.
  std::optional<std::string> key;
  std::string error;
  // Set last, on success and failure alike, so false means the coroutine was still stuck when the
  // time ran out.
  bool done = false;
};

// Reads the one byte a server sends after its handshake, the first message of the link.
asio::awaitable<void> read_first_message(TlsStream& stream) {
  char byte = 0;
  asio::error_code error;
  // The read reports its error through a variable because || waits for a branch that does not
  // throw: a throwing read would leave a closed link waiting for the 5 s timer. Index 0 is the
  // read, index 1 the timer.
  const auto outcome =
      co_await (asio::async_read(stream, asio::buffer(&byte, 1),
                                 asio::redirect_error(asio::use_awaitable, error)) ||
                sleep_for(5s));
  // Has to come before the error check: when the timer wins, the read is cancelled and sets an
  // error too.
  if (outcome.index() == 1) throw ProtocolError("no first message");
  if (error) throw ProtocolError("link closed before the first message: " + error.message());
}

class TlsTest : public ::testing::Test {
 protected:
  // Runs a server with the node keys on 127.0.0.1 and `client` against it, until both end
  // (within 30 s). The server answers a completed handshake with one byte.
  void run(std::function<asio::awaitable<void>(tcp::endpoint)> client) {
    co_spawn(io_, serve(), asio::detached);
    // The acceptor listens from its construction, so the client may connect before serve reaches
    // its accept. The coroutine uses the captures held inside `client`, which therefore has to
    // live until run_for returns.
    co_spawn(io_, client(acceptor_.local_endpoint()), asio::detached);
    // Returns as soon as both coroutines have ended; 30 s is only the upper bound.
    io_.run_for(30s);
    // Checks the server alone, since a client passed in need not fill client_. A failed ASSERT
    // leaves this function but not the calling test.
    ASSERT_TRUE(server_.done);
  }

  asio::awaitable<void> serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    TlsStream stream(std::move(socket), server_context_);
    try {
      server_.key = co_await tls_handshake(stream, Role::server, 5s);
      co_await asio::async_write(stream, asio::buffer("h", 1), asio::use_awaitable);
    } catch (const std::exception& e) {
      server_.error = e.what();
    }
    // Placed after the try block because co_await is not allowed in a catch handler; both outcomes
    // pass through here.
    co_await close_tls(stream, 1s);
    server_.done = true;
  }

  // A client of the link with `context`, expecting the server's key to be `expected`.
  std::function<asio::awaitable<void>(tcp::endpoint)> link_client(
      asio::ssl::context& context, std::optional<std::string> expected) {
    // `context` is held by reference and must outlive the run, while `expected` is copied.
    return [this, &context, expected](tcp::endpoint server) -> asio::awaitable<void> {
      TlsStream stream(co_await asio::this_coro::executor, context);
      try {
        co_await stream.lowest_layer().async_connect(server, asio::use_awaitable);
        const std::string key = co_await tls_handshake(stream, Role::client, 5s, expected);
        co_await read_first_message(stream);
        // Not stored straight after the handshake: a TLS 1.3 client can finish before the server
        // has judged its certificate.
        client_.key = key;
      } catch (const std::exception& e) {
        client_.error = e.what();
      }
      co_await close_tls(stream, 1s);
      client_.done = true;
    };
  }

  asio::io_context io_;
  // Port 0 lets the system pick a free port, which run reads back. Declared after io_, which it
  // uses, so it is built later and destroyed first.
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ssl::context server_context_ = make_tls_context(test_keys());
  Side server_, client_;
};

TEST_F(TlsTest, HandshakeTellsEachSideTheOthersKey) {
  asio::ssl::context client_context = make_tls_context(peer_keys());
  run(link_client(client_context, test_public_text()));
  EXPECT_EQ(client_.error, "");
  EXPECT_EQ(server_.error, "");
  EXPECT_EQ(client_.key, test_public_text());
  EXPECT_EQ(server_.key, key_text_of(peer_keys()));
  EXPECT_TRUE(client_.done);
}

TEST_F(TlsTest, WrongExpectedKeyIsRefused) {
  asio::ssl::context client_context = make_tls_context(peer_keys());
  // The client expects its own key text, while the server presents the test keys.
  run(link_client(client_context, key_text_of(peer_keys())));
  EXPECT_FALSE(client_.key);
  EXPECT_NE(client_.error.find("not the expected"), std::string::npos) << client_.error;
}

TEST_F(TlsTest, ClientsWithoutAGoodCertificateAreRefused) {
  asio::ssl::context no_certificate(asio::ssl::context::tls_client);
  // Keeps this hand-made context at TLS 1.3, whose handshake order the comment in the loop below
  // relies on.
  SSL_CTX_set_min_proto_version(no_certificate.native_handle(), TLS1_3_VERSION);
  asio::ssl::context small_key(asio::ssl::context::tls_client);
  configure_tls_context(small_key.native_handle(), rsa_helper::generate_rsa_keypair(2048));
  const std::pair<const char*, asio::ssl::context*> cases[] = {{"no certificate", &no_certificate},
                                                               {"2048-bit key", &small_key}};
  for (const auto& [name, context] : cases) {
    SCOPED_TRACE(name);
    // Without the reset, `done` from the first case would still be true and hide a second server
    // that hangs.
    server_ = client_ = Side{};
    // The io_context stops when it runs out of work, and run_for would then return at once without
    // doing anything.
    io_.restart();
    // With no expected key the client has no demand on which key the server shows.
    run(link_client(*context, std::nullopt));
    EXPECT_FALSE(server_.key);
    EXPECT_NE(server_.error.find("TLS handshake failed"), std::string::npos) << server_.error;
    // TLS 1.3 lets the client finish its handshake first; it learns of the refusal when the
    // server's first message does not come.
    EXPECT_FALSE(client_.key);
    EXPECT_NE(client_.error, "");
  }
}

TEST_F(TlsTest, BytesThatAreNotTlsCloseTheConnection) {
  bool closed = false;
  run([&](tcp::endpoint server) -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")),
                               asio::use_awaitable);
    char buffer[512];
    asio::error_code error;
    // The server may send a TLS alert before it closes, so one read may not reach the end. Both
    // the number of reads and the time for each are bounded.
    for (int reads = 0; !error && reads < 100; ++reads) {
      const auto outcome =
          co_await (socket.async_read_some(asio::buffer(buffer),
                                           asio::redirect_error(asio::use_awaitable, error)) ||
                    sleep_for(5s));
      if (outcome.index() == 1) break;
    }
    closed = static_cast<bool>(error);
  });
  EXPECT_NE(server_.error.find("TLS handshake failed"), std::string::npos) << server_.error;
  EXPECT_TRUE(closed);
}

TEST_F(TlsTest, SilentPeerTimesOut) {
  asio::ssl::context client_context = make_tls_context(peer_keys());
  std::string error;
  // The lambda is handed over uncalled, so co_spawn keeps it, and the captures the coroutine uses,
  // alive until the coroutine ends.
  co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // Accepts and says nothing until the client has given up.
        tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        // Outlasts the client's 300 ms, so the client meets silence and not a closed socket.
        co_await sleep_for(2s);
      },
      asio::detached);
  co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        TlsStream stream(co_await asio::this_coro::executor, client_context);
        co_await stream.lowest_layer().async_connect(acceptor_.local_endpoint(),
                                                     asio::use_awaitable);
        const auto start = std::chrono::steady_clock::now();
        try {
          co_await tls_handshake(stream, Role::client, 300ms);
        } catch (const ProtocolError& e) {
          error = e.what();
        }
        // The bound lies below the 2 s for which the other side holds its socket, so the client's
        // own deadline must have ended the handshake.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
      },
      asio::detached);
  io_.run_for(30s);
  EXPECT_EQ(error, "TLS handshake timed out");
}

}  // namespace
}  // namespace korvane::net
