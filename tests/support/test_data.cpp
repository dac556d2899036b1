/*
 * Makes repeatable test inputs and moves whole files in binary mode. The output sequence of
 * std::mt19937 is fixed by the C++ standard, so equal size and seed give equal bytes on each run.
 */
#include "tests/support/test_data.hpp"

#include <fstream>
#include <iterator>
#include <random>

namespace korvane::testing {

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

Bytes text_bytes(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"node ",    "finger ",  "swap ", "data ",  "peer ",  "key ",
                                       "address ", "version ", "\n",    "owned ", "shared "};
  std::mt19937 engine(seed);
  std::string text;
  while (text.size() < size) text += kWords[engine() % std::size(kWords)];
  // The loop may overshoot, so the last word is cut to reach exactly size bytes.
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

void write_file(const std::string& name, ByteView bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace korvane::testing
