// The data cipher with any key and counter block: input is the key and the counter block, each
// after a one-byte length, a byte of flags and the data. Every way of encrypting gives the same
// bytes and decrypts back.
#include <sstream>

#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/encryption.hpp"
#include "korvane/util/error.hpp"

namespace {

using korvane::Bytes;
using korvane::ByteView;
using korvane::encryption::CipherHelper;

Bytes through_stream(const CipherHelper& cipher, ByteView in, bool encrypt, bool randomized,
                     std::size_t chunk) {
  std::istringstream source(std::string(korvane::as_text(in)));
  std::ostringstream sink;
  if (encrypt) {
    cipher.encrypt_stream(source, sink, randomized, chunk);
  } else {
    cipher.decrypt_stream(source, sink, randomized, chunk);
  }
  return korvane::to_bytes(sink.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::FuzzInput input(data, size);
  const ByteView key = input.take(input.byte());
  const ByteView counter_block = input.take(input.byte());
  const std::uint8_t flags = input.byte();
  const ByteView plaintext = input.rest();
  const bool randomized = flags & 1;
  const std::size_t chunk = (flags >> 2) + 1;
  try {
    const CipherHelper cipher(key, counter_block);
    const Bytes sealed = cipher.encrypt(plaintext, randomized);
    if (sealed.size() != plaintext.size() + (randomized ? encryption::s_random_aes_bytes : 0)) {
      fuzz::fail("wrong ciphertext length");
    }
    if (cipher.decrypt(sealed, randomized) != Bytes(plaintext.begin(), plaintext.end())) {
      fuzz::fail("decryption does not undo encryption");
    }
    if (flags & 2) {
      if (through_stream(cipher, sealed, false, randomized, chunk) !=
          Bytes(plaintext.begin(), plaintext.end())) {
        fuzz::fail("stream decryption differs");
      }
      if (!randomized && through_stream(cipher, plaintext, true, false, chunk) != sealed) {
        fuzz::fail("stream encryption differs");
      }
      Bytes in_place(sealed);
      if (!randomized) {
        cipher.decrypt_into(in_place, in_place, false);
        if (in_place != Bytes(plaintext.begin(), plaintext.end())) fuzz::fail("in place differs");
      }
    }
    // Any bytes decrypt to something of the stated length.
    const Bytes opened = cipher.decrypt(plaintext, randomized);
    const std::size_t dropped = randomized ? encryption::s_random_aes_bytes : 0;
    if (opened.size() != (plaintext.size() > dropped ? plaintext.size() - dropped : 0)) {
      fuzz::fail("wrong plaintext length");
    }
  } catch (const CryptoError&) {
    // A key length AES does not take, or a counter block beyond 128 bits.
  }
  return 0;
}
