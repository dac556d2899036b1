// A gzip writer that deflates on every core: the input is cut into blocks that worker threads
// compress at level 9 with libdeflate, each into a gzip member of its own that carries its size
// in its header, and the members are joined in order into one gzip stream (the blocked form of
// korvane/util/internal/gzip_blocks.hpp, which a restore inflates on several threads again).
// Not thread-safe: one thread calls write() and finish().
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

// Blocks compressed without the data before them lose some matches: at 1 MiB the stream of a
// tar of source headers stays within 0.3% of `gzip -9` (BENCHMARKS.md has the measurements).
constexpr std::size_t kParallelGzipBlockBytes = std::size_t{1} << 20;

struct ParallelGzipOptions {
  // Worker threads; 0 means std::thread::hardware_concurrency() (at least 1).
  unsigned workers = 0;
  // Input bytes per block (at least 1, at most 2 MiB, the most a member of the blocked form
  // may hold); the output depends on it, not on the worker count.
  std::size_t block_bytes = kParallelGzipBlockBytes;
};

// Compresses everything given to write() into a gzip stream of one member per block (at least
// one member, also for empty input): no file name, extra flags 2, operating system 255, the
// current time as modification time of the first member and none (0) in the others, and the
// member's size in the extra field. Every gzip reader reads the members as one stream.
//
// Memory stays bounded: at most about two blocks per worker are in flight, and write() waits
// for the oldest one when that many are. Failures (deflate, memory, the sink) throw from
// write() or finish(); the writer is then cancelled and every later call throws korvane::Error.
// Dropping the writer before finish() stops the workers and discards what was not emitted.
class KORVANE_EXPORT ParallelGzipWriter {
 public:
  explicit ParallelGzipWriter(ByteSink sink, const ParallelGzipOptions& options = {});
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  // Adds `data` to the stream. May hand finished blocks to the sink.
  void write(ByteView data);
  // Compresses what is left, hands the last members to the sink and stops the workers.
  void finish();

  // Input bytes taken so far, and compressed bytes handed to the sink so far.
  std::uint64_t bytes_in() const noexcept;
  std::uint64_t bytes_out() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::helpers
