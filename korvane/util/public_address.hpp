// The node's public address as the IP responder reports it: a small HTTP exchange on a raw
// socket with one time limit for the name lookup, connect, request and answer together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane::helpers {

// Looks up a host name: its IPv4 addresses in dotted form, none when the name does not resolve.
// A stand-in for tests; it may block, and then runs on a thread of its own that is joined once
// it ends.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// Where the IP responder is asked: the host connected to (over IPv4), its TCP port, the domain
// sent in the "Host:" header, and the time limit of the whole exchange (name lookup, connect,
// send and receive together). The host is looked up with c-ares on the calling thread, which
// stops waiting at the limit (a silent name server holds nothing), at the name servers of the
// system's configuration or at `name_servers` ("127.0.0.1:5353", comma-separated) when given;
// by `resolve` instead when that is set.
struct KORVANE_EXPORT IpResponder {
  std::string host = "ip.korvane.net";
  std::uint16_t port = 80;
  std::string domain = "ip.korvane.net";
  std::chrono::milliseconds time_limit{5000};
  Resolver resolve = {};
  std::string name_servers = {};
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
// As get_public_ip, but absent where it would fall back to "127.0.0.1" (with the same line when
// the exchange failed), so that a caller can tell a found address from none.
KORVANE_EXPORT std::optional<std::string> find_public_ip(const IpResponder& responder);

}  // namespace korvane::helpers
