// A one-shot IP responder on 127.0.0.1 for tests: accepts one connection, reads the request and
// answers with the given bytes (or says nothing until the client closes). Every wait is bounded,
// so the server thread ends by itself; dropping the responder ends it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane/util/helpers.hpp"

namespace korvane::testing {

class FakeResponder {
 public:
  // `answer` absent: accept, read the request and stay silent until the client closes.
  explicit FakeResponder(std::optional<std::string> answer);
  // Answers with `pieces` one after another, `gap` apart, then closes.
  FakeResponder(std::vector<std::string> pieces, std::chrono::milliseconds gap);
  ~FakeResponder();
  FakeResponder(const FakeResponder&) = delete;
  FakeResponder& operator=(const FakeResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // The endpoint of this responder, with the given time limit.
  helpers::IpResponder endpoint(std::chrono::milliseconds time_limit) const;
  // Waits for the server thread; the accessors below are valid afterwards.
  void join();
  // Every byte received before the blank line ending the request, and the first read alone.
  const std::string& request() const { return request_; }
  const std::string& first_read() const { return first_read_; }
  // True when the client closed the connection while the server was silent.
  bool saw_close() const { return saw_close_; }

 private:
  void start();
  void serve();
  bool readable(int fd) const;

  std::optional<std::string> answer_;
  std::vector<std::string> later_pieces_;
  std::chrono::milliseconds gap_{0};
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};  // written to by the destructor to end the server early
  std::uint16_t port_ = 0;
  std::string request_;
  std::string first_read_;
  bool saw_close_ = false;
  std::thread thread_;
};

}  // namespace korvane::testing
