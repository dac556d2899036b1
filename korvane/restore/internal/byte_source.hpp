// The stages of a restore hand bytes on as pieces pulled from a source: the decrypted data file,
// the inflated archive. One stage per concern, so that stages can later run on threads.
#pragma once

#include "korvane/util/bytes.hpp"

namespace korvane::restore_data {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece of the stream, valid until the next call; empty at the end (and after it).
  // Throws RestoreError or std::system_error; a stage that failed fails again when asked again,
  // so that an error is never taken for the end.
  virtual ByteView next() = 0;
};

// Reads `source` to its end, dropping the bytes.
inline void drain(ByteSource& source) {
  while (!source.next().empty()) {
  }
}

}  // namespace korvane::restore_data
