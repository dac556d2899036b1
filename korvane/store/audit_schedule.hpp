// When each finger is audited (table `finger_audited`): the last audit, how it went, and when
// the next one is due. Every finger at its item's current version is audited at least once per
// audit period: a finger first seen gets a due time drawn evenly over most of the period, so
// that the audits of many fingers spread out rather than come in bursts, and after each audit
// the next is due a little before a whole period has passed (the jitter keeps them spread). A
// finger is not audited again within a tenth of the period unless its last audit failed. The
// A round with nothing due may audit early, within those bounds. The table is made on first use
// and kept across restarts. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/store/copy_upkeep.hpp"
#include "korvane/util/export.hpp"

namespace korvane::database_query {

// How an audit went.
enum class AuditOutcome : std::int64_t {
  kFailed = 0,      // a wrong answer, or the copy not kept
  kPassed = 1,      // the holder proved it keeps the copy
  kNotReached = 2,  // the holder could not be reached (no link, no answer)
};

// A finger's audit record: its last audit (absent before the first) and the next one due.
struct KORVANE_EXPORT FingerAudit {
  std::int64_t finger_id = 0;
  std::optional<std::int64_t> last_unixtime;
  std::optional<AuditOutcome> outcome;
  std::int64_t due_unixtime = 0;
  std::int64_t audits = 0;  // how many were recorded
  friend bool operator==(const FingerAudit&, const FingerAudit&) = default;
};

// The share of the period over which the first audits of new fingers are drawn, and the range
// of the share of the period after an audit at which the next one is due.
inline constexpr double kFirstAuditSpread = 0.8;
inline constexpr double kNextAuditEarliest = 0.8;
inline constexpr double kNextAuditLatest = 0.95;

// Gives each finger without a record a due time in [now, now + kFirstAuditSpread * period] and
// forgets the records of fingers that are gone (committed).
KORVANE_EXPORT void schedule_new_fingers(std::int64_t now, std::int64_t period_seconds);

// The finger to audit now, among the fingers at their item's current version whose holder has
// a node row and was reached at its last try (the others wait for their retry, see
// get_unreached_finger_due): one whose last audit failed (the most failures in a row first),
// else the one whose audit is the longest overdue. When none is due, the one due next whose
// last audit is at least a tenth of the period old (never audited counts as old), so that a
// node with time to spare finds a lost copy sooner; absent when there is none. New fingers are
// scheduled first.
KORVANE_EXPORT std::optional<AuditTarget> get_finger_due(std::int64_t now,
                                                         std::int64_t period_seconds);

// How many fingers are due at `now` (as get_finger_due counts them).
KORVANE_EXPORT std::int64_t count_fingers_due(std::int64_t now);

// Records an audit of the finger at `now` and when the next is due: after a pass, between
// kNextAuditEarliest and kNextAuditLatest of the period later (drawn at random); after a
// failure or a holder not reached, as soon as the holder's retry allows (committed).
KORVANE_EXPORT void record_audit_time(std::int64_t finger_id, AuditOutcome outcome,
                                      std::int64_t now, std::int64_t period_seconds);

// Moves the finger's next audit to `due` without recording an audit, for a finger that cannot
// be audited now (its item unreadable, or nothing to ask), so that it does not hold back the
// fingers behind it (committed).
KORVANE_EXPORT void postpone_audit(std::int64_t finger_id, std::int64_t due);

// The finger's record, when it has one.
KORVANE_EXPORT std::optional<FingerAudit> get_finger_audit(std::int64_t finger_id);

// The records of every finger of an item, by finger id.
KORVANE_EXPORT std::vector<FingerAudit> get_item_audits(std::int64_t data_id);

// What a user sees of an item's copies and audits: its version, its fingers at that version,
// and the latest audit of any of its fingers (absent before the first).
struct KORVANE_EXPORT ItemAudits {
  std::int64_t version = 0;
  std::int64_t current_fingers = 0;
  std::optional<FingerAudit> last;
};
KORVANE_EXPORT ItemAudits get_item_audit_summary(std::int64_t data_id);

// "YYYY-MM-DD HH:MM:SS" in UTC.
KORVANE_EXPORT std::string utc_time_text(std::int64_t unixtime);

// "passed", "failed", "holder not reached".
KORVANE_EXPORT const char* outcome_text(AuditOutcome outcome);

}  // namespace korvane::database_query
