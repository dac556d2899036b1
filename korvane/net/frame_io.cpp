#include "korvane/net/internal/frame_io.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "korvane/net/limits.hpp"

namespace korvane::net {

using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> wait_until(Clock::time_point end) {
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<Frame> read_frame(TlsStream& stream, FrameReader& reader, std::size_t read_bytes,
                                  Deadline deadline) {
  if (auto frame = reader.next()) co_return std::move(*frame);
  const auto end = Clock::now() + deadline;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(read_bytes, 1));
  for (;;) {
    asio::error_code error;
    std::size_t got = 0;
    const auto outcome =
        co_await (stream.async_read_some(asio::buffer(buffer),
                                         asio::redirect_error(asio::use_awaitable, error)) ||
                  wait_until(end));
    if (outcome.index() == 1) throw ProtocolError("timed out waiting for a message");
    got = std::get<0>(outcome);
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
      throw ProtocolError(reader.at_frame_boundary() ? "connection closed by the peer"
                                                     : "connection closed inside a frame");
    }
    if (error) throw ProtocolError("read failed: " + error.message());
    reader.feed(ByteView(buffer.data(), got));
    if (auto frame = reader.next()) co_return std::move(*frame);
  }
}

asio::awaitable<void> write_frame(TlsStream& stream, ByteView frame, std::size_t chunk_bytes,
                                  Deadline deadline) {
  const auto end = Clock::now() + deadline;
  const std::size_t chunk = std::max<std::size_t>(chunk_bytes, 1);
  while (!frame.empty()) {
    const std::size_t take = std::min(chunk, frame.size());
    asio::error_code error;
    const auto outcome =
        co_await (asio::async_write(stream, asio::buffer(frame.data(), take),
                                    asio::redirect_error(asio::use_awaitable, error)) ||
                  wait_until(end));
    if (outcome.index() == 1) throw ProtocolError("timed out sending a message");
    if (error) throw ProtocolError("write failed: " + error.message());
    frame = frame.subspan(take);
  }
}

}  // namespace korvane::net
