#include "korvane/util/internal/gzip_inflater.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace korvane {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper only

// zlib counts in 32-bit units; larger spans are handed over in slices of this size.
uInt slice(std::size_t available) {
  return static_cast<uInt>(std::min<std::size_t>(available, std::numeric_limits<uInt>::max()));
}

}  // namespace

GzipInflater::GzipInflater() {
  const int rc = inflateInit2(&stream_, kGzipWindowBits);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw InflateError(zError(rc));
}

GzipInflater::~GzipInflater() { inflateEnd(&stream_); }

void GzipInflater::next_member() {
  if (inflateReset(&stream_) != Z_OK) throw InflateError("cannot restart inflation");
  at_member_end_ = false;
}

std::size_t GzipInflater::inflate(std::span<std::uint8_t> out) {
  std::uint8_t no_room = 0;
  std::size_t written = 0;
  while (!at_member_end_) {
    // zlib does not write through next_in.
    stream_.next_in = const_cast<Bytef*>(unread_.data());
    stream_.avail_in = slice(unread_.size());
    stream_.next_out = written < out.size() ? out.data() + written : &no_room;
    stream_.avail_out = slice(out.size() - written);
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    const int rc = ::inflate(&stream_, Z_NO_FLUSH);
    unread_ = unread_.subspan(in_before - stream_.avail_in);
    written += out_before - stream_.avail_out;
    if (rc == Z_STREAM_END) {
      at_member_end_ = true;
    } else if (rc == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw InflateError(stream_.msg != nullptr ? stream_.msg : zError(rc));
    } else if (written == out.size() || unread_.empty()) {
      break;  // Z_OK or Z_BUF_ERROR: the room is full, or else the input is used up
    }
  }
  return written;
}

}  // namespace korvane
