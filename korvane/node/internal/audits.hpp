// Audits of copies on peers, and the upkeep that follows from them. The owner challenges a
// holder with a fresh nonce and byte ranges of the copy; only the bytes of the copy give the
// right answer, which the owner works out from its own data file under the copy layer. Failed
// audits in a row drop the finger; the owner's own data file is healed from a holder before it
// is used for a challenge. The holder answers only the copy's owner, drops a copy its owner asks
// it to drop, and deletes copies that nobody touched for too long or whose swap never completed.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvane/crypto/sha256.hpp"
#include "korvane/net/messages.hpp"
#include "korvane/node/internal/copies.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/store/copy_upkeep.hpp"
#include "korvane/store/holder_records.hpp"

namespace korvane::node::internal {

// A copy up to this size is read whole by each audit, so one audit finds any damage; a larger
// one is sampled in kSampledRanges random ranges of kSampledRangeBytes.
constexpr std::uint64_t kWholeAuditBytes = 256 * 1024;
constexpr std::size_t kSampledRanges = 32;
constexpr std::uint32_t kSampledRangeBytes = 4096;

// ---- The owner's side ----

// The finger to audit, its holder's address (absent when it has no usable one) and its item
// (whose data file may be missing).
struct AuditPlan {
  database_query::AuditTarget target;
  LocalItem item;
  std::optional<PeerAddress> peer;
};
// Blocking. A holder not reached at its last try comes first once kUnreachableConfirmSeconds
// have passed since; otherwise the finger the audit schedule says is due (get_finger_due, with
// the audit period `period_seconds`). Absent when no finger is to be audited now.
std::optional<AuditPlan> plan_audit(const std::string& own_key, std::int64_t period_seconds);

// Data files whose SHA-256 was found right in this run, by item: hashed again only when the
// version or the file (size, modification time, inode) changed.
struct CheckedFile {
  std::int64_t version = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const CheckedFile&, const CheckedFile&) = default;
};
using CheckedFiles = std::map<std::int64_t, CheckedFile>;

// Blocking: "" when the item's data file is usable as recorded, else what is wrong with it
// ("is missing", "is damaged: ..."). An item without a recorded SHA-256 is taken as it is.
std::string data_file_fault(const LocalItem& item, CheckedFiles& checked);

// A challenge and the answer the holder of an intact copy gives.
struct Challenge {
  net::AuditRequest request;
  encryption::Sha256Digest expected{};
};
// Blocking: reads the ranges of the data file under the copy layer of the item's version.
// Absent for an empty copy (nothing to ask). Throws korvane::Error when the data file cannot be
// read or no longer has the item's size.
std::optional<Challenge> make_challenge(const LocalItem& item);

// The one place that decides whether an audit passed: the reply (absent when none came) against
// the expected answer. `why` says why not, for the log.
struct AuditVerdict {
  bool passed = false;
  std::string why;
};
AuditVerdict judge_audit(const std::optional<net::AuditReply>& reply,
                         const encryption::Sha256Digest& expected);

// Sends the challenge on an open session and returns the holder's reply. Throws ProtocolError
// (no reply within the timeout, a broken link, another message).
asio::awaitable<net::AuditReply> ask_audit(Session& session, const net::AuditRequest& request,
                                           const LinkSettings& settings);

// Tells the holder on the session to drop its copy of `name`, waiting at most `deadline` for
// its answer. Returns "" when it did, else why not; never throws.
asio::awaitable<std::string> ask_drop(Session& session, const std::string& name,
                                      const LinkSettings& settings, Deadline deadline);

// Blocking: records the verdict of the plan's finger (update_finger_quality, and either the
// failures in a row or the time unreached). A holder that answered wrongly or does not keep the
// copy fails in a row, and at `drop_after` failures in a row its finger goes. A holder that was
// not reached (no link, no answer) keeps its finger for `grace_seconds` from its first missed
// try; then the finger goes. Dropped fingers are remembered with their cause. The audit's time
// and outcome go to the audit schedule, which sets the next one within `period_seconds`.
struct AuditRecord {
  std::int64_t failures = 0;  // in a row, after this audit
  bool dropped = false;
  database_query::DropCause cause = database_query::DropCause::kAudits;
  std::optional<std::int64_t> unreached_since;  // not reached: since when (Unix seconds)
  std::optional<std::int64_t> returned_after;   // reached again after this many seconds away
};
AuditRecord record_audit_verdict(const AuditPlan& plan, bool passed, bool reached,
                                 std::int64_t drop_after, std::int64_t grace_seconds,
                                 std::int64_t now, std::int64_t period_seconds);

// Blocking: the holders of the item's current version that have a usable address, with their
// finger ids, in random order.
struct Holder {
  std::int64_t finger_id = 0;
  std::int64_t node_id = 0;
  PeerAddress peer;
};
std::vector<Holder> holders_of(const LocalItem& item);

// ---- The holder's side (requests on an incoming connection) ----

asio::awaitable<void> answer_audit(Session& session, const net::AuditRequest& request, Exchange& x);
asio::awaitable<void> answer_drop(Session& session, const net::DropRequest& request, Exchange& x);

// ---- Upkeep (blocking) ----

// Deletes the kept copies whose swap did not complete (no exchange survives a restart), or
// those not touched for `keep_days` days. Returns the copies deleted; one that cannot be
// deleted is left for the next sweep, with a log line.
std::vector<database_query::KeptCopy> drop_incomplete_copies();
std::vector<database_query::KeptCopy> drop_expired_copies(std::int64_t keep_days);

}  // namespace korvane::node::internal
