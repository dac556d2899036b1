// Runs a stage of a restore on a thread of its own: the pieces of the stage before are copied
// into a few buffers that travel through a bounded queue, so that decrypting, inflating and
// writing overlap while memory stays bounded.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "korvane/restore/internal/byte_source.hpp"
#include "korvane/util/bounded_queue.hpp"

namespace korvane::restore_data {

class ThreadedSource final : public ByteSource {
 public:
  // Starts pulling from `upstream`, which from now on is used by that thread alone. `on_next`,
  // when set, runs on the consumer's thread at every next().
  explicit ThreadedSource(ByteSource& upstream, std::function<void()> on_next = {});
  // Stops the thread (it finishes the piece it is pulling) and waits for it.
  ~ThreadedSource() override;
  ThreadedSource(const ThreadedSource&) = delete;
  ThreadedSource& operator=(const ThreadedSource&) = delete;

  // The upstream's pieces in order, then its end, or its error where it happened (and the same
  // error again at every later call).
  ByteView next() override;

 private:
  struct Piece {
    Bytes bytes;               // empty at the end
    std::exception_ptr error;  // set instead of bytes when the upstream failed
  };

  void run() noexcept;

  ByteSource& upstream_;
  std::function<void()> on_next_;
  BoundedQueue<Piece> full_;
  BoundedQueue<Bytes> empty_;
  std::optional<Piece> current_;  // handed out by the last next(), recycled by the next one
  bool ended_ = false;
  std::exception_ptr error_;  // the upstream's error, once it arrived
  std::thread thread_;
};

}  // namespace korvane::restore_data
