// Small helpers shared by the fuzz targets: reading fields off the input, a private scratch
// folder for the files a target writes, and a loud failure for a broken promise.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "korvane/util/bytes.hpp"

namespace korvane::fuzz {

// The input, consumed field by field from the front; a field past the end is short or empty.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  ByteView take(std::size_t count) {
    const ByteView field = rest_.first(std::min(count, rest_.size()));
    rest_ = rest_.subspan(field.size());
    return field;
  }
  std::uint8_t byte() { return rest_.empty() ? 0 : take(1)[0]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  // A field preceded by its length in two bytes (little-endian).
  ByteView sized() { return take(u16()); }
  ByteView rest() { return take(rest_.size()); }

 private:
  ByteView rest_;
};

// Ends the process the way a sanitizer finding does, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

// A folder of this process for the files a target writes, removed when the process ends. The
// path is never destroyed: the removal at exit runs after the destructors of statics made
// later than its registration, and must still know the folder.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path* const dir = [] {
    // A new folder, never one that a killed run with the same process id left behind.
    std::string name = (std::filesystem::temp_directory_path() / "korvane-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) fail("cannot make a scratch folder");
    const auto* path = new std::filesystem::path(name);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return path;
  }();
  return *dir;
}

inline void write_file(const std::filesystem::path& file, ByteView bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvane::fuzz
