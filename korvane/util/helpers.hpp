// Small helpers for the node: public address discovery, size text and gzip compression.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvane/util/bytes.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/export.hpp"

namespace korvane::helpers {

// ---- Public address discovery ----

// Looks up a host name: its IPv4 addresses in dotted form, none when the name does not resolve.
// May block for as long as the system's resolver does.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// Where the IP responder is asked: the host connected to (over IPv4), its TCP port, the domain
// sent in the "Host:" header, and the time limit of the whole exchange (name lookup, connect,
// send and receive together). `resolve` looks the host up; the system's resolver when empty.
struct KORVANE_EXPORT IpResponder {
  std::string host = "ip.korvane.net";
  std::uint16_t port = 80;
  std::string domain = "ip.korvane.net";
  std::chrono::milliseconds time_limit{5000};
  Resolver resolve = {};
};

// The node's public address as the IP responder reports it: the text after the marker
// "TALVERO_IP_RESPONDER:" when the answer holds the marker exactly once, else "127.0.0.1". The
// answer is what arrives, in one piece or several, until the responder closes the connection,
// 4096 bytes are in, or the time limit ends. When the responder's name does not resolve, it
// cannot be reached, sends nothing in time or answers with bytes that are not UTF-8, prints
// "Could not connect to IP responder, please configure your public IP:PORT manually" and returns
// "127.0.0.1".
KORVANE_EXPORT std::string get_public_ip();
KORVANE_EXPORT std::string get_public_ip(const IpResponder& responder);

// ---- Size text and gzip ----

// The size text of the status reports: the count in the largest unit of "Bytes", "KiloBytes",
// "MegaBytes", "GB", "TB", "PB" (steps of 1024) that keeps the value at or above 1, written with
// two correctly rounded decimals whose trailing zeros and point are dropped ("1.5 KiloBytes",
// "1000 Bytes", "1024 KiloBytes" for 1024 * 1024 - 1). Counts beyond 1024 PB stay in PB.
KORVANE_EXPORT std::string human_readable_file_size(std::int64_t count);

// A corrupt, truncated or over-long gzip stream.
class KORVANE_EXPORT GzipError : public Error {
 public:
  using Error::Error;
};

// `data` as one gzip member: no file name, the current time as modification time, extra flags 2,
// operating system 255 (unknown), deflated at level 9 with a 32 KiB window.
KORVANE_EXPORT Bytes gzip(ByteView data);

// The concatenated contents of the gzip members in `data`. Zero bytes may follow a member; an
// empty input gives an empty result. Throws GzipError for a stream that ends inside a member, a
// member whose CRC-32 or length does not match, any other bytes after a member, and, when
// `max_output` is given, for output that would grow beyond `max_output` bytes. Data from peers
// should be given a cap: a few kilobytes of gzip can expand to gigabytes.
KORVANE_EXPORT Bytes gunzip(ByteView data, std::optional<std::size_t> max_output = std::nullopt);

}  // namespace korvane::helpers
