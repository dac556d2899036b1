// Whether this node accepts a peer's file in a swap ("swicharoo") for one of its own items. The
// swap settings and the shared data size are read from the node database and the data folder
// at every decision. Sizes are in bytes; a negative size handed over as unsigned is so large
// that it is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::accept_swicharoo {

// The values of `swicharoo_policy` that the decision knows; any other text acts as neither.
inline constexpr std::string_view kPolicyNames[] = {"GRANT_ALL", "MAX_DOUBLE"};

// True when the shared data, the space reserved for copies under way and the peer file stay
// within `max_storage_space_other_mb` MiB.
KORVANE_EXPORT bool storage_space_enough_for_swicharoo(std::uint64_t peer_size);

// True when the peer file is at most `swicharoo_minsize_accept_all` bytes, or else the policy
// is "GRANT_ALL".
KORVANE_EXPORT bool auto_accept_small_file_for_swicharoo(std::uint64_t peer_size);

// The swap decision, rule by rule: refused when there is no room ("we are full"), when the
// peer file is above `swicharoo_file_maxsize_kb` KiB ("their file is too big"); accepted when
// the small-file rule accepts it; under "MAX_DOUBLE" refused when the peer file is more than
// twice the own one ("their file is more than twice ours"); otherwise accepted. With `log`, a
// refusal is written to the program's log as an information line "Listener: Swicharoo denied
// because ...". Limits are inclusive. A missing or zero numeric setting counts as 0 bytes.
KORVANE_EXPORT bool do_accept_swicharoo(std::uint64_t own_size, std::uint64_t peer_size,
                                        bool log = true);

// The same decision for many own sizes against one peer file and one state of the node: each
// setting, and the shared data size, is read the first time a rule needs it and then kept for
// the life of the object. Deciding once per object is exactly do_accept_swicharoo.
class KORVANE_EXPORT SwapTerms {
 public:
  bool storage_space_enough(std::uint64_t peer_size);
  bool auto_accept_small_file(std::uint64_t peer_size);
  bool accepts(std::uint64_t own_size, std::uint64_t peer_size, bool log);

 private:
  std::optional<std::uint64_t> shared_size_;
  std::optional<std::uint64_t> storage_allowance_;
  std::optional<std::uint64_t> max_file_size_;
  std::optional<std::uint64_t> accept_all_size_;
  std::optional<std::optional<std::string>> policy_;  // absent until read; then the text, if any
};

// Space promised to a copy from the moment it is accepted until it is kept or dropped: offers
// that arrive at once are judged against what is left, not each against the same free space.
// The reservations of the whole process add up; each one is given back when it is released or
// destroyed. Thread-safe.
class KORVANE_EXPORT SpaceReservation {
 public:
  SpaceReservation() = default;
  explicit SpaceReservation(std::uint64_t bytes);
  SpaceReservation(SpaceReservation&& other) noexcept;
  SpaceReservation& operator=(SpaceReservation&& other) noexcept;
  SpaceReservation(const SpaceReservation&) = delete;
  SpaceReservation& operator=(const SpaceReservation&) = delete;
  ~SpaceReservation() { release(); }

  void release() noexcept;
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// The bytes all live reservations of this process hold.
KORVANE_EXPORT std::uint64_t reserved_bytes();

}  // namespace korvane::accept_swicharoo
