/*
 * Builds the link's TLS context and runs its handshake and shutdown, both raced against a deadline
 * timer. A handshake ends in the key text that names the peer or in a ProtocolError, and close_tls
 * ends the connection whether or not the peer answers.
 */
#include "korvane/net/internal/tls_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "korvane/net/limits.hpp"
#include "korvane/net/tls.hpp"

namespace korvane::net {

using namespace asio::experimental::awaitable_operators;

namespace {

// Swallows the timer's error, so its cancellation when the raced operation ends first raises
// nothing.
asio::awaitable<void> wait_for(Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::ssl::context make_tls_context(const KeyPair& keys) {
  asio::ssl::context context(asio::ssl::context::tls);
  configure_tls_context(context.native_handle(), keys);
  return context;
}

asio::awaitable<std::string> tls_handshake(TlsStream& stream,
                                           asio::ssl::stream_base::handshake_type role,
                                           Deadline deadline,
                                           std::optional<std::string> expected_key_text) {
  asio::error_code error;
  // The handshake's error is stored instead of thrown because || waits for one success: a throwing
  // handshake would keep the race going until the deadline.
  const auto outcome =
      co_await (stream.async_handshake(role, asio::redirect_error(asio::use_awaitable, error)) ||
                wait_for(deadline));
  if (outcome.index() == 1) throw ProtocolError("TLS handshake timed out");
  if (error) throw ProtocolError("TLS handshake failed: " + error.message());
  const auto key_text = peer_key_text(stream.native_handle());
  if (!key_text) throw ProtocolError("peer has no certificate");
  // Without an expected key text, a peer with any key the context accepts gets through, and the
  // caller has to judge the returned text.
  if (expected_key_text && !peer_key_matches(stream.native_handle(), *expected_key_text)) {
    throw ProtocolError("peer's key is not the expected one");
  }
  co_return *key_text;
}

asio::awaitable<void> close_tls(TlsStream& stream, Deadline deadline) {
  asio::error_code ignored;
  // A peer that never answers close_notify does not hold the connection open.
  co_await (stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored)) ||
            wait_for(deadline));
  // Reached after either result of the race, so a timed-out shutdown still closes the socket.
  stream.lowest_layer().close(ignored);
}

}  // namespace korvane::net
