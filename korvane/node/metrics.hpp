// Where the daemon serves its metrics page: an IP literal and a port, as the operator writes
// them (`127.0.0.1:9100`, `[::1]:9100`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::node {

struct KORVANE_EXPORT MetricsEndpoint {
  std::string address;     // an IPv4 or IPv6 literal, never a host name
  std::uint16_t port = 0;  // 0 picks a free port (tests)
};

// `ADDRESS:PORT` with an IPv4 literal, or `[ADDRESS]:PORT` with an IPv6 literal; the port 1 to
// 65535 in plain decimal. Absent for anything else (a host name, a missing or zero port, an
// IPv6 literal without brackets).
KORVANE_EXPORT std::optional<MetricsEndpoint> parse_metrics_endpoint(std::string_view text);

// The endpoint written back in the form parse_metrics_endpoint reads.
KORVANE_EXPORT std::string metrics_endpoint_text(const MetricsEndpoint& endpoint);

}  // namespace korvane::node
