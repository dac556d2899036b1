// A `korvane serve` process started by a test: waited for until it listens, stopped by the test
// (or killed when the test leaves it running), with its standard error as its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace korvane::testing {

// A TCP port on `address` (a 127.0.0.x address) that was free a moment ago.
std::uint16_t free_port(const std::string& address = "127.0.0.1");

// One HTTP GET of `path` at 127.0.0.1:`port`: the whole response, "" when nothing came within 5 s.
std::string http_get(std::uint16_t port, const std::string& path);

class Served {
 public:
  Served(pid_t pid, std::filesystem::path err) : pid_(pid), err_(std::move(err)) {}
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::string log() const;
  bool running() const { return pid_ > 0; }

  // Sends `signal` and waits up to `limit` for the exit: the exit status (128 + the signal for
  // one that ended it), or -1 when the process was still running and had to be killed.
  int stop(int signal, std::chrono::milliseconds limit);

  // Waits until the log has its "listening" line; false when the process ended first or did not
  // get there within `limit`.
  bool listening(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_;
  std::filesystem::path err_;
};

}  // namespace korvane::testing
