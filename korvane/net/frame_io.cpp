#include "korvane/net/internal/frame_io.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <vector>

#include "korvane/net/limits.hpp"

namespace korvane::net {

namespace {

using Clock = std::chrono::steady_clock;

// The deadline of one read_frame or write_frame: a timer that cancels the stream's socket when
// it fires. One timer per call (rather than a race of every read against a timer) keeps the cost
// of a large copy, thousands of reads, low. Everything runs on the stream's one executor, so the
// handler and the caller never run at once; the shared flags outlive the caller's frame.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, TlsStream& stream, Clock::time_point end)
      : state_(std::make_shared<State>()), timer_(executor, end) {
    timer_.async_wait(
        [state = state_, socket = &stream.lowest_layer()](const asio::error_code& ec) {
          if (ec || !state->armed) return;
          state->fired = true;
          asio::error_code ignored;
          socket->cancel(ignored);
        });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    state_->armed = false;
    timer_.cancel();
  }
  bool fired() const noexcept { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace

asio::awaitable<Frame> read_frame(TlsStream& stream, FrameReader& reader, std::size_t read_bytes,
                                  Deadline deadline) {
  if (auto frame = reader.next()) co_return std::move(*frame);
  const Watchdog watchdog(co_await asio::this_coro::executor, stream, Clock::now() + deadline);
  const std::span<std::uint8_t> buffer = reader.read_space(std::max<std::size_t>(read_bytes, 1));
  for (;;) {
    asio::error_code error;
    const std::size_t got =
        co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                        asio::redirect_error(asio::use_awaitable, error));
    if (watchdog.fired()) throw ProtocolError("timed out waiting for a message");
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
      throw ProtocolError(reader.at_frame_boundary() ? "connection closed by the peer"
                                                     : "connection closed inside a frame");
    }
    if (error) throw ProtocolError("read failed: " + error.message());
    reader.feed(buffer.first(got));
    if (auto frame = reader.next()) co_return std::move(*frame);
  }
}

asio::awaitable<void> write_frame(TlsStream& stream, ByteView frame, std::size_t chunk_bytes,
                                  Deadline deadline) {
  const Watchdog watchdog(co_await asio::this_coro::executor, stream, Clock::now() + deadline);
  const std::size_t chunk = std::max<std::size_t>(chunk_bytes, 1);
  while (!frame.empty()) {
    const std::size_t take = std::min(chunk, frame.size());
    asio::error_code error;
    co_await asio::async_write(stream, asio::buffer(frame.data(), take),
                               asio::redirect_error(asio::use_awaitable, error));
    if (watchdog.fired()) throw ProtocolError("timed out sending a message");
    if (error) throw ProtocolError("write failed: " + error.message());
    frame = frame.subspan(take);
  }
}

}  // namespace korvane::net
