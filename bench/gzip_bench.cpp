// In-process throughput of the gzip helpers on mixed data (text, random and structured bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "korvane/util/helpers.hpp"

namespace {

// Cycles through three kinds of block of up to 256 KiB until `size` bytes exist. For 8 MiB that is
// 32 blocks: 11 of text, 11 of random bytes and 10 of records.
korvane::Bytes mixed_data(std::size_t size) {
  static const char* const kWords[] = {"node ", "finger ",  "swap ",    "data ", "peer ",
                                       "key ",  "address ", "version ", "\n"};
  // The fixed seed gives the same bytes on each run, so results from different runs can be
  // compared.
  std::mt19937 engine(42);
  korvane::Bytes out;
  out.reserve(size);
  for (std::uint32_t block = 0; out.size() < size; ++block) {
    // Clamped to `size`, and the inner loops stop at `end` even inside a word or record, so the
    // result has exactly `size` bytes.
    const std::size_t end = std::min(size, out.size() + 256 * 1024);
    switch (block % 3) {
      case 0:  // text
        while (out.size() < end) {
          for (const char* c = kWords[engine() % std::size(kWords)]; *c && out.size() < end; ++c)
            out.push_back(static_cast<std::uint8_t>(*c));
        }
        break;
      case 1:  // incompressible
        while (out.size() < end) out.push_back(static_cast<std::uint8_t>(engine()));
        break;
      default:  // records: a counter and a small random field
        for (std::uint32_t i = 0; out.size() < end; ++i) {
          const std::uint32_t words[2] = {i, static_cast<std::uint32_t>(engine() % 100)};
          // Low byte first: a counter of 258 is written as 02 01 00 00.
          for (std::uint32_t w : words)
            for (int b = 0; b < 4 && out.size() < end; ++b)
              out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        }
    }
  }
  return out;
}

const korvane::Bytes& input() {
  static const korvane::Bytes data = mixed_data(8 * 1024 * 1024);
  return data;
}

void BM_Gzip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::helpers::gzip(input()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond);

void BM_Gunzip(benchmark::State& state) {
  // Compressed before the loop, so the timing covers decompression alone.
  const korvane::Bytes compressed = korvane::helpers::gzip(input());
  for (auto _ : state) benchmark::DoNotOptimize(korvane::helpers::gunzip(compressed));
  // Counts the uncompressed bytes, as BM_Gzip does, so both rates share one unit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(BM_Gunzip)->Unit(benchmark::kMillisecond);

}  // namespace
