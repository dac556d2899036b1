#include "korvane/util/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <stop_token>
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

// Several producers and consumers at once through a small queue: every item comes out once.
TEST(BoundedQueueTest, SeveralProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kEach = 5000;
  BoundedQueue<int> queue(3);
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto item = queue.pop()) got[static_cast<std::size_t>(c)].push_back(*item);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue.push(p * kEach + i));
        });
      }
    }
    queue.close();
  }
  std::vector<int> all;
  for (const auto& part : got) {
    // Each consumer sees the items of one producer in the order they were pushed.
    std::vector<int> last(kProducers, -1);
    for (const int item : part) {
      EXPECT_LT(last[static_cast<std::size_t>(item / kEach)], item);
      last[static_cast<std::size_t>(item / kEach)] = item;
    }
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(want, all);
}

// A stop request ends a push waiting on a full queue and a pop waiting on an empty one, and
// wins over an item that is there.
TEST(BoundedQueueTest, StopRequestEndsWaits) {
  using namespace std::chrono_literals;
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.push(1));
  BoundedQueue<int> empty(1);
  std::stop_source stop;
  bool pushed = true;
  std::optional<int> popped = 0;
  std::jthread producer([&] { pushed = full.push(2, stop.get_token()); });
  std::jthread consumer([&] { popped = empty.pop(stop.get_token()); });
  std::this_thread::sleep_for(20ms);  // lets both start waiting (not needed for correctness)
  stop.request_stop();
  producer.join();
  consumer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(std::nullopt, popped);
  EXPECT_EQ(std::nullopt, full.pop(stop.get_token()));
  EXPECT_EQ(1, full.pop()) << "a stop request of one caller leaves the queue as it is";
}

}  // namespace
}  // namespace korvane
