// Size of a file compressed by the parallel gzip writer at several block sizes: what compressing
// blocks without the data before them costs.
//
//   korvane_blocks FILE KIB...     prints "KIB BYTES" for each block size
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "korvane/util/parallel_gzip.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: korvane_blocks FILE KIB...\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + argv[1]);
    const korvane::Bytes input{std::istreambuf_iterator<char>(in), {}};
    for (int i = 2; i < argc; ++i) {
      const std::size_t kib = std::stoul(argv[i]);
      korvane::helpers::ParallelGzipWriter writer([](korvane::ByteView) {},
                                                  {.block_bytes = kib * 1024});
      writer.write(input);
      writer.finish();
      std::cout << kib << ' ' << writer.bytes_out() << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "korvane_blocks: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
