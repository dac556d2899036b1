// Key text decoding, and key import from text, on any text.
#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/util/error.hpp"

// Decodes the input as key text, encodes the result again and compares, then tries the same text
// as a private and as a public key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const std::string_view text = as_text(ByteView(data, size));
  const auto decoded = rsa_helper::decode_key_text(text);
  if (!decoded) return 0;
  // Compares decoded bytes, not texts, because the input need not be spelled the way to_key_text
  // writes.
  if (rsa_helper::decode_key_text(rsa_helper::to_key_text(*decoded)) != decoded) {
    fuzz::fail("key text does not round-trip");
  }
  for (const bool private_key : {true, false}) {
    try {
      const RsaKey key = private_key ? rsa_helper::import_private_key_text(text)
                                     : rsa_helper::import_public_key_text(text);
      if (!key) fuzz::fail("import gave no key");
    } catch (const Error&) {
    }
  }
  return 0;
}
