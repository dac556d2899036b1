/*
 * Runs work on a thread that can be asked to stop, and collects tasks whose owners do not wait for
 * them. A task reports its end through state shared with its thread, guarded by a mutex, and
 * join() passes on an exception the work threw. LateJoiner owns adopted tasks and destroys the
 * ended ones at the next adoption, the rest in its own destructor.
 */
#include "korvane/util/internal/background_task.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace korvane {

BackgroundTask::BackgroundTask(Work work)
    : thread_([shared = shared_, work = std::move(work)](std::stop_token stop) {
        try {
          work(std::move(stop));
        } catch (...) {
          // Stored before done is set, so whoever sees the task as done can rely on the error
          // being in place.
          shared->error.keep(std::current_exception());
        }
        const std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->ended.notify_all();
      }) {}

BackgroundTask::~BackgroundTask() {
  // Work that ignores its stop token keeps the destructor waiting; an error it left is not
  // rethrown here.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  return shared_->ended.wait_until(lock, deadline, [&] { return shared_->done; });
}

bool BackgroundTask::done() {
  const std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

void BackgroundTask::join() {
  if (thread_.joinable()) thread_.join();
  shared_->error.rethrow();
}

LateJoiner::~LateJoiner() {
  // The tasks' destructors ask them to stop and join them.
  std::vector<std::unique_ptr<BackgroundTask>> tasks;
  {
    const std::lock_guard lock(mutex_);
    // Emptying the list under the lock lets the joins run after it is released.
    tasks.swap(tasks_);
  }
}

void LateJoiner::adopt(std::unique_ptr<BackgroundTask> task) {
  std::vector<std::unique_ptr<BackgroundTask>> ended;
  {
    const std::lock_guard lock(mutex_);
    const auto finished = std::stable_partition(tasks_.begin(), tasks_.end(),
                                                [](const auto& held) { return !held->done(); });
    std::move(finished, tasks_.end(), std::back_inserter(ended));
    tasks_.erase(finished, tasks_.end());
    // A null task adds nothing and only clears out ended ones.
    if (task) tasks_.push_back(std::move(task));
  }
  // Joined outside the lock; each has ended already, so this does not wait long.
}

std::size_t LateJoiner::held() {
  const std::lock_guard lock(mutex_);
  return tasks_.size();
}

LateJoiner& LateJoiner::process() {
  static LateJoiner joiner;
  return joiner;
}

}  // namespace korvane
