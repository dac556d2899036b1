// The node's daemon in the foreground: `korvane serve`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "apps/korvane/node.hpp"
#include "korvane/node/metrics.hpp"
#include "korvane/util/logging.hpp"

namespace korvane::cli {

// Runs the daemon on `node` until SIGINT or SIGTERM: it listens on `listen_address` (an IP
// literal; empty for every address) at the `port` setting, and serves the metrics page at
// `metrics` when given. The log goes to standard error, one time-stamped line per event. Throws
// Failure when the node has no key pair, another serve runs on the node or a listener cannot be set
// up; UsageError for an address that is not an IP literal. Lines below `level` are left out, and
// a line repeated within 10 minutes of its last showing is counted and summarised instead.
void serve(const Node& node, const std::string& listen_address,
           const std::optional<node::MetricsEndpoint>& metrics = std::nullopt,
           logging::Level level = logging::Level::kInfo);

// One log line as serve writes it: "2026-12-15T18:40:02.123Z INFO <line>" (UTC, milliseconds),
// control characters of `line` escaped, and a line feed.
std::string log_line(std::chrono::system_clock::time_point when, logging::Level level,
                     std::string_view line);

// "ADDRESS:PORT", with an IPv6 literal in brackets so that its port stays readable.
std::string address_and_port(std::string_view address, std::uint16_t port);

// The last 20 characters of a key text: how a peer is shown unless the whole key is asked for.
std::string key_tail(std::string_view key_text);

}  // namespace korvane::cli
