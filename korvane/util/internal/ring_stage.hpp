// A stage thread fed a ring of reusable buffers: buffers are fed in, the stage's work runs on
// each in order on its own thread, and the worked buffers come out in the same order (or go on
// to a sink, such as the input of the next stage). The caller hands buffers back in after use,
// so a few buffers go round and memory stays bounded while the stages overlap.
//
// The stage's error travels in order: what was worked before it still comes out, then next()
// or finish() rethrows it. Stages of one ring share a stop source: an error of any of them,
// stop() or destroying one stops them all (their waits end, the work in hand finishes), so
// that no stage waits for buffers that will not come back.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "korvane/util/bounded_queue.hpp"
#include "korvane/util/internal/first_error.hpp"

namespace korvane {

template <class Buffer>
class RingStage {
 public:
  // Runs on the stage's thread for every buffer fed, in order. False when the stream ends with
  // this buffer: it is dropped and the output ends. An exception ends the output likewise, is
  // rethrown on the consumer's side after the buffers before it, and stops the ring.
  using Work = std::function<bool(Buffer&)>;
  // Receives the worked buffers on the stage's thread, instead of next().
  using Sink = std::function<void(Buffer&&)>;

  // Starts the stage's thread; at most `capacity` buffers wait on each side of it. `ring` is
  // the stop source shared with the other stages of the ring; a stage of its own when not given.
  RingStage(std::size_t capacity, Work work, Sink sink = {}, std::stop_source ring = {})
      : work_(std::move(work)),
        sink_(std::move(sink)),
        ring_(std::move(ring)),
        in_(capacity),
        out_(capacity) {
    thread_ = std::jthread([this] { run(ring_.get_token()); });
  }
  ~RingStage() { stop(); }
  RingStage(const RingStage&) = delete;
  RingStage& operator=(const RingStage&) = delete;

  // Feeds a buffer to the stage, waiting while `capacity` wait already. False (the buffer is
  // dropped) once the stage has ended or the ring is stopped. Any thread may call it.
  bool feed(Buffer buffer) { return in_.push(std::move(buffer), ring_.get_token()); }
  // No more buffers will be fed: the stage works what it has, then its output ends.
  void close() { in_.close(); }

  // The next worked buffer, in order; absent at the end of the output, when the ring was
  // stopped, or after stop(). Rethrows the stage's error once the buffers worked before it are
  // taken. Only without a sink.
  std::optional<Buffer> next() {
    std::optional<Buffer> buffer = out_.pop();
    if (!buffer) error_.rethrow();
    return buffer;
  }

  // Closes the input, waits for the stage to work what it has, then rethrows its error.
  void finish() {
    close();
    if (thread_.joinable()) thread_.join();
    error_.rethrow();
  }

  // Stops the ring and waits for this stage's thread; what it held is dropped.
  void stop() noexcept {
    ring_.request_stop();
    in_.cancel();
    out_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Set once the ring is stopped; for work that wants to leave a long step early.
  std::stop_token stop_token() const noexcept { return ring_.get_token(); }

 private:
  void run(const std::stop_token& stop) noexcept {
    try {
      while (std::optional<Buffer> buffer = in_.pop(stop)) {
        if (!work_(*buffer)) break;
        if (sink_) {
          sink_(std::move(*buffer));
        } else if (!out_.push(std::move(*buffer), stop)) {
          break;
        }
      }
    } catch (...) {
      error_.keep(std::current_exception());
      ring_.request_stop();
    }
    in_.cancel();  // nothing takes buffers any more: feed() says so at once
    out_.close();
  }

  Work work_;
  Sink sink_;
  std::stop_source ring_;
  BoundedQueue<Buffer> in_;
  BoundedQueue<Buffer> out_;
  FirstError error_;
  std::jthread thread_;  // last: started once everything it uses exists
};

}  // namespace korvane
