// The copy pieces alone, without the network: a data file given out under a copy layer, and
// the copy received, checked and put in place (with its fsync), one after the other in one
// thread. Prints the CPU seconds of each side and the rate they allow.
//
//   korvane_copy DATA_FILE FOLDER [PIECE_BYTES]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "korvane/crypto/copy_layer.hpp"
#include "korvane/node/internal/copy_file.hpp"

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void report(const char* side, double seconds, std::uint64_t bytes) {
  std::printf("%s: %.3f s CPU, %.0f MB/s\n", side, seconds,
              static_cast<double>(bytes) / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: korvane_copy DATA_FILE FOLDER [PIECE_BYTES]\n");
    return 2;
  }
  try {
    using namespace korvane;
    const std::size_t piece = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1 << 20;
    const auto layer = encryption::copy_cipher(Bytes(encryption::kAesKeyBytes, 7), 3);
    std::vector<std::uint8_t> buffer(piece);

    // The outgoing side alone first, then both: the incoming side is the difference.
    double start = cpu_seconds();
    node::internal::OutgoingCopy alone(argv[1], layer);
    while (alone.read(buffer) != 0) {
    }
    const auto digest = alone.digest();
    const double outgoing = cpu_seconds() - start;

    start = cpu_seconds();
    node::internal::OutgoingCopy out(argv[1], layer);
    node::internal::IncomingCopy in(argv[2], "item", out.size());
    while (const std::size_t n = out.read(buffer)) in.write(ByteView(buffer).first(n));
    in.verify(digest);
    in.install();
    const double both = cpu_seconds() - start;

    report("outgoing (read, copy layer, SHA-256)", outgoing, out.size());
    report("incoming (SHA-256, write, fsync, rename)", both - outgoing, out.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane_copy: %s\n", e.what());
    return 1;
  }
  return 0;
}
