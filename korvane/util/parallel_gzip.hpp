// A gzip writer that deflates on every core: the input is cut into blocks that worker threads
// compress at level 9, each primed with the 32 KiB before it, and the pieces are joined in order
// into one ordinary gzip member. Not thread-safe: one thread calls write() and finish().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane::helpers {

// Receives the compressed stream piece by piece, in order. It is called on the thread that calls
// ParallelGzipWriter::write or finish; an exception it throws cancels the writer and travels
// out of that call.
using ByteSink = std::function<void(ByteView)>;

constexpr std::size_t kParallelGzipBlockBytes = 128 * 1024;

struct ParallelGzipOptions {
  // Worker threads; 0 means std::thread::hardware_concurrency() (at least 1).
  unsigned workers = 0;
  // Input bytes per block (at least 1); the output depends on it, not on the worker count.
  std::size_t block_bytes = kParallelGzipBlockBytes;
};

// Compresses everything given to write() into one gzip member (no file name, the current time
// as modification time, extra flags 2, operating system 255) whose body is one raw deflate
// stream at level 9 with a 32 KiB window; every block but the last ends on a byte boundary
// with a sync flush. Its bytes differ from single-threaded zlib output; its size is close.
//
// Memory stays bounded: at most about two blocks per worker are in flight, and write() waits
// for the oldest one when that many are. Failures (zlib, memory, the sink) throw from write()
// or finish(); the writer is then cancelled and every later call throws korvane::Error.
// Dropping the writer before finish() stops the workers and discards what was not emitted.
class KORVANE_EXPORT ParallelGzipWriter {
 public:
  explicit ParallelGzipWriter(ByteSink sink, const ParallelGzipOptions& options = {});
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  // Adds `data` to the stream. May hand finished blocks to the sink.
  void write(ByteView data);
  // Compresses what is left, hands the rest of the member (trailer included) to the sink and
  // stops the workers.
  void finish();

  // Input bytes taken so far, and compressed bytes handed to the sink so far.
  std::uint64_t bytes_in() const noexcept;
  std::uint64_t bytes_out() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::helpers
