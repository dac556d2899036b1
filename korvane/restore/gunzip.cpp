/*
 * Turns a pulled stream of gzip bytes into a pulled stream of plain bytes. A call asks the source
 * for another piece only once the inflater has used up the last one, and returns as soon as there
 * is output. An empty view means the end.
 */
#include "korvane/restore/internal/gunzip.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "korvane/restore/restore_data.hpp"
#include "korvane/util/internal/gzip_inflater.hpp"

namespace korvane::restore_data {

namespace {

constexpr std::size_t kOutBytes = 256 * 1024;

[[noreturn]] void corrupt(const std::string& reason) {
  throw RestoreError("corrupt archive: " + reason);
}

}  // namespace

struct Gunzip::Stream {
  GzipInflater inflater;
  bool finished = false;
  std::exception_ptr error;  // what failed, thrown again at every later call
  std::unique_ptr<std::uint8_t[]> out = std::make_unique_for_overwrite<std::uint8_t[]>(kOutBytes);
};

Gunzip::Gunzip(ByteSource& compressed)
    : stream_([] {
        try {
          return std::make_unique<Stream>();
        } catch (const InflateError&) {
          throw RestoreError("cannot set up inflation");
        }
      }()),
      compressed_(compressed) {}

Gunzip::~Gunzip() = default;

ByteView Gunzip::next() {
  Stream& s = *stream_;
  if (s.error) std::rethrow_exception(s.error);
  try {
    return inflate_next();
  } catch (...) {
    // Errors thrown by the source are kept as well, so a later call cannot resume half-way
    // through.
    s.error = std::current_exception();
    throw;
  }
}

ByteView Gunzip::inflate_next() {
  Stream& s = *stream_;
  GzipInflater& inflater = s.inflater;
  while (!s.finished) {
    if (inflater.unread().empty()) {
      const ByteView piece = compressed_.next();
      if (piece.empty()) {
        // The source may run dry only between members.
        if (!inflater.at_member_end()) corrupt("truncated (the compressed stream ends early)");
        s.finished = true;
        break;
      }
      inflater.give(piece);
    }
    std::size_t produced = 0;
    try {
      // More data after a complete member: only another gzip member may follow.
      if (inflater.at_member_end()) inflater.next_member();
      // A piece that inflates to 600 KiB needs at least three calls.
      produced = inflater.inflate(std::span(s.out.get(), kOutBytes));
    } catch (const InflateError& e) {
      corrupt(e.what());
    } catch (const std::bad_alloc&) {
      corrupt("out of memory");
    }
    // No output yet, say after header bytes alone, must not return: an empty view would read as
    // the end. Later calls overwrite this buffer.
    if (produced > 0) return ByteView(s.out.get(), produced);
  }
  return {};
}

}  // namespace korvane::restore_data
