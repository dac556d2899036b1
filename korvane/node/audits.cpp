/*
 * Audits the copies that peers keep of this node's items, and answers the audits and drop requests
 * of other owners. On the owner's side a plan picks one holder, a challenge is built together with
 * its expected digest from the local data file, and the reply is judged and recorded, which may
 * drop the holder. The holder's side hashes the same ranges of its stored file, so both sides
 * share answer_of and must feed it nonce and ranges in the same order. Upkeep deletes kept copies
 * whose swap never completed or whose owner has been silent too long.
 */
#include "korvane/node/internal/audits.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "korvane/crypto/copy_layer.hpp"
#include "korvane/net/limits.hpp"
#include "korvane/node/internal/copy_file.hpp"
#include "korvane/store/audit_schedule.hpp"
#include "korvane/store/fingers.hpp"
#include "korvane/store/owned_data.hpp"
#include "korvane/store/owned_digests.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/logging.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::node::internal {

namespace fs = std::filesystem;
using net::AuditReply;
using net::AuditRequest;

namespace {

void info(const std::string& line) { logging::write(logging::Level::kInfo, line); }

// Names can come from a peer's request, so they pass through terminal_safe before they reach a log
// line.
std::string named(const std::string& name) { return "\"" + terminal_safe(name) + "\""; }

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  // A failed draw throws, so no challenge goes out with a nonce or offsets that were never filled
  // with random bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw Error("no random bytes for an audit");
  }
  return out;
}

// A uniformly drawn offset from 0 to `highest`.
std::uint64_t random_offset(std::uint64_t highest) {
  // Packs eight random bytes into one number and reduces it: with `highest` 9, a draw of 25 gives
  // 25 % 10 = 5. UINT64_MAX is handled apart because highest + 1 would wrap to 0 and the modulo
  // would divide by zero.
  const Bytes raw = random_bytes(sizeof(std::uint64_t));
  std::uint64_t value = 0;
  for (const std::uint8_t byte : raw) value = (value << 8) | byte;
  // Modulo bias is below 2^-23 for any copy of at most 2^40 bytes.
  return highest == UINT64_MAX ? value : value % (highest + 1);
}

// The ranges of a challenge: the whole copy in ranges of the largest size when it is small,
// else kSampledRanges random ranges of kSampledRangeBytes.
std::vector<net::AuditRange> challenge_ranges(std::uint64_t size) {
  std::vector<net::AuditRange> ranges;
  if (size <= kWholeAuditBytes) {
    // The last range takes what is left: a size of two full ranges plus 5 bytes gives two ranges
    // of the largest size and one of length 5. A size of 0 gives no range at all, which
    // make_challenge rules out beforehand.
    for (std::uint64_t at = 0; at < size; at += net::kMaxAuditRangeBytes) {
      const auto length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(net::kMaxAuditRangeBytes, size - at));
      ranges.push_back({at, length});
    }
    return ranges;
  }
  for (std::size_t i = 0; i < kSampledRanges; ++i) {
    // The highest offset still leaves room for a full range before the end. The subtraction relies
    // on kWholeAuditBytes being no smaller than kSampledRangeBytes; otherwise it could wrap.
    // Ranges may overlap, which is harmless because both sides hash each of them in full.
    ranges.push_back({random_offset(size - kSampledRangeBytes), kSampledRangeBytes});
  }
  return ranges;
}

// Reads exactly `out.size()` bytes at `offset`; false when the file ends before.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out, const fs::path& path) {
  // pread may return fewer bytes than asked, so the loop continues from what it has. An
  // interrupted call is retried, other errors throw, and a read of 0 bytes means the file ends too
  // early.
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// SHA-256 of the nonce and the bytes of each range of the open file, each range combined with
// `layer` at its offset when given. Absent when a range lies outside the file of `size` bytes.
std::optional<encryption::Sha256Digest> answer_of(
    int fd, std::uint64_t size, const AuditRequest& request,
    const std::optional<encryption::CipherHelper>& layer, const fs::path& path) {
  for (const net::AuditRange& range : request.ranges) {
    // Compares with the space left instead of adding offset and length, a sum that could overflow.
    // For a file of 100 bytes, offset 90 with length 20 fails because 20 > 10. All ranges are
    // checked before the first byte is read.
    if (range.offset > size || range.length > size - range.offset) return std::nullopt;
  }
  encryption::Sha256 hash;
  // The nonce goes in first and is drawn anew for each challenge, so a digest kept from an earlier
  // audit does not answer a later one.
  hash.update(request.nonce);
  Bytes buffer;
  for (const net::AuditRange& range : request.ranges) {
    buffer.resize(range.length);
    if (!read_at(fd, range.offset, buffer, path)) return std::nullopt;
    // Works in place, and the range's offset tells the layer where in the copy these bytes lie. A
    // range can thus be combined without processing what comes before it.
    if (layer) layer->combine_at(range.offset, buffer, buffer);
    hash.update(buffer);
  }
  return hash.finish();
}

// A regular file opened for reading (never through a symbolic link) with its size.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
std::optional<OpenFile> open_regular(const fs::path& path) {
  OpenFile file;
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type and size are then read from the
  // open descriptor, not from the path, so they describe the very file that is read later.
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Reads the next message and moves the wanted type out of it; a message of another type ends the
// exchange with a ProtocolError that names both.
template <class T>
asio::awaitable<T> expect_reply(Session& session, const LinkSettings& settings, const char* what,
                                std::optional<Deadline> deadline = std::nullopt) {
  net::Message message = co_await read_message(session, settings, deadline);
  if (auto* wanted = std::get_if<T>(&message)) co_return std::move(*wanted);
  throw net::ProtocolError(std::string("unexpected message of type ") +
                           std::to_string(static_cast<unsigned>(net::message_type(message))) +
                           " instead of " + what);
}

}  // namespace

// ---- The owner's side ----

std::optional<AuditPlan> plan_audit(const std::string& own_key, std::int64_t period_seconds) {
  // Every finger, of the user's items and of the registry items alike, has its turn once per
  // period; a holder not reached waits for its own retry rather than being tried every round.
  const std::int64_t now = unix_now();
  // Holders already marked as unreached are asked for first; the regular turn by period is looked
  // at only when none of them is due.
  auto target = database_query::get_unreached_finger_due(now, kUnreachableConfirmSeconds);
  if (!target) target = database_query::get_finger_due(now, period_seconds);
  if (!target) return std::nullopt;
  std::string why;
  auto item = read_local_item(target->data_id, &why, false);
  if (!item) {
    info("Scheduler: cannot audit item " + std::to_string(target->data_id) + ": " + why);
    // Puts the finger off by a tenth of the period, 8640 seconds for a period of 86400, so that an
    // unreadable item does not keep taking the turn of the others.
    database_query::postpone_audit(target->finger_id, now + period_seconds / 10);
    return std::nullopt;
  }
  auto peer = peer_of_node(target->node_id);
  // A node does not audit itself. The plan is returned even without a peer, so the caller must
  // handle an empty one.
  if (peer && peer->key_text == own_key) peer.reset();
  return AuditPlan{*target, std::move(*item), std::move(peer)};
}

// Returns an empty string when no fault is found, else words that continue a sentence about the
// file. `checked` remembers files whose hash matched, which spares hashing an unchanged file
// again; every fault removes the item's entry.
std::string data_file_fault(const LocalItem& item, CheckedFiles& checked) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the data file counts as missing.
  if (::lstat(item.data_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    checked.erase(item.data_id);
    return "is missing";
  }
  // Version, size, modification time and inode together stand for the file's state. The time is
  // joined into nanoseconds: 2 s and 5 ns become 2'000'000'005.
  const CheckedFile now{
      item.version, static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(st.st_ino)};
  if (const auto it = checked.find(item.data_id); it != checked.end() && it->second == now) {
    return "";
  }
  const auto recorded = database_query::get_owned_data_digest(item.data_id, item.version);
  if (!recorded) return "";  // nothing to hold it against
  std::string found;
  try {
    found = encryption::sha256_hex(encryption::sha256_of_file(item.data_file));
  } catch (const std::system_error& e) {
    checked.erase(item.data_id);
    return std::string("cannot be read: ") + e.what();
  }
  if (found != *recorded) {
    checked.erase(item.data_id);
    return "is damaged: its SHA-256 is not the one recorded when it was written";
  }
  // `now` was taken before the hashing, so a file modified meanwhile shows a later modification
  // time on the next call and is hashed again.
  checked[item.data_id] = now;
  return "";
}

std::optional<Challenge> make_challenge(const LocalItem& item) {
  auto file = open_regular(item.data_file);
  if (!file) throw Error("cannot open the data file of " + named(item.name));
  // An empty file has no bytes to ask for, and a request needs at least one range; the caller gets
  // no challenge instead of an error.
  if (file->size == 0) return std::nullopt;
  Challenge challenge;
  challenge.request =
      AuditRequest{item.name, static_cast<std::uint64_t>(item.version),
                   random_bytes(net::kAuditNonceBytes), challenge_ranges(file->size)};
  // The holder stores the data file combined with this version's layer. Applying the layer range
  // by range yields the digest of that copy without writing the copy out.
  const auto layer = encryption::copy_cipher(item.key.get(), item.version);
  const auto expected =
      answer_of(file->fd.get(), file->size, challenge.request, layer, item.data_file);
  // The ranges were cut from the size of this same open file, so an absent digest means that the
  // file became shorter in between.
  if (!expected) throw Error("the data file of " + named(item.name) + " changed while read");
  challenge.expected = *expected;
  return challenge;
}

AuditVerdict judge_audit(const std::optional<AuditReply>& reply,
                         const encryption::Sha256Digest& expected) {
  if (!reply) return {false, "no answer"};
  switch (reply->outcome) {
    case AuditReply::Outcome::kAnswered:
      // The sizes are compared first because std::equal reads as many bytes from the reply as
      // `expected` holds; a shorter digest would be read past its end.
      if (reply->digest.size() == expected.size() &&
          std::equal(expected.begin(), expected.end(), reply->digest.begin())) {
        return {true, ""};
      }
      return {false, "wrong answer"};
    case AuditReply::Outcome::kNotKept:
      return {false, "the copy is not kept there"};
    case AuditReply::Outcome::kRefused:
      return {false, "refused"};
  }
  // Reached for a value outside the enumeration, which then counts as a failed audit.
  return {false, "unknown outcome"};
}

// The request's message lives in an inner scope, so it is released before the wait for the reply
// begins.
asio::awaitable<AuditReply> ask_audit(Session& session, const AuditRequest& request,
                                      const LinkSettings& settings) {
  {
    const net::Message message = request;
    co_await send_message(session, message, settings);
  }
  co_return co_await expect_reply<AuditReply>(session, settings, "an audit reply");
}

// Returns an empty string when the holder agreed, else the reason. Standard exceptions from
// sending or reading become that text too, so a caller can go on after a failure. The deadline
// covers the wait for the answer, not the sending.
asio::awaitable<std::string> ask_drop(Session& session, const std::string& name,
                                      const LinkSettings& settings, Deadline deadline) {
  std::string failure;
  try {
    {
      const net::Message message = net::DropRequest{name};
      co_await send_message(session, message, settings);
    }
    const net::Answer answer =
        co_await expect_reply<net::Answer>(session, settings, "an answer to a drop", deadline);
    // The reason is the peer's own text and is made fit for the terminal before it is passed on.
    if (!answer.accepted) failure = "refused: " + terminal_safe(answer.reason);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

AuditRecord record_audit_verdict(const AuditPlan& plan, bool passed, bool reached,
                                 std::int64_t drop_after, std::int64_t grace_seconds,
                                 std::int64_t now, std::int64_t period_seconds) {
  using database_query::AuditOutcome;
  using database_query::DropCause;
  const std::int64_t finger = plan.target.finger_id;
  // Quality takes `passed` as given even for a holder that was not reached, whereas the audit time
  // keeps that case apart from a failed answer.
  database_query::update_finger_quality(plan.target.node_id, finger, passed);
  database_query::record_audit_time(finger,
                                    !reached ? AuditOutcome::kNotReached
                                    : passed ? AuditOutcome::kPassed
                                             : AuditOutcome::kFailed,
                                    now, period_seconds);
  AuditRecord record;
  if (!reached) {
    // A restart or a network hiccup is no reason to give a copy up: time decides, not a count.
    record.failures = database_query::get_audit_failures(finger);
    record.unreached_since = database_query::record_finger_unreached(finger, now);
    // With a start of 1000 and a grace of 600 seconds, the finger stays at 1599 and is dropped at
    // 1600. The failure count is only read on this path, not raised.
    if (now - *record.unreached_since >= grace_seconds) {
      database_query::drop_finger_remembered(finger, DropCause::kUnreachable, now);
      record.dropped = true;
      record.cause = DropCause::kUnreachable;
    }
    return record;
  }
  // Any contact ends the absence, even if the audit then fails, so that a later absence is
  // measured from its own start.
  if (const auto away = database_query::get_finger_unreached(finger)) {
    record.returned_after = now - away->since;
    database_query::clear_finger_unreached(finger);
  }
  record.failures = database_query::record_audit(finger, passed);
  // With `drop_after` 3, a failed audit that brings the count to 3 drops the finger. A passed
  // audit does not, whatever the count.
  if (!passed && record.failures >= drop_after) {
    database_query::drop_finger_remembered(finger, DropCause::kAudits, now);
    record.dropped = true;
    record.cause = DropCause::kAudits;
  }
  return record;
}

// Lists the holders of the item's current version, leaving out nodes for which no peer is found.
std::vector<Holder> holders_of(const LocalItem& item) {
  std::vector<Holder> out;
  for (const std::int64_t finger :
       database_query::get_fingers_by_version(item.data_id, item.version)) {
    const std::int64_t node = database_query::get_node_from_finger(finger);
    if (auto peer = peer_of_node(node)) out.push_back({finger, node, std::move(*peer)});
  }
  // Shuffled so that a caller working from the front does not always turn to the same holder.
  // UINT64_MAX makes random_offset return the whole 64-bit draw as the seed.
  std::shuffle(out.begin(), out.end(), std::mt19937_64(random_offset(UINT64_MAX)));
  return out;
}

// ---- The holder's side ----

asio::awaitable<void> answer_audit(Session& session, const AuditRequest& request, Exchange& x) {
  const std::string peer = short_key(session.peer_key);
  struct Outcome {
    AuditReply reply;
    std::string note;  // for the log
  };
  // The copy is looked up by name and the asker's own key: only its owner ever finds it.
  const Outcome outcome = co_await on_pool(x.pool, [&]() -> Outcome {
    // The name is checked before it goes into the query and, further down, into a file path. An
    // invalid name gives id 0, just like a copy that is not found, and so the same refusal.
    const std::int64_t id =
        valid_copy_name(request.name)
            ? database_query::get_shared_data_id_by_name_and_rsapub(request.name, session.peer_key)
            : 0;
    if (id == 0) return {{AuditReply::Outcome::kRefused, {}}, "refused: not its owner"};
    const std::int64_t version = database_query::get_shared_data_version(id);
    // If version 5 is asked for and 4 is kept, the reply says kNotKept. The kept version appears
    // in the note, which goes to the local log and not to the peer.
    if (version != static_cast<std::int64_t>(request.version)) {
      return {{AuditReply::Outcome::kNotKept, {}},
              "not kept: version " + std::to_string(version) + " is kept here"};
    }
    const fs::path path = shared_folder(session.peer_key) / (request.name + ".aes");
    auto file = open_regular(path);
    if (!file) return {{AuditReply::Outcome::kNotKept, {}}, "not kept: the copy is missing"};
    // No layer is passed because the stored bytes already carry it; the owner adds it on its side
    // in make_challenge.
    const auto digest = answer_of(file->fd.get(), file->size, request, std::nullopt, path);
    if (!digest) return {{AuditReply::Outcome::kNotKept, {}}, "not kept: a range lies outside"};
    // Only an audit that is answered counts as a touch; the earlier returns leave the copy's
    // record as it was.
    database_query::touch_shared_data(id);
    return {{AuditReply::Outcome::kAnswered, Bytes(digest->begin(), digest->end())}, "answered"};
  });
  if (outcome.reply.outcome == AuditReply::Outcome::kRefused) {
    info("Listener: refused an audit of " + named(request.name) + " from " + peer +
         ": not its owner");
  } else {
    logging::debug("Listener: audit of " + named(request.name) + " version " +
                   std::to_string(request.version) + " by " + peer + ": " + outcome.note);
  }
  const net::Message message = outcome.reply;
  co_await send_message(session, message, x.settings);
}

// Separates an error while deleting from a copy that was not found. Both still send an answer, so
// the asker is not left waiting.
asio::awaitable<void> answer_drop(Session& session, const net::DropRequest& request, Exchange& x) {
  const std::string peer = short_key(session.peer_key);
  std::string failure;
  bool dropped = false;
  try {
    dropped = co_await on_pool(x.pool, [&] {
      // An invalid name stops here, before discard_kept_copy is called, and is answered like an
      // unknown copy.
      return valid_copy_name(request.name) && discard_kept_copy(request.name, session.peer_key);
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  net::Answer answer{dropped, "", std::nullopt};
  if (!failure.empty()) {
    info("Listener: cannot drop the copy of " + named(request.name) + " of " + peer + ": " +
         failure);
    // The peer gets a fixed phrase; the details of the error stay in the local log.
    answer.reason = "cannot delete it";
  } else if (!dropped) {
    info("Listener: refused to drop " + named(request.name) + " for " + peer + ": not its owner");
    answer.reason = "no copy of yours by that name";
  } else {
    info("Listener: dropped the copy of " + named(request.name) + " at its owner " + peer +
         "'s request");
  }
  const net::Message message = answer;
  co_await send_message(session, message, x.settings);
}

// ---- Upkeep ----

namespace {

// Handles each copy in its own try block, so one that cannot be deleted is logged and the rest
// still have their turn. The result holds just the copies whose deletion succeeded.
std::vector<database_query::KeptCopy> drop_all(const std::vector<database_query::KeptCopy>& copies,
                                               const std::string& why) {
  std::vector<database_query::KeptCopy> dropped;
  for (const auto& copy : copies) {
    try {
      delete_kept_copy(copy);
      dropped.push_back(copy);
      info("Listener: deleted the copy of " + named(copy.name) + " of " +
           short_key(copy.owner_key) + ": " + why);
    } catch (const std::exception& e) {
      logging::write(logging::Level::kError, "Listener: cannot delete the copy of " +
                                                 named(copy.name) + " of " +
                                                 short_key(copy.owner_key) + ": " + e.what());
    }
  }
  return dropped;
}

}  // namespace

std::vector<database_query::KeptCopy> drop_incomplete_copies() {
  return drop_all(database_query::get_incomplete_shared_data(), "its swap did not complete");
}

std::vector<database_query::KeptCopy> drop_expired_copies(std::int64_t keep_days) {
  return drop_all(database_query::get_expired_shared_data(keep_days),
                  "its owner has not touched it for " + std::to_string(keep_days) + " days");
}

}  // namespace korvane::node::internal
