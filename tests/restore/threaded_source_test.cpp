/*
 * Checks that ThreadedSource hands on an upstream source's pieces in order while another thread
 * reads them, that a read error arrives in its place, and that an early drop ends the reading.
 * Counting makes the numbered pieces and records the reading thread; pieces_of() drains a source
 * up to its empty piece. The upstream is declared before the ThreadedSource, so it outlives the
 * thread that reads it.
 */
#include "korvane/restore/internal/threaded_source.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::restore_data {
namespace {

// Pieces "0", "1", ... up to `count`, then the end, or an error instead of piece `fail_at`.
class Counting final : public ByteSource {
 public:
  // The default -1 never matches `at_`, which starts at 0 and only grows, so no error is thrown.
  Counting(int count, int fail_at = -1) : count_(count), fail_at_(fail_at) {}
  ByteView next() override {
    if (at_ == fail_at_) throw std::runtime_error("read error");
    if (at_ == count_) return {};
    // The returned view points into `text_` and is overwritten by the next call, so a consumer
    // must copy what it keeps.
    text_ = std::to_string(at_++);
    threads_.push_back(std::this_thread::get_id());
    return ByteView(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size());
  }
  std::vector<std::thread::id> threads_;

 private:
  int count_;
  int fail_at_;
  int at_ = 0;
  std::string text_;
};

std::vector<std::string> pieces_of(ByteSource& source) {
  std::vector<std::string> pieces;
  for (ByteView piece = source.next(); !piece.empty(); piece = source.next()) {
    pieces.emplace_back(as_text(piece));
  }
  return pieces;
}

TEST(ThreadedSourceTest, PassesPiecesInOrderFromAnotherThread) {
  Counting upstream(100);
  int polls = 0;
  std::vector<std::string> got;
  {
    ThreadedSource threaded(upstream, [&] { ++polls; });
    got = pieces_of(threaded);
    EXPECT_TRUE(threaded.next().empty()) << "the end stays the end";
  }
  ASSERT_EQ(100u, got.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(std::to_string(i), got[static_cast<std::size_t>(i)]);
  // pieces_of() makes 101 calls, 100 pieces and the empty end, and the extra next() makes 102.
  EXPECT_EQ(102, polls);
  EXPECT_NE(std::this_thread::get_id(), upstream.threads_.front());
}

TEST(ThreadedSourceTest, ErrorArrivesAfterThePiecesBeforeIt) {
  Counting upstream(100, 7);
  ThreadedSource threaded(upstream);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(std::to_string(i), as_text(threaded.next()));
  EXPECT_THROW(threaded.next(), std::runtime_error);
}

// A consumer that gives up early (its own error) stops the thread without waiting for the end.
TEST(ThreadedSourceTest, DroppedEarlyStopsTheThread) {
  Counting upstream(1'000'000);
  {
    ThreadedSource threaded(upstream);
    threaded.next();
  }
  EXPECT_LT(upstream.threads_.size(), 100u);
}

}  // namespace
}  // namespace korvane::restore_data
