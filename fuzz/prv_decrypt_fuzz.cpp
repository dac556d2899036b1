// OAEP decryption with any private key and ciphertext: input is the key's DER form after its
// two-byte length, then the ciphertext.
#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::FuzzInput input(data, size);
  const ByteView der = input.sized();
  const ByteView ciphertext = input.rest();
  RsaKey key;
  try {
    key = rsa_helper::import_private_key_der(der);
  } catch (const CryptoError&) {
    return 0;
  }
  try {
    const Bytes message = rsa_helper::prv_decrypt(key, ciphertext);
    if (message.size() > static_cast<std::size_t>(key.bits() / 8)) fuzz::fail("long message");
  } catch (const CryptoError&) {
  }
  return 0;
}
