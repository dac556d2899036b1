#include "korvane/util/parallel_gzip.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvane/util/bounded_queue.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/internal/gzip_blocks.hpp"
#include "korvane/util/internal/thread_group.hpp"

namespace korvane::helpers {

namespace {

constexpr unsigned kBlocksPerWorker = 2;

// One block of the input and, once a worker is done with it, its member.
struct Block {
  Bytes input;
  Bytes output;
  // Set by the worker under the writer's mutex; the fields above are the worker's until then.
  bool done = false;
  std::exception_ptr error;
};

void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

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
    if (block_bytes == 0 || block_bytes > gzip_blocks::kMaxBlockBytes) {
      throw Error("parallel gzip: the block size must be between 1 byte and 2 MiB");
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
    std::optional<gzip_blocks::BlockCompressor> compressor;
    while (std::optional<Block*> taken = queue.pop(stop)) {
      Block* block = *taken;
      std::exception_ptr error;
      try {
        if (!compressor) compressor.emplace();
        compressor->compress(block->input, block->output);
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

  // Queues the block being filled for the workers, waiting first while too many are in flight.
  void submit() {
    drain(max_in_flight - 1);
    Block& block = *filling;
    block.done = false;
    block.error = nullptr;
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
    if (!first_sent) {
      // The stream's time is that of its first member; the others carry none.
      put_le32(block->output.data() + gzip_blocks::kMtimeOffset,
               static_cast<std::uint32_t>(std::time(nullptr)));
      first_sent = true;
    }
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
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  bool first_sent = false;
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
      if (s.filling->input.size() == s.block_bytes) s.submit();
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
    s.submit();
    s.drain(0);
    s.finished = true;
    s.stop();
  });
}

std::uint64_t ParallelGzipWriter::bytes_in() const noexcept { return state_->bytes_in; }
std::uint64_t ParallelGzipWriter::bytes_out() const noexcept { return state_->bytes_out; }

}  // namespace korvane::helpers
