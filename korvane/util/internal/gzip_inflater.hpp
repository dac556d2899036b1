// The one gzip inflater of the library: gzip members streamed in pieces of input, inflated into
// room the caller gives. What may come between and after members (zero bytes, nothing, only
// another member) and how failures are named are the callers' rules, not the inflater's.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "korvane/util/bytes.hpp"

namespace korvane {

// Data that does not inflate; what() is zlib's reason ("invalid block type", ...).
class InflateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GzipInflater {
 public:
  // Throws std::bad_alloc when zlib cannot get memory, InflateError when it cannot start.
  GzipInflater();
  ~GzipInflater();
  // The stream state refers to itself: an inflater stays where it was built.
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // The next piece of input, once the last one is used up; it must stay valid until then.
  void give(ByteView input) noexcept { unread_ = input; }
  // The input given that is not read yet.
  ByteView unread() const noexcept { return unread_; }

  // True once a member has ended (its CRC-32 and length checked) and no next one is started.
  bool at_member_end() const noexcept { return at_member_end_; }
  // Starts the next member with the unread input.
  void next_member();

  // Inflates the unread input into `out` until `out` is full, the input is used up or the
  // member ends; returns the number of bytes written. With no room it still reads what needs
  // none (a member's trailer, say). Throws InflateError for data that does not inflate,
  // std::bad_alloc when zlib runs out of memory.
  std::size_t inflate(std::span<std::uint8_t> out);

 private:
  z_stream stream_{};
  ByteView unread_;
  bool at_member_end_ = false;
};

}  // namespace korvane
