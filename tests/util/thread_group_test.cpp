/*
 * Checks how a ThreadGroup ends its threads: on an error in one of them, and when the group is
 * destroyed. The waiting threads block on a queue that stays empty, so only a stop request lets
 * them leave, and the counter shows how many did.
 */
#include "korvane/util/internal/thread_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "korvane/util/bounded_queue.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Threads that wait on a queue no one feeds, each until its wait ends; counts those that left.
void spawn_waiters(ThreadGroup& group, BoundedQueue<int>& queue, std::atomic<int>& left, int n) {
  for (int i = 0; i < n; ++i) {
    // The threads hold references to the queue and the counter, so callers declare both before the
    // group, which is then destroyed first.
    group.spawn([&](std::stop_token stop) {
      while (queue.pop(stop)) {
      }
      ++left;
    });
  }
}

TEST(ThreadGroupTest, AnErrorStopsTheOthersAndReachesTheJoiningThread) {
  BoundedQueue<int> queue(1);
  std::atomic<int> left = 0;
  ThreadGroup group;
  spawn_waiters(group, queue, left, 3);
  group.spawn([](std::stop_token) { throw std::runtime_error("stage failed"); });
  const auto start = std::chrono::steady_clock::now();
  try {
    group.join();
    ADD_FAILURE() << "join() must rethrow the error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("stage failed", error.what());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // join() has returned, so the count is final.
  EXPECT_EQ(3, left);
}

TEST(ThreadGroupTest, OnlyTheFirstErrorIsKept) {
  ThreadGroup group;
  std::atomic<bool> first_thrown = false;
  group.spawn([&](std::stop_token) {
    first_thrown = true;
    throw std::runtime_error("first");
  });
  group.spawn([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    // Thrown only after a stop request, which here follows from the first error, so scheduling
    // cannot swap the two. The types are unrelated, so EXPECT_THROW can tell which one was kept.
    throw std::logic_error("second");
  });
  EXPECT_THROW(group.join(), std::runtime_error);
  EXPECT_TRUE(first_thrown);
}

// Dropping the group (the caller's own error, say) stops and joins every thread at once.
TEST(ThreadGroupTest, DroppingTheGroupStopsEveryThreadPromptly) {
  BoundedQueue<int> queue(1);
  std::atomic<int> left = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope destroys the group without a join() call, before the time and count are
    // read.
    ThreadGroup group;
    spawn_waiters(group, queue, left, 4);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(4, left) << "every thread has ended when the group is gone";
}

}  // namespace
}  // namespace korvane
