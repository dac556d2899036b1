/*
 * Checks that a folder's lock keeps out a second holder until it is released, and that the wait
 * for it ends at the given timeout. A timeout gives an empty result, while a path that does not
 * exist throws.
 */
#include "korvane/util/file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(FileLockTest, SecondHolderWaitsABoundedTimeThenGetsIt) {
  const testing::TempDir dir;
  const std::string folder = dir.path().string();
  auto first = FileLock::acquire(folder, 0ms);
  ASSERT_TRUE(first.has_value());

  // flock locks of two opens conflict, also within one process.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileLock::acquire(folder, 200ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // Destroying the held lock releases it, so a wait of 0 ms now succeeds.
  first.reset();
  EXPECT_TRUE(FileLock::acquire(folder, 0ms).has_value());
}

TEST(FileLockTest, MissingPathThrows) {
  const testing::TempDir dir;
  EXPECT_THROW(FileLock::acquire((dir.path() / "missing").string(), 0ms), std::system_error);
}

}  // namespace
}  // namespace korvane
