#include "korvane/util/parallel_gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvane/util/bounded_queue.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/helpers.hpp"
#include "korvane/util/internal/thread_group.hpp"

namespace korvane::helpers {

namespace {

constexpr std::size_t kWindowBytes = 32 * 1024;  // what a deflate match can reach back
constexpr int kRawWindowBits = -15;              // 32 KiB window, no zlib or gzip wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kMaxBlockBytes = std::size_t{64} << 20;
constexpr unsigned kBlocksPerWorker = 2;
// Room for the empty stored block a sync flush appends, which deflateBound does not count.
constexpr std::size_t kFlushMarginBytes = 16;
constexpr std::uint8_t kOsUnknown = 255;
constexpr std::uint8_t kExtraFlagsBest = 2;

// One block of the input and, once a worker is done with it, its compressed form.
struct Block {
  Bytes input;
  Bytes dictionary;  // the stream's last 32 KiB (or less) before `input`
  Bytes output;
  bool last = false;
  uLong crc = 0;
  // Set by the worker under the writer's mutex; the fields above are the worker's until then.
  bool done = false;
  std::exception_ptr error;
};

void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void check_zlib(int rc, const z_stream& stream, const char* what) {
  if (rc == Z_OK) return;
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  throw GzipError(std::string("parallel gzip: ") + what + ": " +
                  (stream.msg != nullptr ? stream.msg : zError(rc)));
}

// A raw deflate stream at level 9, reset for every block a worker takes.
class Deflater {
 public:
  Deflater() {
    check_zlib(deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemLevel,
                            Z_DEFAULT_STRATEGY),
               stream_, "init");
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses the block's input, primed with its dictionary, into its output: ended with a
  // sync flush (so the next block starts on a byte boundary) or, for the last block, as the
  // final block of the stream. Also sets the block's CRC-32.
  void compress(Block& block) {
    check_zlib(deflateReset(&stream_), stream_, "reset");
    if (!block.dictionary.empty()) {
      check_zlib(deflateSetDictionary(&stream_, block.dictionary.data(),
                                      static_cast<uInt>(block.dictionary.size())),
                 stream_, "dictionary");
    }
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    block.output.resize(deflateBound(&stream_, block.input.size()) + kFlushMarginBytes);
    stream_.next_in = block.input.data();
    stream_.avail_in = static_cast<uInt>(block.input.size());
    std::size_t produced = 0;
    for (;;) {
      stream_.next_out = block.output.data() + produced;
      stream_.avail_out = static_cast<uInt>(block.output.size() - produced);
      const int rc = deflate(&stream_, flush);
      produced = block.output.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) break;
      // A sync flush is complete once deflate returns with output space to spare.
      if (rc == Z_OK && !block.last && stream_.avail_out != 0) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) check_zlib(rc, stream_, "deflate");
      block.output.resize(block.output.size() * 2);
    }
    block.output.resize(produced);
    block.crc = crc32_z(crc32_z(0, nullptr, 0), block.input.data(), block.input.size());
  }

 private:
  z_stream stream_{};
};

unsigned worker_count(const ParallelGzipOptions& options) {
  const unsigned count =
      options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
  return std::max(count, 1u);
}

std::size_t queue_capacity(const ParallelGzipOptions& options) {
  return std::size_t{worker_count(options)} * kBlocksPerWorker;
}

}  // namespace

struct ParallelGzipWriter::State {
  State(ByteSink sink_fn, const ParallelGzipOptions& options)
      : sink(std::move(sink_fn)), block_bytes(options.block_bytes), queue(queue_capacity(options)) {
    if (block_bytes == 0 || block_bytes > kMaxBlockBytes) {
      throw Error("parallel gzip: the block size must be between 1 byte and 64 MiB");
    }
    const unsigned count = worker_count(options);
    max_in_flight = std::size_t{count} * kBlocksPerWorker;
    filling = take_spare();
    for (unsigned i = 0; i < count; ++i) {
      workers.spawn([this](const std::stop_token& stop) { work(stop); });
    }
  }

  ~State() { stop(); }

  // ---- Worker side ----

  void work(const std::stop_token& stop) noexcept {
    std::optional<Deflater> deflater;
    while (std::optional<Block*> taken = queue.pop(stop)) {
      Block* block = *taken;
      std::exception_ptr error;
      try {
        if (!deflater) deflater.emplace();
        deflater->compress(*block);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        block->error = error;
        block->done = true;
      }
      block_done.notify_all();
    }
  }

  // Stops the workers (each finishes the block it holds) and waits for them.
  void stop() noexcept { workers.stop(); }

  // ---- Caller side ----

  std::unique_ptr<Block> take_spare() {
    if (spare.empty()) {
      auto block = std::make_unique<Block>();
      block->input.reserve(block_bytes);
      return block;
    }
    auto block = std::move(spare.back());
    spare.pop_back();
    block->input.clear();
    return block;
  }

  void remember_window(const Bytes& input) {
    if (input.size() >= kWindowBytes) {
      window.assign(input.end() - kWindowBytes, input.end());
      return;
    }
    window.insert(window.end(), input.begin(), input.end());
    if (window.size() > kWindowBytes) {
      window.erase(window.begin(), window.end() - kWindowBytes);
    }
  }

  // Queues the block being filled for the workers, waiting first while too many are in flight.
  void submit(bool last) {
    drain(max_in_flight - 1);
    Block& block = *filling;
    block.dictionary = window;
    block.last = last;
    block.done = false;
    block.error = nullptr;
    remember_window(block.input);
    in_flight.push_back(std::move(filling));
    // Never waits: the queue holds as many blocks as may be in flight.
    static_cast<void>(queue.push(&block));
    filling = take_spare();
    emit_ready();
  }

  bool front_done() {
    std::lock_guard lock(mutex);
    return in_flight.front()->done;
  }

  // Hands the finished blocks at the front to the sink, without waiting.
  void emit_ready() {
    while (!in_flight.empty() && front_done()) emit_front();
  }

  // Hands blocks to the sink in order, waiting for them, until at most `keep` are in flight.
  void drain(std::size_t keep) {
    while (in_flight.size() > keep) {
      {
        std::unique_lock lock(mutex);
        block_done.wait(lock, [&] { return in_flight.front()->done; });
      }
      emit_front();
    }
  }

  void emit_front() {
    std::unique_ptr<Block> block = std::move(in_flight.front());
    in_flight.pop_front();
    if (block->error) std::rethrow_exception(block->error);
    if (!header_sent) {
      std::array<std::uint8_t, 10> header{0x1f, 0x8b, Z_DEFLATED, 0};
      put_le32(header.data() + 4, static_cast<std::uint32_t>(std::time(nullptr)));
      header[8] = kExtraFlagsBest;
      header[9] = kOsUnknown;
      emit(header);
      header_sent = true;
    }
    crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(block->input.size()));
    emit(block->output);
    spare.push_back(std::move(block));
  }

  void emit(ByteView bytes) {
    sink(bytes);
    bytes_out += bytes.size();
  }

  void check_usable() const {
    if (broken) throw Error("parallel gzip: the writer was cancelled by an earlier error");
    if (finished) throw Error("parallel gzip: the writer is finished");
  }

  // Runs a step of the caller's side; on any error the pipeline is stopped for good.
  template <class Step>
  void guarded(Step step) {
    check_usable();
    try {
      step();
    } catch (...) {
      broken = true;
      stop();
      throw;
    }
  }

  ByteSink sink;
  std::size_t block_bytes;
  std::size_t max_in_flight = 0;

  // Shared with the workers: the blocks' done/error under `mutex`.
  std::mutex mutex;
  std::condition_variable block_done;
  BoundedQueue<Block*> queue;  // submitted, not yet taken by a worker

  // The caller's alone.
  std::deque<std::unique_ptr<Block>> in_flight;  // submitted, in stream order
  std::vector<std::unique_ptr<Block>> spare;
  std::unique_ptr<Block> filling;
  Bytes window;  // the last 32 KiB submitted
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  bool header_sent = false;
  bool finished = false;
  bool broken = false;

  // Last, so that the workers are stopped and joined before anything they use goes.
  ThreadGroup workers;
};

ParallelGzipWriter::ParallelGzipWriter(ByteSink sink, const ParallelGzipOptions& options)
    : state_(std::make_unique<State>(std::move(sink), options)) {}

ParallelGzipWriter::~ParallelGzipWriter() = default;

void ParallelGzipWriter::write(ByteView data) {
  State& s = *state_;
  s.guarded([&] {
    while (!data.empty()) {
      // A full block waits for more input, so that the last block is never an empty one
      // unless the whole input is empty.
      if (s.filling->input.size() == s.block_bytes) s.submit(false);
      const std::size_t take = std::min(data.size(), s.block_bytes - s.filling->input.size());
      s.filling->input.insert(s.filling->input.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
      s.bytes_in += take;
    }
  });
}

void ParallelGzipWriter::finish() {
  State& s = *state_;
  s.guarded([&] {
    s.submit(true);
    s.drain(0);
    std::array<std::uint8_t, 8> trailer{};
    put_le32(trailer.data(), static_cast<std::uint32_t>(s.crc));
    put_le32(trailer.data() + 4, static_cast<std::uint32_t>(s.bytes_in));
    s.emit(trailer);
    s.finished = true;
    s.stop();
  });
}

std::uint64_t ParallelGzipWriter::bytes_in() const noexcept { return state_->bytes_in; }
std::uint64_t ParallelGzipWriter::bytes_out() const noexcept { return state_->bytes_out; }

}  // namespace korvane::helpers
