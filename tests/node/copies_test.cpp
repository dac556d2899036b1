// Swaps, pushes and fetches of copies between a Daemon in process and a peer built here from the
// link's own pieces, which plays the holder or the offerer honestly or not. The node owns one
// item at version 2 that wants fingers; the peer is validated in its node table.
#include "korvane/node/internal/copies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "korvane/crypto/copy_layer.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/net/internal/frame_io.hpp"
#include "korvane/net/messages.hpp"
#include "korvane/net/tls.hpp"
#include "korvane/node/daemon.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/store/peer_ledger.hpp"
#include "korvane/store/peers.hpp"
#include "korvane/util/logging.hpp"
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
using net::Answer;
using net::ItemCopy;
using tcp = asio::ip::tcp;

// Not a multiple of the pieces a copy travels in (server_send_package_size is 4096 below).
constexpr std::size_t kItemBytes = 3 * 4096 + 77;
constexpr std::size_t kTheirBytes = 2 * 4096 + 5;
constexpr std::size_t kPieceBytes = 1000;

encryption::Sha256Digest digest_of(ByteView bytes) {
  encryption::Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Bytes digest_bytes(ByteView bytes) {
  const auto digest = digest_of(bytes);
  return Bytes(digest.begin(), digest.end());
}

// ---- The peer's side of the wire ----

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

// Sends `bytes` as copy pieces, without the end.
asio::awaitable<void> send_pieces(Session& session, ByteView bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, bytes.size() - at);
    {
      const net::Message message =
          net::CopyData{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + n))};
      co_await send(session, message);
    }
  }
}

// Sends a whole copy: its pieces and the end with its digest.
asio::awaitable<void> send_copy(Session& session, ByteView bytes) {
  co_await send_pieces(session, bytes);
  {
    const net::Message message = net::CopyEnd{digest_bytes(bytes)};
    co_await send(session, message);
  }
}

struct ReceivedCopy {
  Bytes bytes;
  Bytes digest;  // as the sender gave it
};

asio::awaitable<ReceivedCopy> receive_copy(Session& session) {
  ReceivedCopy copy;
  for (;;) {
    net::Message message = co_await receive(session);
    if (auto* piece = std::get_if<net::CopyData>(&message)) {
      copy.bytes.insert(copy.bytes.end(), piece->data.begin(), piece->data.end());
    } else if (auto* end = std::get_if<net::CopyEnd>(&message)) {
      copy.digest = end->sha256;
      co_return copy;
    } else {
      throw net::ProtocolError("unexpected message of type " +
                               std::to_string(static_cast<unsigned>(net::message_type(message))) +
                               " in a copy");
    }
  }
}

asio::awaitable<Answer> receive_answer(Session& session) {
  net::Message message = co_await receive(session);
  if (auto* answer = std::get_if<Answer>(&message)) co_return *answer;
  throw net::ProtocolError("unexpected message of type " +
                           std::to_string(static_cast<unsigned>(net::message_type(message))) +
                           " instead of an answer");
}

// Offers the daemon a swap of the peer's item `copy` (that it may keep one way with `one_way`)
// and returns its answer.
asio::awaitable<Answer> offer_swap(Session& session, const net::ItemCopy& copy,
                                   bool one_way = false) {
  {
    const net::Message message = net::Offer{net::Offer::Kind::kSwap, copy, one_way};
    co_await send(session, message);
  }
  co_return co_await receive_answer(session);
}

// The peer's side of an accepted swap it offered: its copy `theirs` goes, the daemon's answer to
// it comes back into `kept`, and when kept the daemon's own copy comes into `ours` and is
// acknowledged.
asio::awaitable<void> finish_offered_swap(Session& session, ByteView theirs,
                                          std::optional<Answer>& kept,
                                          std::optional<ReceivedCopy>& ours) {
  co_await send_copy(session, theirs);
  kept = co_await receive_answer(session);
  if (!kept->accepted) co_return;
  ours = co_await receive_copy(session);
  {
    const net::Message message = Answer{true, "", std::nullopt};
    co_await send(session, message);
  }
}

// What a holder does with the daemon's swap offer.
enum class Holder {
  kKeep,    // keeps the copy, confirms it and gives one of its own in return
  kRefuse,  // answers the offer with a refusal
  kBreak,   // accepts, takes the copy and closes the connection before confirming it
  kOneWay,  // keeps the copy one way, on credit, and gives nothing in return
};

// A validated peer that listens on its own thread and answers the daemon's requests: peers
// requests with none, a swap offer as `Holder` says.
class FakeHolder {
 public:
  FakeHolder(Holder behaviour, Bytes theirs, std::uint16_t port = 0)
      : behaviour_(behaviour),
        theirs_(std::move(theirs)),
        tls_(net::make_tls_context(peer_keys())),
        acceptor_(io_, {asio::ip::make_address("127.0.0.3"), port}) {
    identity_ = identity_at(peer_keys(), "127.0.0.3", acceptor_.local_endpoint().port());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHolder() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int offers() const { return offers_.load(); }
  // The names of the items offered so far.
  std::vector<std::string> offered() const {
    const std::lock_guard lock(mutex_);
    return offered_;
  }
  int swaps_done() const { return swaps_done_.load(); }
  std::optional<net::Offer> offer() const {
    const std::lock_guard lock(mutex_);
    return offer_;
  }
  std::optional<ReceivedCopy> received() const {
    const std::lock_guard lock(mutex_);
    return received_;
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
        if (std::holds_alternative<net::PeersRequest>(message)) {
          {
            const net::Message message = net::PeersReply{};
            co_await send(session, message);
          }
        } else if (const auto* offer = std::get_if<net::Offer>(&message)) {
          if (co_await answer(session, *offer)) break;
        } else {
          break;
        }
      }
    } catch (const std::exception&) {
    }
    if (session.stream->lowest_layer().is_open()) co_await net::close_tls(*session.stream, 1s);
  }

  // Returns whether the connection was closed.
  asio::awaitable<bool> answer(Session& session, const net::Offer& offer) {
    {
      const std::lock_guard lock(mutex_);
      if (!offer_) offer_ = offer;
      offered_.push_back(offer.item.name);
    }
    if (behaviour_ == Holder::kRefuse) {
      {
        const net::Message message = Answer{false, "we are full", std::nullopt};
        co_await send(session, message);
      }
      ++offers_;
      co_return false;
    }
    if (behaviour_ == Holder::kOneWay) {
      const net::Message message = Answer{true, "", std::nullopt, true};
      co_await send(session, message);
    } else {
      const net::Message message = Answer{
          true, "", ItemCopy{"return" + std::to_string(offered().size()), 1, theirs_.size()}};
      co_await send(session, message);
    }
    ReceivedCopy copy = co_await receive_copy(session);
    {
      const std::lock_guard lock(mutex_);
      received_ = copy;
    }
    if (behaviour_ == Holder::kBreak) {
      asio::error_code ignored;
      session.stream->lowest_layer().close(ignored);
      ++offers_;
      co_return true;
    }
    const bool intact =
        copy.bytes.size() == offer.item.size && copy.digest == digest_bytes(copy.bytes);
    {
      const net::Message message = Answer{intact, intact ? "" : "does not verify", std::nullopt};
      co_await send(session, message);
    }
    ++offers_;
    if (!intact) co_return false;
    if (behaviour_ == Holder::kOneWay) {
      ++swaps_done_;
      co_return false;
    }
    co_await send_copy(session, theirs_);
    const Answer kept = co_await receive_answer(session);
    if (kept.accepted) ++swaps_done_;
    co_return false;
  }

  Holder behaviour_;
  Bytes theirs_;
  Identity identity_;
  asio::ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> offers_{0};
  std::atomic<int> swaps_done_{0};
  mutable std::mutex mutex_;
  std::optional<net::Offer> offer_;  // the first
  std::vector<std::string> offered_;
  std::optional<ReceivedCopy> received_;
  std::thread thread_;
};

// ---- Rows and files ----

struct SharedRow {
  std::string name, owner;
  std::int64_t version = 0;
  friend bool operator==(const SharedRow&, const SharedRow&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SharedRow& r) {
    return out << "{" << r.name << ", ..." << short_key(r.owner) << ", v" << r.version << "}";
  }
};

std::vector<SharedRow> shared_rows() {
  std::vector<SharedRow> out;
  for (const Row& r : database_connection::query_all(
           "SELECT name, pubkey, data_version FROM data_shared ORDER BY id")) {
    out.push_back({r[0].as_text(), r[1].as_text(), r[2].as_int()});
  }
  return out;
}

struct FingerRow {
  std::int64_t node = 0, data = 0, version = 0;
  friend bool operator==(const FingerRow&, const FingerRow&) = default;
  friend std::ostream& operator<<(std::ostream& out, const FingerRow& r) {
    return out << "{node " << r.node << ", item " << r.data << ", v" << r.version << "}";
  }
};

std::vector<FingerRow> finger_rows() {
  std::vector<FingerRow> out;
  for (const Row& r :
       database_connection::query_all("SELECT nodeid, dataid, data_version FROM finger")) {
    out.push_back({r[0].as_int(), r[1].as_int(), r[2].as_int()});
  }
  return out;
}

struct AddressRow {
  std::string key, ip, port;
  std::int64_t data = 0;
  friend bool operator==(const AddressRow&, const AddressRow&) = default;
  friend std::ostream& operator<<(std::ostream& out, const AddressRow& r) {
    return out << "{..." << short_key(r.key) << ", " << r.ip << ":" << r.port << ", item " << r.data
               << "}";
  }
};

std::vector<AddressRow> address_rows() {
  std::vector<AddressRow> out;
  for (const Row& r :
       database_connection::query_all("SELECT pubkey, ip, port, dataid FROM address")) {
    const std::string port = r[2].is_int() ? std::to_string(r[2].as_int()) : r[2].as_text();
    out.push_back({r[0].as_text(), r[1].as_text(), port, r[3].as_int()});
  }
  return out;
}

class CopiesTest : public InProcessDaemonTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    prepare_node(600000, 3);                // no rounds unless a test wants them
    fs::create_directory(dir() / "trans");  // as the setup run leaves a node
    set_int("server_send_package_size", 4096);
    // The owned item, at version 2 so that a copy of version 1 would show.
    korvane::testing::capture_stdout([&] {
      korvane::testing::write_file("item.bin", korvane::testing::random_bytes(kItemBytes, 1));
      insert_data::insert_file("album", dir().string(), "item.bin");
      korvane::testing::write_file("item.bin", korvane::testing::random_bytes(kItemBytes, 2));
      insert_data::insert_file("album", dir().string(), "item.bin");
    });
    item_id_ = database_query::get_link_dataid_by_name("album").value_or(0);
    ASSERT_NE(item_id_, 0);
    ASSERT_EQ(database_query::get_owned_data_version(item_id_), 2);
  }

  // A session with the daemon as the peer (by default the peer key from 127.0.0.2, port 47001
  // signed); "" when it went through.
  std::string as_peer(const std::function<asio::awaitable<void>(Session&)>& then,
                      const KeyPair& keys = peer_keys(), const std::string& ip = "127.0.0.2") {
    // The daemon gives storage only to a peer it reached at its signed address once.
    if (reached_) database_query::record_peer_reached(key_text_of(keys), ip, "47001");
    return peer_session(keys, ip, 47001, node_port_, test_public_text(), then);
  }
  bool reached_ = true;

  // Every regular file below the node's data folder, with its size.
  std::set<std::pair<std::string, std::uintmax_t>> data_files() const {
    std::set<std::pair<std::string, std::uintmax_t>> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir() / "data")) {
      if (entry.is_regular_file()) {
        out.emplace(fs::relative(entry.path(), dir()).string(), entry.file_size());
      }
    }
    return out;
  }

  fs::path shared_file(const std::string& owner_key, const std::string& name) const {
    return dir() / "data" / database_query::get_folder(owner_key) / (name + ".aes");
  }

  // A copy of the peer's item `name` kept here at `version`.
  void keep_their_copy(const std::string& name, std::int64_t version, ByteView bytes) {
    const std::string owner = key_text_of(peer_keys());
    const fs::path file = shared_file(owner, name);
    fs::create_directories(file.parent_path());
    korvane::testing::write_file(file.string(), bytes);
    database_query::put_shared_data(name, owner, version);
  }

  Bytes item_data_file() const {
    return korvane::testing::read_file((dir() / "data" / "local" / "album.aes").string());
  }
  // The item's data file under the copy layer of `version`, worked out from the stored key.
  Bytes item_copy_of(std::int64_t version) const {
    const auto item = read_local_item(item_id_);
    return encryption::copy_cipher(item->key.get(), version).encrypt(item_data_file());
  }

  std::int64_t item_id_ = 0;
};

// ---- The daemon as holder ----

// The peer offers a swap and sends a copy that is cut short, longer or shorter than announced, or
// damaged: the daemon keeps nothing, records nothing, leaves no temporary, and then takes a good
// copy as usual.
TEST_F(CopiesTest, OfferedCopyThatDoesNotCheckOutIsNotKept) {
  start_daemon();
  const Bytes theirs = korvane::testing::random_bytes(kTheirBytes + 64, 3);
  const auto files_before = data_files();
  struct Case {
    std::string name;
    std::size_t sent;  // bytes of `theirs` sent; kTheirBytes are announced
    bool flip;         // one byte changed after the digest was taken
    bool end;          // CopyEnd sent; otherwise the connection closes after the pieces
  };
  const std::vector<Case> cases = {
      {"connection closed mid-copy", kTheirBytes / 2, false, false},
      {"more bytes than announced", kTheirBytes + 64, false, true},
      {"fewer bytes than announced", kTheirBytes - 64, false, true},
      {"a flipped byte", kTheirBytes, true, true},
  };
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Answer> offered, kept;
    const std::string failure = as_peer([&](Session& s) -> asio::awaitable<void> {
      const net::ItemCopy copy{"theirs", 3, kTheirBytes};
      offered = co_await offer_swap(s, copy);
      if (!offered->accepted) co_return;
      Bytes sent(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(c.sent));
      const Bytes digest = digest_bytes(sent);
      if (c.flip) sent[sent.size() / 2] ^= 0x01;
      co_await send_pieces(s, sent);
      if (!c.end) {
        s.stream->lowest_layer().close();
        co_return;
      }
      {
        const net::Message message = net::CopyEnd{digest};
        co_await send(s, message);
      }
      kept = co_await receive_answer(s);
    });
    ASSERT_TRUE(offered) << failure;
    ASSERT_TRUE(offered->accepted) << offered->reason;
    ASSERT_TRUE(offered->item);
    EXPECT_EQ(offered->item->name, "album");
    // Too many bytes end the exchange at once; a wrong count or digest at the end is answered.
    if (kept) {
      EXPECT_FALSE(kept->accepted);
    }
    ++refused;
    ASSERT_TRUE(eventually([&] { return logged("their copy not kept") == refused; })) << log_text();
    EXPECT_EQ(shared_rows(), std::vector<SharedRow>{});
    EXPECT_EQ(finger_rows(), std::vector<FingerRow>{});
    EXPECT_EQ(data_files(), files_before);
  }

  // The daemon goes on: a good copy is kept and the daemon's own comes back in return.
  const Bytes good(theirs.begin(), theirs.begin() + kTheirBytes);
  std::optional<ReceivedCopy> ours;
  std::optional<Answer> kept;
  EXPECT_EQ(as_peer([&](Session& s) -> asio::awaitable<void> {
              const net::ItemCopy copy{"theirs", 3, kTheirBytes};
              const Answer offered = co_await offer_swap(s, copy);
              if (!offered.accepted) co_return;
              co_await finish_offered_swap(s, good, kept, ours);
            }),
            "");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->accepted) << kept->reason;
  const std::string peer = key_text_of(peer_keys());
  EXPECT_EQ(shared_rows(), (std::vector<SharedRow>{{"theirs", peer, 3}}));
  EXPECT_EQ(korvane::testing::read_file(shared_file(peer, "theirs").string()), good);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->bytes, item_copy_of(2));
  EXPECT_EQ(ours->digest, digest_bytes(ours->bytes));
  const std::int64_t node = database_query::get_nodeid(peer);
  ASSERT_TRUE(eventually([&] { return !finger_rows().empty(); })) << log_text();
  EXPECT_EQ(finger_rows(), (std::vector<FingerRow>{{node, item_id_, 2}}));
  EXPECT_EQ(address_rows(), (std::vector<AddressRow>{{peer, "127.0.0.2", "47001", item_id_}}));
}

// With nothing to give in return, the daemon keeps an offered copy one way while the peer's
// credit covers it, and only for a peer that lets it and that it reached at its signed address.
// Each case runs on the state the ones before it left.
TEST_F(CopiesTest, NothingToGiveBackKeepsACopyOneWayWithinTheCredit) {
  // The item wants no copies: there is nothing to give in return.
  database_connection::update("UPDATE data_owned SET wanted_fingers = 0");
  set_int("swap_credit_mb", 1);
  set_int("swicharoo_minsize_accept_all", 1 << 20);
  start_daemon();
  const std::string peer = key_text_of(peer_keys());
  struct Case {
    std::string name;
    std::size_t size;
    bool one_way;      // the peer lets the daemon keep it one way
    bool reached;      // the daemon reached the peer at its signed address before
    std::string want;  // "" for kept one way, else the refusal
  };
  const std::vector<Case> cases = {
      {"not allowed one way", 300'000, false, true, "nothing to offer"},
      {"never reached at its signed address", 300'000, true, false,
       "not reached at your signed address"},
      {"within the credit", 600'000, true, true, ""},
      {"over what is left of it", 600'000, true, true, "no credit left"},
      {"what is left of it exactly", (1 << 20) - 600'000, true, true, ""},
  };
  std::uint64_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reached_ = c.reached;
    // Reached elsewhere, if at all: not where it signs now.
    database_query::record_peer_reached(peer, "127.0.0.9", "1");
    const std::string name = "theirs" + std::to_string(&c - cases.data());
    const Bytes bytes = korvane::testing::random_bytes(c.size, 11);
    std::optional<Answer> answer, stored;
    EXPECT_EQ(as_peer([&](Session& s) -> asio::awaitable<void> {
                // (A named copy: GCC 12 destroys a temporary in a co_await expression twice.)
                const net::ItemCopy copy{name, 1, bytes.size()};
                answer = co_await offer_swap(s, copy, c.one_way);
                if (!answer->accepted) co_return;
                co_await send_copy(s, bytes);
                stored = co_await receive_answer(s);
              }),
              "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->reason, c.want);
    EXPECT_EQ(answer->accepted, c.want.empty());
    EXPECT_EQ(answer->one_way, c.want.empty());
    EXPECT_FALSE(answer->item);
    if (c.want.empty()) {
      ASSERT_TRUE(stored);
      EXPECT_TRUE(stored->accepted) << stored->reason;
      kept += c.size;
      EXPECT_EQ(korvane::testing::read_file(shared_file(peer, name).string()), bytes);
    }
    EXPECT_EQ(database_query::get_ledger_balance(peer), (database_query::LedgerBalance{kept, 0}));
  }
  reached_ = true;
  EXPECT_EQ(logged("kept one way on credit, nothing to give in return"), 2U) << log_text();
  EXPECT_EQ(logged("(1048576 of 1048576 bytes of their credit used)"), 1U) << log_text();
  EXPECT_EQ(finger_rows(), std::vector<FingerRow>{});
  // A copy that goes leaves the ledger with it.
  ASSERT_TRUE(discard_kept_copy("theirs2", peer));
  EXPECT_EQ(database_query::get_ledger_balance(peer),
            (database_query::LedgerBalance{(1 << 20) - 600'000, 0}));
}

TEST_F(CopiesTest, NamesAPeerMayNotGiveAreRefused) {
  start_daemon();
  const auto files_before = data_files();
  const std::vector<std::string> names = {
      "../x", ".hidden", "a/b", std::string("a\x01") + "b", "tab\there", std::string(201, 'n'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::optional<Answer> answer;
    EXPECT_EQ(as_peer([&](Session& s) -> asio::awaitable<void> {
                const net::ItemCopy copy{name, 1, 100};
                answer = co_await offer_swap(s, copy);
              }),
              "");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->accepted);
    EXPECT_EQ(answer->reason, "not a usable name");
    EXPECT_FALSE(answer->item);
  }
  EXPECT_EQ(logged("not a usable name"), names.size()) << log_text();
  EXPECT_EQ(shared_rows(), std::vector<SharedRow>{});
  EXPECT_EQ(finger_rows(), std::vector<FingerRow>{});
  EXPECT_EQ(data_files(), files_before);
}

// A second swap offered by the same peer while the first is under way is declined; the first
// goes on and completes as if alone.
TEST_F(CopiesTest, SecondSwapFromTheSamePeerWaitsForTheFirst) {
  start_daemon();
  const Bytes theirs = korvane::testing::random_bytes(kTheirBytes, 5);
  std::optional<Answer> second;
  std::optional<Answer> kept;
  std::optional<ReceivedCopy> ours;
  EXPECT_EQ(as_peer([&](Session& s) -> asio::awaitable<void> {
              const net::ItemCopy copy{"theirs", 1, kTheirBytes};
              const Answer offered = co_await offer_swap(s, copy);
              if (!offered.accepted) co_return;
              // Meanwhile, on a link of its own, the same peer offers another item.
              const std::string failure = as_peer([&](Session& t) -> asio::awaitable<void> {
                const net::ItemCopy other{"other", 1, kTheirBytes};
                second = co_await offer_swap(t, other);
              });
              EXPECT_EQ(failure, "");
              co_await finish_offered_swap(s, theirs, kept, ours);
            }),
            "");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->accepted);
  EXPECT_EQ(second->reason, "a swap with you is under way");
  EXPECT_FALSE(second->item);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->accepted) << kept->reason;
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->bytes, item_copy_of(2));
  const std::string peer = key_text_of(peer_keys());
  EXPECT_EQ(shared_rows(), (std::vector<SharedRow>{{"theirs", peer, 1}}));
  ASSERT_TRUE(eventually([&] { return !finger_rows().empty(); })) << log_text();
  EXPECT_EQ(finger_rows().size(), 1U);
}

// Two nodes that offer each other a swap at the same moment: whatever their keys, exactly one of
// them declines the other's offer, so one swap goes ahead and no copy travels twice.
TEST(SwapsUnderWayTest, OfTwoCrossingOffersExactlyOneIsDeclined) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"MIIC...a", "MIIC...b"}, {"MIIC...b", "MIIC...a"}, {"k1", "k10"}};
  for (const auto& [one, two] : keys) {
    SCOPED_TRACE(one + " / " + two);
    SwapsUnderWay at_one{{two}, {}};  // each has offered the other a swap
    SwapsUnderWay at_two{{one}, {}};
    EXPECT_NE(must_decline_swap(&at_one, one, two), must_decline_swap(&at_two, two, one));
    // No swap under way: nothing to decline, and an offer may go out.
    const SwapsUnderWay idle;
    EXPECT_FALSE(must_decline_swap(&idle, one, two));
    EXPECT_TRUE(may_offer_swap(&idle, two));
    // Answering one of theirs: the next is declined whatever the keys, and none goes out.
    const SwapsUnderWay answering{{}, {two}};
    EXPECT_TRUE(must_decline_swap(&answering, one, two));
    EXPECT_FALSE(may_offer_swap(&answering, two));
    EXPECT_FALSE(may_offer_swap(&at_one, two));
  }
}

TEST_F(CopiesTest, KeptCopyGoesBackToItsOwnerOnly) {
  const Bytes kept = korvane::testing::random_bytes(kTheirBytes, 4);
  keep_their_copy("theirs", 4, kept);
  start_daemon();

  std::optional<Answer> answer;
  EXPECT_EQ(as_peer(
                [&](Session& s) -> asio::awaitable<void> {
                  {
                    const net::Message message = net::FetchRequest{"theirs"};
                    co_await send(s, message);
                  }
                  answer = co_await receive_answer(s);
                },
                third_keys(), "127.0.0.4"),
            "");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->accepted);
  EXPECT_FALSE(answer->item);
  EXPECT_EQ(logged("refused a fetch of \"theirs\""), 1U) << log_text();

  std::optional<ReceivedCopy> copy;
  answer.reset();
  EXPECT_EQ(as_peer([&](Session& s) -> asio::awaitable<void> {
              {
                const net::Message message = net::FetchRequest{"theirs"};
                co_await send(s, message);
              }
              answer = co_await receive_answer(s);
              if (answer->accepted) copy = co_await receive_copy(s);
            }),
            "");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->accepted) << answer->reason;
  EXPECT_EQ(answer->item, (ItemCopy{"theirs", 4, kTheirBytes}));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->bytes, kept);
  EXPECT_EQ(copy->digest, digest_bytes(kept));
}

TEST_F(CopiesTest, PushReplacesAKeptCopyOnlyWhenItChecksOut) {
  const std::string peer = key_text_of(peer_keys());
  const Bytes old_copy = korvane::testing::random_bytes(kTheirBytes, 5);
  const Bytes new_copy = korvane::testing::random_bytes(kTheirBytes + 300, 6);
  keep_their_copy("theirs", 1, old_copy);
  start_daemon();

  // The answers to the push offer and, when it was accepted, to the copy sent.
  struct Outcome {
    std::optional<Answer> offer, copy;
  };
  auto push = [&](const std::string& name, std::uint64_t version, std::uint64_t announced,
                  bool flip) {
    Outcome out;
    const std::string failure = as_peer([&](Session& s) -> asio::awaitable<void> {
      {
        const net::Message message =
            net::Offer{net::Offer::Kind::kPush, {name, version, announced}};
        co_await send(s, message);
      }
      out.offer = co_await receive_answer(s);
      if (!out.offer->accepted) co_return;
      Bytes sent = new_copy;
      const Bytes digest = digest_bytes(sent);
      if (flip) sent[7] ^= 0x80;
      co_await send_pieces(s, sent);
      {
        const net::Message message = net::CopyEnd{digest};
        co_await send(s, message);
      }
      out.copy = co_await receive_answer(s);
    });
    EXPECT_EQ(failure, "");
    return out;
  };
  const auto files_before = data_files();

  // Refused before any byte travels.
  set_int("max_storage_space_other_mb", 1);
  struct Refusal {
    std::string what, name;
    std::uint64_t announced;
    std::string reason;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"not kept here", "other", new_copy.size(), "no copy of that item is kept here"},
           {"over the storage allowance", "theirs", 2 << 20, "we are full"},
       }) {
    SCOPED_TRACE(r.what);
    const Outcome out = push(r.name, 2, r.announced, false);
    ASSERT_TRUE(out.offer);
    EXPECT_FALSE(out.offer->accepted);
    EXPECT_EQ(out.offer->reason, r.reason);
  }
  set_int("max_storage_space_other_mb", 16384);

  // A damaged new version leaves the old copy as it was.
  {
    const Outcome out = push("theirs", 2, new_copy.size(), true);
    ASSERT_TRUE(out.offer && out.copy);
    EXPECT_TRUE(out.offer->accepted) << out.offer->reason;
    EXPECT_FALSE(out.copy->accepted);
  }
  EXPECT_EQ(data_files(), files_before);
  EXPECT_EQ(korvane::testing::read_file(shared_file(peer, "theirs").string()), old_copy);
  EXPECT_EQ(shared_rows(), (std::vector<SharedRow>{{"theirs", peer, 1}}));

  // A good one replaces it, with its version.
  {
    const Outcome out = push("theirs", 2, new_copy.size(), false);
    ASSERT_TRUE(out.offer && out.copy);
    EXPECT_TRUE(out.offer->accepted) << out.offer->reason;
    EXPECT_TRUE(out.copy->accepted) << out.copy->reason;
  }
  EXPECT_EQ(korvane::testing::read_file(shared_file(peer, "theirs").string()), new_copy);
  EXPECT_EQ(shared_rows(), (std::vector<SharedRow>{{"theirs", peer, 2}}));
  EXPECT_EQ(data_files().size(), files_before.size());
}

// A copy of several MiB travels as several runs, each read or written on the pool while the link
// carries the next: a push whose pieces go past the announced size only in a later run ends the
// exchange and leaves the kept copy as it was; a good one is kept whole and goes back whole.
TEST_F(CopiesTest, CopiesOfSeveralRunsTravelWhole) {
  const std::string peer = key_text_of(peer_keys());
  const Bytes old_copy = korvane::testing::random_bytes(kTheirBytes, 9);
  const Bytes big = korvane::testing::random_bytes((5 << 19) + 5, 10);  // 2.5 MiB and a bit
  keep_their_copy("theirs", 1, old_copy);
  start_daemon();

  std::optional<Answer> offered;
  std::optional<Answer> kept;
  auto push = [&](std::uint64_t announced) {
    offered.reset();
    kept.reset();
    return as_peer([&](Session& s) -> asio::awaitable<void> {
      {
        const net::Message message = net::Offer{net::Offer::Kind::kPush, {"theirs", 2, announced}};
        co_await send(s, message);
      }
      offered = co_await receive_answer(s);
      if (!offered->accepted) co_return;
      co_await send_copy(s, big);
      kept = co_await receive_answer(s);
    });
  };
  const auto files_before = data_files();
  EXPECT_NE(push(big.size() - 64), "");  // the holder ends the link instead of answering
  ASSERT_TRUE(offered);
  EXPECT_TRUE(offered->accepted) << offered->reason;
  EXPECT_FALSE(kept);
  ASSERT_TRUE(eventually([&] { return logged("goes past its announced") == 1; })) << log_text();
  EXPECT_EQ(korvane::testing::read_file(shared_file(peer, "theirs").string()), old_copy);
  EXPECT_EQ(shared_rows(), (std::vector<SharedRow>{{"theirs", peer, 1}}));
  EXPECT_EQ(data_files(), files_before);

  EXPECT_EQ(push(big.size()), "");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->accepted) << kept->reason;
  EXPECT_EQ(korvane::testing::read_file(shared_file(peer, "theirs").string()), big);
  EXPECT_EQ(shared_rows(), (std::vector<SharedRow>{{"theirs", peer, 2}}));

  std::optional<ReceivedCopy> back;
  EXPECT_EQ(as_peer([&](Session& s) -> asio::awaitable<void> {
              {
                const net::Message message = net::FetchRequest{"theirs"};
                co_await send(s, message);
              }
              const Answer answer = co_await receive_answer(s);
              if (answer.accepted) back = co_await receive_copy(s);
            }),
            "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, big);
  EXPECT_EQ(back->digest, digest_bytes(big));
}

// ---- The daemon as owner ----

class OwnerTest : public CopiesTest {
 protected:
  // The holder validated in the node table at `port`; rounds every 50 ms from now on.
  void admit_holder(std::uint16_t port) {
    const std::string key = key_text_of(peer_keys());
    if (database_query::get_nodeid(key) == 0) {
      database_query::insert_node("127.0.0.3", Port(port), key, "added by test");
      database_query::update_node_quality(database_query::get_nodeid(key), true);
    }
    set_int("scheduler_wait_msec", 50);
  }
};

TEST_F(OwnerTest, SwapConfirmedByTheHolderRecordsTheFinger) {
  const Bytes theirs = korvane::testing::random_bytes(kTheirBytes, 7);
  FakeHolder holder(Holder::kKeep, theirs);
  admit_holder(holder.port());
  start_daemon();
  ASSERT_TRUE(eventually([&] { return holder.swaps_done() == 1; })) << log_text();
  const std::string peer = key_text_of(peer_keys());
  const std::int64_t node = database_query::get_nodeid(peer);
  ASSERT_TRUE(eventually([&] { return !finger_rows().empty(); })) << log_text();

  EXPECT_EQ(holder.offer()->item, (ItemCopy{"album", 2, item_data_file().size()}));
  EXPECT_EQ(holder.received()->bytes, item_copy_of(2));
  EXPECT_EQ(finger_rows(), (std::vector<FingerRow>{{node, item_id_, 2}}));
  EXPECT_EQ(
      address_rows(),
      (std::vector<AddressRow>{{peer, "127.0.0.3", std::to_string(holder.port()), item_id_}}));
  ASSERT_TRUE(eventually([&] { return !shared_rows().empty(); })) << log_text();
  EXPECT_EQ(shared_rows().front(), (SharedRow{"return1", peer, 1}));
  EXPECT_EQ(korvane::testing::read_file(shared_file(peer, "return1").string()), theirs);
  // The peer holds a finger of the item now: no second swap of it with that peer (the item's
  // published address files are items of their own that may follow).
  stop_daemon();
  const auto offered = holder.offered();
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "album"), 1) << log_text();
}

// A holder with nothing to give in return keeps the copy one way: the owner records the finger
// and what the holder keeps for it, and keeps nothing of the holder's.
TEST_F(OwnerTest, HolderWithNothingToGiveKeepsTheCopyOneWay) {
  FakeHolder holder(Holder::kOneWay, {});
  admit_holder(holder.port());
  start_daemon();
  ASSERT_TRUE(eventually([&] { return holder.swaps_done() >= 1; })) << log_text();
  const std::string peer = key_text_of(peer_keys());
  ASSERT_TRUE(eventually([&] { return !finger_rows().empty(); })) << log_text();
  ASSERT_TRUE(eventually([&] { return logged("one way, on credit") >= 1; })) << log_text();
  stop_daemon();
  EXPECT_TRUE(holder.offer()->one_way);
  EXPECT_EQ(holder.received()->bytes, item_copy_of(2));
  EXPECT_EQ(finger_rows()[0], (FingerRow{database_query::get_nodeid(peer), item_id_, 2}));
  EXPECT_EQ(shared_rows(), std::vector<SharedRow>{});
  EXPECT_GE(database_query::get_ledger_balance(peer).kept_by_peer, item_data_file().size());
  EXPECT_EQ(database_query::get_ledger_balance(peer).kept_for_peer, 0U);
}

TEST_F(OwnerTest, NoFingerWithoutTheHoldersConfirmation) {
  struct Case {
    std::string name;
    Holder behaviour;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"refused", Holder::kRefuse, "refused: we are full"},
      {"link broken before the confirmation", Holder::kBreak, "failed: "},
  };
  std::uint16_t port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files_before = data_files();
    FakeHolder holder(c.behaviour, korvane::testing::random_bytes(kTheirBytes, 8), port);
    port = holder.port();
    admit_holder(port);
    start_daemon();
    ASSERT_TRUE(eventually([&] { return logged("Scheduler: swap of \"album\"") > 0; }))
        << log_text();
    stop_daemon();
    EXPECT_GE(holder.offers(), 1);
    EXPECT_GE(logged(c.logged), 1U) << log_text();
    EXPECT_EQ(finger_rows(), std::vector<FingerRow>{});
    EXPECT_EQ(address_rows(), std::vector<AddressRow>{});
    EXPECT_EQ(shared_rows(), std::vector<SharedRow>{});
    EXPECT_EQ(data_files(), files_before);
    clear_log();
  }
}

}  // namespace
}  // namespace korvane::node
