// load_key on a file of any bytes.
#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/util/error.hpp"

// Writes the input to one reused scratch file and loads it as a key; a CryptoError is the only
// exception it accepts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const auto file = fuzz::scratch_dir() / "key.der";
  fuzz::write_file(file, ByteView(data, size));
  try {
    const auto key = rsa_helper::load_key(file.string());
    if (!key || !*key) fuzz::fail("an existing file gave no key");
  } catch (const CryptoError&) {
  }
  return 0;
}
