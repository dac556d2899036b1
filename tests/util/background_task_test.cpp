#include "korvane/util/internal/background_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Work that cannot be interrupted, as a blocking name lookup: it ends only when released.
struct Stuck {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  BackgroundTask::Work work() const {
    return [released = released, ended = ended](std::stop_token) {
      released.wait();
      std::this_thread::sleep_for(50ms);  // so that only a join sees it end
      *ended = true;
    };
  }
};

TEST(BackgroundTaskTest, DeadlineReturnsOnTimeWhileTheWorkIsJoinedLater) {
  Stuck stuck;
  {
    LateJoiner joiner;
    auto task = std::make_unique<BackgroundTask>(stuck.work());
    const auto start = Clock::now();
    EXPECT_FALSE(task->wait_for(150ms));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1s);
    joiner.adopt(std::move(task));
    EXPECT_EQ(1u, joiner.held());
    stuck.release.set_value();
  }  // the joiner waits for the work here
  EXPECT_TRUE(*stuck.ended);
}

TEST(BackgroundTaskTest, LateJoinerLetsGoOfEndedTasks) {
  LateJoiner joiner;
  auto quick = std::make_unique<BackgroundTask>([](std::stop_token) {});
  ASSERT_TRUE(quick->wait_for(5s));
  joiner.adopt(std::move(quick));
  Stuck stuck;
  joiner.adopt(std::make_unique<BackgroundTask>(stuck.work()));
  EXPECT_EQ(1u, joiner.held()) << "the ended task is joined when the next one comes";
  stuck.release.set_value();
}

TEST(BackgroundTaskTest, JoinRethrowsTheErrorOfTheWork) {
  BackgroundTask task([](std::stop_token) { throw std::runtime_error("lookup failed"); });
  EXPECT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(task.done());
  EXPECT_THROW(task.join(), std::runtime_error);
}

// Work that watches its stop token ends promptly when asked, also when its owner goes.
TEST(BackgroundTaskTest, StopRequestEndsTheWork) {
  const auto waits_for_stop = [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  };
  BackgroundTask task(waits_for_stop);
  EXPECT_FALSE(task.wait_for(20ms));
  task.request_stop();
  EXPECT_TRUE(task.wait_for(2s));
  EXPECT_NO_THROW(task.join());

  const auto start = Clock::now();
  { BackgroundTask dropped(waits_for_stop); }
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace korvane
