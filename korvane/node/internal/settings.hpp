// The settings the daemon and the link use, read afresh at every use (each round, each
// connection). A missing or unusable value falls back to its built-in default with one log line
// (once per setting and value, so a round every second does not repeat it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::node::internal {

struct LinkSettings {
  std::chrono::milliseconds scheduler_wait{1000};
  std::chrono::seconds timeout{5};       // every wait on a peer
  std::int64_t max_exchanges = 5;        // exchanges past their hello at once
  std::size_t read_bytes = 10000;        // one socket read
  std::size_t send_chunk_bytes = 32768;  // the largest write at once
  std::string nick_name = "Alice";
  std::chrono::seconds hello_retry{600};    // a peer is due again after this long
  std::int64_t drop_after_failures = 3;     // failed audits in a row that drop a finger
  std::chrono::seconds audit_period{3600};  // every finger is audited once within this
  std::int64_t shared_keep_days = 30;       // a kept copy nobody touched goes after this long
  std::int64_t swap_credit_mb = 64;         // what a peer may keep here one way, beyond its due
  std::chrono::minutes holder_grace{60};    // a holder not reached keeps its finger this long
  std::int64_t peer_forget_days = 30;       // an unreachable peer holding nothing goes after this
  std::int64_t max_unreached_peers = 1000;  // never-reached peers from peer exchange, in all
};

// The hello retry in seconds: the first wait before an unreachable peer is tried again, and
// how long a peer may be unreachable and still count as reached recently (swaps, pushes and
// peer-exchange answers use only those).
inline std::int64_t retry_seconds(const LinkSettings& settings) {
  return settings.hello_retry.count();
}

// Reads the settings from the node database (blocking: run it off the network thread).
LinkSettings read_link_settings();

// The node's own `ip` and `port` settings, as it signs them. Throws korvane::Error when either
// is missing or unusable.
struct OwnAddress {
  std::string ip;
  std::string port;
};
OwnAddress read_own_address();

// The last 20 characters of a key text, as logs and messages show keys.
std::string short_key(const std::string& key_text);

}  // namespace korvane::node::internal
