#include "korvane/node/internal/copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "korvane/crypto/copy_layer.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/net/internal/frame_io.hpp"
#include "korvane/net/limits.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/internal/copy_file.hpp"
#include "korvane/node/internal/metrics.hpp"
#include "korvane/registry/address_registry.hpp"
#include "korvane/store/configuration.hpp"
#include "korvane/store/copy_upkeep.hpp"
#include "korvane/store/data_usage.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/holder_records.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/store/owned_item.hpp"
#include "korvane/store/peer_health.hpp"
#include "korvane/store/peer_ledger.hpp"
#include "korvane/store/peers.hpp"
#include "korvane/swap/accept_swicharoo.hpp"
#include "korvane/swap/swap_candidate.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/logging.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::node::internal {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using net::Answer;
using net::ItemCopy;

namespace {

void info(const std::string& line) { logging::write(logging::Level::kInfo, line); }

std::string named(const std::string& name) { return "\"" + terminal_safe(name) + "\""; }

ItemCopy item_copy(const LocalItem& item) {
  return {item.name, static_cast<std::uint64_t>(item.version), item.size};
}

// ---- Blocking records ----

// The address string encrypted to this node's own key. It is longer than one OAEP block takes
// (the key text alone is over a thousand characters), so it goes in consecutive pieces of at
// most rsa_helper's limit, each its own OAEP block, the blocks joined.
Bytes encrypted_address_string(const net::AddressStatement& holder, const Identity& identity) {
  const Bytes text = rsa_helper::_make_address_string(holder.ip, holder.port, holder.key_text);
  Bytes out;
  for (std::size_t at = 0; at < text.size(); at += rsa_helper::kOaepMaxMessageBytes) {
    const std::size_t take = std::min(rsa_helper::kOaepMaxMessageBytes, text.size() - at);
    const Bytes block =
        rsa_helper::pub_encrypt(identity.keys.public_key, ByteView(text).subspan(at, take));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// A finger of the item on the holder, at the version it confirmed, with the holder's signed
// address statement. Either all of it is recorded or, when a step fails, the finger goes again.
// Two swaps with the same peer may run at once (one offered by each side) and both place the
// same item there; the holder keeps one copy, so the second swap only brings the finger it
// already has up to date: a second finger would count a copy that does not exist.
void record_finger(std::int64_t node_id, const LocalItem& item, const net::AddressStatement& holder,
                   const Identity& identity) {
  // The look-up and the insertion are one step for the daemon's record jobs.
  static std::mutex recording;
  const std::lock_guard lock(recording);
  database_query::record_ledger_copy(holder.key_text, database_query::LedgerSide::kKeptByPeer,
                                     item.name, item.size);
  // A holder whose finger was dropped and that holds a copy again is no longer remembered as
  // dropped.
  database_query::forget_dropped_finger(item.data_id, node_id);
  if (const std::int64_t finger = database_query::get_finger(item.data_id, node_id); finger != 0) {
    database_query::set_finger_version(finger, item.version);
    return;
  }
  const Bytes encrypted = encrypted_address_string(holder, identity);
  database_query::insert_finger(node_id, item.data_id);
  const std::int64_t finger = database_query::get_finger(item.data_id, node_id);
  try {
    if (finger != 0) database_query::set_finger_version(finger, item.version);
    database_query::add_address(item.data_id, holder.ip, Port(holder.port), holder.key_text,
                                Value(holder.signature), Value(encrypted));
  } catch (...) {
    if (finger != 0) database_query::delete_finger(finger);
    throw;
  }
}

// Puts a verified copy in place and records it, touched now; a copy kept at a swap's step 4 is
// recorded as incomplete until the holder's own copy reached the owner. The file goes again
// when the record fails.
void keep_copy(IncomingCopy& copy, const std::string& name, const std::string& owner_key,
               std::int64_t version, bool swap_pending) {
  const fs::path path = copy.install();
  try {
    const std::int64_t id = database_query::put_shared_data(name, owner_key, version);
    database_query::touch_shared_data(id, !swap_pending);
  } catch (...) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw;
  }
}

// Why a holder does not take a new version of a copy it keeps, or "" when it does; then
// `growth` (when given) is what the new version adds to the space the kept copies take.
std::string push_refusal(const std::string& name, const std::string& owner_key,
                         std::uint64_t version, std::uint64_t size, std::uint64_t* growth) {
  const std::int64_t shared =
      database_query::get_shared_data_id_by_name_and_rsapub(name, owner_key);
  if (shared == 0) return "no copy of that item is kept here";
  if (static_cast<std::int64_t>(version) < database_query::get_shared_data_version(shared)) {
    return "the copy here is newer";
  }
  const auto max_kb = configuration::get_configuration_int("swicharoo_file_maxsize_kb");
  if (max_kb && *max_kb > 0 && size > static_cast<std::uint64_t>(*max_kb) * 1024) {
    return "their file is too big";
  }
  std::error_code error;
  const auto old_size = fs::file_size(shared_folder(owner_key) / (name + ".aes"), error);
  const auto max_mb = configuration::get_configuration_int("max_storage_space_other_mb");
  const auto used = static_cast<std::uint64_t>(database_query::get_shared_files_size()) +
                    accept_swicharoo::reserved_bytes();
  const std::uint64_t after = used - std::min<std::uint64_t>(used, error ? 0 : old_size) + size;
  if (max_mb && *max_mb > 0 && after > static_cast<std::uint64_t>(*max_mb) * 1024 * 1024) {
    return "we are full";
  }
  if (growth != nullptr) *growth = error ? size : size - std::min<std::uint64_t>(size, old_size);
  return "";
}

// Decisions on storage space and the reservations that follow from them are taken one at a
// time, so that two offers arriving at once cannot both be judged against the same free space.
std::mutex g_space_decisions;

// What a holder gives in return for an offered copy (an item, or one-way keeping on credit), or
// why nothing.
struct ReturnChoice {
  std::optional<LocalItem> item;
  bool one_way = false;                   // nothing in return: the copy is kept on credit
  database_query::LedgerBalance balance;  // before the copy, when one way
  std::int64_t node_id = 0;
  std::string refusal;
  SwapReason reason = SwapReason::kNoItem;   // of the refusal
  accept_swicharoo::SpaceReservation space;  // for the offered copy, once accepted
};

// The refusals a holder answers with, as the offering owner tells them apart.
constexpr const char* kRefusedPolicy = "swap refused";
constexpr const char* kRefusedNoCredit = "no credit left";
constexpr const char* kRefusedNotReached = "not reached at your signed address";
constexpr const char* kRefusedAudits = "a copy of ours failed its audits with you";

// The owned items that want more fingers than they have at their current finger version (among
// the first `limit` drawn at random, when given), mostly the user's own items first.
std::vector<std::int64_t> items_wanting_fingers(std::optional<int> limit = std::nullopt) {
  std::string sql =
      "SELECT id, pubkey IS NULL FROM data_owned WHERE key IS NOT NULL AND key != ''"
      " ORDER BY RANDOM()";
  if (limit) sql += " LIMIT " + std::to_string(*limit);
  std::vector<std::int64_t> out;
  std::vector<std::int64_t> registry;
  for (const Row& row : database_connection::query_all(sql)) {
    const std::int64_t id = row[0].as_int();
    const auto wanted = database_query::get_wanted_fingers(id);
    if (!wanted || *wanted <= reachable_fingers(id)) continue;
    (row[1].as_int() != 0 ? registry : out).push_back(id);
  }
  // The published address translation files want ten fingers each and take a new version
  // whenever their item's fingers change, so in random order they would take most swaps while
  // the user's own items wait. The user's items come first in three rounds of four; in the
  // fourth the order is random, so that an item every peer refuses cannot hold back the rest.
  thread_local std::mt19937 random{std::random_device{}()};
  if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
    out.insert(out.end(), registry.begin(), registry.end());
    std::shuffle(out.begin(), out.end(), random);
  } else {
    out.insert(out.end(), registry.begin(), registry.end());
  }
  return out;
}

// An owned item that wants more fingers and has none on the node.
std::optional<std::int64_t> item_wanting_finger_from(std::int64_t node_id) {
  for (const std::int64_t id : items_wanting_fingers(64)) {
    if (database_query::get_finger(id, node_id) == 0) return id;
  }
  return std::nullopt;
}

// Whether a copy of `offered_size` bytes may be kept one way for `peer_key`, with nothing in
// return: the swap policy (against no file of ours), no copy of ours failed its audits there
// lately, and the peer's credit (`credit_bytes`) covers it. Fills `out` either way.
void choose_one_way(std::uint64_t offered_size, const std::string& peer_key,
                    std::uint64_t credit_bytes, ReturnChoice& out) {
  if (database_query::dropped_after_audits(peer_key, std::nullopt, unix_now() - kDistrustSeconds)) {
    out.refusal = kRefusedAudits;
    out.reason = SwapReason::kPolicy;
    return;
  }
  if (!accept_swicharoo::do_accept_swicharoo(0, offered_size, true)) {
    out.refusal = kRefusedPolicy;
    out.reason = SwapReason::kPolicy;
    return;
  }
  out.balance = database_query::get_ledger_balance(peer_key);
  if (!database_query::ledger_allows(out.balance, offered_size, credit_bytes)) {
    out.refusal = kRefusedNoCredit;
    out.reason = SwapReason::kNoCredit;
    return;
  }
  out.one_way = true;
  out.refusal.clear();
  out.reason = SwapReason::kOneWay;
}

ReturnChoice choose_return(std::uint64_t offered_size, const net::AddressStatement& offerer,
                           bool one_way_ok, std::uint64_t credit_bytes) {
  const std::string& peer_key = offerer.key_text;
  ReturnChoice out;
  out.node_id = database_query::get_nodeid(peer_key);
  if (out.node_id == 0) {
    out.refusal = "not a peer of ours";
    out.reason = SwapReason::kUnknownPeer;
    return out;
  }
  // Storage only for a peer that can be reached back where it says it is: one that cannot be
  // audited keeps nothing anyone could check.
  if (!database_query::peer_reached_at(peer_key, offerer.ip, offerer.port)) {
    out.refusal = kRefusedNotReached;
    out.reason = SwapReason::kNotReached;
    return out;
  }
  // Not an item whose copy there failed its audits lately.
  const std::int64_t id = database_query::get_valid_dataid_needing_finger_for_swicharoo(
      offered_size, peer_key, unix_now() - kDistrustSeconds);
  if (id == 0) {
    // The choice asks the policy silently. When an item would have been offered but for the
    // policy, ask it again aloud, so that the reason reaches the log.
    out.refusal = "nothing to offer";
    if (const auto wanting = item_wanting_finger_from(out.node_id)) {
      std::string why;
      if (const auto item = read_local_item(*wanting, &why);
          item && !accept_swicharoo::do_accept_swicharoo(item->size, offered_size, true)) {
        out.refusal = kRefusedPolicy;
        out.reason = SwapReason::kPolicy;
      }
    }
    if (out.reason == SwapReason::kNoItem && one_way_ok) {
      choose_one_way(offered_size, peer_key, credit_bytes, out);
    }
    return out;
  }
  std::string why;
  out.item = read_local_item(id, &why);
  if (!out.item) {
    out.refusal = "nothing to offer";
    info("Listener: cannot offer item " + std::to_string(id) + ": " + why);
    return out;
  }
  if (!accept_swicharoo::do_accept_swicharoo(out.item->size, offered_size, true)) {
    out.refusal = kRefusedPolicy;
    out.reason = SwapReason::kPolicy;
    out.item.reset();
  }
  return out;
}

// ---- On the wire ----

template <class T>
asio::awaitable<T> expect(Session& session, const LinkSettings& settings, const char* what,
                          std::optional<Deadline> deadline = std::nullopt) {
  net::Message message = co_await read_message(session, settings, deadline);
  if (auto* wanted = std::get_if<T>(&message)) co_return std::move(*wanted);
  if (const auto* bye = std::get_if<net::Goodbye>(&message)) {
    throw net::ProtocolError(std::string("peer ended the exchange instead of ") + what + ": " +
                             terminal_safe(bye->reason));
  }
  if (const auto* error = std::get_if<net::ErrorMessage>(&message)) {
    throw net::ProtocolError(std::string("peer reported error ") + std::to_string(error->code) +
                             " instead of " + what);
  }
  throw net::ProtocolError(std::string("unexpected message of type ") +
                           std::to_string(static_cast<unsigned>(net::message_type(message))) +
                           " instead of " + what);
}

// Marks a peer as in a swap with this node for as long as it lives.
class SwapMark {
 public:
  SwapMark(std::set<std::string>* peers, const std::string& key) : peers_(peers), key_(key) {
    if (peers_ != nullptr) peers_->insert(key_);
  }
  ~SwapMark() {
    if (peers_ != nullptr) peers_->erase(key_);
  }
  SwapMark(const SwapMark&) = delete;
  SwapMark& operator=(const SwapMark&) = delete;

 private:
  std::set<std::string>* peers_;
  std::string key_;
};

// Runs `first` and `second` at once and waits for both to end; then rethrows the exception of
// `first`, else that of `second`. Neither is cancelled when the other fails, so whatever they
// work on is no longer in use once this returns. (Taken by reference: GCC 12 mishandles
// arguments with destructors in a co_await expression.)
asio::awaitable<void> caught(asio::awaitable<void>& work, std::exception_ptr& error) {
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
}

asio::awaitable<void> side_by_side(asio::awaitable<void>& first, asio::awaitable<void>& second) {
  std::exception_ptr first_error;
  std::exception_ptr second_error;
  auto a = caught(first, first_error);
  auto b = caught(second, second_error);
  co_await (std::move(a) && std::move(b));
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

// About this many bytes of a copy are read (or written) on the pool as one job, while the network
// thread sends (or takes) the ones before them: two such runs are all a copy holds at once.
constexpr std::size_t kCopyRunBytes = std::size_t{1} << 20;

// Frames of a copy ready to go, header and piece each, one after the other.
struct OutgoingRun {
  Bytes bytes;                     // room for the run's frames, sized once
  std::vector<std::size_t> sizes;  // of the frames it holds now, in order
};

// Fills `run` with the next frames of the copy, each `frame_bytes` long at most (blocking: the
// file read and the copy layer; hash_run takes the digest). No frames once the copy was given
// whole.
void fill_run(OutgoingCopy& copy, OutgoingRun& run, std::size_t frame_bytes) {
  run.sizes.clear();
  for (std::size_t at = 0; at + frame_bytes <= run.bytes.size(); at += frame_bytes) {
    const auto piece = std::span(run.bytes).subspan(at + net::kFrameHeaderBytes,
                                                    frame_bytes - net::kFrameHeaderBytes);
    const std::size_t n = copy.read_unhashed(piece);
    if (n == 0) break;
    const auto header =
        net::frame_header(net::MessageType::kCopyData, static_cast<std::uint32_t>(n));
    std::memcpy(run.bytes.data() + at, header.data(), header.size());
    run.sizes.push_back(net::kFrameHeaderBytes + n);
    if (n < piece.size()) break;
  }
}

// Hashes the pieces of the frames in `run` (blocking), in order.
void hash_run(OutgoingCopy& copy, const OutgoingRun& run) {
  std::size_t at = 0;
  for (const std::size_t size : run.sizes) {
    copy.hash(
        ByteView(run.bytes).subspan(at + net::kFrameHeaderBytes, size - net::kFrameHeaderBytes));
    at += size;
  }
}

asio::awaitable<void> fill_run_on_pool(asio::thread_pool& pool, OutgoingCopy& copy,
                                       OutgoingRun& run, std::size_t frame_bytes) {
  co_await on_pool(pool, [&] { fill_run(copy, run, frame_bytes); });
}

// Hashes `ready` and fills `next`, each as a job of its own on the pool: SHA-256 is the copy's
// slowest step, and the pool has a thread for each.
asio::awaitable<void> hash_and_fill_on_pool(asio::thread_pool& pool, OutgoingCopy& copy,
                                            const OutgoingRun& ready, OutgoingRun& next,
                                            std::size_t frame_bytes) {
  auto hashing = on_pool(pool, [&] { hash_run(copy, ready); });
  auto reading = fill_run_on_pool(pool, copy, next, frame_bytes);
  co_await side_by_side(hashing, reading);
}

asio::awaitable<void> send_run(Session& session, const OutgoingRun& run,
                               const LinkSettings& settings, std::size_t write_bytes) {
  std::size_t at = 0;
  for (const std::size_t size : run.sizes) {
    co_await net::write_frame(*session.stream, ByteView(run.bytes).subspan(at, size), write_bytes,
                              settings.timeout);
    if (session.metrics) session.metrics->sent(size);
    at += size;
  }
}

// Sends the copy in frames that each fit one write of `server_send_package_size` bytes, then its
// digest. The pool reads the next run of the copy, and hashes the one before, while the frames of
// the one before go out.
asio::awaitable<void> send_copy(Session& session, OutgoingCopy& copy, Exchange& x) {
  const LinkSettings& settings = x.settings;
  const std::size_t write_bytes =
      std::max<std::size_t>(settings.send_chunk_bytes, net::kFrameHeaderBytes + 1);
  const std::size_t frame_bytes =
      net::kFrameHeaderBytes +
      std::min<std::size_t>(write_bytes - net::kFrameHeaderBytes, net::kMaxCopyChunkBytes);
  const std::size_t run_bytes = std::max<std::size_t>(1, kCopyRunBytes / frame_bytes) * frame_bytes;
  OutgoingRun ready{Bytes(run_bytes), {}};
  OutgoingRun next{Bytes(run_bytes), {}};
  co_await fill_run_on_pool(x.pool, copy, ready, frame_bytes);
  while (!ready.sizes.empty()) {
    auto sending = send_run(session, ready, settings, write_bytes);
    auto reading = hash_and_fill_on_pool(x.pool, copy, ready, next, frame_bytes);
    co_await side_by_side(sending, reading);
    std::swap(ready, next);
  }
  const auto digest = copy.digest();
  {
    const net::Message message = net::CopyEnd{Bytes(digest.begin(), digest.end())};
    co_await send_message(session, message, settings);
  }
}

// Pieces of a copy as they came, to be written as one job.
struct IncomingRun {
  std::vector<Bytes> pieces;
  std::size_t bytes = 0;
};

// Takes pieces of a copy into `run` until it holds kCopyRunBytes or the copy ends, and then sets
// `end` to the digest the sender gave. `taken` counts the bytes of the whole copy so far: a piece
// past the announced size ends the copy at once. Throws ProtocolError (a broken or timed-out
// link, an unexpected message) or korvane::Error (too many bytes).
asio::awaitable<void> gather_run(Session& session, const IncomingCopy& copy, Exchange& x,
                                 IncomingRun& run, std::uint64_t& taken,
                                 std::optional<encryption::Sha256Digest>& end) {
  while (run.bytes < kCopyRunBytes) {
    net::Frame frame = co_await net::read_frame(*session.stream, session.reader,
                                                x.settings.read_bytes, x.settings.timeout);
    if (session.metrics) session.metrics->received(net::kFrameHeaderBytes + frame.body.size());
    if (frame.type == net::MessageType::kCopyData) {
      if (frame.body.size() > copy.announced_size() - taken) {
        throw Error("the copy goes past its announced " + std::to_string(copy.announced_size()) +
                    " bytes");
      }
      taken += frame.body.size();
      run.bytes += frame.body.size();
      run.pieces.push_back(std::move(frame.body));
      continue;
    }
    const net::Message message = net::decode_message(frame);
    if (const auto* copy_end = std::get_if<net::CopyEnd>(&message)) {
      end.emplace();
      std::copy(copy_end->sha256.begin(), copy_end->sha256.end(), end->begin());
      co_return;
    }
    if (const auto* bye = std::get_if<net::Goodbye>(&message)) {
      throw net::ProtocolError("peer ended the copy: " + terminal_safe(bye->reason));
    }
    throw net::ProtocolError("unexpected message of type " +
                             std::to_string(static_cast<unsigned>(frame.type)) + " in a copy");
  }
}

// Writes the pieces of `run` (the layer and the file) and hashes them, each as a job of its own
// on the pool, side by side; then empties it.
asio::awaitable<void> write_run_on_pool(asio::thread_pool& pool, IncomingCopy& copy,
                                        IncomingRun& run) {
  if (!run.pieces.empty()) {
    auto hashing = on_pool(pool, [&] {
      for (const Bytes& piece : run.pieces) copy.hash(piece);
    });
    auto writing = on_pool(pool, [&] {
      for (const Bytes& piece : run.pieces) copy.write_unhashed(piece);
    });
    co_await side_by_side(hashing, writing);
  }
  run.pieces.clear();
  run.bytes = 0;
}

// Takes the pieces of a copy until its end and returns the digest the sender gave; the pool
// writes one run of pieces while the network thread takes the next. Throws ProtocolError (a
// broken or timed-out link, an unexpected message) or korvane::Error (a piece past the announced
// size, a write error such as a full disk); the caller's IncomingCopy then drops its temporary.
asio::awaitable<encryption::Sha256Digest> receive_copy(Session& session, IncomingCopy& copy,
                                                       Exchange& x) {
  IncomingRun taking;
  IncomingRun writing;
  std::uint64_t taken = 0;
  std::optional<encryption::Sha256Digest> end;
  while (!end) {
    auto gathering = gather_run(session, copy, x, taking, taken, end);
    auto writing_out = write_run_on_pool(x.pool, copy, writing);
    co_await side_by_side(gathering, writing_out);
    std::swap(taking, writing);
  }
  co_await write_run_on_pool(x.pool, copy, writing);
  co_return *end;
}

// Receives a copy the peer announced as `item` into the shared folder of `owner_key` and keeps
// it (as incomplete with `swap_pending`); tells the peer whether it was kept. Returns "" when
// kept, else why not.
asio::awaitable<std::string> take_copy(Session& session, const ItemCopy& item,
                                       const std::string& owner_key, Exchange& x,
                                       bool swap_pending = false) {
  std::string failure;
  bool peer_done = false;  // the peer sent all it meant to and waits for our answer
  try {
    const fs::path folder = co_await on_pool(x.pool, [&] { return shared_folder(owner_key); });
    IncomingCopy copy(folder, item.name, item.size);
    const auto digest = co_await receive_copy(session, copy, x);
    peer_done = true;
    const std::int64_t version = static_cast<std::int64_t>(item.version);
    co_await on_pool(x.pool, [&] {
      copy.verify(digest);
      keep_copy(copy, item.name, owner_key, version, swap_pending);
      database_query::record_ledger_copy(owner_key, database_query::LedgerSide::kKeptForPeer,
                                         item.name, item.size);
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    {
      const net::Message message = Answer{true, "", std::nullopt};
      co_await send_message(session, message, x.settings);
    }
  } else if (peer_done) {
    {
      const net::Message message =
          Answer{false, failure.substr(0, net::kMaxReasonBytes), std::nullopt};
      co_await send_message(session, message, x.settings);
    }
  }
  co_return failure;
}

// How long the side that sent a copy waits for the holder's answer: the holder first fsyncs the
// whole copy, which takes longer than one message's timeout for a large one (counted at a slow
// 20 MB/s).
Deadline answer_deadline(const LinkSettings& settings, std::uint64_t size) {
  return settings.timeout +
         std::chrono::duration_cast<Deadline>(std::chrono::milliseconds(size / (20 * 1000)));
}

asio::awaitable<void> give_copy(Session& session, const LocalItem& item, Exchange& x) {
  OutgoingCopy copy(item.data_file, encryption::copy_cipher(item.key.get(), item.version));
  if (copy.size() != item.size) throw Error("the data file of " + named(item.name) + " changed");
  co_await send_copy(session, copy, x);
}

void mark_changed(Exchange& x, std::int64_t data_id) {
  if (x.changed) x.changed->insert(data_id);
}

}  // namespace

void record_returned_finger(std::int64_t node_id, const LocalItem& item,
                            const net::AddressStatement& holder, const Identity& identity) {
  record_finger(node_id, item, holder, identity);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t reachable_fingers(std::int64_t data_id) {
  return database_query::get_number_of_fingers(data_id) -
         database_query::count_unreachable_fingers(data_id, kUnreachableConfirmSeconds);
}

fs::path shared_folder(const std::string& owner_key) {
  return fs::path(locator::module_path()) / "data" / database_query::get_folder(owner_key);
}

std::optional<LocalItem> read_local_item(std::int64_t data_id, std::string* why, bool need_file) {
  const auto fail = [why](std::string text) -> std::optional<LocalItem> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  const Rows rows = database_connection::query_all(
      "SELECT name, key, data_version, pubkey FROM data_owned WHERE id = ?1", {Value(data_id)});
  if (rows.empty() || !rows[0][0].is_text()) return fail("no such owned item");
  LocalItem item;
  item.data_id = data_id;
  item.name = rows[0][0].as_text();
  auto key = owned_item::decode_stored(rows[0][1], owned_item::StoredSecret::kKey);
  if (key.fault != owned_item::DecodedSecret::Fault::kNone) {
    return fail("the stored key of " + named(item.name) + " is unusable");
  }
  item.key = std::move(key.bytes);
  item.version = rows[0][2].is_int() ? rows[0][2].as_int() : 1;
  item.registry = rows[0][3].is_null();
  item.data_file = node_files::local_data_file(item.name);
  if (!need_file) return item;
  std::error_code error;
  const auto status = fs::symlink_status(item.data_file, error);
  if (error || !fs::is_regular_file(status)) {
    return fail("the data file of " + named(item.name) + " is missing");
  }
  item.size = fs::file_size(item.data_file, error);
  if (error) return fail("the data file of " + named(item.name) + " is unreadable");
  return item;
}

bool may_offer_swap(const SwapsUnderWay* swaps, const std::string& peer_key) {
  return swaps == nullptr ||
         (!swaps->offering.contains(peer_key) && !swaps->answering.contains(peer_key));
}

bool must_decline_swap(const SwapsUnderWay* swaps, const std::string& own_key,
                       const std::string& peer_key) {
  return swaps != nullptr && (swaps->answering.contains(peer_key) ||
                              (swaps->offering.contains(peer_key) && own_key < peer_key));
}

namespace {

// Whether the node's copy of the item failed its audits lately.
bool distrusted(std::int64_t data_id, std::int64_t node_id) {
  const auto dropped = database_query::get_dropped_finger(data_id, node_id);
  return dropped && dropped->cause == database_query::DropCause::kAudits &&
         dropped->dropped_unixtime >= unix_now() - kDistrustSeconds;
}

}  // namespace

std::optional<SwapPlan> plan_swap(const std::string& own_key,
                                  const std::set<std::pair<std::int64_t, std::int64_t>>& avoid,
                                  std::int64_t live_seconds) {
  const std::int64_t now = unix_now();
  for (const std::int64_t id : items_wanting_fingers()) {
    std::optional<std::int64_t> node;
    for (int attempt = 0; attempt < 8 && !node; ++attempt) {
      const auto candidate = database_query::get_random_live_node_id(own_key, now, live_seconds);
      if (!candidate) return std::nullopt;  // no validated peer at all
      if (database_query::get_finger(id, *candidate) == 0 && !avoid.contains({id, *candidate}) &&
          !distrusted(id, *candidate)) {
        node = candidate;
      }
    }
    if (!node) continue;
    auto peer = peer_of_node(*node);
    if (!peer) continue;
    std::string why;
    auto item = read_local_item(id, &why);
    if (!item) {
      info("Scheduler: cannot swap item " + std::to_string(id) + ": " + why);
      continue;
    }
    return SwapPlan{std::move(*item), std::move(*peer), *node};
  }
  return std::nullopt;
}

std::optional<PushPlan> plan_push(const std::string& own_key, std::int64_t live_seconds) {
  const std::int64_t now = unix_now();
  for (const auto& stale : database_query::get_stale_data_fingers()) {
    // A holder missed at the last push waits for its retry, as one missed at an audit does.
    if (const auto away = database_query::get_finger_unreached(stale.finger_id);
        away && away->last_try > now - kUnreachableRetrySeconds) {
      continue;
    }
    auto peer = peer_of_node(stale.node_id);
    if (!peer || peer->key_text == own_key) continue;
    auto item = read_local_item(stale.data_id);
    if (!item) continue;
    const bool away = !database_query::is_peer_live(stale.node_id, now, live_seconds);
    return PushPlan{std::move(*item), std::move(*peer),     stale.node_id,
                    stale.finger_id,  stale.finger_version, away};
  }
  return std::nullopt;
}

namespace {

// What a refusal of the peer (this program's own words, see choose_return) says.
SwapReason refusal_reason(const std::string& text) {
  if (text == kRefusedPolicy || text == kRefusedAudits) return SwapReason::kPolicy;
  if (text == kRefusedNoCredit) return SwapReason::kNoCredit;
  if (text == kRefusedNotReached) return SwapReason::kNotReached;
  if (text == "nothing to offer") return SwapReason::kNoItem;
  if (text == "a swap with you is under way") return SwapReason::kBusy;
  return SwapReason::kDeclined;
}

// The owner's copy goes to the holder and is recorded once the holder confirms it. Returns ""
// when it was kept, else why not.
asio::awaitable<std::string> place_copy(Session& session, const SwapPlan& plan, Exchange& x) {
  co_await give_copy(session, plan.item, x);
  const Answer stored = co_await expect<Answer>(session, x.settings, "the answer to our copy",
                                                answer_deadline(x.settings, plan.item.size));
  if (!stored.accepted) co_return "our copy was not kept: " + terminal_safe(stored.reason);
  const net::AddressStatement holder = session.peer_hello.address;
  co_await on_pool(x.pool, [&] { record_finger(plan.node_id, plan.item, holder, x.identity); });
  mark_changed(x, plan.item.data_id);
  co_return "";
}

}  // namespace

asio::awaitable<SwapResult> offer_swap(Session& session, const SwapPlan& plan, Exchange& x) {
  const LinkSettings& settings = x.settings;
  // The peer may have offered us a swap while this link was being made.
  if (!may_offer_swap(x.swaps, session.peer_key)) {
    co_return SwapResult{"not offered: a swap with them is under way", SwapReason::kBusy};
  }
  const SwapMark mark(x.swaps ? &x.swaps->offering : nullptr, session.peer_key);
  SwapCount count(session.metrics, SwapSide::kOffered);
  {
    // A swap first; the peer may keep it one way when it has nothing to give in return.
    const net::Message message =
        net::Offer{net::Offer::Kind::kSwap, item_copy(plan.item), /*one_way=*/true};
    co_await send_message(session, message, settings);
  }
  const Answer answer = co_await expect<Answer>(session, settings, "an answer to a swap offer");
  if (!answer.accepted) {
    const SwapReason reason = refusal_reason(answer.reason);
    count.set(reason);
    co_return SwapResult{"refused: " + terminal_safe(answer.reason), reason};
  }
  if (answer.one_way) {
    const std::string failure = co_await place_copy(session, plan, x);
    if (!failure.empty()) co_return SwapResult{failure, SwapReason::kFailed};
    count.set(SwapReason::kOneWay);
    co_return SwapResult{"placed " + named(plan.item.name) + " version " +
                             std::to_string(plan.item.version) + " one way, on credit",
                         SwapReason::kOneWay};
  }
  if (!answer.item || !valid_copy_name(answer.item->name)) {
    count.set(SwapReason::kBadName);
    {
      const net::Message message = net::Goodbye{"the item offered in return has no usable name"};
      co_await send_message(session, message, settings);
    }
    co_return SwapResult{"their item has no usable name", SwapReason::kBadName};
  }
  const ItemCopy theirs = *answer.item;
  const bool accepted = co_await on_pool(x.pool, [&] {
    return accept_swicharoo::do_accept_swicharoo(plan.item.size, theirs.size, true);
  });
  if (!accepted) {
    count.set(SwapReason::kPolicy);
    {
      const net::Message message = net::Goodbye{"swap declined"};
      co_await send_message(session, message, settings);
    }
    co_return SwapResult{
        "declined their " + named(theirs.name) + " of " + std::to_string(theirs.size) + " bytes",
        SwapReason::kPolicy};
  }
  const std::string failure = co_await place_copy(session, plan, x);
  if (!failure.empty()) co_return SwapResult{failure, SwapReason::kFailed};
  const std::string theirs_failed = co_await take_copy(session, theirs, session.peer_key, x);
  if (!theirs_failed.empty()) {
    co_return SwapResult{"placed " + named(plan.item.name) + " but their copy of " +
                             named(theirs.name) + " was not kept: " + theirs_failed,
                         SwapReason::kNone};
  }
  count.set(SwapReason::kNone);
  co_return SwapResult{"placed " + named(plan.item.name) + " version " +
                           std::to_string(plan.item.version) + ", keeping their " +
                           named(theirs.name),
                       SwapReason::kNone};
}

asio::awaitable<std::string> push_version(Session& session, const PushPlan& plan, Exchange& x) {
  const LinkSettings& settings = x.settings;
  {
    const net::Message message = net::Offer{net::Offer::Kind::kPush, item_copy(plan.item)};
    co_await send_message(session, message, settings);
  }
  const Answer answer = co_await expect<Answer>(session, settings, "an answer to a push");
  if (!answer.accepted) {
    co_await on_pool(x.pool, [&] { database_query::delete_finger(plan.finger_id); });
    mark_changed(x, plan.item.data_id);
    co_return "refused (" + terminal_safe(answer.reason) + "); finger " +
        std::to_string(plan.finger_id) + " dropped";
  }
  co_await give_copy(session, plan.item, x);
  const Answer stored = co_await expect<Answer>(session, settings, "the answer to our copy",
                                                answer_deadline(settings, plan.item.size));
  if (!stored.accepted) co_return "our copy was not kept: " + terminal_safe(stored.reason);
  co_await on_pool(x.pool,
                   [&] { database_query::set_finger_version(plan.finger_id, plan.item.version); });
  mark_changed(x, plan.item.data_id);
  co_return "version " + std::to_string(plan.item.version) + " of " + named(plan.item.name) +
      " delivered";
}

asio::awaitable<std::string> fetch_copy(Session& session, const LocalItem& item, Exchange& x) {
  const LinkSettings& settings = x.settings;
  {
    const net::Message message = net::FetchRequest{item.name};
    co_await send_message(session, message, settings);
  }
  const Answer answer = co_await expect<Answer>(session, settings, "an answer to a fetch");
  if (!answer.accepted) co_return "refused: " + terminal_safe(answer.reason);
  if (!answer.item || answer.item->name != item.name ||
      answer.item->version != static_cast<std::uint64_t>(item.version)) {
    {
      const net::Message message = net::Goodbye{"not the version asked for"};
      co_await send_message(session, message, settings);
    }
    co_return "holds version " + (answer.item ? std::to_string(answer.item->version) : "?") +
        ", not " + std::to_string(item.version);
  }
  std::string failure;
  try {
    IncomingCopy copy(node_files::local_data_folder(), item.name, answer.item->size,
                      encryption::copy_cipher(item.key.get(), item.version));
    const auto digest = co_await receive_copy(session, copy, x);
    const fs::path file = copy.temporary_path();
    co_await on_pool(x.pool, [&] {
      copy.verify(digest);
      insert_data::put_back_data_file(item.name, item.version, file);
      copy.release();
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

namespace {

// The holder's side of a swap kept one way: the copy comes, and nothing goes in return.
asio::awaitable<void> keep_one_way(Session& session, const net::Offer& offer, ReturnChoice& choice,
                                   Exchange& x, SwapCount& count) {
  const std::string what = "swap of " + named(offer.item.name) + " (" +
                           std::to_string(offer.item.size) + " bytes) offered by " +
                           short_key(session.peer_key);
  {
    const net::Message message = Answer{true, "", std::nullopt, true};
    co_await send_message(session, message, x.settings);
  }
  const std::string failure = co_await take_copy(session, offer.item, session.peer_key, x);
  choice.space.release();  // the copy is on disk now, or gone
  if (!failure.empty()) {
    info("Listener: " + what + ": not kept one way: " + failure);
    co_return;
  }
  count.set(SwapReason::kOneWay);
  const std::uint64_t credit = static_cast<std::uint64_t>(x.settings.swap_credit_mb) << 20;
  const std::uint64_t owed = choice.balance.kept_for_peer + offer.item.size;
  const std::uint64_t used =
      owed > choice.balance.kept_by_peer ? owed - choice.balance.kept_by_peer : 0;
  info("Listener: " + what + ": kept one way on credit, nothing to give in return (" +
       std::to_string(used) + " of " + std::to_string(credit) + " bytes of their credit used)");
}

}  // namespace

asio::awaitable<void> answer_offer(Session& session, const net::Offer& offer, Exchange& x) {
  const LinkSettings& settings = x.settings;
  const std::string peer = short_key(session.peer_key);
  const bool swap = offer.kind == net::Offer::Kind::kSwap;
  SwapCount count(swap ? session.metrics : nullptr, SwapSide::kAnswered);  // pushes are no swaps
  const std::string what = std::string(swap ? "swap" : "push") + " of " + named(offer.item.name) +
                           " (" + std::to_string(offer.item.size) + " bytes) offered by " + peer;
  if (!valid_copy_name(offer.item.name)) {
    count.set(SwapReason::kBadName);
    info("Listener: refused a " + what + ": not a usable name");
    {
      const net::Message message = Answer{false, "not a usable name", std::nullopt};
      co_await send_message(session, message, settings);
    }
    co_return;
  }
  if (!swap) {
    accept_swicharoo::SpaceReservation space;
    const std::string refusal = co_await on_pool(x.pool, [&] {
      const std::lock_guard lock(g_space_decisions);
      std::uint64_t growth = 0;
      std::string why = push_refusal(offer.item.name, session.peer_key, offer.item.version,
                                     offer.item.size, &growth);
      if (why.empty()) space = accept_swicharoo::SpaceReservation(growth);
      return why;
    });
    if (!refusal.empty()) {
      info("Listener: refused a " + what + ": " + refusal);
      {
        const net::Message message = Answer{false, refusal, std::nullopt};
        co_await send_message(session, message, settings);
      }
      co_return;
    }
    {
      const net::Message message = Answer{true, "", std::nullopt};
      co_await send_message(session, message, settings);
    }
    const std::string failure = co_await take_copy(session, offer.item, session.peer_key, x);
    space.release();  // the copy is on disk now, or gone
    info("Listener: " + what + ": " +
         (failure.empty() ? "version " + std::to_string(offer.item.version) + " kept"
                          : "not kept: " + failure));
    co_return;
  }
  if (must_decline_swap(x.swaps, x.identity.key_text, session.peer_key)) {
    count.set(SwapReason::kBusy);
    info("Listener: refused a " + what + ": a swap with them is under way");
    {
      const net::Message message = Answer{false, "a swap with you is under way", std::nullopt};
      co_await send_message(session, message, settings);
    }
    co_return;
  }
  const SwapMark mark(x.swaps ? &x.swaps->answering : nullptr, session.peer_key);
  const std::uint64_t offered_size = offer.item.size;
  const bool one_way_ok = offer.one_way;
  const std::uint64_t credit_bytes = static_cast<std::uint64_t>(settings.swap_credit_mb) << 20;
  ReturnChoice choice = co_await on_pool(x.pool, [&] {
    const std::lock_guard lock(g_space_decisions);
    ReturnChoice chosen =
        choose_return(offered_size, session.peer_hello.address, one_way_ok, credit_bytes);
    if (chosen.one_way || chosen.item)
      chosen.space = accept_swicharoo::SpaceReservation(offered_size);
    return chosen;
  });
  if (choice.one_way) {
    co_await keep_one_way(session, offer, choice, x, count);
    co_return;
  }
  if (!choice.item) {
    count.set(choice.reason);
    if (choice.reason == SwapReason::kNotReached) greet_soon(x.greet, session.peer_hello.address);
    info("Listener: refused a " + what + ": " + choice.refusal);
    {
      const net::Message message = Answer{false, choice.refusal, std::nullopt};
      co_await send_message(session, message, settings);
    }
    co_return;
  }
  const LocalItem& ours = *choice.item;
  {
    const net::Message message = Answer{true, "", item_copy(ours)};
    co_await send_message(session, message, settings);
  }
  const std::string failure =
      co_await take_copy(session, offer.item, session.peer_key, x, /*swap_pending=*/true);
  choice.space.release();  // the copy is on disk now, or gone
  if (!failure.empty()) {
    info("Listener: " + what + ": their copy not kept: " + failure);
    co_return;
  }
  // Their copy is kept only for ours in return: until ours is confirmed, theirs is incomplete,
  // and it goes at once when ours does not arrive.
  std::string ours_failed;
  try {
    co_await give_copy(session, ours, x);
    const Answer stored = co_await expect<Answer>(session, settings, "the answer to our copy",
                                                  answer_deadline(settings, ours.size));
    if (!stored.accepted) ours_failed = "not kept: " + terminal_safe(stored.reason);
  } catch (const std::exception& e) {
    ours_failed = e.what();
  }
  if (!ours_failed.empty()) {
    const std::string& owner = session.peer_key;
    const std::string& name = offer.item.name;
    // Unless another exchange completed with the same copy meanwhile (an earlier swap or a
    // push that brought the same copy).
    co_await on_pool(x.pool, [&] {
      const std::int64_t id = database_query::get_shared_data_id_by_name_and_rsapub(name, owner);
      if (id != 0 && database_query::get_shared_swap_complete(id) == false) {
        delete_kept_copy({id, name, owner});
      }
    });
    info("Listener: " + what + ": ours (" + named(ours.name) + ") " + ours_failed +
         "; their copy dropped again");
    co_return;
  }
  {
    const std::string& owner = session.peer_key;
    const std::string& name = offer.item.name;
    co_await on_pool(x.pool, [&] {
      const std::int64_t id = database_query::get_shared_data_id_by_name_and_rsapub(name, owner);
      if (id != 0) database_query::touch_shared_data(id, true);
    });
  }
  const net::AddressStatement holder = session.peer_hello.address;
  const std::int64_t node_id = choice.node_id;
  co_await on_pool(x.pool, [&] { record_finger(node_id, ours, holder, x.identity); });
  mark_changed(x, ours.data_id);
  count.set(SwapReason::kNone);
  info("Listener: " + what + ": done, " + named(ours.name) + " version " +
       std::to_string(ours.version) + " placed in return");
}

asio::awaitable<void> answer_fetch(Session& session, const net::FetchRequest& request,
                                   Exchange& x) {
  const LinkSettings& settings = x.settings;
  const std::string peer = short_key(session.peer_key);
  struct Held {
    std::int64_t version = 0;
    fs::path file;
  };
  std::optional<Held> held;
  if (valid_copy_name(request.name)) {
    held = co_await on_pool(x.pool, [&]() -> std::optional<Held> {
      // Looked up by the requester's own key: only the owner ever finds its copy.
      const std::int64_t id =
          database_query::get_shared_data_id_by_name_and_rsapub(request.name, session.peer_key);
      if (id == 0) return std::nullopt;
      database_query::touch_shared_data(id);
      return Held{database_query::get_shared_data_version(id),
                  shared_folder(session.peer_key) / (request.name + ".aes")};
    });
  }
  if (!held) {
    info("Listener: refused a fetch of " + named(request.name) + " by " + peer +
         ": no copy of theirs by that name");
    {
      const net::Message message = Answer{false, "no copy of yours by that name", std::nullopt};
      co_await send_message(session, message, settings);
    }
    co_return;
  }
  OutgoingCopy copy(held->file, std::nullopt);
  {
    const net::Message message = Answer{
        true, "", ItemCopy{request.name, static_cast<std::uint64_t>(held->version), copy.size()}};
    co_await send_message(session, message, settings);
  }
  co_await send_copy(session, copy, x);
  info("Listener: sent the copy of " + named(request.name) + " version " +
       std::to_string(held->version) + " to its owner " + peer);
}

void delete_kept_copy(const database_query::KeptCopy& copy) {
  const fs::path folder = shared_folder(copy.owner_key);
  const fs::path file = folder / (copy.name + ".aes");
  if (valid_copy_name(copy.name) && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot delete " + file.string());
  }
  // The file is gone for good before its row: a row without its file is deleted again by the
  // next sweep, while a file without its row would be lost space.
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    static_cast<void>(::fsync(dir.get()));
  }
  database_query::forget_shared_data(copy.shared_id);
  database_query::forget_ledger_copy(copy.owner_key, database_query::LedgerSide::kKeptForPeer,
                                     copy.name);
}

bool discard_kept_copy(const std::string& name, const std::string& owner_key) {
  const std::int64_t id = database_query::get_shared_data_id_by_name_and_rsapub(name, owner_key);
  if (id == 0) return false;
  delete_kept_copy({id, name, owner_key});
  return true;
}

namespace {

// The item whose translation file the registry item `name` is, when it has one of its own:
// its id and name, and whether `name` is its translation file (else its substitution file).
struct RegistryOwner {
  std::int64_t data_id = 0;
  std::string name;
  bool translation = false;
};
std::optional<RegistryOwner> registry_owner(const std::string& name) {
  for (const bool translation : {true, false}) {
    const std::string suffix =
        translation ? node_files::translation_name("") : node_files::substitution_name("");
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string base = name.substr(0, name.size() - suffix.size());
    const Rows rows = database_connection::query_all(
        "SELECT id FROM data_owned WHERE name = ? AND pubkey IS NOT NULL", {Value(base)});
    if (!rows.empty() && rows[0][0].is_int())
      return RegistryOwner{rows[0][0].as_int(), base, translation};
  }
  return std::nullopt;
}

}  // namespace

void refresh_item_addresses(std::int64_t data_id) {
  const Rows rows = database_connection::query_all(
      "SELECT name, pubkey FROM data_owned WHERE id = ?1", {Value(data_id)});
  if (rows.empty() || !rows[0][0].is_text()) return;
  if (rows[0][1].is_null()) {
    // The other file of the item lists where this one is kept.
    const auto owner = registry_owner(rows[0][0].as_text());
    if (!owner) return;
    const std::string other = owner->translation
                                  ? address_registry::get_sub_file_path(owner->name)
                                  : address_registry::get_trans_file_path(owner->name);
    const AddressMap listed = address_registry::get_other_addresses_from_tr_sub_file(other);
    const AddressMap now = address_registry::get_all_addresses(rows[0][0].as_text());
    const bool gone = std::any_of(listed.begin(), listed.end(), [&](const AddressEntry& entry) {
      return !now.contains(entry.pubkey);
    });
    if (gone) refresh_item_addresses(owner->data_id);
    return;
  }
  const std::string name = rows[0][0].as_text();
  std::error_code error;
  if (!fs::exists(address_registry::get_trans_file_path(name), error) &&
      !fs::exists(address_registry::get_sub_file_path(name), error)) {
    address_registry::create_address_registry_files(name);
  }
  address_registry::refresh_data_addresses(data_id);
}

void greet_soon(std::vector<PeerAddress>* greet, const net::AddressStatement& statement) {
  constexpr std::size_t kMaxWaiting = 64;
  const auto port = net::parse_port_text(statement.port);
  if (greet == nullptr || greet->size() >= kMaxWaiting || !port ||
      !net::valid_ip_literal(statement.ip)) {
    return;
  }
  for (const PeerAddress& waiting : *greet) {
    if (waiting.key_text == statement.key_text) return;
  }
  greet->push_back({statement.ip, *port, statement.key_text});
}

std::vector<PeerAddress> owners_of_kept_copies(const std::string& own_key) {
  std::vector<PeerAddress> out;
  for (const Row& row : database_connection::query_all(
           "SELECT DISTINCT n.id FROM data_shared s JOIN node n ON n.pubkey = s.pubkey")) {
    if (!row[0].is_int()) continue;
    auto peer = peer_of_node(row[0].as_int());
    if (peer && peer->key_text != own_key) out.push_back(std::move(*peer));
  }
  return out;
}

std::size_t sweep_transfer_leftovers() {
  return sweep_copy_leftovers(fs::path(locator::module_path()) / "data");
}

}  // namespace korvane::node::internal
