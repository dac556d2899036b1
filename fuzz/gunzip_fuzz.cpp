// gunzip without a cap on any bytes; what it returns, the cap of its own size lets through.
#include "fuzz/fuzz_support.hpp"
#include "korvane/util/helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const ByteView in(data, size);
  Bytes out;
  try {
    out = helpers::gunzip(in);
  } catch (const helpers::GzipError&) {
    return 0;
  }
  if (helpers::gunzip(in, out.size()) != out) fuzz::fail("the cap of the output's size differs");
  return 0;
}
