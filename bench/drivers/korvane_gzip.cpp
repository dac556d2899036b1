// Whole-process driver for the gzip benchmarks: compresses (or with -d decompresses) one file
// with the library's helpers and writes the result to standard output, like gzip -c.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "korvane/util/helpers.hpp"

int main(int argc, char** argv) {
  const bool decompress = argc == 3 && std::strcmp(argv[1], "-d") == 0;
  if (argc != 2 && !decompress) {
    std::cerr << "usage: korvane_gzip [-d] FILE\n";
    return 2;
  }
  try {
    std::ifstream in(argv[argc - 1], std::ios::binary);
    korvane::Bytes data(std::filesystem::file_size(argv[argc - 1]));
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
      throw std::runtime_error("cannot read input");
    const korvane::Bytes out =
        decompress ? korvane::helpers::gunzip(data) : korvane::helpers::gzip(data);
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "korvane_gzip: " << e.what() << '\n';
    return 1;
  }
}
