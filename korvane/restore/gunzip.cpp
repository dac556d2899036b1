#include "korvane/restore/internal/gunzip.hpp"

#include <zlib.h>

#include <exception>
#include <string>

#include "korvane/restore/restore_data.hpp"

namespace korvane::restore_data {

namespace {

constexpr std::size_t kOutBytes = 256 * 1024;
constexpr int kGzipOnly = 16 + MAX_WBITS;  // a gzip header and trailer, not a raw or zlib stream

}  // namespace

struct Gunzip::Stream {
  z_stream z{};
  bool at_member_end = false;  // the last member ended; more input must start a new one
  bool finished = false;
  std::exception_ptr error;  // what failed, thrown again at every later call
  std::unique_ptr<Bytef[]> out = std::make_unique_for_overwrite<Bytef[]>(kOutBytes);

  Stream() {
    if (inflateInit2(&z, kGzipOnly) != Z_OK) throw RestoreError("cannot set up inflation");
  }
  ~Stream() { inflateEnd(&z); }

  [[noreturn]] void corrupt(const char* fallback) const {
    throw RestoreError(std::string("corrupt archive: ") + (z.msg != nullptr ? z.msg : fallback));
  }
};

Gunzip::Gunzip(ByteSource& compressed)
    : stream_(std::make_unique<Stream>()), compressed_(compressed) {}

Gunzip::~Gunzip() = default;

ByteView Gunzip::next() {
  Stream& s = *stream_;
  if (s.error) std::rethrow_exception(s.error);
  try {
    return inflate_next();
  } catch (...) {
    s.error = std::current_exception();
    throw;
  }
}

ByteView Gunzip::inflate_next() {
  Stream& s = *stream_;
  while (!s.finished) {
    if (s.z.avail_in == 0) {
      const ByteView piece = compressed_.next();
      if (piece.empty()) {
        if (!s.at_member_end) s.corrupt("truncated (the compressed stream ends early)");
        s.finished = true;
        break;
      }
      // zlib does not write through next_in.
      s.z.next_in = const_cast<Bytef*>(piece.data());
      s.z.avail_in = static_cast<uInt>(piece.size());
    }
    if (s.at_member_end) {
      // More data after a complete member: only another gzip member may follow.
      if (inflateReset(&s.z) != Z_OK) s.corrupt("cannot restart inflation");
      s.at_member_end = false;
    }
    s.z.next_out = s.out.get();
    s.z.avail_out = kOutBytes;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.at_member_end = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.corrupt(rc == Z_MEM_ERROR ? "out of memory" : "does not inflate");
    }
    const std::size_t produced = kOutBytes - s.z.avail_out;
    if (produced > 0) return ByteView(s.out.get(), produced);
  }
  return {};
}

}  // namespace korvane::restore_data
