// The link between two nodes as the daemon and the operator's commands both use it: the node's
// identity, an outgoing session (connect, TLS, hello both ways), the checks of a peer's hello,
// and what is recorded about a peer. The records are written on a thread pool beside the
// network thread, each as one job that runs to its end once started, so an exchange abandoned
// at stop leaves nothing half recorded.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ssl/context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "korvane/crypto/rsa_key.hpp"
#include "korvane/net/frame.hpp"
#include "korvane/net/internal/tls_stream.hpp"
#include "korvane/net/messages.hpp"
#include "korvane/node/internal/settings.hpp"
#include "korvane/store/peer_health.hpp"

namespace korvane::node::internal {

using net::Deadline;
class Metrics;

// A holder not reached is tried again after this many seconds (see copies.hpp).
constexpr std::int64_t kUnreachableRetrySeconds = 10;

// Runs `f` on the pool and resumes the caller on its own executor with the result (or error).
// `f` is taken by value and must be cheap and trivially destructible: pass a function or a
// lambda that captures by reference (the caller's frame outlives the wait). GCC 12 destroys a
// temporary with a destructor in a co_await expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(asio::thread_pool& pool, F f) {
  static_assert(std::is_trivially_destructible_v<F>, "capture by reference");
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool, [&f]() -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

// The node as peers see it: its key pair, its key text and the statement of its own address,
// signed once.
struct Identity {
  KeyPair keys;
  std::string key_text;
  net::AddressStatement statement;
};

// Reads the key pair and the own address settings and signs the statement (blocking). Throws
// korvane::Error when the node has no key pair or an unusable ip or port setting.
Identity load_identity();

// The IP literal of an endpoint's address, an IPv4-mapped IPv6 address as plain IPv4.
std::string ip_text(const asio::ip::address& address);

// One connection past its hello (either direction).
struct Session {
  std::unique_ptr<net::TlsStream> stream;
  net::FrameReader reader;
  std::string peer_key;   // the key text of the peer's certificate
  net::Hello peer_hello;  // checked: its statement is the certificate's key and signed
  std::string remote_ip;  // where this node sees the peer
  // Where this node dialled the peer (an outgoing session only).
  std::string dialled_host;
  std::uint16_t dialled_port = 0;

  // The daemon's counters; none in a command's own exchange.
  Metrics* metrics = nullptr;
};

// A hello that parsed but is refused; `code` is the ErrorMessage code that says why.
class HelloRefused : public net::ProtocolError {
 public:
  HelloRefused(std::uint32_t code, const std::string& what) : ProtocolError(what), code_(code) {}
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// Judges a peer's hello: this protocol version, a statement for the certificate's key, a valid
// signature. Throws HelloRefused naming what failed.
void check_hello(const net::Hello& hello, const std::string& certificate_key);

// The hello this node sends to a peer it sees at `observed_ip`.
net::Hello own_hello(const Identity& identity, const std::string& observed_ip,
                     const LinkSettings& settings);

// Reads one message of the session within the settings' timeout. Throws ProtocolError.
asio::awaitable<net::Message> read_message(Session& session, const LinkSettings& settings,
                                           std::optional<Deadline> deadline = {});
asio::awaitable<void> send_message(Session& session, const net::Message& message,
                                   const LinkSettings& settings);

// A session over a new, unconnected stream of `tls`.
Session make_session(const asio::any_io_executor& executor, asio::ssl::context& tls);

// The client side of a hello on `session` (made by make_session, so that the caller can close
// its stream at any time): connects to `host`:`port`, runs the TLS handshake expecting
// `expected_key`, reads and checks the peer's hello and sends this node's own. Each wait ends
// after the settings' timeout. Throws ProtocolError or asio's system_error for what failed.
asio::awaitable<void> open_session(Session& session, const Identity& identity,
                                   const LinkSettings& settings, const std::string& host,
                                   std::uint16_t port, const std::string& expected_key);

// The server side of a hello on an accepted connection: the TLS handshake, this node's hello
// first, then the client's, checked. Throws as open_session.
asio::awaitable<void> accept_session(Session& session, const Identity& identity,
                                     const LinkSettings& settings);

// Ends a session in order: a Goodbye (best effort), close_notify, the socket.
asio::awaitable<void> close_session(Session& session, const LinkSettings& settings);

// ---- Records (blocking: run them on the pool) ----

// What a completed hello teaches: the peer admitted (with `remark`) when unknown, its signed
// address when it changed, the address it sees this node at, a successful connection and its
// nick name; an outgoing hello at the very address the peer signed is recorded as reaching it
// there (peer_reached_at). A hello from this node's own key, or from a peer that admission refuses
// (excluded or at this node's own address), records nothing.
struct Recorded {
  std::int64_t id = 0;                            // the peer's row, 0 when nothing was recorded
  bool admitted = false;                          // the row is new
  std::optional<std::int64_t> unreachable_since;  // the peer had been unreachable since then
};
Recorded record_hello(const Session& session, const std::string& own_port,
                      const std::string& remark);

// The log line of a recorded hello: "<who> admitted as a new peer ...", "<who> reached again
// ..., unreachable since ..." or "" when the peer was known and well, or not recorded.
std::string admission_line(const Session& session, const Recorded& recorded);

// A failed outgoing attempt at the row of `key_text`, when it has one, at `now`: counted, and
// the peer unreachable (its next try after a back-off from `retry_seconds`). Returns since when
// it is unreachable, absent without a row.
std::optional<std::int64_t> record_failure(const std::string& key_text, std::int64_t retry_seconds,
                                           std::int64_t now);

// Up to kMaxPeersPerReply peers reached recently (not unreachable for longer than
// `live_seconds` before `now`) at an IP literal, never `asker_key`.
std::vector<net::PeerEntry> validated_peers(const std::string& asker_key, std::int64_t now,
                                            std::int64_t live_seconds);

// Admits the peers heard from the peer `from_key` at `now`: IP literals with a port only; then
// keeps the never-reached peers within their bounds (per source, and `max_unreached` in all).
struct Admitted {
  std::size_t added = 0;                             // rows added
  std::vector<database_query::RemovedPeer> removed;  // never-reached peers let go for the bounds
};
Admitted admit_peers(const std::vector<net::PeerEntry>& peers, const std::string& from_key,
                     std::int64_t now, std::int64_t max_unreached);

struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string key_text;
};

// A peer due for a hello: with `never_reached`, one never reached, else one last reached longer
// than `retry` ago; its back-off after failed tries over at `now`; with a usable address and not
// this node itself; none of `skip` (keys tried lately). Absent when none is due.
std::optional<PeerAddress> due_peer(std::chrono::seconds retry, const std::string& own_key,
                                    const std::vector<std::string>& skip, std::int64_t now,
                                    bool never_reached);

// The address of the peer of that row, when it is usable.
std::optional<PeerAddress> peer_of_node(std::int64_t node_id);

// A random peer reached recently (see validated_peers) with a usable address, not this node.
std::optional<PeerAddress> random_validated_peer(const std::string& own_key, std::int64_t now,
                                                 std::int64_t live_seconds);

// The log line of a peer forgotten for being unreachable too long.
std::string forgotten_line(const database_query::RemovedPeer& peer);

// "YYYY-MM-DD HH:MM:SS UTC" of a Unix time.
std::string utc_text(std::int64_t unix_seconds);

}  // namespace korvane::node::internal
