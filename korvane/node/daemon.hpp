// The node's daemon: it listens for peers, completes hellos with them and records what it hears,
// and runs one bounded round of outgoing work every `scheduler_wait_msec` milliseconds. The
// network runs on its own thread(s); the library's blocking work (SQLite, files) runs on a
// small pool beside it, so a slow disk never stalls the link.
//
// The node is the library's program directory (node database and key pair) as the caller set
// it; one daemon per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvane/node/metrics.hpp"
#include "korvane/util/export.hpp"

namespace korvane::node {

struct KORVANE_EXPORT DaemonOptions {
  // The local address to listen on; empty: every address (IPv6 and IPv4 where the system has
  // both).
  std::string listen_address;
  // The port to listen on; absent: the `port` setting. 0 picks a free port (tests).
  std::optional<std::uint16_t> listen_port;
  // Stop on SIGINT and SIGTERM (the program); tests call stop() instead.
  bool handle_signals = false;
  // Where to serve the metrics page over HTTP (that address only); absent: nowhere.
  std::optional<MetricsEndpoint> metrics;
};

class KORVANE_EXPORT Daemon {
 public:
  // Reads the key pair and the settings, signs the node's address statement and binds the
  // listener. Throws korvane::Error with a message fit for "korvane: ..." when the node has no
  // database or key pair, the ip or port setting is unusable, the address cannot be bound, or
  // another daemon runs on this node ("another korvane serve is running on this node"; the
  // daemon holds a lock on the file korvane-serve.lock in the node's folder while it lives), or
  // the metrics endpoint cannot be bound ("cannot serve metrics on ADDRESS:PORT: ...").
  explicit Daemon(DaemonOptions options = {});
  ~Daemon();  // stops and joins like stop() + run() returning
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;
  // Where the metrics page is served, as bound; absent without DaemonOptions::metrics.
  std::optional<MetricsEndpoint> metrics_endpoint() const;

  // Serves until stop() or, with handle_signals, SIGINT or SIGTERM: then stops accepting,
  // abandons the exchanges in flight (nothing is half recorded) and returns within 5 s.
  void run();
  // Asks run() to return; safe from any thread, any number of times.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::node
