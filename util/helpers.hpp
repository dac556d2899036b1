// Small helpers for the node: public address discovery, size text and gzip compression.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/bytes.hpp"

namespace korvane::helpers {

// ---- Public address discovery ----

// Where the IP responder is asked: the host connected to (over IPv4), its TCP port, the domain
// sent in the "Host:" header, and the time limit of the connect and of the receive.
struct IpResponder {
  std::string host = "ip.korvane.net";
  std::uint16_t port = 80;
  std::string domain = "ip.korvane.net";
  std::chrono::milliseconds time_limit{5000};
};

// The node's public address as the IP responder reports it: the text after the marker
// "TALVERO_IP_RESPONDER:" when the answer holds the marker exactly once, else "127.0.0.1".
// When the responder cannot be reached, does not answer in time or answers with bytes that are
// not UTF-8, prints "Could not connect to IP responder, please configure your public IP:PORT
// manually" and returns "127.0.0.1".
std::string get_public_ip();
std::string get_public_ip(const IpResponder& responder);

// ---- end of public address discovery ----

// ---- Size text and gzip ----

// ---- end of size text and gzip ----

}  // namespace korvane::helpers
