#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/crypto/encryption.hpp"
#include "korvane/util/error.hpp"

namespace korvane::encryption {
namespace {

Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return out;
}

// Pieces of these sizes in turn, so that they start and end inside AES blocks.
const std::vector<std::size_t> kPieces = {1, 15, 16, 17, 4096, 3, 100000};

// Runs `data` through `stream` piece by piece, in place.
Bytes in_pieces(CipherStream& stream, Bytes data) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t size = std::min(kPieces[i % kPieces.size()], data.size() - at);
    const std::span<std::uint8_t> piece(data.data() + at, size);
    stream.apply(piece, piece);
    at += size;
  }
  return data;
}

TEST(CipherStreamTest, PiecesJoinIntoTheWholeKeystream) {
  const Bytes plain = pattern(300000);
  // A counter block near the top, so that the counter wraps inside the data.
  const Bytes key(32, 0x11);
  const Bytes iv = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0};
  for (const auto& cipher : {CipherHelper(), CipherHelper(key, ByteView(iv))}) {
    CipherStream stream(cipher);
    EXPECT_EQ(cipher.encrypt(plain), in_pieces(stream, plain));
  }
}

TEST(CipherStreamTest, RandomPrefixAsTheRandomisingMode) {
  const CipherHelper cipher;
  const Bytes plain = pattern(70000);
  CipherStream stream(cipher);
  const auto prefix = stream.random_prefix();
  Bytes stored(prefix.begin(), prefix.end());
  const Bytes body = in_pieces(stream, plain);
  stored.insert(stored.end(), body.begin(), body.end());
  EXPECT_EQ(plain, cipher.decrypt(stored, /*randomized=*/true));
  // Decryption in pieces works the same way: the prefix moves the keystream on.
  CipherStream reverse(cipher);
  Bytes copy = stored;
  reverse.apply(copy, copy);
  EXPECT_EQ(plain, Bytes(copy.begin() + s_random_aes_bytes, copy.end()));
}

TEST(CipherStreamTest, RefusesMismatchedBuffersAndBadKeys) {
  CipherStream stream{CipherHelper()};
  Bytes out(3);
  EXPECT_THROW(stream.apply(pattern(4), out), Error);
  const Bytes short_key(7, 1);
  const Bytes iv(16, 0);
  EXPECT_THROW(CipherStream{CipherHelper(short_key, ByteView(iv))}, CryptoError);
}

}  // namespace
}  // namespace korvane::encryption
