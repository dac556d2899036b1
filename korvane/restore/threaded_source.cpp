#include "korvane/restore/internal/threaded_source.hpp"

#include <utility>

namespace korvane::restore_data {

namespace {

constexpr std::size_t kBuffers = 4;

}  // namespace

ThreadedSource::ThreadedSource(ByteSource& upstream, std::function<void()> on_next)
    : upstream_(upstream), on_next_(std::move(on_next)), full_(kBuffers), empty_(kBuffers) {
  for (std::size_t i = 0; i < kBuffers; ++i) static_cast<void>(empty_.push(Bytes()));
  thread_ = std::thread([this] { run(); });
}

ThreadedSource::~ThreadedSource() {
  full_.cancel();
  empty_.cancel();
  thread_.join();
}

void ThreadedSource::run() noexcept {
  while (std::optional<Bytes> buffer = empty_.pop()) {
    Piece piece;
    try {
      const ByteView bytes = upstream_.next();
      piece.bytes = std::move(*buffer);
      piece.bytes.assign(bytes.begin(), bytes.end());
    } catch (...) {
      piece.error = std::current_exception();
    }
    const bool last = piece.error || piece.bytes.empty();
    if (!full_.push(std::move(piece)) || last) return;
  }
}

ByteView ThreadedSource::next() {
  if (on_next_) on_next_();
  if (current_) {
    static_cast<void>(empty_.push(std::move(current_->bytes)));
    current_.reset();
  }
  // An error stays: a consumer that asks again (libarchive reads on after a failed read) must
  // not take the silence after it for the end of the stream.
  if (error_) std::rethrow_exception(error_);
  if (ended_) return {};
  current_ = full_.pop();
  if (!current_) {  // only when cancelled, which the consumer never sees
    ended_ = true;
    return {};
  }
  if (current_->error) {
    error_ = current_->error;
    current_.reset();
    std::rethrow_exception(error_);
  }
  if (current_->bytes.empty()) ended_ = true;
  return current_->bytes;
}

}  // namespace korvane::restore_data
