// Pieces for tests that run a Daemon in process and speak to it as a peer built from the link's
// own parts: keys and identities, link settings for the peer side, ports, polling waits and a
// client session that runs on the test's thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/tls.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/internal/link.hpp"

namespace korvane::node::kit {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string key_text_of(const KeyPair& keys) {
  return rsa_helper::to_key_text(rsa_helper::public_key_der(keys.public_key));
}

// A third node's key, beside the node's and the peer's test keys.
inline const KeyPair& third_keys() {
  static const KeyPair keys = rsa_helper::generate_rsa_keypair(4096);
  return keys;
}

inline internal::LinkSettings peer_settings() {
  internal::LinkSettings settings;
  settings.timeout = 3s;
  settings.nick_name = "Bob";
  return settings;
}

inline internal::Identity identity_at(const KeyPair& keys, const std::string& ip,
                                      std::uint16_t port) {
  internal::Identity identity{keys, key_text_of(keys), {}};
  identity.statement = net::sign_statement(keys, ip, std::to_string(port));
  return identity;
}

inline std::uint16_t free_port(const std::string& ip) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(ip), 0});
  return acceptor.local_endpoint().port();
}

inline bool eventually(const std::function<bool()>& condition, Clock::duration limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Runs `client` on an io_context of this thread for at most 30 s; false when it did not end.
inline bool run_client(const std::function<asio::awaitable<void>()>& client) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client();
        done = true;
      },
      asio::detached);
  io.run_for(30s);
  return done;
}

// A hello with the node at 127.0.0.1:`node_port` (key `node_key`) as the peer `keys` connecting
// from `ip` with `signed_port` in its statement; `then` runs on the session after the hello and
// the session is closed in order afterwards unless `then` closed its stream. Returns "" when all
// of it completed, else why not.
inline std::string peer_session(
    const KeyPair& keys, const std::string& ip, std::uint16_t signed_port, std::uint16_t node_port,
    const std::string& node_key,
    const std::function<asio::awaitable<void>(internal::Session&)>& then,
    net::Hello* node_hello = nullptr) {
  std::string failure;
  asio::ssl::context tls = net::make_tls_context(keys);
  const internal::Identity identity = identity_at(keys, ip, signed_port);
  const internal::LinkSettings settings = peer_settings();
  const bool ended = run_client([&]() -> asio::awaitable<void> {
    internal::Session session = internal::make_session(co_await asio::this_coro::executor, tls);
    try {
      auto& socket = session.stream->lowest_layer();
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address(ip), 0});
      const std::string host = "127.0.0.1";
      co_await internal::open_session(session, identity, settings, host, node_port, node_key);
      if (node_hello) *node_hello = session.peer_hello;
      if (then) co_await then(session);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (session.stream->lowest_layer().is_open()) {
      co_await internal::close_session(session, settings);
    }
  });
  if (!ended && failure.empty()) failure = "the client did not end within 30 s";
  return failure;
}

}  // namespace korvane::node::kit
