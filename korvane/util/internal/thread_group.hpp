// Threads that work together and end together: they share one stop request, the first
// exception of any of them stops them all, and the thread that waits for them rethrows it.
// Nothing outlives the group: its destructor stops and joins every thread.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "korvane/util/internal/first_error.hpp"

namespace korvane {

class ThreadGroup {
 public:
  using Work = std::function<void(std::stop_token)>;

  ThreadGroup() = default;
  // Asks every thread to stop and waits for them.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `work` on a new thread of the group with the group's stop token. An exception it
  // throws is kept (the first of the group) and asks every thread to stop. Throws
  // std::system_error when no thread can be started.
  void spawn(Work work);

  std::stop_token stop_token() const noexcept { return stop_.get_token(); }
  // Asks every thread to stop: waits on the group's token end, loops that ask it leave.
  void request_stop() noexcept { stop_.request_stop(); }

  // Waits for every thread, then rethrows the first error of any of them.
  void join();
  // Asks every thread to stop and waits for them; errors are dropped.
  void stop() noexcept;

 private:
  std::stop_source stop_;
  FirstError error_;
  std::vector<std::jthread> threads_;
};

}  // namespace korvane
