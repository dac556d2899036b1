// Signature checks with any public key, signature and message: input is the key's DER form and
// the signature, each after its two-byte length, then the message. A bad signature is an answer.
#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::FuzzInput input(data, size);
  const ByteView der = input.sized();
  const ByteView signature = input.sized();
  const ByteView message = input.rest();
  RsaKey key;
  try {
    key = rsa_helper::import_public_key_der(der);
  } catch (const CryptoError&) {
    return 0;
  }
  try {
    const bool plain = rsa_helper::verify_digest(message, key, signature);
    const bool address = rsa_helper::verify_address_digest(message, signature, key);
    if (plain != address) fuzz::fail("the two checks disagree");
  } catch (const CryptoError&) {
    // A key the verifier cannot be set up with (too short for the hash, say).
  }
  return 0;
}
