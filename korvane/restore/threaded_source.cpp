#include "korvane/restore/internal/threaded_source.hpp"

#include <utility>

namespace korvane::restore_data {

namespace {

constexpr std::size_t kBuffers = 4;

}  // namespace

ThreadedSource::ThreadedSource(ByteSource& upstream, std::function<void()> on_next)
    : upstream_(upstream), on_next_(std::move(on_next)), stage_(kBuffers, [this](Bytes& buffer) {
        const ByteView piece = upstream_.next();
        buffer.assign(piece.begin(), piece.end());
        return !buffer.empty();  // the upstream's end ends the stage's output
      }) {
  for (std::size_t i = 0; i < kBuffers; ++i) static_cast<void>(stage_.feed(Bytes()));
}

ByteView ThreadedSource::next() {
  if (on_next_) on_next_();
  if (current_) {
    // False once the stage has ended; the buffer is not needed then.
    static_cast<void>(stage_.feed(std::move(*current_)));
    current_.reset();
  }
  // The stage's error comes after the pieces before it, and again at every later call: a
  // consumer that asks again (libarchive reads on after a failed read) must not take the
  // silence after it for the end of the stream.
  current_ = stage_.next();
  if (!current_) return {};
  return *current_;
}

}  // namespace korvane::restore_data
