#include "korvane/node/daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <system_error>

#include "korvane/net/limits.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/internal/audits.hpp"
#include "korvane/node/internal/copies.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/node/internal/metrics.hpp"
#include "korvane/node/internal/metrics_http.hpp"
#include "korvane/node/internal/shortfall.hpp"
#include "korvane/store/audit_schedule.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/holder_records.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/file_lock.hpp"
#include "korvane/util/logging.hpp"

namespace korvane::node {

using namespace internal;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Connections still in their TLS handshake or hello: at most this many from one address and in
// all. They cost the daemon little, but a flood of them must not crowd out real peers: over the
// total, the oldest one goes first.
constexpr std::size_t kMaxHalfOpenPerAddress = 8;
constexpr std::size_t kMaxHalfOpen = 64;
// Requests served on one incoming connection after its hello.
constexpr int kMaxRequestsPerConnection = 8;
// How long an asker waits between two reachability checks it asks of this node.
constexpr auto kReachabilityInterval = std::chrono::seconds(60);
// After stop, in-flight exchanges get this long to unwind before the loop is stopped outright.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How often the kept copies are looked over for ones nobody touched for too long, and the peers
// for ones unreachable for too long.
constexpr auto kExpiryInterval = std::chrono::seconds(60);
// The least time between two hellos with peers never reached.
constexpr auto kNeverReachedDialInterval = std::chrono::seconds(2);
// The longest wait for a holder's answer to a drop: it is best effort and must not hold a round.
constexpr auto kDropAnswerWait = std::chrono::seconds(1);

// How long a peer's refusal of an item weighs in the item's shortfall reason, and how often a
// shortfall is looked at again.
constexpr auto kRefusalMemory = std::chrono::minutes(5);
constexpr auto kAssessmentInterval = std::chrono::seconds(2);
// Owners of kept copies greeted per round after a start.
constexpr int kGreetPerRound = 3;
// How long after an attempt a holder whose finger was dropped while away is tried again.
constexpr auto kReclaimRetry = std::chrono::seconds(10);
// At most this many audits per round, the ones past the first only while at least
// kOverdueForExtraAudits fingers are due: each audit is a connection of its own.
constexpr int kAuditsPerRound = 3;
constexpr std::int64_t kOverdueForExtraAudits = 2;

// Peers that did not take a copy of one item lately: by what stopped them, peer key, when.
using Refusals = std::map<std::string, std::map<std::string, Clock::time_point>>;

// A refusal in the words of an item's shortfall reason.
const char* refusal_words(SwapReason reason) {
  switch (reason) {
    case SwapReason::kPolicy:
      return "policy";
    case SwapReason::kNoCredit:
      return "no credit left";
    case SwapReason::kNotReached:
      return "cannot reach us back";
    case SwapReason::kNoItem:
      return "nothing in return";
    case SwapReason::kUnknownPeer:
      return "do not know us";
    case SwapReason::kDeclined:
      return "declined";
    default:
      return "transfer failed";
  }
}

// Whole seconds, as the log shows a span.
std::string span_text(std::int64_t seconds) {
  if (seconds < 120) return std::to_string(seconds) + " s";
  return std::to_string(seconds / 60) + " min";
}

void log(logging::Level level, const std::string& line) { logging::write(level, line); }
void info(const std::string& line) { logging::write(logging::Level::kInfo, line); }
// Routine successes, which a node repeats every round: left out of the log unless asked for.
void debug(const std::string& line) { logging::write(logging::Level::kDebug, line); }

// One serve per node: an exclusive lock on a file of its own beside the node database, held
// while the daemon lives. (The setup run locks the folder itself; this lock is apart from it.)
FileLock lock_node() {
  if (!database_connection::database_exists()) {
    throw Error("no node database in " + locator::module_path() + "; run korvane-setup first");
  }
  const std::filesystem::path path =
      std::filesystem::path(locator::module_path()) / node_files::kServeLockFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw Error("cannot create " + path.string() + ": " +
                std::error_code(errno, std::generic_category()).message());
  }
  ::close(fd);
  auto lock = FileLock::acquire(path.string(), std::chrono::milliseconds(0));
  if (!lock) throw Error("another korvane serve is running on this node");
  return std::move(*lock);
}

}  // namespace

struct Daemon::Impl {
  explicit Impl(DaemonOptions options);

  // A connection the daemon may have to close: at stop, or to make room for a newer one.
  struct Tracked {
    net::TlsStream* stream = nullptr;
    std::string address;
    bool half_open = true;  // still in its handshake or hello
    bool dropped = false;
  };
  using TrackedList = std::list<Tracked>;
  // Removes its entry when the connection's coroutine ends.
  ~Impl() { tearing_down_ = true; }

  // Counts a running coroutine; once the last one ends after stop, run() need not wait for the
  // grace period.
  struct Live {
    Impl* impl;
    explicit Live(Impl* i) : impl(i) { ++impl->live_; }
    ~Live() {
      if (--impl->live_ == 0 && impl->stopping_ && !impl->tearing_down_) impl->stop_timer_.cancel();
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
  };
  struct Registration {
    Impl* impl;
    TrackedList::iterator it;
    ~Registration() { impl->tracked_.erase(it); }
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_incoming(tcp::socket socket);
  asio::awaitable<void> serve_requests(Session& session, const LinkSettings& settings);
  asio::awaitable<net::ReachabilityReply> connect_back(const Session& asker,
                                                       const LinkSettings& settings);
  asio::awaitable<void> scheduler();
  asio::awaitable<void> round(const LinkSettings& settings);
  // What an outgoing exchange does after its hello.
  // An audit under way: the plan, its challenge, and what became of it.
  struct AuditJob {
    const AuditPlan* plan = nullptr;
    const Challenge* challenge = nullptr;
    Clock::time_point started = Clock::now();
    bool concluded = false;  // the verdict is recorded
  };
  // A fetch of an item's data file back from a holder; `failure` is "" once it came.
  struct FetchJob {
    const LocalItem* item = nullptr;
    std::string failure = "no exchange";
  };
  // A holder told to drop its copy of an item; `failure` is "" once it has none.
  struct DropJob {
    const std::string* name = nullptr;
    std::string failure = "no exchange";
  };
  // A holder whose finger was dropped while it could not be reached: its copy audited, then its
  // finger back or its copy dropped.
  struct ReclaimJob {
    const database_query::DroppedFinger* dropped = nullptr;
    const LocalItem* item = nullptr;
    const Challenge* challenge = nullptr;  // none when the holder's version is not current
    std::string outcome;                   // for the log; "" when not reached
    bool settled = false;                  // the record can go
  };
  struct Task {
    bool ask_for_peers = false;
    const SwapPlan* swap = nullptr;
    const PushPlan* push = nullptr;
    AuditJob* audit = nullptr;
    FetchJob* fetch = nullptr;
    DropJob* drop = nullptr;
    ReclaimJob* reclaim = nullptr;
  };
  asio::awaitable<bool> outgoing(const PeerAddress& peer, const LinkSettings& settings,
                                 const Task& task);
  asio::awaitable<void> place_copies(const LinkSettings& settings);
  // What one exchange of copies, audits or fetches shares with the daemon.
  Exchange exchange(const LinkSettings& settings) {
    return {pool_, identity_, settings, &changed_, &swaps_, &greet_};
  }
  asio::awaitable<void> audit_one(const LinkSettings& settings);
  asio::awaitable<void> note_push_reach(const PushPlan& push, bool reached,
                                        const LinkSettings& settings);
  asio::awaitable<void> audit_due(const LinkSettings& settings);
  asio::awaitable<bool> heal_data_file(const AuditPlan& plan, const LinkSettings& settings);
  asio::awaitable<void> conclude_audit(AuditJob& job, const LinkSettings& settings,
                                       Session* session,
                                       const std::optional<net::AuditReply>& reply,
                                       const std::string& failure);
  asio::awaitable<void> expire_kept(const LinkSettings& settings);
  asio::awaitable<void> trim_surplus(const LinkSettings& settings);
  asio::awaitable<void> reclaim_one(const LinkSettings& settings);
  asio::awaitable<void> reclaim_on(Session& session, ReclaimJob& job);
  asio::awaitable<void> assess_shortfalls(const LinkSettings& settings);
  void note_refusal(std::int64_t data_id, const std::string& peer_key, const std::string& why);
  asio::awaitable<void> refresh_changed();
  void admit_half_open(const std::string& address, TrackedList::iterator self);
  std::size_t exchanges() const;
  std::size_t half_open_from(const std::string& address) const;
  void shutdown();
  asio::awaitable<std::string> metrics_page();

  // Declared before the loop: a coroutine frame that the loop destroys at its own end still
  // unregisters from these, and its streams still use the TLS context.
  DaemonOptions options_;
  FileLock lock_;
  Identity identity_;
  asio::ssl::context tls_;
  LinkSettings settings_;  // as read last: the handshake deadline of a new connection
  TrackedList tracked_;
  std::map<std::string, Clock::time_point> last_attempt_;  // outgoing hellos, by key
  std::map<std::string, Clock::time_point> last_reach_;    // reachability checks, by asker
  SwapsUnderWay swaps_;             // peers this node is in a swap with right now
  std::set<std::int64_t> changed_;  // owned items whose fingers changed since the last refresh
  // (item, holder) pairs whose finger failed its audits: the item goes elsewhere in this run.
  std::set<std::pair<std::int64_t, std::int64_t>> dropped_holders_;
  CheckedFiles checked_files_;  // owned data files whose SHA-256 this run found right
  std::optional<Clock::time_point> last_expiry_;
  std::optional<Clock::time_point> last_new_dial_;  // the last hello with a never-reached peer
  // Why peers lately did not take a copy of an item: by item, reason and peer key, when.
  std::map<std::int64_t, Refusals> refusals_;
  std::map<std::pair<std::int64_t, std::int64_t>, Clock::time_point> reclaim_tried_;
  std::optional<Clock::time_point> last_assessment_;
  // Owners of kept copies to say hello to after a start, and peers to reach back (greet_soon).
  std::vector<PeerAddress> greet_;
  bool stopping_ = false;
  std::size_t live_ = 0;       // coroutines still running (Live)
  bool tearing_down_ = false;  // set by ~Impl: the loop's objects are going
  std::atomic<bool> ran_{false};
  std::uint16_t port_ = 0;  // as bound

  Metrics metrics_;
  std::optional<NodeGauges> gauges_;  // as read last for the metrics page, at gauges_at_
  Clock::time_point gauges_at_;
  std::unique_ptr<MetricsServer> metrics_server_;  // with DaemonOptions::metrics

  asio::thread_pool pool_{2};
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::signal_set signals_{io_};
  asio::steady_timer round_timer_{io_};
  asio::steady_timer stop_timer_{io_};
};

Daemon::Impl::Impl(DaemonOptions options)
    : options_(std::move(options)),
      lock_(lock_node()),
      identity_(load_identity()),
      tls_(net::make_tls_context(identity_.keys)),
      settings_(read_link_settings()) {
  if (const std::size_t swept = sweep_transfer_leftovers(); swept > 0) {
    info("Listener: removed " + std::to_string(swept) + " unfinished copies of killed transfers");
  }
  // No exchange survives a restart: a copy kept for a swap that never completed goes.
  drop_incomplete_copies();
  if (const std::int64_t gone = database_query::forget_addresses_without_finger(); gone > 0) {
    info("Scheduler: forgot " + std::to_string(gone) + " address rows of holders without a copy");
  }
  greet_ = owners_of_kept_copies(identity_.key_text);
  const std::uint16_t port = options_.listen_port
                                 ? *options_.listen_port
                                 : static_cast<std::uint16_t>(std::stoi(read_own_address().port));
  asio::error_code error;
  tcp::endpoint endpoint;
  if (options_.listen_address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    const auto address = asio::ip::make_address(options_.listen_address, error);
    if (error) throw Error("not an IP address to listen on: " + options_.listen_address);
    endpoint = tcp::endpoint(address, port);
  }
  acceptor_.open(endpoint.protocol(), error);
  if (error && options_.listen_address.empty()) {
    // No IPv6 on this system: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor_.open(endpoint.protocol(), error);
  }
  if (!error && endpoint.protocol() == tcp::v6() && options_.listen_address.empty()) {
    acceptor_.set_option(asio::ip::v6_only(false), error);
  }
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (!error) port_ = acceptor_.local_endpoint(error).port();
  if (error) {
    throw Error(
        "cannot listen on " +
        (options_.listen_address.empty() ? std::string("every address") : options_.listen_address) +
        " port " + std::to_string(port) + ": " + error.message());
  }
  if (options_.metrics) {
    metrics_server_ =
        std::make_unique<MetricsServer>(io_, *options_.metrics, [this] { return metrics_page(); });
  }
}

// The gauges come from the node database at most once a second, so a scraper in a loop cannot
// load it.
asio::awaitable<std::string> Daemon::Impl::metrics_page() {
  if (!gauges_ || Clock::now() - gauges_at_ >= std::chrono::seconds(1)) {
    gauges_ = co_await on_pool(pool_, read_node_gauges);
    gauges_at_ = Clock::now();
  }
  co_return render_metrics(metrics_.values(), *gauges_, tracked_.size());
}

std::size_t Daemon::Impl::exchanges() const {
  std::size_t n = 0;
  for (const Tracked& t : tracked_) n += (!t.half_open && !t.dropped) ? 1 : 0;
  return n;
}

std::size_t Daemon::Impl::half_open_from(const std::string& address) const {
  std::size_t n = 0;
  for (const Tracked& t : tracked_) {
    n += (t.half_open && !t.dropped && t.address == address) ? 1 : 0;
  }
  return n;
}

// Makes room for the new half-open connection `self`: over the total, the oldest other
// half-open connection is closed.
void Daemon::Impl::admit_half_open(const std::string& address, TrackedList::iterator self) {
  std::size_t total = 0;
  for (const Tracked& t : tracked_) total += (t.half_open && !t.dropped) ? 1 : 0;
  if (total <= kMaxHalfOpen) return;
  for (auto it = tracked_.begin(); it != tracked_.end(); ++it) {
    if (it == self || !it->half_open || it->dropped) continue;
    it->dropped = true;
    asio::error_code ignored;
    it->stream->lowest_layer().close(ignored);
    info("Listener: dropped the oldest unfinished connection (from " + it->address +
         ") for one from " + address);
    return;
  }
}

asio::awaitable<void> Daemon::Impl::accept_loop() {
  const Live live(this);
  while (!stopping_) {
    asio::error_code error;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (stopping_) break;
    if (error) {
      if (error == asio::error::operation_aborted) break;
      log(logging::Level::kWarning, "Listener: accept failed: " + error.message());
      // Out of descriptors, say: give the system a moment rather than spin.
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    asio::co_spawn(io_, serve_incoming(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Daemon::Impl::serve_incoming(tcp::socket socket) {
  const Live live(this);
  asio::error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) co_return;
  // Small messages that each wait for an answer: no Nagle delay.
  socket.set_option(tcp::no_delay(true), error);
  const std::string address = ip_text(remote.address());
  if (half_open_from(address) >= kMaxHalfOpenPerAddress) {
    info("Listener: refused a connection from " + address + ": too many unfinished from there");
    socket.close(error);
    co_return;
  }
  Session session;
  session.stream = std::make_unique<net::TlsStream>(std::move(socket), tls_);
  session.metrics = &metrics_;
  tracked_.push_back({session.stream.get(), address, true, false});
  const Registration registration{this, std::prev(tracked_.end())};
  admit_half_open(address, registration.it);
  debug("Listener: connection from " + address + " port " + std::to_string(remote.port()));

  std::string failure;
  try {
    co_await accept_session(session, identity_, settings_);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (stopping_ || registration.it->dropped) co_return;
  if (!failure.empty()) {
    // Whatever it claimed, a peer that did not complete its hello is not recorded.
    info("Listener: connection from " + address + " closed before its hello completed: " + failure);
    co_await net::close_tls(*session.stream, std::chrono::seconds(1));
    co_return;
  }
  registration.it->half_open = false;
  const std::string peer = short_key(session.peer_key);
  LinkSettings settings;
  try {
    settings = co_await on_pool(pool_, read_link_settings);
    if (stopping_) co_return;
    settings_ = settings;
    const std::string own_port = identity_.statement.port;
    const Recorded recorded =
        co_await on_pool(pool_, [&] { return record_hello(session, own_port, "connected to us"); });
    if (const std::string line = admission_line(session, recorded); !line.empty()) {
      info("Listener: " + line);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (stopping_) co_return;
  if (!failure.empty()) {
    log(logging::Level::kError, "Listener: cannot record the hello of " + peer + ": " + failure);
    co_await net::close_tls(*session.stream, std::chrono::seconds(1));
    co_return;
  }
  debug("Listener: hello from " + peer + " at " + address + " (signed address " +
        session.peer_hello.address.ip + " port " + session.peer_hello.address.port +
        ", nick name claimed \"" + session.peer_hello.nick_name + "\")");
  if (exchanges() > static_cast<std::size_t>(settings.max_exchanges)) {
    info("Listener: busy, closing the connection of " + peer);
    try {
      const net::Message busy = net::ErrorMessage{net::ErrorMessage::kBusy, "too many exchanges"};
      co_await send_message(session, busy, settings);
    } catch (const std::exception&) {
    }
    co_await net::close_tls(*session.stream, std::chrono::seconds(1));
    co_return;
  }
  co_await serve_requests(session, settings);
}

asio::awaitable<void> Daemon::Impl::serve_requests(Session& session, const LinkSettings& settings) {
  const std::string peer = short_key(session.peer_key);
  std::string failure;
  bool goodbye = false;
  for (int served = 0; served < kMaxRequestsPerConnection && !goodbye && failure.empty();
       ++served) {
    try {
      net::Message request = co_await read_message(session, settings);
      if (stopping_) co_return;
      if (std::holds_alternative<net::PeersRequest>(request)) {
        const std::int64_t live = retry_seconds(settings);
        auto peers = co_await on_pool(
            pool_, [&] { return validated_peers(session.peer_key, unix_now(), live); });
        if (stopping_) co_return;
        const std::size_t count = peers.size();
        const net::Message reply = net::PeersReply{std::move(peers)};
        co_await send_message(session, reply, settings);
        debug("Listener: sent " + std::to_string(count) + " peers to " + peer);
      } else if (std::holds_alternative<net::ReachabilityRequest>(request)) {
        const net::Message reply = co_await connect_back(session, settings);
        if (stopping_) co_return;
        co_await send_message(session, reply, settings);
      } else if (const auto* offer = std::get_if<net::Offer>(&request)) {
        Exchange x = exchange(settings);
        co_await answer_offer(session, *offer, x);
      } else if (const auto* fetch = std::get_if<net::FetchRequest>(&request)) {
        Exchange x = exchange(settings);
        co_await answer_fetch(session, *fetch, x);
      } else if (const auto* audit = std::get_if<net::AuditRequest>(&request)) {
        Exchange x = exchange(settings);
        co_await answer_audit(session, *audit, x);
      } else if (const auto* drop = std::get_if<net::DropRequest>(&request)) {
        Exchange x = exchange(settings);
        co_await answer_drop(session, *drop, x);
      } else if (std::holds_alternative<net::Goodbye>(request)) {
        goodbye = true;
      } else if (const auto* error = std::get_if<net::ErrorMessage>(&request)) {
        failure = "peer reported error " + std::to_string(error->code);
      } else {
        failure = "unexpected message of type " +
                  std::to_string(static_cast<unsigned>(net::message_type(request)));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (stopping_) co_return;
  if (!failure.empty()) info("Listener: connection of " + peer + " closed: " + failure);
  co_await net::close_tls(*session.stream, std::chrono::seconds(1));
}

// Connects to the address the asker signed in its hello (never one it names otherwise), at
// most once a minute per asker.
asio::awaitable<net::ReachabilityReply> Daemon::Impl::connect_back(const Session& asker,
                                                                   const LinkSettings& settings) {
  using Outcome = net::ReachabilityReply::Outcome;
  const std::string peer = short_key(asker.peer_key);
  const auto now = Clock::now();
  const auto last = last_reach_.find(asker.peer_key);
  if (last != last_reach_.end() && now - last->second < kReachabilityInterval) {
    info("Listener: refused a reachability check for " + peer + ": asked again within a minute");
    co_return net::ReachabilityReply{Outcome::kRefused, "asked again within a minute"};
  }
  if (last_reach_.size() >= 4096) {
    // Only the last minute matters; older entries go before the map grows further.
    std::erase_if(last_reach_,
                  [now](const auto& entry) { return now - entry.second >= kReachabilityInterval; });
  }
  last_reach_[asker.peer_key] = now;
  const auto port = net::parse_port_text(asker.peer_hello.address.port);
  const std::string& ip = asker.peer_hello.address.ip;
  if (!net::valid_ip_literal(ip)) {
    // A host name a peer signs is never looked up.
    info("Listener: refused a reachability check for " + peer + ": its address is a host name");
    co_return net::ReachabilityReply{Outcome::kRefused, "signed address is not an IP literal"};
  }
  Session back = make_session(io_.get_executor(), tls_);
  back.metrics = &metrics_;
  tracked_.push_back({back.stream.get(), ip, false, false});
  const Registration registration{this, std::prev(tracked_.end())};
  std::string failure;
  try {
    co_await open_session(back, identity_, settings, ip, *port, asker.peer_key);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (stopping_) co_return net::ReachabilityReply{Outcome::kNotReached, "node stopping"};
  if (!failure.empty()) {
    info("Listener: reachability check for " + peer + " at " + ip + " port " +
         std::to_string(*port) + ": not reached: " + failure);
    const std::int64_t retry = retry_seconds(settings);
    co_await on_pool(pool_, [&] { record_failure(asker.peer_key, retry, unix_now()); });
    co_return net::ReachabilityReply{Outcome::kNotReached, failure.substr(0, net::kMaxReasonBytes)};
  }
  const std::string own_port = identity_.statement.port;
  const Recorded recorded =
      co_await on_pool(pool_, [&] { return record_hello(back, own_port, "we connected"); });
  if (const std::string line = admission_line(back, recorded); !line.empty()) {
    info("Listener: " + line);
  }
  co_await close_session(back, settings);
  info("Listener: reachability check for " + peer + " at " + ip + " port " + std::to_string(*port) +
       ": reached");
  co_return net::ReachabilityReply{Outcome::kReached, ""};
}

// One outgoing exchange: a hello and then the task's request (peers, a swap or a push). Returns
// whether the hello completed.
asio::awaitable<bool> Daemon::Impl::outgoing(const PeerAddress& peer, const LinkSettings& settings,
                                             const Task& task) {
  const std::string who =
      short_key(peer.key_text) + " at " + peer.ip + " port " + std::to_string(peer.port);
  Session session = make_session(io_.get_executor(), tls_);
  session.metrics = &metrics_;
  tracked_.push_back({session.stream.get(), peer.ip, false, false});
  const Registration registration{this, std::prev(tracked_.end())};
  last_attempt_[peer.key_text] = Clock::now();
  std::string failure;
  try {
    co_await open_session(session, identity_, settings, peer.ip, peer.port, peer.key_text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (stopping_) co_return false;
  if (!failure.empty()) {
    const std::int64_t retry = retry_seconds(settings);
    const auto since =
        co_await on_pool(pool_, [&] { return record_failure(peer.key_text, retry, unix_now()); });
    std::string purpose;
    if (task.swap) purpose = ", for a swap of \"" + terminal_safe(task.swap->item.name) + "\"";
    if (task.push) purpose = ", for a push of \"" + terminal_safe(task.push->item.name) + "\"";
    info("Scheduler: hello with " + who + " failed: " + failure +
         (since ? " (unreachable since " + utc_text(*since) + purpose + ")" : purpose));
    co_return false;
  }
  const std::string own_port = identity_.statement.port;
  const Recorded recorded =
      co_await on_pool(pool_, [&] { return record_hello(session, own_port, "we connected"); });
  if (const std::string line = admission_line(session, recorded); !line.empty()) {
    info("Scheduler: " + line);
  }
  if (stopping_) co_return true;
  debug("Scheduler: hello with " + who + " (nick name claimed \"" + session.peer_hello.nick_name +
        "\")");
  if (task.swap || task.push) {
    std::string outcome;
    SwapReason reason = SwapReason::kFailed;
    const auto started = Clock::now();
    try {
      Exchange x = exchange(settings);
      // (Not a conditional expression: GCC 12 evaluates both co_await arms of one.)
      if (task.swap) {
        SwapResult result = co_await offer_swap(session, *task.swap, x);
        outcome = std::move(result.text);
        reason = result.reason;
      } else {
        outcome = co_await push_version(session, *task.push, x);
      }
    } catch (const std::exception& e) {
      outcome = std::string("failed: ") + e.what();
    }
    if (task.swap && !swap_accepted(reason) && reason != SwapReason::kBusy) {
      note_refusal(task.swap->item.data_id, peer.key_text, refusal_words(reason));
    } else if (task.swap) {
      refusals_.erase(task.swap->item.data_id);
    }
    if (stopping_) co_return true;
    char took[32];
    std::snprintf(took, sizeof took, " (%.3f s)",
                  std::chrono::duration<double>(Clock::now() - started).count());
    outcome += took;
    if (task.swap) {
      info("Scheduler: swap of \"" + terminal_safe(task.swap->item.name) + "\" with " + who + ": " +
           outcome);
    } else {
      info("Scheduler: push of \"" + terminal_safe(task.push->item.name) + "\" to " + who + ": " +
           outcome);
    }
  }
  if (task.audit) {
    std::optional<net::AuditReply> reply;
    std::string failure;
    try {
      reply = co_await ask_audit(session, task.audit->challenge->request, settings);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (stopping_) co_return true;
    co_await conclude_audit(*task.audit, settings, &session, reply, failure);
    if (stopping_) co_return true;
  }
  if (task.drop) {
    task.drop->failure = co_await ask_drop(session, *task.drop->name, settings,
                                           std::min<Deadline>(settings.timeout, kDropAnswerWait));
    if (stopping_) co_return true;
  }
  if (task.reclaim) {
    co_await reclaim_on(session, *task.reclaim);
    if (stopping_) co_return true;
  }
  if (task.fetch) {
    try {
      Exchange x = exchange(settings);
      task.fetch->failure = co_await fetch_copy(session, *task.fetch->item, x);
    } catch (const std::exception& e) {
      task.fetch->failure = e.what();
    }
    if (stopping_) co_return true;
  }
  if (task.ask_for_peers) {
    try {
      const net::Message request = net::PeersRequest{};
      co_await send_message(session, request, settings);
      net::Message reply = co_await read_message(session, settings);
      const auto* peers = std::get_if<net::PeersReply>(&reply);
      if (!peers) throw net::ProtocolError("answer to a peers request is not a peers reply");
      if (stopping_) co_return true;
      const std::int64_t cap = settings.max_unreached_peers;
      const Admitted admitted = co_await on_pool(
          pool_, [&] { return admit_peers(peers->peers, peer.key_text, unix_now(), cap); });
      debug("Scheduler: " + std::to_string(peers->peers.size()) + " peers heard from " +
            short_key(peer.key_text) + ", " + std::to_string(admitted.added) + " new");
      if (!admitted.removed.empty()) {
        info("Scheduler: " + std::to_string(admitted.removed.size()) +
             " never-reached peers let go to keep within the bounds (after " +
             short_key(peer.key_text) + " named " + std::to_string(admitted.added) + " new)");
      }
    } catch (const std::exception& e) {
      if (stopping_) co_return true;
      info("Scheduler: peer exchange with " + who + " failed: " + e.what());
    }
  }
  if (stopping_) co_return true;
  co_await close_session(session, settings);
  co_return true;
}

asio::awaitable<void> Daemon::Impl::round(const LinkSettings& settings) {
  if (exchanges() >= static_cast<std::size_t>(settings.max_exchanges)) co_return;
  std::vector<std::string> recent;
  const auto now = Clock::now();
  // Only attempts within the retry matter: older ones go, so that the keys peers name cannot
  // grow the map.
  std::erase_if(last_attempt_,
                [&](const auto& entry) { return now - entry.second >= settings.hello_retry; });
  for (const auto& [key, when] : last_attempt_) recent.push_back(key);
  // Started again, a node says hello first to the owners of the copies it keeps: they learn at
  // once where it is now (its port may have changed) and find their copies again. Peers whose
  // offer was refused because this node never reached them are reached back the same way.
  for (int i = 0; i < kGreetPerRound && !greet_.empty() && !stopping_; ++i) {
    const PeerAddress owner = greet_.back();
    greet_.pop_back();
    co_await outgoing(owner, settings, Task{});
  }
  if (stopping_) co_return;
  // A peer never reached may be anything a peer named: such dials are rate limited, so that no
  // peer can steer this node to knock on hosts at its pace, nor crowd out the known peers.
  const bool new_peer_turn = !last_new_dial_ || now - *last_new_dial_ >= kNeverReachedDialInterval;
  const auto new_peer = co_await on_pool(pool_, [&] {
    return new_peer_turn
               ? due_peer(settings.hello_retry, identity_.key_text, recent, unix_now(), true)
               : std::nullopt;
  });
  if (stopping_) co_return;
  if (new_peer) last_new_dial_ = now;
  const auto known_peer = co_await on_pool(pool_, [&] {
    return new_peer ? std::nullopt
                    : due_peer(settings.hello_retry, identity_.key_text, recent, unix_now(), false);
  });
  if (stopping_) co_return;
  if (new_peer) co_await outgoing(*new_peer, settings, Task{});
  if (known_peer) co_await outgoing(*known_peer, settings, Task{});
  if (stopping_) co_return;
  const std::int64_t live = retry_seconds(settings);
  const auto validated = co_await on_pool(
      pool_, [&] { return random_validated_peer(identity_.key_text, unix_now(), live); });
  if (stopping_) co_return;
  if (validated) co_await outgoing(*validated, settings, Task{true});
  if (stopping_) co_return;
  co_await place_copies(settings);
  if (stopping_) co_return;
  co_await audit_due(settings);
  if (stopping_) co_return;
  co_await expire_kept(settings);
  if (stopping_) co_return;
  co_await trim_surplus(settings);
  if (stopping_) co_return;
  co_await reclaim_one(settings);
  if (stopping_) co_return;
  co_await refresh_changed();
  if (stopping_) co_return;
  co_await assess_shortfalls(settings);
}

// One push of a new version to a holder behind, and one swap for an item that wants more
// fingers.
asio::awaitable<void> Daemon::Impl::place_copies(const LinkSettings& settings) {
  const std::string& own_key = identity_.key_text;
  const std::int64_t live = retry_seconds(settings);
  const auto push = co_await on_pool(pool_, [&] { return plan_push(own_key, live); });
  if (stopping_) co_return;
  if (push) {
    bool reached = false;
    if (!push->holder_away) {
      reached = co_await outgoing(push->peer, settings, Task{false, nullptr, &*push});
    }
    if (stopping_) co_return;
    co_await note_push_reach(*push, reached, settings);
  }
  if (stopping_ || exchanges() >= static_cast<std::size_t>(settings.max_exchanges)) co_return;
  const auto& avoid = dropped_holders_;
  const auto swap = co_await on_pool(pool_, [&] { return plan_swap(own_key, avoid, live); });
  if (stopping_) co_return;
  if (swap && may_offer_swap(&swaps_, swap->peer.key_text)) {
    const bool reached = co_await outgoing(swap->peer, settings, Task{false, &*swap, nullptr});
    if (!reached && !stopping_)
      note_refusal(swap->item.data_id, swap->peer.key_text, "not reached");
  }
}

// A holder behind its item's version is reached by pushes, not audits (its answer to an audit
// of the current version could only fail): a push that cannot reach it counts as a missed try,
// and the finger goes after the holder's grace, as it would at an audit.
asio::awaitable<void> Daemon::Impl::note_push_reach(const PushPlan& push, bool reached,
                                                    const LinkSettings& settings) {
  const std::int64_t finger = push.finger_id;
  const std::int64_t now = unix_now();
  const std::int64_t grace =
      std::chrono::duration_cast<std::chrono::seconds>(settings.holder_grace).count();
  const auto since = co_await on_pool(pool_, [&]() -> std::optional<std::int64_t> {
    if (reached) {
      database_query::clear_finger_unreached(finger);
      return std::nullopt;
    }
    const std::int64_t first = database_query::record_finger_unreached(finger, now);
    if (now - first < grace) return std::nullopt;
    database_query::drop_finger_remembered(finger, database_query::DropCause::kUnreachable, now);
    return first;
  });
  if (stopping_ || !since) co_return;
  changed_.insert(push.item.data_id);
  info("Scheduler: push of \"" + terminal_safe(push.item.name) + "\" to " +
       short_key(push.peer.key_text) + " at " + push.peer.ip + " port " +
       std::to_string(push.peer.port) + ": finger dropped after " + span_text(now - *since) +
       " unreached (grace " + span_text(grace) + "); its copy is used again if it comes back");
}

// The audits that are due, one per round while the schedule keeps up; a few more when fingers
// are overdue (after a start, or many new fingers at once), so that none waits past its period.
asio::awaitable<void> Daemon::Impl::audit_due(const LinkSettings& settings) {
  co_await audit_one(settings);
  for (int extra = 1; extra < kAuditsPerRound && !stopping_; ++extra) {
    const std::int64_t now = unix_now();
    const std::int64_t due =
        co_await on_pool(pool_, [&] { return database_query::count_fingers_due(now); });
    if (stopping_ || due < kOverdueForExtraAudits) co_return;
    co_await audit_one(settings);
  }
}

// One audit of the finger that is due: the one that failed most in a row, else the one longest
// overdue, else (with time to spare) the one due next, early. The owner's own data file of the item
// is checked (and healed from a holder) first, as the expected answer comes from it.
asio::awaitable<void> Daemon::Impl::audit_one(const LinkSettings& settings) {
  if (exchanges() >= static_cast<std::size_t>(settings.max_exchanges)) co_return;
  const std::string& own_key = identity_.key_text;
  const std::int64_t period =
      std::chrono::duration_cast<std::chrono::seconds>(settings.audit_period).count();
  const auto plan = co_await on_pool(pool_, [&] { return plan_audit(own_key, period); });
  if (stopping_ || !plan) co_return;
  auto& checked = checked_files_;
  const std::string fault =
      co_await on_pool(pool_, [&] { return data_file_fault(plan->item, checked); });
  if (stopping_) co_return;
  if (!fault.empty()) {
    info("Scheduler: the data file of \"" + terminal_safe(plan->item.name) + "\" " + fault +
         "; fetching it back from a holder");
    const bool healed = co_await heal_data_file(*plan, settings);
    if (stopping_) co_return;
    if (!healed) {
      const std::int64_t finger = plan->target.finger_id;
      const std::int64_t later = unix_now() + period / 10;
      co_await on_pool(pool_, [&] { database_query::postpone_audit(finger, later); });
      co_return;
    }
  }
  std::optional<Challenge> challenge;
  std::string failure;
  try {
    challenge = co_await on_pool(pool_, [&] {
      std::string why;
      const auto item = read_local_item(plan->item.data_id, &why);
      if (!item) throw Error(why);
      return make_challenge(*item);
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (stopping_) co_return;
  if (!failure.empty() || !challenge) {
    if (!failure.empty()) {
      log(logging::Level::kError,
          "Scheduler: cannot audit \"" + terminal_safe(plan->item.name) + "\": " + failure);
    }
    // Not now, and not in the way of the fingers behind it (an empty copy: nothing to ask).
    const std::int64_t finger = plan->target.finger_id;
    const std::int64_t later = unix_now() + period / 10;
    co_await on_pool(pool_, [&] { database_query::postpone_audit(finger, later); });
    co_return;
  }
  AuditJob job{&*plan, &*challenge};
  if (plan->peer) {
    Task task;
    task.audit = &job;
    co_await outgoing(*plan->peer, settings, task);
  }
  if (stopping_ || job.concluded) co_return;
  const std::optional<net::AuditReply> no_reply;
  const std::string why = plan->peer ? "holder not reached" : "holder has no usable address";
  co_await conclude_audit(job, settings, nullptr, no_reply, why);
}

// Records the audit's verdict and logs it. A holder not reached keeps its finger through its
// grace; one that answered wrongly or keeps no copy loses it after the failures in a row the
// settings allow, and is told on the session (when there is one) to drop its copy too.
asio::awaitable<void> Daemon::Impl::conclude_audit(AuditJob& job, const LinkSettings& settings,
                                                   Session* session,
                                                   const std::optional<net::AuditReply>& reply,
                                                   const std::string& failure) {
  const AuditPlan& plan = *job.plan;
  job.concluded = true;
  AuditVerdict verdict = judge_audit(reply, job.challenge->expected);
  if (!reply && !failure.empty()) verdict.why = failure;
  const std::int64_t drop_after = settings.drop_after_failures;
  const std::int64_t grace =
      std::chrono::duration_cast<std::chrono::seconds>(settings.holder_grace).count();
  const bool passed = verdict.passed;
  const bool reached = reply.has_value();
  const std::int64_t now = unix_now();
  const std::int64_t period =
      std::chrono::duration_cast<std::chrono::seconds>(settings.audit_period).count();
  const AuditRecord record = co_await on_pool(pool_, [&] {
    return record_audit_verdict(plan, passed, reached, drop_after, grace, now, period);
  });
  metrics_.audit(passed);
  if (stopping_) co_return;
  const std::string who = plan.peer ? short_key(plan.peer->key_text) + " at " + plan.peer->ip +
                                          " port " + std::to_string(plan.peer->port)
                                    : "node " + std::to_string(plan.target.node_id);
  const std::string what =
      "Scheduler: audit of \"" + terminal_safe(plan.item.name) + "\" at " + who;
  char took[32];
  std::snprintf(took, sizeof took, " (%.3f s)",
                std::chrono::duration<double>(Clock::now() - job.started).count());
  const std::string back = record.returned_after
                               ? "; holder reached again after " + span_text(*record.returned_after)
                               : "";
  if (verdict.passed) {
    // A routine pass is debug; a holder back after being away is news.
    log(back.empty() ? logging::Level::kDebug : logging::Level::kInfo,
        what + ": passed" + back + took);
    co_return;
  }
  if (!reached) {
    const std::int64_t since = record.unreached_since.value_or(now);
    if (!record.dropped) {
      info(what + ": failed: " + verdict.why + " (not reached for " + span_text(now - since) +
           ", within grace until " + utc_clock(since + grace) + ")" + took);
      co_return;
    }
    changed_.insert(plan.target.data_id);
    info(what + ": failed: " + verdict.why + took + "; finger dropped after " +
         span_text(now - since) + " unreached (grace " + span_text(grace) +
         "); holder not told (no link); its copy is used again if it comes back");
    co_return;
  }
  info(what + ": failed: " + verdict.why + " (" + std::to_string(record.failures) + " in a row)" +
       back + took);
  if (!record.dropped) co_return;
  changed_.insert(plan.target.data_id);
  dropped_holders_.insert({plan.target.data_id, plan.target.node_id});
  std::string told = "not told (no link)";
  if (session && session->stream->lowest_layer().is_open()) {
    const std::string dropped = co_await ask_drop(
        *session, plan.item.name, settings, std::min<Deadline>(settings.timeout, kDropAnswerWait));
    told = dropped.empty() ? "told to drop its copy" : "not told: " + dropped;
  }
  if (stopping_) co_return;
  info(what + ": finger dropped after " + std::to_string(record.failures) +
       " failed audits; holder " + told);
}

// One copy beyond what its item wants, once every holder of the item is reachable: the least
// reliable holder is told to drop its copy, and its finger goes once it has none.
asio::awaitable<void> Daemon::Impl::trim_surplus(const LinkSettings& settings) {
  if (exchanges() >= static_cast<std::size_t>(settings.max_exchanges)) co_return;
  struct Surplus {
    database_query::AuditTarget target;
    std::string name;
    std::int64_t wanted = 0;
    std::int64_t fingers = 0;
    std::int64_t tries = 0;
    std::int64_t fails = 0;
    PeerAddress peer;
  };
  const auto surplus = co_await on_pool(pool_, [&]() -> std::optional<Surplus> {
    const auto target = database_query::get_surplus_finger();
    if (!target) return std::nullopt;
    auto peer = peer_of_node(target->node_id);
    const Rows rows = database_connection::query_all(
        "SELECT o.name, IFNULL(o.wanted_fingers, 10), IFNULL(f.connection_tries, 0), "
        "IFNULL(f.connection_fails, 0) FROM finger f JOIN data_owned o ON o.id = f.dataid "
        "WHERE f.id = ?",
        {Value(target->finger_id)});
    if (!peer || rows.empty() || !rows[0][0].is_text()) return std::nullopt;
    return Surplus{*target,
                   rows[0][0].as_text(),
                   rows[0][1].is_int() ? rows[0][1].as_int() : 10,
                   database_query::get_number_of_fingers(target->data_id),
                   rows[0][2].is_int() ? rows[0][2].as_int() : 0,
                   rows[0][3].is_int() ? rows[0][3].as_int() : 0,
                   std::move(*peer)};
  });
  if (stopping_ || !surplus) co_return;
  DropJob job{&surplus->name};
  Task task;
  task.drop = &job;
  const bool reached = co_await outgoing(surplus->peer, settings, task);
  if (stopping_) co_return;
  const std::string who = short_key(surplus->peer.key_text) + " at " + surplus->peer.ip + " port " +
                          std::to_string(surplus->peer.port);
  const std::string what = "Scheduler: \"" + terminal_safe(surplus->name) + "\" has " +
                           std::to_string(surplus->fingers) + " copies of the " +
                           std::to_string(surplus->wanted) + " it wants";
  const std::int64_t finger = surplus->target.finger_id;
  const std::int64_t now = unix_now();
  const bool gone =
      job.failure.empty() || job.failure.find("no copy of yours") != std::string::npos;
  if (!reached) {
    // Not reachable after all: it counts as away again, and nothing is surplus meanwhile.
    co_await on_pool(pool_, [&] { database_query::record_finger_unreached(finger, now); });
    info(what + "; the least reliable holder, " + who + ", was not reached");
    co_return;
  }
  if (!gone) {
    info(what + "; " + who + " did not drop its copy: " + job.failure);
    co_return;
  }
  co_await on_pool(pool_, [&] {
    database_query::drop_finger_remembered(finger, database_query::DropCause::kSurplus, now);
  });
  changed_.insert(surplus->target.data_id);
  info(what + ": dropped the copy at " + who +
       " (least reliable: " + std::to_string(surplus->tries - surplus->fails) + " of " +
       std::to_string(surplus->tries) + " tries passed); holder told");
}

// A holder whose finger went while it could not be reached: once it can be, its copy is audited;
// an intact copy gets its finger back while the item wants one, and is dropped otherwise.
asio::awaitable<void> Daemon::Impl::reclaim_one(const LinkSettings& settings) {
  if (exchanges() >= static_cast<std::size_t>(settings.max_exchanges)) co_return;
  const std::int64_t keep_seconds = settings.shared_keep_days * 86400;
  const auto drops = co_await on_pool(pool_, [&] {
    auto all = database_query::get_unreachable_drops(32);
    // Older than a holder keeps an untouched copy: nothing is left there to use or drop.
    const std::int64_t oldest = unix_now() - keep_seconds;
    std::erase_if(all, [&](const auto& d) { return d.dropped_unixtime < oldest; });
    return all;
  });
  if (stopping_) co_return;
  const auto now = Clock::now();
  const database_query::DroppedFinger* chosen = nullptr;
  for (const auto& d : drops) {
    const auto tried = reclaim_tried_.find({d.data_id, d.node_id});
    if (tried == reclaim_tried_.end() || now - tried->second >= kReclaimRetry) {
      chosen = &d;
      break;
    }
  }
  if (!chosen) co_return;
  reclaim_tried_[{chosen->data_id, chosen->node_id}] = now;
  if (reclaim_tried_.size() > 4096) reclaim_tried_.clear();
  const database_query::DroppedFinger dropped = *chosen;
  struct Prepared {
    std::optional<LocalItem> item;
    std::optional<Challenge> challenge;
    std::optional<PeerAddress> peer;
  };
  Prepared prepared;
  try {
    prepared = co_await on_pool(pool_, [&] {
      Prepared p;
      p.peer = peer_of_node(dropped.node_id);
      p.item = read_local_item(dropped.data_id);
      if (p.item && p.item->version == dropped.version) p.challenge = make_challenge(*p.item);
      return p;
    });
  } catch (const std::exception& e) {
    log(logging::Level::kError,
        std::string("Scheduler: cannot audit a returning holder's copy: ") + e.what());
    co_return;
  }
  if (stopping_ || !prepared.peer || !prepared.item) co_return;
  ReclaimJob job;
  job.dropped = &dropped;
  job.item = &*prepared.item;
  job.challenge = prepared.challenge ? &*prepared.challenge : nullptr;
  Task task;
  task.reclaim = &job;
  co_await outgoing(*prepared.peer, settings, task);
  if (stopping_) co_return;
  if (job.settled) {
    const std::int64_t data_id = dropped.data_id;
    const std::int64_t node_id = dropped.node_id;
    co_await on_pool(pool_, [&] { database_query::forget_dropped_finger(data_id, node_id); });
    reclaim_tried_.erase({data_id, node_id});
  }
  if (!job.outcome.empty()) {
    info("Scheduler: returning holder " + short_key(prepared.peer->key_text) + " at " +
         prepared.peer->ip + " port " + std::to_string(prepared.peer->port) + " of \"" +
         terminal_safe(prepared.item->name) + "\": " + job.outcome);
  }
}

// On a session with the returning holder: the audit, then its finger back or a drop.
asio::awaitable<void> Daemon::Impl::reclaim_on(Session& session, ReclaimJob& job) {
  const LinkSettings settings = settings_;
  const LocalItem& item = *job.item;
  std::string drop_why;  // the copy is to go, and why
  if (!job.challenge) {
    drop_why = "its copy is of version " + std::to_string(job.dropped->version) + ", not " +
               std::to_string(item.version);
  } else {
    std::optional<net::AuditReply> reply;
    try {
      reply = co_await ask_audit(session, job.challenge->request, settings);
    } catch (const std::exception& e) {
      job.outcome = std::string("audit not answered: ") + e.what();
      co_return;
    }
    const AuditVerdict verdict = judge_audit(reply, job.challenge->expected);
    if (!verdict.passed) {
      job.settled = true;
      job.outcome = "its copy failed the audit (" + verdict.why + "); nothing to use again";
      co_return;
    }
    const std::int64_t data_id = item.data_id;
    const std::int64_t node_id = job.dropped->node_id;
    const bool wanted = co_await on_pool(pool_, [&] {
      const auto want = database_query::get_wanted_fingers(data_id);
      return want && *want > reachable_fingers(data_id) &&
             database_query::get_finger(data_id, node_id) == 0;
    });
    if (stopping_) co_return;
    if (wanted) {
      const net::AddressStatement holder = session.peer_hello.address;
      co_await on_pool(pool_, [&] { record_returned_finger(node_id, item, holder, identity_); });
      changed_.insert(data_id);
      job.settled = true;
      job.outcome = "its copy passed the audit; finger back, no new copy needed";
      co_return;
    }
    drop_why = "its copy passed the audit, but the item has the copies it wants";
  }
  const std::string failure = co_await ask_drop(
      session, item.name, settings, std::min<Deadline>(settings.timeout, kDropAnswerWait));
  const bool gone = failure.empty() || failure.find("no copy of yours") != std::string::npos;
  job.settled = gone;
  job.outcome = drop_why + (gone ? "; told to drop its copy" : "; not told: " + failure);
}

void Daemon::Impl::note_refusal(std::int64_t data_id, const std::string& peer_key,
                                const std::string& why) {
  Refusals& item = refusals_[data_id];
  item[why][peer_key] = Clock::now();
  // Bounded by the peers: one entry per peer and reason.
  if (item[why].size() > 4096) item[why].clear();
}

// Every few seconds: why each item is short of copies, recorded and logged when it changed.
asio::awaitable<void> Daemon::Impl::assess_shortfalls(const LinkSettings& settings) {
  const auto now = Clock::now();
  if (last_assessment_ && now - *last_assessment_ < kAssessmentInterval) co_return;
  last_assessment_ = now;
  std::map<std::int64_t, std::map<std::string, std::size_t>> refused;
  for (auto item = refusals_.begin(); item != refusals_.end();) {
    for (auto& [why, peers] : item->second) {
      std::erase_if(peers, [&](const auto& p) { return now - p.second > kRefusalMemory; });
      if (!peers.empty()) refused[item->first][why] = peers.size();
    }
    std::erase_if(item->second, [](const auto& r) { return r.second.empty(); });
    item = item->second.empty() ? refusals_.erase(item) : std::next(item);
  }
  const std::int64_t grace =
      std::chrono::duration_cast<std::chrono::seconds>(settings.holder_grace).count();
  std::vector<std::string> lines;
  try {
    lines = co_await on_pool(pool_, [&] {
      std::vector<std::string> out;
      for (const ShortfallFacts& f : gather_shortfall_facts(identity_.key_text, grace, refused)) {
        const std::string reason = shortfall_reason(f);
        if (!database_query::set_short_reason(f.data_id, reason)) continue;
        const std::string name = "\"" + terminal_safe(f.name) + "\"";
        const std::string copies = std::to_string(f.fingers - f.unreachable) + " of " +
                                   std::to_string(f.wanted) + " copies reachable";
        out.push_back(reason.empty() ? name + " has the copies it wants"
                                     : name + " is short of copies (" + copies + "): " + reason);
      }
      return out;
    });
  } catch (const std::exception& e) {
    log(logging::Level::kError, std::string("Scheduler: cannot assess the copies: ") + e.what());
  }
  for (const std::string& line : lines) info("Scheduler: " + line);
}

// Fetches the item's data file back from its holders, one after another, until one copy
// verifies. Each attempt counts for its finger as a fetch does.
asio::awaitable<bool> Daemon::Impl::heal_data_file(const AuditPlan& plan,
                                                   const LinkSettings& settings) {
  const auto holders = co_await on_pool(pool_, [&] { return holders_of(plan.item); });
  for (const Holder& holder : holders) {
    if (stopping_) co_return false;
    FetchJob job{&plan.item};
    Task task;
    task.fetch = &job;
    co_await outgoing(holder.peer, settings, task);
    if (stopping_) co_return false;
    const bool ok = job.failure.empty();
    const std::int64_t node = holder.node_id;
    const std::int64_t finger = holder.finger_id;
    co_await on_pool(pool_, [&] { database_query::update_finger_quality(node, finger, ok); });
    const std::string who = short_key(holder.peer.key_text) + " at " + holder.peer.ip + " port " +
                            std::to_string(holder.peer.port);
    if (ok) {
      checked_files_.erase(plan.item.data_id);
      info("Scheduler: fetched the data file of \"" + terminal_safe(plan.item.name) +
           "\" back from " + who);
      co_return true;
    }
    info("Scheduler: fetch of \"" + terminal_safe(plan.item.name) + "\" from " + who +
         " failed: " + job.failure);
  }
  if (holders.empty()) {
    info("Scheduler: no holder of \"" + terminal_safe(plan.item.name) + "\" version " +
         std::to_string(plan.item.version) + " to fetch its data file from");
  }
  co_return false;
}

// About once a minute: the kept copies whose owner has not touched them for shared_keep_days.
asio::awaitable<void> Daemon::Impl::expire_kept(const LinkSettings& settings) {
  const auto now = Clock::now();
  if (last_expiry_ && now - *last_expiry_ < kExpiryInterval) co_return;
  last_expiry_ = now;
  const std::int64_t days = settings.shared_keep_days;
  try {
    co_await on_pool(pool_, [&] { drop_expired_copies(days); });
  } catch (const std::exception& e) {
    log(logging::Level::kError,
        std::string("Scheduler: cannot look over the kept copies: ") + e.what());
  }
  if (stopping_) co_return;
  const std::int64_t forget_seconds = settings.peer_forget_days * 86400;
  try {
    const auto forgotten = co_await on_pool(pool_, [&] {
      return database_query::forget_unreachable_peers(unix_now(), forget_seconds);
    });
    for (const auto& peer : forgotten) info("Scheduler: " + terminal_safe(forgotten_line(peer)));
  } catch (const std::exception& e) {
    log(logging::Level::kError, std::string("Scheduler: cannot look over the peers: ") + e.what());
  }
}

// The address translation files of the items whose fingers changed, each once.
asio::awaitable<void> Daemon::Impl::refresh_changed() {
  while (!changed_.empty() && !stopping_) {
    const std::int64_t id = *changed_.begin();
    changed_.erase(changed_.begin());
    std::string failure;
    try {
      co_await on_pool(pool_, [&] { refresh_item_addresses(id); });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log(logging::Level::kError,
          "Scheduler: cannot refresh the address translation files of item " + std::to_string(id) +
              ": " + failure);
    }
  }
}

asio::awaitable<void> Daemon::Impl::scheduler() {
  const Live live(this);
  while (!stopping_) {
    LinkSettings settings = settings_;
    try {
      settings = co_await on_pool(pool_, read_link_settings);
      settings_ = settings;
    } catch (const std::exception& e) {
      log(logging::Level::kError, std::string("Scheduler: cannot read the settings: ") + e.what());
    }
    if (stopping_) break;
    round_timer_.expires_after(settings.scheduler_wait);
    asio::error_code ignored;
    co_await round_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopping_) break;
    try {
      co_await round(settings);
    } catch (const std::exception& e) {
      if (!stopping_)
        log(logging::Level::kError, std::string("Scheduler: round failed: ") + e.what());
    }
  }
}

void Daemon::Impl::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  info("Listener: stopping");
  asio::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  round_timer_.cancel();
  if (metrics_server_) metrics_server_->stop();
  for (Tracked& t : tracked_) t.stream->lowest_layer().close(ignored);
  if (live_ == 0) return;
  stop_timer_.expires_after(kStopGrace);
  stop_timer_.async_wait([this](const asio::error_code& error) {
    if (!error) io_.stop();
  });
}

Daemon::Daemon(DaemonOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Daemon::~Daemon() {
  stop();
  impl_->pool_.join();
}

std::uint16_t Daemon::port() const { return impl_->port_; }

std::optional<MetricsEndpoint> Daemon::metrics_endpoint() const {
  if (!impl_->metrics_server_) return std::nullopt;
  return impl_->metrics_server_->endpoint();
}

void Daemon::run() {
  Impl& impl = *impl_;
  if (impl.ran_.exchange(true)) return;
  if (impl.options_.handle_signals) {
    impl.signals_.add(SIGINT);
    impl.signals_.add(SIGTERM);
    impl.signals_.async_wait([&impl](const asio::error_code& error, int signal) {
      if (error) return;
      info("Listener: signal " + std::to_string(signal));
      impl.shutdown();
    });
  }
  {
    const auto endpoint = impl.acceptor_.local_endpoint();
    info("Listener: listening on " + endpoint.address().to_string() + " port " +
         std::to_string(endpoint.port()) + " as " + short_key(impl.identity_.key_text));
  }
  asio::co_spawn(impl.io_, impl.accept_loop(), asio::detached);
  asio::co_spawn(impl.io_, impl.scheduler(), asio::detached);
  if (impl.metrics_server_) {
    info("Metrics: serving http://" + metrics_endpoint_text(impl.metrics_server_->endpoint()) +
         "/metrics");
    impl.metrics_server_->start();
  }
  impl.io_.run();
  // Blocking work already started ends before run returns (each record job is whole).
  impl.pool_.join();
  info("Listener: stopped");
}

void Daemon::stop() {
  asio::post(impl_->io_, [impl = impl_.get()] { impl->shutdown(); });
}

}  // namespace korvane::node
