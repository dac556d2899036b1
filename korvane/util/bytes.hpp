// Byte buffers shared by every module.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The view borrows the bytes: it dangles once their buffer is freed or reallocated, and the
// content is not checked as text.
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace korvane
