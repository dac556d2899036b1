// The translation file readers on a file of any bytes.
#include "fuzz/translation_file_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::read_translation_file(fuzz::scratch_dir() / "raw.atf", ByteView(data, size));
  return 0;
}
