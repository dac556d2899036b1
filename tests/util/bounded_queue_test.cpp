#include "korvane/util/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane {
namespace {

TEST(BoundedQueueTest, CarriesItemsInOrderAcrossThreads) {
  BoundedQueue<int> queue(2);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.push(i));
    queue.close();
  });
  std::vector<int> got;
  while (auto item = queue.pop()) got.push_back(*item);
  producer.join();
  ASSERT_EQ(1000u, got.size());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(i, got[static_cast<std::size_t>(i)]);
}

TEST(BoundedQueueTest, ClosedQueueHandsOutWhatIsLeftAndTakesNothingMore) {
  BoundedQueue<int> queue(4);
  ASSERT_TRUE(queue.push(1));
  ASSERT_TRUE(queue.push(2));
  queue.close();
  EXPECT_FALSE(queue.push(3));
  EXPECT_EQ(1, queue.pop());
  EXPECT_EQ(2, queue.pop());
  EXPECT_EQ(std::nullopt, queue.pop());
}

// A cancel wakes a producer blocked on a full queue and a consumer blocked on an empty one.
TEST(BoundedQueueTest, CancelReleasesWaitingThreads) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.push(1));
  BoundedQueue<int> empty(1);
  bool pushed = true;
  std::optional<int> popped = 0;
  std::thread producer([&] { pushed = full.push(2); });
  std::thread consumer([&] { popped = empty.pop(); });
  full.cancel();
  empty.cancel();
  producer.join();
  consumer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(std::nullopt, popped);
  EXPECT_EQ(std::nullopt, full.pop());  // a cancelled queue drops what it held
}

}  // namespace
}  // namespace korvane
