// A byte string as one gzip member, and the contents of gzip members back, in memory.
#pragma once

#include <cstddef>
#include <optional>

#include "korvane/util/bytes.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/export.hpp"

namespace korvane::helpers {

// A corrupt, truncated or over-long gzip stream.
class KORVANE_EXPORT GzipError : public Error {
 public:
  using Error::Error;
};

// `data` as one gzip member: no file name, the current time as modification time, extra flags 2,
// operating system 255 (unknown), deflated at level 9 with a 32 KiB window.
KORVANE_EXPORT Bytes gzip(ByteView data);

// The concatenated contents of the gzip members in `data`. Zero bytes may follow a member; an
// empty input gives an empty result. Throws GzipError for a stream that ends inside a member, a
// member whose CRC-32 or length does not match, any other bytes after a member, and, when
// `max_output` is given, for output that would grow beyond `max_output` bytes. Data from peers
// should be given a cap: a few kilobytes of gzip can expand to gigabytes.
KORVANE_EXPORT Bytes gunzip(ByteView data, std::optional<std::size_t> max_output = std::nullopt);

}  // namespace korvane::helpers
