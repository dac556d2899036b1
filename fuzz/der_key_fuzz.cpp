// DER import of private and public keys on any bytes; an imported key exports to a DER form
// that imports to the same key.
#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const ByteView der(data, size);
  try {
    const RsaKey key = rsa_helper::import_private_key_der(der);
    if (!(rsa_helper::import_private_key_der(rsa_helper::private_key_der(key)) == key)) {
      fuzz::fail("private key does not round-trip");
    }
  } catch (const CryptoError&) {
  }
  try {
    const RsaKey key = rsa_helper::import_public_key_der(der);
    if (!(rsa_helper::import_public_key_der(rsa_helper::public_key_der(key)) == key)) {
      fuzz::fail("public key does not round-trip");
    }
  } catch (const CryptoError&) {
  }
  return 0;
}
