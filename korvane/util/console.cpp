#include "korvane/util/console.hpp"

#include <cstdlib>
#include <iostream>

namespace korvane {

void print_line(std::span<const std::string> pieces) {
  std::string line;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) line += ' ';
    line += pieces[i];
  }
  line += '\n';
  std::cout << line << std::flush;
}

void exit_process(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace korvane
