// Holders for secret bytes and texts (private key texts and DER forms, data keys): move-only,
// and the memory they held is zeroed when they die, when they take a new value and when they
// are moved from, so no stale copy of the secret is left in memory the process gives back.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane {

// Zeroes `size` bytes at `data` in a way the compiler does not remove as a dead store.
KORVANE_EXPORT void secure_wipe(void* data, std::size_t size) noexcept;

// Zeroes the whole storage of `buffer` (also what lies between its size and its capacity) and
// empties it, keeping the storage.
template <class Buffer>
void secure_wipe(Buffer& buffer) noexcept {
  buffer.resize(buffer.capacity());  // never reallocates
  secure_wipe(buffer.data(), buffer.size());
  buffer.clear();
}

// Owns a Bytes or std::string holding a secret. Hazard: anything that makes the buffer grow
// (appending past its capacity) leaves a copy behind in freed memory; size the buffer before
// the secret goes in.
template <class Buffer>
class Secret {
 public:
  Secret() noexcept = default;
  // Takes `value`'s storage. A short string kept inside the string object itself is copied;
  // the copy left in `value` is wiped.
  explicit Secret(Buffer&& value) noexcept : value_(std::move(value)) { secure_wipe(value); }
  Secret(Secret&& other) noexcept : Secret(std::move(other.value_)) {}
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  const Buffer& get() const noexcept { return value_; }
  auto* data() noexcept { return value_.data(); }
  const auto* data() const noexcept { return value_.data(); }
  std::size_t size() const noexcept { return value_.size(); }
  bool empty() const noexcept { return value_.empty(); }

  // Shortens the content to `size` bytes (when longer) and zeroes the bytes cut off.
  void truncate(std::size_t size) noexcept {
    if (size >= value_.size()) return;
    secure_wipe(value_.data() + size, value_.size() - size);
    value_.resize(size);
  }
  // Zeroes the content and empties the holder.
  void wipe() noexcept { secure_wipe(value_); }
  // Hands the content over unwiped; the caller takes over the duty to wipe it.
  Buffer release() noexcept { return std::exchange(value_, Buffer()); }

 private:
  Buffer value_;
};

using SecretBytes = Secret<Bytes>;
using SecretString = Secret<std::string>;

}  // namespace korvane
