/*
 * Stands in for the global operator delete to catch the content of one heap block as it is freed.
 * A ReleaseWatch publishes the block's address; each delete compares its pointer with it, and on a
 * match note_release copies the bytes to shared storage and ends the watch before the real delete
 * runs.
 */
#include "tests/support/release_watch.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tests/support/sanitizers.hpp"

namespace korvane::testing {
namespace {

constexpr std::size_t kMaxWatched = 4096;

std::atomic<const void*> watched{nullptr};
std::size_t watched_size = 0;
bool released_flag = false;
unsigned char seen[kMaxWatched];

[[maybe_unused]] void note_release(void* block) noexcept {
  if (block == nullptr || block != watched.load()) return;
  std::memcpy(seen, block, watched_size);
  released_flag = true;
  watched.store(nullptr);
}

// The operator delete this file stands in front of: the sanitizer's or the C++ library's.
template <class Fn>
[[maybe_unused]] Fn next_definition(const char* symbol) {
  // RTLD_NEXT skips this definition and finds the following one in load order, which keeps the
  // replacements below from calling themselves.
  void* found = ::dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Fn>(found);
}

}  // namespace

ReleaseWatch::ReleaseWatch(const void* block, std::size_t size) {
  if (size > kMaxWatched) std::abort();
  watched_size = size;
  released_flag = false;
  // Stored last: a delete on another thread that sees the address also sees the size and the
  // cleared flag.
  watched.store(block);
}

ReleaseWatch::~ReleaseWatch() { watched.store(nullptr); }

bool ReleaseWatch::available() { return !KORVANE_THREAD_SANITIZER; }

bool ReleaseWatch::released() const { return released_flag; }

bool ReleaseWatch::released_zeroed() const {
  return released_flag && std::all_of(seen, seen + watched_size, [](auto b) { return b == 0; });
}

}  // namespace korvane::testing

#if !KORVANE_THREAD_SANITIZER
void operator delete(void* block) noexcept {
  using Delete = void (*)(void*);
  static const Delete next = korvane::testing::next_definition<Delete>("_ZdlPv");
  korvane::testing::note_release(block);
  next(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  using SizedDelete = void (*)(void*, std::size_t);
  static const SizedDelete next = korvane::testing::next_definition<SizedDelete>("_ZdlPvm");
  korvane::testing::note_release(block);
  next(block, size);
}
#endif
