/*
 * Offers blocking calls for single network exchanges: a hello with a given peer, a check that this
 * node can be reached, and a fetch of an owned item from the peers that hold it. Each call builds
 * a OneShot with the identity, settings, TLS context and executors, and drives its coroutines to
 * completion one at a time through run(). The coroutines open a session, record the hello or the
 * failure on the pool, do their work and close the session. They report failure as text, an empty
 * string meaning success.
 */
#include "korvane/node/reach.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "korvane/net/validate.hpp"
#include "korvane/node/internal/copies.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/util/error.hpp"

namespace korvane::node {

using namespace internal;

namespace {

// The commands' own small loop: the network on the calling thread, the records on a pool.
struct OneShot {
  // The order of these members matters. `tls` is built from `identity.keys`, so the identity comes
  // first, and destruction runs backwards, so `io` and whatever it still holds go before the TLS
  // context.
  Identity identity = load_identity();
  LinkSettings settings = read_link_settings();
  asio::ssl::context tls = net::make_tls_context(identity.keys);  // outlives the streams
  // A single thread, so record jobs run one after another and off the network loop.
  asio::thread_pool pool{1};
  asio::io_context io{1};

  template <class T>
  T run(asio::awaitable<T> work) {
    // run() returns once the loop has no work left, which means the coroutine has finished, so
    // get() does not wait; it returns the result or rethrows what escaped the coroutine. restart()
    // is needed because a loop that ran out of work stays stopped, and a second run(), as in
    // check_reachability(), would return at once.
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }
};

std::string where(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

// A hello with the peer at `address`:`port` expecting `key_text`, recorded as the daemon
// records its own: "" when it completed, else the reason.
asio::awaitable<std::string> hello_with(OneShot& shot, const std::string& address,
                                        std::uint16_t port, const std::string& key_text,
                                        const net::Message* request = nullptr,
                                        net::Message* reply = nullptr) {
  // `request` and `reply` belong together: when a request is given the answer is written through
  // `reply`, which must then not be null.
  Session session = make_session(shot.io.get_executor(), shot.tls);
  std::string failure;
  try {
    co_await open_session(session, shot.identity, shot.settings, address, port, key_text);
  } catch (const std::exception& e) {
    // Only the text is kept here, since co_await is not allowed inside a catch handler; the
    // failure is recorded after it.
    failure = e.what();
  }
  if (!failure.empty()) {
    co_await on_pool(shot.pool,
                     [&] { record_failure(key_text, retry_seconds(shot.settings), unix_now()); });
    co_return failure;
  }
  const std::string own_port = shot.identity.statement.port;
  // Recorded before the request is sent, so an exchange that fails later still leaves a completed
  // hello on record and is not recorded as a connection failure.
  co_await on_pool(shot.pool, [&] { return record_hello(session, own_port, "we connected"); });
  if (request) {
    try {
      co_await send_message(session, *request, shot.settings);
      // The peer connects back before it answers: a connect, a handshake and a hello.
      *reply = co_await read_message(session, shot.settings, 4 * shot.settings.timeout);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // Reached whether or not the request succeeded, so a session that was opened is also closed.
  co_await close_session(session, shot.settings);
  co_return failure;
}

}  // namespace

ReachOutcome reach_peer(const std::string& address, std::uint16_t port,
                        const std::string& key_text) {
  // The arguments are tested before OneShot is built, so bad input gets its reason without loading
  // the identity or touching the network.
  if (!net::valid_address_text(address)) return {false, "not an IP address or host name"};
  if (port == 0) return {false, "port 0"};
  if (!net::valid_key_text(key_text)) return {false, "not an RSA public key of 4096 to 8192 bits"};
  OneShot shot;
  const std::string failure = shot.run(hello_with(shot, address, port, key_text));
  return {failure.empty(), failure};
}

std::vector<ReachabilityCheck> check_reachability() {
  // Makes up to two checks: a hello with this node's own stated address, then a request that a
  // random peer connect back to it. The second is tried even when the first failed.
  OneShot shot;
  std::vector<ReachabilityCheck> checks;
  const auto& own = shot.identity.statement;
  const std::uint16_t own_port = *net::parse_port_text(own.port);
  {
    const std::string failure =
        shot.run(hello_with(shot, own.ip, own_port, shot.identity.key_text));
    checks.push_back(
        {"hello with this node at " + where(own.ip, own_port), failure.empty(), failure});
  }
  const auto peer =
      random_validated_peer(shot.identity.key_text, unix_now(), retry_seconds(shot.settings));
  // Without a peer to ask, the result holds the first check alone.
  if (!peer) return checks;
  const std::string what = "peer " + short_key(peer->key_text) + " at " +
                           where(peer->ip, peer->port) + " connecting back to " +
                           where(own.ip, own_port);
  const net::Message request = net::ReachabilityRequest{};
  net::Message reply;
  std::string failure =
      shot.run(hello_with(shot, peer->ip, peer->port, peer->key_text, &request, &reply));
  // An empty failure only says that the exchange worked. Whether this node was reached is in the
  // answer, and the reply may also be a message of another type.
  if (failure.empty()) {
    if (const auto* answer = std::get_if<net::ReachabilityReply>(&reply)) {
      using Outcome = net::ReachabilityReply::Outcome;
      if (answer->outcome == Outcome::kReached) {
        checks.push_back({what, true, ""});
        return checks;
      }
      // Everything but kReached counts as a failure; the prefix tells a peer that refused to try
      // from one that tried in vain.
      failure =
          (answer->outcome == Outcome::kRefused ? "refused: " : "not reached: ") + answer->reason;
    } else {
      failure = "the peer did not answer with a reachability reply";
    }
  } else {
    failure = "no exchange with the peer: " + failure;
  }
  checks.push_back({what, false, failure});
  return checks;
}

namespace {

asio::awaitable<std::string> fetch_from(OneShot& shot, const PeerAddress& peer,
                                        const LocalItem& item) {
  // Follows the course of hello_with(), then hands the open session to fetch_copy(). Failing to
  // connect is recorded against the peer here; a failure during the fetch is only returned.
  Session session = make_session(shot.io.get_executor(), shot.tls);
  std::string failure;
  try {
    co_await open_session(session, shot.identity, shot.settings, peer.ip, peer.port, peer.key_text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    co_await on_pool(shot.pool, [&] {
      record_failure(peer.key_text, retry_seconds(shot.settings), unix_now());
    });
    co_return "no exchange: " + failure;
  }
  const std::string own_port = shot.identity.statement.port;
  co_await on_pool(shot.pool, [&] { return record_hello(session, own_port, "we connected"); });
  try {
    Exchange x{shot.pool, shot.identity, shot.settings, nullptr};
    // fetch_copy() reports trouble by its returned text or by throwing, and both end up in
    // `failure`.
    failure = co_await fetch_copy(session, item, x);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_await close_session(session, shot.settings);
  co_return failure;
}

}  // namespace

FetchOutcome fetch_from_peers(const std::string& name) {
  FetchOutcome outcome;
  const auto id = database_query::get_link_dataid_by_name(name);
  if (!id) {
    outcome.reason = "no owned item by that name";
    return outcome;
  }
  std::string why;
  const auto item = read_local_item(*id, &why, false);
  if (!item) {
    outcome.reason = why;
    return outcome;
  }
  // Only holders of the local item's own version are asked, so a copy of another version is not
  // fetched in its place.
  const auto fingers = database_query::get_fingers_by_version(*id, item->version);
  if (fingers.empty()) {
    outcome.reason = "no peer holds version " + std::to_string(item->version);
    return outcome;
  }
  // Built after the lookups, so an unknown name or an item without holders ends before any
  // identity is loaded. All attempts share it.
  OneShot shot;
  for (const std::int64_t finger : fingers) {
    const std::int64_t node = database_query::get_node_from_finger(finger);
    const auto peer = peer_of_node(node);
    // A holder without a usable address is skipped and leaves no attempt.
    if (!peer) continue;
    FetchAttempt attempt{short_key(peer->key_text) + " at " + where(peer->ip, peer->port), false,
                         ""};
    attempt.reason = shot.run(fetch_from(shot, *peer, *item));
    attempt.ok = attempt.reason.empty();
    // The quality is updated after failures as well as successes, before the loop decides to stop.
    // With three holders, the first without an address, the second failing and the third
    // answering, two attempts are listed and `fetched` is true.
    database_query::update_finger_quality(node, finger, attempt.ok);
    outcome.attempts.push_back(attempt);
    if (attempt.ok) {
      outcome.fetched = true;
      break;
    }
  }
  // Set only when every holder was skipped. If attempts were made and all failed, their reasons
  // are in `attempts` and this one stays empty.
  if (outcome.attempts.empty()) outcome.reason = "no holder has a usable address";
  return outcome;
}

}  // namespace korvane::node
