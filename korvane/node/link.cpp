/*
 * Carries out both sides of the hello between nodes over TLS and turns its outcome into rows of
 * the node database. An Identity holds the signed statement that own_hello puts into each hello;
 * open_session or accept_session fills a Session from the socket, the certificate and the peer's
 * hello. The server sends its hello first and the client answers, so both sides must keep that
 * order or each would wait for the other. record_hello reads the filled Session, so it belongs
 * after a hello that succeeded, and record_failure covers an attempt that did not. The remaining
 * functions choose peers from the database to dial or to name to others, all through the same
 * check of a row's address.
 */
#include "korvane/node/internal/link.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <set>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/internal/frame_io.hpp"
#include "korvane/net/limits.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/internal/metrics.hpp"
#include "korvane/store/audit_schedule.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/holder_records.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/store/node_key_rows.hpp"
#include "korvane/store/peer_health.hpp"
#include "korvane/store/peer_ledger.hpp"
#include "korvane/store/peer_nick_names.hpp"
#include "korvane/store/peers.hpp"
#include "korvane/util/error.hpp"

namespace korvane::node::internal {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using net::ProtocolError;

namespace {

// The timer half of the `||` races below: whichever side completes first cancels the other. A
// cancelled wait ends with an error code, which is dropped here so that losing the race never
// throws.
asio::awaitable<void> sleep_for(Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The endpoints of `host`: an IP literal as it is, a host name through the resolver.
asio::awaitable<std::vector<tcp::endpoint>> endpoints_of(const std::string& host,
                                                         std::uint16_t port, Deadline deadline) {
  asio::error_code error;
  const auto literal = asio::ip::make_address(host, error);
  if (!error) co_return std::vector<tcp::endpoint>{{literal, port}};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // redirect_error matters here: `||` waits for one side to succeed, so a lookup that failed by
  // throwing would leave the race running until the timer and be reported as a timeout.
  const auto outcome =
      co_await (resolver.async_resolve(host, std::to_string(port),
                                       asio::redirect_error(asio::use_awaitable, error)) ||
                sleep_for(deadline));
  // Index 1 means the timer won. This is tested before `error`, because the cancelled lookup may
  // leave an error of its own there.
  if (outcome.index() == 1) throw ProtocolError("timed out resolving " + host);
  if (error) throw ProtocolError("cannot resolve " + host + ": " + error.message());
  std::vector<tcp::endpoint> out;
  for (const auto& entry : std::get<0>(outcome)) out.push_back(entry.endpoint());
  co_return out;
}

// Expects the columns in the order ip, port, key text; further columns are ignored, which lets
// due_peer append the row id. The port may be stored as an integer or as text, so 4100 and "4100"
// give the same result, while NULL becomes an empty text for parse_port_text to judge. The address
// may still be a host name, so callers that need a literal check that themselves.
std::optional<PeerAddress> usable(const Row& row) {
  if (row.size() < 3 || !row[0].is_text() || !row[2].is_text()) return std::nullopt;
  const std::string ip = row[0].as_text();
  const std::string port_text = row[1].is_int()    ? std::to_string(row[1].as_int())
                                : row[1].is_text() ? row[1].as_text()
                                                   : std::string();
  const auto port = net::parse_port_text(port_text);
  if (!net::valid_address_text(ip) || !port) return std::nullopt;
  return PeerAddress{ip, *port, row[2].as_text()};
}

}  // namespace

std::string utc_text(std::int64_t unix_seconds) {
  return database_query::utc_time_text(unix_seconds) + " UTC";
}

// The database is looked for before the key pair is read, so that a node never set up gets the
// message naming the missing database. The address goes into the signature here: a later change of
// the ip or port setting does not reach an Identity already loaded.
Identity load_identity() {
  if (!database_connection::database_exists()) {
    throw Error("no node database in " + locator::module_path() + "; run korvane-setup first");
  }
  const auto keys = rsa_helper::get_rsa_keypair(true);
  if (!keys) throw Error("the node has no key pair; run korvane-setup first");
  const OwnAddress own = read_own_address();
  Identity identity{
      *keys, rsa_helper::to_key_text(rsa_helper::public_key_der(keys->public_key)), {}};
  identity.statement = net::sign_statement(identity.keys, own.ip, own.port);
  return identity;
}

std::string ip_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  if (address.is_v6()) {
    // No zone: the link's texts carry none.
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

// The key comparison ties the statement to the TLS connection: a valid signature alone would also
// fit another node's statement passed on by this peer. The version is judged first, so a peer of
// another version is told that rather than a wrong identity.
void check_hello(const net::Hello& hello, const std::string& certificate_key) {
  if (hello.protocol_version != net::kProtocolVersion) {
    throw HelloRefused(net::ErrorMessage::kWrongVersion,
                       "hello of protocol version " + std::to_string(hello.protocol_version) +
                           ", not " + std::to_string(net::kProtocolVersion));
  }
  if (hello.address.key_text != certificate_key) {
    throw HelloRefused(net::ErrorMessage::kWrongIdentity,
                       "hello signed for another key than the certificate's");
  }
  if (!net::verify_statement(hello.address)) {
    throw HelloRefused(net::ErrorMessage::kWrongIdentity,
                       "hello whose address statement does not verify");
  }
}

// `observed_ip` is the receiver's address as seen from here; the receiver's record_hello stores it
// as the address under which this node sees it. The initializer is positional and depends on the
// field order of net::Hello.
net::Hello own_hello(const Identity& identity, const std::string& observed_ip,
                     const LinkSettings& settings) {
  return net::Hello{net::kProtocolVersion, identity.statement, observed_ip, settings.nick_name};
}

asio::awaitable<net::Message> read_message(Session& session, const LinkSettings& settings,
                                           std::optional<Deadline> deadline) {
  const net::Frame frame = co_await net::read_frame(
      *session.stream, session.reader, settings.read_bytes, deadline.value_or(settings.timeout));
  // Counted once the whole frame has arrived but before it is decoded, so a frame with an
  // undecodable body still counts, while a read that throws adds nothing.
  if (session.metrics) session.metrics->received(net::kFrameHeaderBytes + frame.body.size());
  co_return net::decode_message(frame);
}

asio::awaitable<void> send_message(Session& session, const net::Message& message,
                                   const LinkSettings& settings) {
  const Bytes frame = net::encode_message(message);
  // A write that throws skips the count below, so bytes of a partly written frame are not in the
  // metrics.
  co_await net::write_frame(*session.stream, frame, settings.send_chunk_bytes, settings.timeout);
  if (session.metrics) session.metrics->sent(frame.size());
}

// The other fields keep their defaults. A dialled_port of 0 marks a session this node did not
// dial, and stays so unless open_session sets it.
Session make_session(const asio::any_io_executor& executor, asio::ssl::context& tls) {
  Session session;
  session.stream = std::make_unique<net::TlsStream>(executor, tls);
  return session;
}

asio::awaitable<void> open_session(Session& session, const Identity& identity,
                                   const LinkSettings& settings, const std::string& host,
                                   std::uint16_t port, const std::string& expected_key) {
  const auto endpoints = co_await endpoints_of(host, port, settings.timeout);
  auto& socket = session.stream->lowest_layer();
  // Starts as an error so that an empty endpoint list ends in "cannot connect" instead of passing
  // for a connection.
  asio::error_code error = asio::error::host_not_found;
  bool first_attempt = true;
  for (const auto& endpoint : endpoints) {
    // The first attempt keeps a socket the caller opened and bound to a local address.
    if (!first_attempt && socket.is_open()) socket.close(error);
    first_attempt = false;
    // An endpoint that refuses sets `error` and the loop goes on to the next one; a timeout throws
    // and ends the whole attempt. The wait is per endpoint: with the default of 5 seconds, two
    // slow refusals and a success can together take longer than 5.
    const auto outcome = co_await (
        socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error)) ||
        sleep_for(settings.timeout));
    if (outcome.index() == 1) throw ProtocolError("timed out connecting");
    if (!error) break;
  }
  if (error) throw ProtocolError("cannot connect: " + error.message());
  // The link's messages are small and each waits for an answer: Nagle's delay would hold them.
  socket.set_option(tcp::no_delay(true), error);
  // Taken from the connected socket, not from `host`, which may be a name. The peer receives this
  // text as its observed address.
  session.remote_ip = ip_text(socket.remote_endpoint().address());
  // Kept as the caller gave them, not as resolved: record_hello compares them with the address the
  // peer signed, so dialling by a name does not count as reaching a signed IP literal.
  session.dialled_host = host;
  session.dialled_port = port;
  session.peer_key = co_await net::tls_handshake(*session.stream, asio::ssl::stream_base::client,
                                                 settings.timeout, expected_key);
  // The server speaks first; its hello is what tells a TLS 1.3 client that its certificate was
  // accepted.
  net::Message first = co_await read_message(session, settings);
  // Points into `first`, which therefore has to live until the hello is moved out below.
  // peer_hello is filled only after check_hello has passed.
  auto* hello = std::get_if<net::Hello>(&first);
  if (!hello) throw ProtocolError("the peer's first message is not a hello");
  check_hello(*hello, session.peer_key);
  session.peer_hello = std::move(*hello);
  // Held in a named local because send_message takes a reference across its waits, and because
  // on_pool's rule about temporaries in a co_await expression applies here as well.
  const net::Message mine = own_hello(identity, session.remote_ip, settings);
  co_await send_message(session, mine, settings);
}

asio::awaitable<void> accept_session(Session& session, const Identity& identity,
                                     const LinkSettings& settings) {
  asio::error_code error;
  // The error form is used because a client can disconnect between the accept and this call; that
  // becomes a ProtocolError like other link failures.
  const auto remote = session.stream->lowest_layer().remote_endpoint(error);
  if (error) throw ProtocolError("connection gone: " + error.message());
  session.remote_ip = ip_text(remote.address());
  session.peer_key = co_await net::tls_handshake(*session.stream, asio::ssl::stream_base::server,
                                                 settings.timeout);
  const net::Message mine = own_hello(identity, session.remote_ip, settings);
  co_await send_message(session, mine, settings);
  net::Message first = co_await read_message(session, settings);
  auto* hello = std::get_if<net::Hello>(&first);
  if (!hello) throw ProtocolError("the peer's first message is not a hello");
  // Carries the refusal out of the handler, since C++ does not allow co_await inside a catch block
  // and the reply below has to wait on the socket.
  std::optional<HelloRefused> refused;
  try {
    check_hello(*hello, session.peer_key);
  } catch (const HelloRefused& e) {
    refused = e;
  }
  if (refused) {
    // Tell the client why before closing; it may be gone already.
    try {
      LinkSettings quick = settings;
      // Caps the farewell at one second, so a refused client that does not read cannot hold the
      // connection for the full timeout; a shorter configured timeout still applies.
      quick.timeout = std::min<std::chrono::seconds>(settings.timeout, std::chrono::seconds(1));
      const net::Message error = net::ErrorMessage{refused->code(), refused->what()};
      co_await send_message(session, error, quick);
    } catch (const std::exception&) {
    }
    // The refusal itself is thrown even when telling the client failed, so the caller learns the
    // real cause.
    throw *refused;
  }
  session.peer_hello = std::move(*hello);
}

asio::awaitable<void> close_session(Session& session, const LinkSettings& settings) {
  // Makes the call harmless for a session without a stream, never connected or already closed.
  if (!session.stream || !session.stream->lowest_layer().is_open()) co_return;
  try {
    LinkSettings quick = settings;
    quick.timeout = std::min<std::chrono::seconds>(settings.timeout, std::chrono::seconds(1));
    const net::Message goodbye = net::Goodbye{"done"};
    co_await send_message(session, goodbye, quick);
  } catch (const std::exception&) {
    // The peer may be gone already; the close below is all that matters.
  }
  co_await net::close_tls(*session.stream, std::chrono::seconds(1));
}

// ---- Records ----

Recorded record_hello(const Session& session, const std::string& own_port,
                      const std::string& remark) {
  // The statement is used as checked by check_hello; nothing here verifies it again, so an
  // unchecked hello must not get this far.
  const net::AddressStatement& statement = session.peer_hello.address;
  // A host name a peer signs is never looked up: it could steer this node to any host.
  const bool literal = net::valid_ip_literal(statement.ip);
  Recorded recorded;
  if (literal && !database_query::node_exists(statement.key_text)) {
    database_query::insert_node(statement.ip, Port(statement.port), statement.key_text, remark);
    recorded.admitted = true;
  }
  const std::int64_t id = database_query::get_nodeid(statement.key_text);
  // No row means a peer unknown under a signed host name, or one the insert did not admit. The
  // empty result also drops the `admitted` set above, so no admission is logged for it.
  if (id == 0) return {};
  recorded.id = id;
  const auto row = database_query::get_node_data(id);
  // A new address passes the checks an admission does: a known key must not move its row onto
  // an excluded address or this node's own.
  if (literal && row && (row->ip != statement.ip || row->port != statement.port) &&
      database_query::address_admissible(statement.ip, Port(statement.port), statement.key_text)) {
    database_query::update_node_address(id, statement.ip, Port(statement.port));
  }
  // Writes only what changed: every commit costs the disk a sync, and a peer says hello often
  // with the same address and name.
  if (!database_query::is_nodes_our_address_correct(id, session.peer_hello.observed_ip,
                                                    Port(own_port))) {
    database_query::update_our_address_for_node(id, session.peer_hello.observed_ip, Port(own_port));
  }
  database_query::update_node_quality(id, true);
  recorded.unreachable_since = database_query::record_peer_reachable(id);
  database_query::record_peer_nick_name(statement.key_text, session.peer_hello.nick_name);
  // A holder heard from again is audited at once rather than at its next try.
  database_query::hasten_unreached(id, kUnreachableRetrySeconds);
  if (session.dialled_port != 0 && session.dialled_host == statement.ip &&
      std::to_string(session.dialled_port) == statement.port) {
    database_query::record_peer_reached(statement.key_text, statement.ip, statement.port);
  }
  return recorded;
}

std::string admission_line(const Session& session, const Recorded& recorded) {
  const net::AddressStatement& statement = session.peer_hello.address;
  // Being reached again takes precedence over a new admission, so one hello gives at most one
  // line.
  if (recorded.unreachable_since) {
    return short_key(statement.key_text) + " reached again at " + statement.ip + " port " +
           statement.port + ", unreachable since " + utc_text(*recorded.unreachable_since);
  }
  if (!recorded.admitted) return "";
  return short_key(statement.key_text) + " admitted as a new peer at " + statement.ip + " port " +
         statement.port;
}

// The row is looked up by key, and a key without a row is not added: a failed dial alone teaches
// nothing worth keeping.
std::optional<std::int64_t> record_failure(const std::string& key_text, std::int64_t retry_seconds,
                                           std::int64_t now) {
  const std::int64_t id = database_query::get_nodeid(key_text);
  if (id == 0) return std::nullopt;
  database_query::update_node_quality(id, false);
  return database_query::record_peer_unreachable(id, now, retry_seconds);
}

std::vector<net::PeerEntry> validated_peers(const std::string& asker_key, std::int64_t now,
                                            std::int64_t live_seconds) {
  std::vector<net::PeerEntry> peers;
  // Asks for up to 256 candidates because some are dropped below for a host name or an unusable
  // key; the loop stops once the reply is full.
  for (const std::int64_t id :
       database_query::get_live_node_ids(asker_key, now, live_seconds, 256)) {
    const auto peer = peer_of_node(id);
    // Only literals travel: a host name would make the asker look it up.
    if (!peer || !net::valid_ip_literal(peer->ip) || !net::valid_key_text(peer->key_text)) {
      continue;
    }
    peers.push_back({peer->ip, std::to_string(peer->port), peer->key_text});
    if (peers.size() == net::kMaxPeersPerReply) break;
  }
  return peers;
}

Admitted admit_peers(const std::vector<net::PeerEntry>& peers, const std::string& from_key,
                     std::int64_t now, std::int64_t max_unreached) {
  std::vector<database_query::HeardPeer> heard;
  for (const net::PeerEntry& peer : peers) {
    // An entry names an IP literal and a port, never a host name: nothing a peer sends makes
    // this node look a name up.
    if (!net::valid_ip_literal(peer.ip) || !net::parse_port_text(peer.port)) continue;
    // A known key is passed over, so what one peer says about another cannot change an address
    // already on record.
    if (database_query::node_exists(peer.key_text)) continue;
    if (!database_query::address_admissible(peer.ip, Port(peer.port), peer.key_text)) continue;
    heard.push_back({peer.ip, peer.port, peer.key_text});
  }
  if (heard.empty()) return {};
  // due_peer sorts by the prefix "heard from " in the rem column, so a change to this wording has
  // to be made in its query too.
  auto outcome = database_query::admit_heard_peers(
      heard, from_key, "heard from " + short_key(from_key), now, max_unreached);
  return {outcome.added, std::move(outcome.removed)};
}

std::optional<PeerAddress> due_peer(std::chrono::seconds retry, const std::string& own_key,
                                    const std::vector<std::string>& skip, std::int64_t now,
                                    bool never_reached) {
  const std::set<std::string> skipped(skip.begin(), skip.end());
  // The comparison with ?3 yields 1 for a peer never reached and 0 otherwise, which selects one
  // group or the other. For a reached peer, a retry of 600 seconds becomes the modifier "-600
  // seconds" on the database's own clock; `now` serves only the back-off check below. LIKE gives 0
  // or 1, so peers not merely heard of come first, in random order within each group.
  const Rows rows = database_connection::query_all(
      "SELECT ip, port, pubkey, id FROM node WHERE pubkey IS NOT NULL AND pubkey != ?1"
      " AND (last_connection_unixtime = 0) = ?3"
      " AND (last_connection_unixtime = 0 OR last_connection_unixtime < datetime('now', ?2))"
      // Peers an operator added, or that said hello themselves, before those a peer named.
      " ORDER BY rem LIKE 'heard from %', RANDOM() LIMIT 256",
      {Value(own_key), Value("-" + std::to_string(retry.count()) + " seconds"),
       Value(never_reached ? 1 : 0)});
  for (const Row& row : rows) {
    const auto peer = usable(row);
    // Tests that need no database query come first; the back-off is looked up only for a row that
    // passed the others.
    if (!peer || skipped.count(peer->key_text) != 0) continue;
    if (database_query::is_my_ip_port(peer->ip, Port(peer->port))) continue;
    if (!row[3].is_int() || !database_query::is_peer_due(row[3].as_int(), now)) continue;
    return peer;
  }
  return std::nullopt;
}

std::optional<PeerAddress> peer_of_node(std::int64_t node_id) {
  const auto data = database_query::get_node_data(node_id);
  if (!data) return std::nullopt;
  // The order of the values must match what usable expects: ip, port, key text.
  return usable(Row{Value(data->ip), Value(data->port), Value(data->pubkey)});
}

// The closing words are fixed, so this line fits only peers removed for long unreachability, not
// those admit_peers lets go to keep its bounds.
std::string forgotten_line(const database_query::RemovedPeer& peer) {
  return "forgot peer " + short_key(peer.pubkey) + " at " + peer.ip + " port " + peer.port +
         ": unreachable since " +
         (peer.unreachable_since ? utc_text(*peer.unreachable_since) : std::string("never")) +
         ", holding no copy of ours and none of its kept here";
}

std::optional<PeerAddress> random_validated_peer(const std::string& own_key, std::int64_t now,
                                                 std::int64_t live_seconds) {
  // A draw whose row has no usable address costs one of four tries, which bounds the work when
  // many rows are unusable; when no peer is live at all, the first draw ends the search.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto id = database_query::get_random_live_node_id(own_key, now, live_seconds);
    if (!id) return std::nullopt;
    if (auto peer = peer_of_node(*id)) return peer;
  }
  return std::nullopt;
}

}  // namespace korvane::node::internal
