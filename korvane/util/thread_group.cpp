/*
 * Runs work on threads that share one stop source and one error holder: an exception in one asks
 * the others to stop, and join() rethrows it after all threads have ended.
 */
#include "korvane/util/internal/thread_group.hpp"

#include <exception>
#include <utility>

namespace korvane {

ThreadGroup::~ThreadGroup() { stop(); }

void ThreadGroup::spawn(Work work) {
  threads_.emplace_back([this, work = std::move(work)] {
    try {
      work(stop_.get_token());
    } catch (...) {
      error_.keep(std::current_exception());
      stop_.request_stop();
    }
  });
}

void ThreadGroup::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  error_.rethrow();
}

void ThreadGroup::stop() noexcept {
  stop_.request_stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace korvane
