#include "korvane/util/internal/ring_stage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBuffers = 3;

// Work that fills a buffer with the next number, ends after `count` and throws instead of
// number `fail_at`. Counts the buffers it filled.
struct Numbers {
  int count;
  int fail_at = -1;
  std::atomic<int> filled = 0;

  RingStage<std::string>::Work work() {
    return [this](std::string& buffer) {
      const int at = filled.load();
      if (at == fail_at) throw std::runtime_error("read error");
      if (at == count) return false;
      buffer = std::to_string(at);
      ++filled;
      return true;
    };
  }
};

void feed_ring(RingStage<std::string>& stage) {
  for (std::size_t i = 0; i < kBuffers; ++i) ASSERT_TRUE(stage.feed(std::string()));
}

TEST(RingStageTest, BuffersComeOutInOrderAndGoRound) {
  Numbers numbers{1000};
  RingStage<std::string> stage(kBuffers, numbers.work());
  feed_ring(stage);
  int want = 0;
  while (auto buffer = stage.next()) {
    EXPECT_EQ(std::to_string(want++), *buffer);
    static_cast<void>(stage.feed(std::move(*buffer)));
  }
  EXPECT_EQ(1000, want);
  EXPECT_EQ(std::nullopt, stage.next()) << "the end stays the end";
  EXPECT_FALSE(stage.feed(std::string())) << "an ended stage takes nothing";
}

TEST(RingStageTest, ErrorArrivesAfterTheBuffersBeforeIt) {
  Numbers numbers{100, 2};
  RingStage<std::string> stage(kBuffers, numbers.work());
  feed_ring(stage);
  EXPECT_EQ("0", stage.next());
  EXPECT_EQ("1", stage.next());
  EXPECT_THROW(stage.next(), std::runtime_error);
}

// Two stages and the caller in one ring, as reading, encrypting and writing: the writer's
// sink hands each buffer back to the reader.
struct Ring {
  std::stop_source stop;
  Numbers numbers;
  std::vector<std::string> written;
  int fail_write_at = -1;
  RingStage<std::string> reader{kBuffers, numbers.work(), {}, stop};
  RingStage<std::string> writer{
      kBuffers,
      [this](std::string& buffer) {
        if (static_cast<int>(written.size()) == fail_write_at) {
          throw std::runtime_error("disk full");
        }
        written.push_back(buffer);
        return true;
      },
      [this](std::string&& buffer) { static_cast<void>(reader.feed(std::move(buffer))); }, stop};

  explicit Ring(int count, int fail_write_at_ = -1)
      : numbers{count}, fail_write_at(fail_write_at_) {}

  // The caller's stage; throws the first error of either.
  void run() {
    feed_ring(reader);
    while (auto buffer = reader.next()) {
      *buffer += "!";
      if (!writer.feed(std::move(*buffer))) break;
    }
    writer.finish();
  }
};

TEST(RingStageTest, StagesInARingPassEveryBufferOnce) {
  Ring ring(500);
  ring.run();
  ASSERT_EQ(500u, ring.written.size());
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(std::to_string(i) + "!", ring.written[static_cast<std::size_t>(i)]);
  }
}

TEST(RingStageTest, ErrorOfALaterStageReachesTheCallerAndStopsTheRing) {
  Ring ring(1'000'000, 5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ring.run(), std::runtime_error);
  EXPECT_EQ(5u, ring.written.size());
  EXPECT_LT(ring.numbers.filled, 100) << "the reader stopped with the writer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A consumer that gives up early stops the stage without waiting for the end of its input.
TEST(RingStageTest, DroppingTheStageStopsItsThreadPromptly) {
  Numbers numbers{1'000'000};
  const auto start = std::chrono::steady_clock::now();
  {
    RingStage<std::string> stage(kBuffers, numbers.work());
    feed_ring(stage);
    EXPECT_EQ("0", stage.next());
  }
  EXPECT_LT(numbers.filled, 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Work that wants to leave a long step early watches the ring's stop token.
TEST(RingStageTest, StopReachesWorkInProgress) {
  std::stop_source ring;
  std::atomic<bool> started = false;
  RingStage<int> slow(
      1,
      [&](int&) {
        started = true;
        while (!ring.stop_requested()) std::this_thread::sleep_for(1ms);
        return true;
      },
      {}, ring);
  ASSERT_TRUE(slow.feed(1));
  while (!started) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  slow.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(std::nullopt, slow.next());
}

}  // namespace
}  // namespace korvane
