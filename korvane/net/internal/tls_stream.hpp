// The link's TLS streams on Asio: a context made from the node's key pair, and the handshake and
// close of one connection, each bounded by a deadline. For the library's own network code only
// (these headers pull in Asio, which the installed headers do not).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "korvane/crypto/rsa_key.hpp"

namespace korvane::net {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using Deadline = std::chrono::steady_clock::duration;

// A context for either role, set up by configure_tls_context.
asio::ssl::context make_tls_context(const KeyPair& keys);

// Runs the TLS handshake in `role` and returns the peer's key text. With `expected_key_text`,
// a peer with another key is refused. Throws ProtocolError for a refused peer, for a handshake
// that fails (not TLS, no certificate, a key too small, ...) and when `deadline` passes first.
// A refused stream is left for the caller to close (close_tls or just the socket).
// In TLS 1.3 a client may finish before the server has judged the client's certificate: a
// client trusts the link only once the server's first message has arrived.
asio::awaitable<std::string> tls_handshake(TlsStream& stream,
                                           asio::ssl::stream_base::handshake_type role,
                                           Deadline deadline,
                                           std::optional<std::string> expected_key_text = {});

// Sends close_notify, waits at most `deadline` for the peer's, then closes the socket. Never
// throws.
asio::awaitable<void> close_tls(TlsStream& stream, Deadline deadline);

}  // namespace korvane::net
