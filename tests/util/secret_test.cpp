/*
 * Checks that SecretBytes and SecretString leave no readable copy of their content when they die,
 * take a new value, are moved or are cut short. Heap storage is followed by a ReleaseWatch, which
 * tells whether it was zeroed when freed. Text held inside a string object is read directly, as
 * that object is still alive. release() is the exception: it hands the content over as it is.
 */
#include "korvane/util/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "tests/support/release_watch.hpp"

namespace korvane {
namespace {

using testing::ReleaseWatch;

// Values count up from first. With the sizes used here none of them is zero, so content cannot
// pass for wiped storage.
Bytes pattern(std::size_t size, std::uint8_t first = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

bool all_zero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + size, [](auto b) { return b == 0; });
}

TEST(SecretTest, StorageIsZeroedWhenTheHolderDies) {
  if (!testing::ReleaseWatch::available()) GTEST_SKIP() << "operator delete cannot be watched here";
  std::optional<SecretBytes> bytes(std::in_place, pattern(64));
  // A hundred characters do not fit inside the string object, so there is heap storage to watch.
  std::optional<SecretString> text(std::in_place, std::string(100, 'k'));
  // Set up while the holder is alive, since its address cannot be asked for after the reset.
  const ReleaseWatch bytes_watch(bytes->data(), 64);
  bytes.reset();
  EXPECT_TRUE(bytes_watch.released_zeroed());

  const ReleaseWatch text_watch(text->data(), 100);
  text.reset();
  EXPECT_TRUE(text_watch.released_zeroed());
}

TEST(SecretTest, OldStorageIsZeroedWhenANewValueIsTaken) {
  if (!testing::ReleaseWatch::available()) GTEST_SKIP() << "operator delete cannot be watched here";
  SecretBytes secret(pattern(48));
  const ReleaseWatch watch(secret.data(), 48);
  secret = SecretBytes(pattern(16, 100));
  EXPECT_TRUE(watch.released_zeroed());
  EXPECT_EQ(pattern(16, 100), secret.get());
}

TEST(SecretTest, TakingAValueLeavesNoCopyBehind) {
  // A long text hands over its heap storage as it is.
  std::string long_text(200, 's');
  const char* storage = long_text.data();
  const SecretString taken(std::move(long_text));
  EXPECT_EQ(storage, taken.data());
  EXPECT_EQ(std::string(200, 's'), taken.get());

  // A short text lives inside the string object and is copied: the copy left there is wiped.
  std::string short_text = "hunter2";
  const char* inside = short_text.data();
  const SecretString copied(std::move(short_text));
  EXPECT_EQ("hunter2", copied.get());
  EXPECT_TRUE(all_zero(inside, 7));

  // Moving a holder leaves the moved-from one empty and its short text wiped.
  SecretString first(std::string("pin 1234"));
  const char* first_inside = first.data();
  const SecretString second(std::move(first));
  EXPECT_EQ("pin 1234", second.get());
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(all_zero(first_inside, 8));
}

TEST(SecretTest, TruncateZeroesWhatIsCutOff) {
  SecretBytes secret(pattern(32));
  const std::uint8_t* storage = secret.data();
  // A length beyond the 32 bytes held changes nothing: truncate never grows the content.
  secret.truncate(40);
  EXPECT_EQ(32u, secret.size());
  secret.truncate(8);
  EXPECT_EQ(pattern(8), secret.get());
  // Cutting 32 bytes to 8 leaves 24 to wipe. They can be read through the old pointer because
  // truncating keeps the storage.
  EXPECT_TRUE(all_zero(storage + 8, 24));
}

TEST(SecretTest, ReleaseHandsTheContentOverUnwiped) {
  if (!testing::ReleaseWatch::available()) GTEST_SKIP() << "operator delete cannot be watched here";
  SecretBytes secret(pattern(20));
  const ReleaseWatch watch(secret.data(), 20);
  // The vector returned takes over the same storage and keeps it alive, so the watch must not see
  // it freed.
  const Bytes released = secret.release();
  EXPECT_FALSE(watch.released());
  EXPECT_EQ(pattern(20), released);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace korvane
