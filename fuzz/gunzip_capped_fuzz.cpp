// gunzip with a cap (the first two bytes) on the rest of the bytes; a result within the cap is
// the one the uncapped call gives.
#include "fuzz/fuzz_support.hpp"
#include "korvane/util/helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::FuzzInput input(data, size);
  const std::size_t cap = input.u16();
  const ByteView in = input.rest();
  Bytes out;
  try {
    out = helpers::gunzip(in, cap);
  } catch (const helpers::GzipError&) {
    return 0;
  }
  if (out.size() > cap) fuzz::fail("output beyond the cap");
  if (helpers::gunzip(in) != out) fuzz::fail("capped and uncapped results differ");
  return 0;
}
