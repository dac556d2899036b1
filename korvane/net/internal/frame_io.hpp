// One frame at a time over a TLS stream of the link, each bounded by a deadline. For the
// library's own network code only (pulls in Asio).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>

#include "korvane/net/frame.hpp"
#include "korvane/net/internal/tls_stream.hpp"
#include "korvane/util/bytes.hpp"

namespace korvane::net {

// The next complete frame of the stream: the one `reader` already holds, or the first one the
// following reads complete. Each socket read asks for at most `read_bytes` bytes; the whole wait
// ends after `deadline`. Throws ProtocolError when the deadline passes, the stream ends or fails,
// or the reader refuses a header (an unknown type or a length over its cap, judged before any
// of the body is kept).
asio::awaitable<Frame> read_frame(TlsStream& stream, FrameReader& reader, std::size_t read_bytes,
                                  Deadline deadline);

// Writes `frame` (an encoded frame, header and body) in writes of at most `chunk_bytes` bytes,
// all within `deadline`. Throws ProtocolError when the deadline passes or the stream fails.
asio::awaitable<void> write_frame(TlsStream& stream, ByteView frame, std::size_t chunk_bytes,
                                  Deadline deadline);

}  // namespace korvane::net
