// Watches one heap block: when it is given back through operator delete, its bytes at that
// moment are kept, so that a test can see whether the block's owner wiped it first. One watch
// at a time.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::testing {

class ReleaseWatch {
 public:
  // Watches the `size` bytes at `block`, the start of a block from operator new.
  ReleaseWatch(const void* block, std::size_t size);
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // False where operator delete cannot be watched (under ThreadSanitizer): tests skip then.
  static bool available();

  bool released() const;
  // True when the block was released with every watched byte zero.
  bool released_zeroed() const;
};

}  // namespace korvane::testing
