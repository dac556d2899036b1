#include "korvane/util/gzip.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "korvane/util/internal/gzip_inflater.hpp"

namespace korvane::helpers {

namespace {

// zlib counts in 32-bit units; larger buffers are handed over in slices of this size.
constexpr std::size_t kMaxZlibSlice = std::numeric_limits<uInt>::max();
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr int kOsUnknown = 255;
constexpr std::size_t kGrowStep = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks the kernel to back the buffer's capacity with 2 MiB pages where it can: on this kind of
// machine the page faults of a 64 MiB result on 4 KiB pages cost as much as inflating it.
void advise_huge_pages(const Bytes& buffer) {
#ifdef MADV_HUGEPAGE
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

Bytes reserved(std::size_t capacity) {
  Bytes buffer;
  buffer.reserve(capacity);
  advise_huge_pages(buffer);
  return buffer;
}

// Lengthens `out` by one step, to at most `limit` bytes. A vector zero-fills what it adds, so
// the buffer grows in steps just ahead of zlib's writes inside a capacity reserved earlier.
void grow(Bytes& out, std::size_t limit) {
  const std::size_t wanted = std::min(limit, out.size() + kGrowStep);
  if (wanted > out.capacity()) {
    Bytes bigger = reserved(std::min(limit, std::max(wanted, out.capacity() * 2)));
    bigger.assign(out.begin(), out.end());
    out.swap(bigger);
  }
  out.resize(wanted);
}

uInt slice(std::size_t available) { return static_cast<uInt>(std::min(available, kMaxZlibSlice)); }

std::string zlib_message(const z_stream& stream, int rc) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(rc);
}

struct DeflateEnd {
  void operator()(z_stream* stream) const noexcept { deflateEnd(stream); }
};

void check_init(int rc, const char* what) {
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw GzipError(std::string(what) + ": " + zError(rc));
}

// Hands zlib the next slices of input and output; returns the updated positions via the stream.
void feed(z_stream& stream, ByteView in, std::size_t in_pos, Bytes& out, std::size_t out_pos) {
  stream.next_in = const_cast<Bytef*>(in.data() + in_pos);
  stream.avail_in = slice(in.size() - in_pos);
  stream.next_out = out.data() + out_pos;
  stream.avail_out = slice(out.size() - out_pos);
}

// The largest expansion deflate reaches is a little under 1032 to 1.
constexpr std::size_t kMaxDeflateRatio = 1032;
constexpr std::size_t kFirstGuess = 64 * 1024;
constexpr std::size_t kCountingBytes = 64 * 1024;
constexpr std::size_t kGzipOverhead = 18;  // header and trailer of a member without options

// Inflates the gzip members of a byte string one after the other; zero bytes may follow a
// member. The stream state refers to itself, so an object stays where it was built.
class Inflater {
 public:
  explicit Inflater(ByteView in) {
    try {
      engine_.emplace();
    } catch (const InflateError& e) {
      throw GzipError(std::string("gunzip: ") + e.what());
    }
    engine_->give(in);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // True once the last member and the zero bytes after it are read.
  bool done() const noexcept { return done_; }

  // Writes up to `space` bytes to `out` and returns how many; stops early only at the end of
  // the data. With no space left it still reads what needs no room (a member's trailer, say).
  std::size_t run(std::uint8_t* out, std::size_t space) {
    std::size_t written = 0;
    while (!done_) {
      if (!in_member_ && !start_member()) break;
      try {
        written += engine_->inflate(std::span(out + written, space - written));
      } catch (const InflateError& e) {
        throw GzipError(std::string("gunzip: ") + e.what());
      }
      if (engine_->at_member_end()) {
        in_member_ = false;
        continue;
      }
      // The output is full, or else the input has run out.
      if (written == space) break;
      throw GzipError("gunzip: the stream ends inside a member");
    }
    return written;
  }

 private:
  // Moves to the next member; false (and done) when only zero bytes are left after a member,
  // or when the data is empty.
  bool start_member() {
    ByteView rest = engine_->unread();
    if (started_) {
      while (!rest.empty() && rest.front() == 0) rest = rest.subspan(1);
      engine_->give(rest);
    }
    if (rest.empty()) {
      done_ = true;
      return false;
    }
    if (started_) engine_->next_member();
    started_ = in_member_ = true;
    return true;
  }

  std::optional<GzipInflater> engine_;
  bool in_member_ = false;
  bool started_ = false;
  bool done_ = false;
};

// The first buffer size: the length a gzip member's trailer states (modulo 2^32) when the data
// looks like gzip and the length is one deflate can reach from this much input, else a small
// guess. Never above `limit`. The stated length is only a hint: a wrong one costs time, not
// correctness.
std::size_t first_guess(ByteView data, std::size_t limit) {
  std::size_t guess = kFirstGuess;
  if (data.size() >= kGzipOverhead && data[0] == 0x1f && data[1] == 0x8b) {
    const ByteView tail = data.last(4);
    const std::size_t stated =
        tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::size_t>(tail[3]) << 24;
    const std::size_t reachable =
        data.size() > std::numeric_limits<std::size_t>::max() / kMaxDeflateRatio
            ? std::numeric_limits<std::size_t>::max()
            : data.size() * kMaxDeflateRatio;
    if (stated > 0 && stated <= reachable) guess = stated;
  }
  return std::min(guess, limit);
}

// Inflates into `out` up to its capacity, lengthening it in steps just ahead of zlib's writes
// (a vector zero-fills what it adds), and leaves it at the bytes produced.
void fill(Inflater& inflater, Bytes& out) {
  std::size_t filled = out.size();
  for (;;) {
    filled += inflater.run(out.data() + filled, out.size() - filled);
    if (inflater.done()) break;
    if (out.size() == out.capacity()) {
      inflater.run(out.data() + filled, 0);  // what needs no room, such as a trailer
      break;
    }
    out.resize(std::min(out.capacity(), out.size() + kGrowStep));
  }
  out.resize(filled);
}

// The number of bytes the rest of the stream holds, read through a small buffer. Throws
// GzipError when it is more than `budget`.
std::size_t count_rest(Inflater& inflater, std::size_t budget) {
  Bytes scratch(kCountingBytes);
  std::size_t counted = 0;
  while (!inflater.done()) {
    if (counted == budget) {
      inflater.run(scratch.data(), 0);
      if (!inflater.done()) throw GzipError("gunzip: output exceeds the size cap");
      break;
    }
    counted += inflater.run(scratch.data(), std::min(scratch.size(), budget - counted));
  }
  return counted;
}

}  // namespace

Bytes gzip(ByteView data) {
  z_stream stream{};
  check_init(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                          Z_DEFAULT_STRATEGY),
             "gzip");
  std::unique_ptr<z_stream, DeflateEnd> owner(&stream);
  // zlib derives the extra flags from the level (2 for level 9); the rest is set here.
  gz_header header{};
  header.time = static_cast<uLong>(std::time(nullptr));
  header.os = kOsUnknown;
  check_init(deflateSetHeader(&stream, &header), "gzip");

  Bytes out = reserved(deflateBound(&stream, data.size()));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  for (;;) {
    if (out_pos == out.size()) grow(out, std::numeric_limits<std::size_t>::max());
    feed(stream, data, in_pos, out, out_pos);
    const uInt in_before = stream.avail_in;
    const uInt out_before = stream.avail_out;
    const bool last = in_pos + in_before == data.size();
    const int rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    in_pos += in_before - stream.avail_in;
    out_pos += out_before - stream.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw GzipError("gzip: " + zlib_message(stream, rc));
  }
  out.resize(out_pos);
  return out;
}

Bytes gunzip(ByteView data, std::optional<std::size_t> max_output) {
  // One byte past the cap lets an over-long stream show itself.
  const std::size_t limit = max_output && *max_output < std::numeric_limits<std::size_t>::max()
                                ? *max_output + 1
                                : std::numeric_limits<std::size_t>::max();
  Inflater inflater(data);
  Bytes out = reserved(first_guess(data, limit));
  fill(inflater, out);
  if (!inflater.done()) {
    if (out.size() == limit) throw GzipError("gunzip: output exceeds the size cap");
    // The guess was short. Growing by doubling would hold the old and the new buffer side by
    // side (three times the output at its peak); instead the rest is only counted, the first
    // buffer goes, and the stream is read again into a buffer of its exact size.
    const std::size_t total = out.size() + count_rest(inflater, limit - out.size());
    Bytes().swap(out);
    Inflater again(data);
    Bytes exact = reserved(total);
    fill(again, exact);
    if (!again.done()) throw GzipError("gunzip: the stream could not be read twice alike");
    out.swap(exact);
  }
  if (max_output && out.size() > *max_output)
    throw GzipError("gunzip: output exceeds the size cap");
  // A stated length far above the real one leaves unused room behind.
  if (out.capacity() - out.size() > std::max(kGrowStep, out.size() / 4)) out.shrink_to_fit();
  return out;
}

}  // namespace korvane::helpers
