// Runs a stage of a restore on a thread of its own: the pieces of the stage before are copied
// into a few buffers that go round a ring stage, so that decrypting, inflating and writing
// overlap while memory stays bounded.
#pragma once

#include <functional>
#include <optional>

#include "korvane/restore/internal/byte_source.hpp"
#include "korvane/util/internal/ring_stage.hpp"

namespace korvane::restore_data {

class ThreadedSource final : public ByteSource {
 public:
  // Starts pulling from `upstream`, which from now on is used by that thread alone. `on_next`,
  // when set, runs on the consumer's thread at every next().
  explicit ThreadedSource(ByteSource& upstream, std::function<void()> on_next = {});
  // Stops the thread (it finishes the piece it is pulling) and waits for it.
  ~ThreadedSource() override = default;
  ThreadedSource(const ThreadedSource&) = delete;
  ThreadedSource& operator=(const ThreadedSource&) = delete;

  // The upstream's pieces in order, then its end, or its error where it happened (and the same
  // error again at every later call).
  ByteView next() override;

 private:
  ByteSource& upstream_;
  std::function<void()> on_next_;
  std::optional<Bytes> current_;  // handed out by the last next(), fed back by the next one
  // Last: its thread starts in its constructor and uses the members above.
  RingStage<Bytes> stage_;
};

}  // namespace korvane::restore_data
