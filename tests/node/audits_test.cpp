// Audits of copies between a Daemon in process and a peer built here from the link's own pieces.
// As owner, the daemon audits a holder that keeps its copy honestly, damages it or is gone,
// drops the finger after the set number of failures (counted across restarts) and heals its own
// data file from the holder. As holder, it answers only the copy's owner, drops a copy on the
// owner's word, and lets go of copies whose swap did not complete or that nobody touched.
#include "korvane/node/internal/audits.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "korvane/crypto/copy_layer.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/net/messages.hpp"
#include "korvane/net/tls.hpp"
#include "korvane/store/copy_upkeep.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/holder_records.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/store/peer_ledger.hpp"
#include "korvane/store/peers.hpp"
#include "tests/node/daemon_fixture.hpp"
#include "tests/node/peer_kit.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_data.hpp"

namespace korvane::node {
namespace {

namespace fs = std::filesystem;
using namespace internal;
using namespace kit;
using korvane::testing::peer_keys;
using korvane::testing::test_public_text;
using net::AuditReply;
using net::AuditRequest;
using tcp = asio::ip::tcp;

constexpr std::size_t kItemBytes = 3 * 4096 + 77;

// (Every argument of a co_await here is a named object: GCC 12 destroys a temporary with a
// destructor in a co_await expression twice.)
asio::awaitable<void> send(Session& session, const net::Message& message) {
  const LinkSettings settings = peer_settings();
  co_await send_message(session, message, settings);
}

asio::awaitable<net::Message> receive(Session& session) {
  const LinkSettings settings = peer_settings();
  co_return co_await read_message(session, settings);
}

// The answer an intact copy `bytes` gives to `request`: SHA-256 of the nonce and the ranges.
Bytes answer_from(ByteView bytes, const AuditRequest& request) {
  encryption::Sha256 hash;
  hash.update(request.nonce);
  for (const auto& range : request.ranges) {
    hash.update(bytes.subspan(static_cast<std::size_t>(range.offset), range.length));
  }
  const auto digest = hash.finish();
  return Bytes(digest.begin(), digest.end());
}

// A holder of the daemon's item, listening on its own thread as the peer key at 127.0.0.3: it
// answers audits from the bytes it keeps (which a test may damage), fetches with those bytes,
// drops when asked, refuses every swap offer and answers peers requests with none.
class FakeKeeper {
 public:
  FakeKeeper(std::string name, std::int64_t version, Bytes copy, std::uint16_t port = 0)
      : name_(std::move(name)),
        version_(version),
        copy_(std::move(copy)),
        tls_(net::make_tls_context(peer_keys())),
        acceptor_(io_, {asio::ip::make_address("127.0.0.3"), port}) {
    identity_ = identity_at(peer_keys(), "127.0.0.3", acceptor_.local_endpoint().port());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeKeeper() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void flip_byte(std::size_t at) {
    const std::lock_guard lock(mutex_);
    copy_.at(at) ^= 0x01;
  }
  int audits() const { return audits_.load(); }
  int drops() const { return drops_.load(); }
  std::vector<std::string> offered() const {
    const std::lock_guard lock(mutex_);
    return offered_;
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
    try {
      const LinkSettings settings = peer_settings();
      co_await accept_session(session, identity_, settings);
      for (;;) {
        const net::Message message = co_await receive(session);
        const net::Message reply = answer(message);
        if (std::holds_alternative<net::Goodbye>(reply)) break;
        co_await send(session, reply);
        if (std::holds_alternative<net::FetchRequest>(message) &&
            std::get<net::Answer>(reply).accepted) {
          co_await send_whole_copy(session);
        }
      }
    } catch (const std::exception&) {
    }
    if (session.stream->lowest_layer().is_open()) co_await net::close_tls(*session.stream, 1s);
  }

  asio::awaitable<void> send_whole_copy(Session& session) {
    const Bytes copy = bytes();
    for (std::size_t at = 0; at < copy.size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, copy.size() - at);
      {
        const net::Message message =
            net::CopyData{Bytes(copy.begin() + static_cast<std::ptrdiff_t>(at),
                                copy.begin() + static_cast<std::ptrdiff_t>(at + n))};
        co_await send(session, message);
      }
    }
    encryption::Sha256 hash;
    hash.update(copy);
    const auto digest = hash.finish();
    {
      const net::Message message = net::CopyEnd{Bytes(digest.begin(), digest.end())};
      co_await send(session, message);
    }
  }

  Bytes bytes() const {
    const std::lock_guard lock(mutex_);
    return copy_;
  }

  // The reply to one request; a Goodbye ends the connection without one.
  net::Message answer(const net::Message& message) {
    if (std::holds_alternative<net::PeersRequest>(message)) return net::PeersReply{};
    if (const auto* audit = std::get_if<AuditRequest>(&message)) {
      ++audits_;
      const Bytes copy = bytes();
      if (audit->name != name_ || audit->version != static_cast<std::uint64_t>(version_)) {
        return AuditReply{AuditReply::Outcome::kNotKept, {}};
      }
      for (const auto& r : audit->ranges) {
        if (r.offset + r.length > copy.size()) return AuditReply{AuditReply::Outcome::kNotKept, {}};
      }
      return AuditReply{AuditReply::Outcome::kAnswered, answer_from(copy, *audit)};
    }
    if (const auto* fetch = std::get_if<net::FetchRequest>(&message)) {
      if (fetch->name != name_) return net::Answer{false, "no copy", std::nullopt};
      return net::Answer{
          true, "", net::ItemCopy{name_, static_cast<std::uint64_t>(version_), bytes().size()}};
    }
    if (std::holds_alternative<net::DropRequest>(message)) {
      ++drops_;
      return net::Answer{true, "", std::nullopt};
    }
    if (const auto* offer = std::get_if<net::Offer>(&message)) {
      const std::lock_guard lock(mutex_);
      offered_.push_back(offer->item.name);
      return net::Answer{false, "we are full", std::nullopt};
    }
    return net::Goodbye{};
  }

  std::string name_;
  std::int64_t version_;
  mutable std::mutex mutex_;
  Bytes copy_;
  std::vector<std::string> offered_;
  std::atomic<int> audits_{0};
  std::atomic<int> drops_{0};
  Identity identity_;
  asio::ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class AuditsTest : public InProcessDaemonTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    prepare_node(600000, 3);  // no rounds unless a test wants them
    // The shortest period: a finger is audited again after 6 s when nothing else is due.
    set_int("audit_period_seconds", 60);
    fs::create_directory(dir() / "trans");
    set_int("server_send_package_size", 4096);
    korvane::testing::capture_stdout([&] {
      korvane::testing::write_file("item.bin", korvane::testing::random_bytes(kItemBytes, 1));
      insert_data::insert_file("album", dir().string(), "item.bin");
    });
    item_id_ = database_query::get_link_dataid_by_name("album").value_or(0);
    ASSERT_NE(item_id_, 0);
    original_ = data_file_bytes();
  }

  fs::path data_file() const { return dir() / "data" / "local" / "album.aes"; }
  Bytes data_file_bytes() const { return korvane::testing::read_file(data_file().string()); }

  // The item's data file under the copy layer of its version 1, from the stored key.
  Bytes item_copy() const {
    const auto item = read_local_item(item_id_);
    return encryption::copy_cipher(item->key.get(), 1).encrypt(original_);
  }

  // The holder validated at `port`, a finger of the item on it at version 1 wanting no more,
  // and rounds every 50 ms.
  void place_finger_at(std::uint16_t port) {
    const std::string key = key_text_of(peer_keys());
    database_query::insert_node("127.0.0.3", Port(port), key, "added by test");
    node_id_ = database_query::get_nodeid(key);
    database_query::update_node_quality(node_id_, true);
    database_query::insert_finger(node_id_, item_id_);
    finger_id_ = database_query::get_finger(item_id_, node_id_);
    database_connection::update("UPDATE data_owned SET wanted_fingers = 1 WHERE id = ?",
                                {Value(item_id_)});
    set_int("scheduler_wait_msec", 50);
  }

  bool finger_exists() const { return database_query::get_finger_data(finger_id_).has_value(); }

  std::int64_t item_id_ = 0;
  std::int64_t node_id_ = 0;
  std::int64_t finger_id_ = 0;
  Bytes original_;
};

// ---- The daemon as owner ----

// An honest holder passes; once a byte of its copy flips, each audit fails, and after the set
// number of failures the finger goes, the holder is told to drop the copy and the item is not
// offered to it again.
TEST_F(AuditsTest, FlippedByteFailsItsAuditsUntilTheFingerIsDropped) {
  FakeKeeper keeper("album", 1, item_copy());
  place_finger_at(keeper.port());
  start_daemon();
  ASSERT_TRUE(eventually([&] { return logged("Scheduler: audit of \"album\"") >= 2; }))
      << log_text();
  EXPECT_EQ(0U, logged("failed:")) << log_text();
  EXPECT_EQ(0, database_query::get_audit_failures(finger_id_));

  keeper.flip_byte(kItemBytes - 1);  // the very last byte: the whole small copy is read
  // (The finger goes before the line that says so.)
  ASSERT_TRUE(eventually([&] { return logged("finger dropped after") == 1; })) << log_text();
  EXPECT_FALSE(finger_exists());
  EXPECT_EQ(1U, logged("failed: wrong answer (1 in a row)")) << log_text();
  EXPECT_EQ(1U, logged("failed: wrong answer (2 in a row)")) << log_text();
  EXPECT_EQ(1U, logged("finger dropped after 3 failed audits; holder told to drop its copy"))
      << log_text();
  EXPECT_EQ(1, keeper.drops());
  EXPECT_EQ(0, database_query::get_audit_failures(finger_id_));

  // The item wants a finger again, but not on the holder that failed: other items are offered
  // to it while this one is not.
  ASSERT_TRUE(eventually([&] { return keeper.offered().size() >= 3; })) << log_text();
  stop_daemon();
  for (const std::string& name : keeper.offered()) EXPECT_NE("album", name);
}

// A holder that cannot be reached is no holder that lost its copy: its failed audits do not count
// towards the failures in a row, and it keeps its finger through its grace; after that, the
// finger goes and is remembered as dropped for being unreachable. Its node row counts the
// failed connections.
TEST_F(AuditsTest, UnreachableHolderKeepsItsFingerThroughItsGrace) {
  const std::uint16_t port = free_port("127.0.0.3");  // nothing listens there
  place_finger_at(port);
  set_int("finger_drop_after_failures", 1);
  set_int("holder_grace_minutes", 1);
  start_daemon();
  ASSERT_TRUE(eventually([&] { return logged("failed: holder not reached") >= 1; })) << log_text();
  EXPECT_TRUE(finger_exists());
  EXPECT_EQ(0, database_query::get_audit_failures(finger_id_));
  EXPECT_EQ(1U, logged("(not reached for 0 s, within grace until ")) << log_text();
  const auto away = database_query::get_finger_unreached(finger_id_);
  ASSERT_TRUE(away);
  // Retried every ten seconds only, not every round.
  EXPECT_EQ(1U, logged("failed: holder not reached")) << log_text();

  // Two minutes later (the record made older): past the grace of one minute.
  database_connection::update(
      "UPDATE finger_unreached SET since_unixtime = since_unixtime - 120, "
      "last_try_unixtime = last_try_unixtime - 120");
  // (The finger goes before the line that says so.)
  ASSERT_TRUE(eventually([&] { return logged("finger dropped after") == 1; })) << log_text();
  EXPECT_FALSE(finger_exists());
  EXPECT_EQ(1U, logged("unreached (grace 60 s); holder not told (no link); its copy is used "
                       "again if it comes back"))
      << log_text();
  const auto dropped = database_query::get_dropped_finger(item_id_, node_id_);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->cause, database_query::DropCause::kUnreachable);
  EXPECT_EQ(dropped->version, 1);
  EXPECT_FALSE(database_query::get_finger_unreached(finger_id_));
  const auto fails = database_connection::query_one(
      "SELECT connection_fails FROM node WHERE id = ?", {Value(node_id_)});
  EXPECT_GE(fails->as_int(), 2);
}

// The failures in a row are kept in the node database: a daemon started again goes on counting
// where the last one stopped.
TEST_F(AuditsTest, FailuresInARowSurviveARestart) {
  Bytes damaged = item_copy();
  damaged[5] ^= 0x80;
  FakeKeeper keeper("album", 1, damaged);
  place_finger_at(keeper.port());
  set_int("finger_drop_after_failures", 4);
  start_daemon();
  ASSERT_TRUE(eventually([&] { return logged("(1 in a row)") == 1; })) << log_text();
  stop_daemon();
  const std::int64_t before = database_query::get_audit_failures(finger_id_);
  ASSERT_GE(before, 1);
  ASSERT_LT(before, 4);
  ASSERT_TRUE(finger_exists());

  clear_log();
  start_daemon();
  // (The finger goes before the line that says so.)
  ASSERT_TRUE(eventually([&] { return logged("finger dropped after") == 1; })) << log_text();
  EXPECT_FALSE(finger_exists());
  stop_daemon();
  EXPECT_EQ(0U, logged("(1 in a row)")) << log_text();
  EXPECT_EQ(static_cast<std::size_t>(4 - before), logged("failed: wrong answer (")) << log_text();
  EXPECT_EQ(1U, logged("finger dropped after 4 failed audits")) << log_text();
}

// An owner whose data file is missing or damaged fetches it back from the holder first, and
// only then audits.
TEST_F(AuditsTest, OwnerHealsItsDataFileBeforeAuditing) {
  struct Case {
    std::string name;
    std::function<void()> harm;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(data_file()); }, "\"album\" is missing"},
      {"damaged",
       [&] {
         Bytes bytes = original_;
         bytes[100] ^= 0x04;
         korvane::testing::write_file(data_file().string(), bytes);
       },
       "\"album\" is damaged"},
  };
  FakeKeeper keeper("album", 1, item_copy());
  place_finger_at(keeper.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.harm();
    clear_log();
    start_daemon();
    ASSERT_TRUE(eventually([&] { return logged(": passed (") >= 1; })) << log_text();
    stop_daemon();
    EXPECT_EQ(1U, logged(c.logged)) << log_text();
    EXPECT_EQ(1U, logged("Scheduler: fetched the data file of \"album\" back from")) << log_text();
    EXPECT_EQ(original_, data_file_bytes());
    EXPECT_EQ(0U, logged("failed:")) << log_text();
  }
}

// ---- The daemon as holder ----

class HolderTest : public AuditsTest {
 protected:
  // A copy of the peer's item `name` kept here at `version`.
  fs::path keep_their_copy(const std::string& name, std::int64_t version, ByteView bytes) {
    const std::string owner = key_text_of(peer_keys());
    const fs::path file = dir() / "data" / database_query::get_folder(owner) / (name + ".aes");
    fs::create_directories(file.parent_path());
    korvane::testing::write_file(file.string(), bytes);
    const std::int64_t id = database_query::put_shared_data(name, owner, version);
    database_query::touch_shared_data(id, true);
    return file;
  }

  std::string as_peer(const std::function<asio::awaitable<void>(Session&)>& then,
                      const KeyPair& keys = peer_keys(), const std::string& ip = "127.0.0.2") {
    // The daemon gives storage only to a peer it reached at its signed address once.
    database_query::record_peer_reached(key_text_of(keys), ip, "47001");
    return peer_session(keys, ip, 47001, node_port_, test_public_text(), then);
  }

  // The holder's reply to one request sent by `keys`.
  template <class Reply>
  std::optional<Reply> ask(const net::Message& request, const KeyPair& keys = peer_keys()) {
    std::optional<Reply> reply;
    const std::string failure = as_peer(
        [&](Session& s) -> asio::awaitable<void> {
          co_await send(s, request);
          net::Message message = co_await receive(s);
          if (auto* wanted = std::get_if<Reply>(&message)) reply = *wanted;
        },
        keys, &keys == &peer_keys() ? "127.0.0.2" : "127.0.0.4");
    EXPECT_EQ("", failure);
    return reply;
  }

  static std::int64_t touched(std::int64_t shared_id) {
    return database_connection::query_one(
               "SELECT last_touch_unixtime FROM data_shared_kept WHERE sharedid = ?",
               {Value(shared_id)})
        ->as_int();
  }
};

TEST_F(HolderTest, AuditsAreAnsweredForTheOwnerAndTheVersionKeptOnly) {
  const Bytes kept = korvane::testing::random_bytes(5000, 4);
  keep_their_copy("theirs", 4, kept);
  const std::int64_t id =
      database_query::get_shared_data_id_by_name_and_rsapub("theirs", key_text_of(peer_keys()));
  database_connection::update("UPDATE data_shared_kept SET last_touch_unixtime = 1000");
  start_daemon();
  const Bytes nonce = korvane::testing::random_bytes(net::kAuditNonceBytes, 5);
  struct Case {
    std::string name;
    AuditRequest request;
    const KeyPair* asker;
    AuditReply::Outcome want;
  };
  const std::vector<Case> cases = {
      {"a range past the end",
       {"theirs", 4, nonce, {{0, 10}, {4999, 2}}},
       &peer_keys(),
       AuditReply::Outcome::kNotKept},
      {"another version",
       {"theirs", 3, nonce, {{0, 10}}},
       &peer_keys(),
       AuditReply::Outcome::kNotKept},
      {"not the owner",
       {"theirs", 4, nonce, {{0, 10}}},
       &third_keys(),
       AuditReply::Outcome::kRefused},
      {"no such copy", {"other", 4, nonce, {{0, 10}}}, &peer_keys(), AuditReply::Outcome::kRefused},
      {"an unusable name",
       {"../theirs", 4, nonce, {{0, 10}}},
       &peer_keys(),
       AuditReply::Outcome::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = ask<AuditReply>(c.request, *c.asker);
    ASSERT_TRUE(reply);
    EXPECT_EQ(c.want, reply->outcome);
    EXPECT_TRUE(reply->digest.empty());
  }
  EXPECT_EQ(1U, logged("refused an audit of \"theirs\" from " +
                       short_key(key_text_of(third_keys())) + ": not its owner"))
      << log_text();
  EXPECT_EQ(1000, touched(id)) << "only an answered audit touches the copy";

  // The owner's audit over the whole copy and over single bytes anywhere in it.
  const AuditRequest whole{"theirs", 4, nonce, {{0, 4096}, {4096, 904}}};
  const AuditRequest bytes{"theirs", 4, nonce, {{4999, 1}, {0, 1}, {2500, 1}, {2500, 1}}};
  for (const AuditRequest& request : {whole, bytes}) {
    const auto reply = ask<AuditReply>(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(AuditReply::Outcome::kAnswered, reply->outcome);
    EXPECT_EQ(answer_from(kept, request), reply->digest);
  }
  EXPECT_GT(touched(id), 1000);
}

TEST_F(HolderTest, OnlyTheOwnerHasACopyDropped) {
  const fs::path file = keep_their_copy("theirs", 1, korvane::testing::random_bytes(300, 6));
  start_daemon();
  const auto refused = ask<net::Answer>(net::DropRequest{"theirs"}, third_keys());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_TRUE(fs::exists(file));

  const auto accepted = ask<net::Answer>(net::DropRequest{"theirs"});
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->accepted) << accepted->reason;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ((Rows{{Value(0)}}), database_connection::query_all("SELECT COUNT(*) FROM data_shared"));
  EXPECT_EQ((Rows{{Value(0)}}),
            database_connection::query_all("SELECT COUNT(*) FROM data_shared_kept"));
}

// Copies go when their swap did not complete (one left from before a restart, and one whose
// owner broke off before taking the holder's own copy) or when nobody touched them for
// shared_keep_days; the others stay.
TEST_F(HolderTest, IncompleteAndUntouchedCopiesGo) {
  const fs::path pending = keep_their_copy("pending", 1, korvane::testing::random_bytes(300, 7));
  database_query::touch_shared_data(
      database_query::get_shared_data_id_by_name_and_rsapub("pending", key_text_of(peer_keys())),
      false);
  const fs::path old = keep_their_copy("old", 1, korvane::testing::random_bytes(300, 8));
  const fs::path recent = keep_their_copy("recent", 1, korvane::testing::random_bytes(300, 9));
  database_connection::update(
      "UPDATE data_shared_kept SET last_touch_unixtime = CAST(strftime('%s', 'now') AS INTEGER) - "
      "3 * 86400 WHERE sharedid = (SELECT id FROM data_shared WHERE name = 'old')");
  set_int("shared_keep_days", 2);
  set_int("scheduler_wait_msec", 50);
  start_daemon();
  EXPECT_FALSE(fs::exists(pending)) << "gone at start";
  ASSERT_TRUE(eventually([&] { return logged("\"old\" of ") == 1; })) << log_text();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_EQ(1U, logged("\"pending\" of " + short_key(key_text_of(peer_keys())) +
                       ": its swap did not complete"))
      << log_text();
  EXPECT_EQ(1U, logged("\"old\" of " + short_key(key_text_of(peer_keys())) +
                       ": its owner has not touched it for 2 days"))
      << log_text();

  // A swap whose offerer takes nothing in return: the copy kept for it goes at once.
  const Bytes theirs = korvane::testing::random_bytes(3000, 10);
  std::optional<net::Answer> kept;
  as_peer([&](Session& s) -> asio::awaitable<void> {
    {
      const net::Message message =
          net::Offer{net::Offer::Kind::kSwap, {"broken", 1, theirs.size()}};
      co_await send(s, message);
    }
    net::Message offered = co_await receive(s);
    if (!std::get<net::Answer>(offered).accepted) co_return;
    {
      const net::Message message = net::CopyData{theirs};
      co_await send(s, message);
    }
    encryption::Sha256 hash;
    hash.update(theirs);
    const auto digest = hash.finish();
    {
      const net::Message message = net::CopyEnd{Bytes(digest.begin(), digest.end())};
      co_await send(s, message);
    }
    net::Message answer = co_await receive(s);
    kept = std::get<net::Answer>(answer);
    s.stream->lowest_layer().close();
  });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->accepted) << kept->reason;
  ASSERT_TRUE(eventually([&] { return logged("their copy dropped again") == 1; })) << log_text();
  EXPECT_EQ(
      0, database_query::get_shared_data_id_by_name_and_rsapub("broken", key_text_of(peer_keys())));
  stop_daemon();
  std::vector<std::string> names;
  for (const Row& r : database_connection::query_all("SELECT name FROM data_shared ORDER BY id")) {
    names.push_back(r[0].as_text());
  }
  EXPECT_EQ(std::vector<std::string>{"recent"}, names);
}

}  // namespace
}  // namespace korvane::node
