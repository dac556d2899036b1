// Test inputs made from a seed, and whole-file reads and writes for the tests' own files.
#pragma once

#include <cstddef>
#include <string>

#include "korvane/util/bytes.hpp"

namespace korvane::testing {

// `size` bytes of noise from the seed: incompressible.
Bytes random_bytes(std::size_t size, unsigned seed);
// Words in random order: compressible, with matches that reach across block borders.
Bytes text_bytes(std::size_t size, unsigned seed);

void write_file(const std::string& name, ByteView bytes);
Bytes read_file(const std::string& name);

}  // namespace korvane::testing
