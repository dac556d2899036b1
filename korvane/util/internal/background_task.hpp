// One piece of work on a thread of its own that the caller waits for with a deadline, or while
// it does something else in between (polling): the work gets a stop token, its exception is
// rethrown by join(), and the thread is always joined, never detached. Work that cannot be
// interrupted and is no longer waited for is handed to a LateJoiner, which joins it later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "korvane/util/internal/first_error.hpp"

namespace korvane {

class BackgroundTask {
 public:
  using Work = std::function<void(std::stop_token)>;
  using Clock = std::chrono::steady_clock;

  // Starts `work` on a new thread. Throws std::system_error when no thread can be started.
  explicit BackgroundTask(Work work);
  // Asks the work to stop and waits for it.
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Waits until the work has ended (returned or thrown) or `deadline` has passed; true when it
  // has ended.
  bool wait_until(Clock::time_point deadline);
  bool wait_for(Clock::duration limit) { return wait_until(Clock::now() + limit); }
  // Whether the work has ended, without waiting.
  bool done();

  // Asks the work to stop through its stop token.
  void request_stop() noexcept { thread_.request_stop(); }
  // Waits for the work to end, then rethrows its exception, if any.
  void join();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    FirstError error;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::jthread thread_;
};

// Holds tasks that nobody waits for any more, and joins them: a finished one whenever another
// is handed over, the rest when the joiner is destroyed. Thread-safe.
class LateJoiner {
 public:
  LateJoiner() = default;
  ~LateJoiner();
  LateJoiner(const LateJoiner&) = delete;
  LateJoiner& operator=(const LateJoiner&) = delete;

  // Takes `task` over; its errors are dropped. Joins the tasks held that have ended.
  void adopt(std::unique_ptr<BackgroundTask> task);
  // How many tasks are held (ended ones included until the next adopt()).
  std::size_t held();

  // The process's joiner, destroyed (and so joined) at exit: a program that ends while such a
  // task still runs waits for it there.
  static LateJoiner& process();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<BackgroundTask>> tasks_;
};

}  // namespace korvane
