/*
 * Decides on a swap in stages: room first, then the size cap, the small-file rule and last the
 * policy, so an early answer leaves later settings unread. SwapTerms keeps what it has read in
 * optionals, while the free functions build a new one per call and so read afresh. Reservations
 * join in through one process-wide counter, which the room check adds to the shared data size.
 */
#include "korvane/swap/accept_swicharoo.hpp"

#include <atomic>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "korvane/store/configuration.hpp"
#include "korvane/store/data_usage.hpp"
#include "korvane/util/logging.hpp"

namespace korvane::accept_swicharoo {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A numeric setting times its unit, in bytes. A missing, zero or negative setting gives 0, the
// strictest limit; a product beyond the range saturates.
std::uint64_t setting_bytes(std::string_view name, std::uint64_t unit) {
  const auto value = configuration::get_configuration_int(name);
  if (!value || *value <= 0) return 0;
  const auto number = static_cast<std::uint64_t>(*value);
  // Dividing the limit avoids overflow in the test itself: with a unit of 1024, 2^54 saturates
  // while 2^54 - 1 is still multiplied.
  if (number > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return number * unit;
}

std::uint64_t cached(std::optional<std::uint64_t>& slot, std::string_view name,
                     std::uint64_t unit) {
  // A result of 0 fills the slot as well, so a missing setting is not looked up again.
  if (!slot) slot = setting_bytes(name, unit);
  return *slot;
}

std::atomic<std::uint64_t> g_reserved{0};

void refuse(bool log, std::string_view reason) {
  if (log) logging::info(std::string("Listener: Swicharoo denied because ") + std::string(reason));
}

}  // namespace

bool SwapTerms::storage_space_enough(std::uint64_t peer_size) {
  // The reserved total is sampled together with the disk size and then kept; reservations made
  // later do not change this object's answer.
  if (!shared_size_) {
    const std::int64_t shared = database_query::get_shared_files_size();
    const std::uint64_t on_disk = shared > 0 ? static_cast<std::uint64_t>(shared) : 0;
    const std::uint64_t reserved = reserved_bytes();
    shared_size_ = on_disk > std::numeric_limits<std::uint64_t>::max() - reserved
                       ? std::numeric_limits<std::uint64_t>::max()
                       : on_disk + reserved;
  }
  const std::uint64_t allowance = cached(storage_allowance_, "max_storage_space_other_mb", kMiB);
  // The first comparison guards the unsigned subtraction. With 100 MiB allowed and 90 in use, a
  // peer file of 10 MiB still fits; with 101 in use the subtraction is never reached.
  return *shared_size_ <= allowance && peer_size <= allowance - *shared_size_;
}

bool SwapTerms::auto_accept_small_file(std::uint64_t peer_size) {
  // Returning here leaves policy_ unread, so policy_ may be dereferenced only after this method
  // has returned false.
  if (peer_size <= cached(accept_all_size_, "swicharoo_minsize_accept_all", 1)) return true;
  if (!policy_) {
    const auto value = configuration::get_configuration_value("swicharoo_policy");
    // A setting that is missing or not text leaves the outer optional filled and the inner one
    // empty, which equals no policy name.
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    policy_ = text ? std::optional<std::string>(*text) : std::nullopt;
  }
  return *policy_ == "GRANT_ALL";
}

bool SwapTerms::accepts(std::uint64_t own_size, std::uint64_t peer_size, bool log) {
  if (!storage_space_enough(peer_size)) {
    refuse(log, "we are full");
    return false;
  }
  if (peer_size > cached(max_file_size_, "swicharoo_file_maxsize_kb", kKiB)) {
    refuse(log, "their file is too big");
    return false;
  }
  if (auto_accept_small_file(peer_size)) return true;
  // The policy has been read by the small-file rule.
  const bool at_most_double = peer_size <= own_size || peer_size - own_size <= own_size;
  // The doubling test subtracts because 2 * own_size could wrap: for an own size of 100, a peer
  // size of 200 passes and 201 is refused.
  if (*policy_ == "MAX_DOUBLE" && !at_most_double) {
    refuse(log, "their file is more than twice ours");
    return false;
  }
  return true;
}

bool storage_space_enough_for_swicharoo(std::uint64_t peer_size) {
  return SwapTerms().storage_space_enough(peer_size);
}

bool auto_accept_small_file_for_swicharoo(std::uint64_t peer_size) {
  return SwapTerms().auto_accept_small_file(peer_size);
}

bool do_accept_swicharoo(std::uint64_t own_size, std::uint64_t peer_size, bool log) {
  return SwapTerms().accepts(own_size, peer_size, log);
}

SpaceReservation::SpaceReservation(std::uint64_t bytes) : bytes_(bytes) {
  g_reserved.fetch_add(bytes_);
}

SpaceReservation::SpaceReservation(SpaceReservation&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)) {}

SpaceReservation& SpaceReservation::operator=(SpaceReservation&& other) noexcept {
  // Without this check, a self-move would release the reservation and leave it at zero.
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// Zeroing bytes_ in the same step makes a repeated release subtract 0, as when the destructor
// follows an explicit call or a move.
void SpaceReservation::release() noexcept { g_reserved.fetch_sub(std::exchange(bytes_, 0)); }

std::uint64_t reserved_bytes() { return g_reserved.load(); }

}  // namespace korvane::accept_swicharoo
