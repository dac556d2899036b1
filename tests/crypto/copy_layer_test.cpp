// The per-version copy layer against a computation made here step by step: HKDF-SHA256 by its
// two HMAC stages (RFC 5869), and the keystream as AES-256 of successive big-endian counter
// blocks.
#include "korvane/crypto/copy_layer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>
#include <string>

#include "korvane/util/error.hpp"

namespace korvane::encryption {
namespace {

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  out.resize(length);
  return out;
}

// HKDF-SHA256 without salt (a salt of 32 zero bytes), 48 bytes out.
Bytes hkdf_48(ByteView key, const std::string& info) {
  const Bytes prk = hmac_sha256(Bytes(32, 0), key);
  Bytes t1_input = to_bytes(info);
  t1_input.push_back(1);
  const Bytes t1 = hmac_sha256(prk, t1_input);
  Bytes t2_input = t1;
  t2_input.insert(t2_input.end(), info.begin(), info.end());
  t2_input.push_back(2);
  const Bytes t2 = hmac_sha256(prk, t2_input);
  Bytes out = t1;
  out.insert(out.end(), t2.begin(), t2.begin() + 16);
  return out;
}

// `blocks` blocks of keystream: AES-256 of the counter block, the counter block plus one, ...
Bytes keystream(ByteView key, std::array<std::uint8_t, 16> counter, std::size_t blocks) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(blocks * 16);
  for (std::size_t i = 0; i < blocks; ++i) {
    int length = 0;
    EVP_EncryptUpdate(ctx.get(), out.data() + i * 16, &length, counter.data(), 16);
    for (int byte = 15; byte >= 0 && ++counter[static_cast<std::size_t>(byte)] == 0; --byte) {
    }
  }
  return out;
}

Bytes item_key() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

TEST(CopyLayerTest, KeyAndCounterBlockComeFromTheItemKeyByVersion) {
  constexpr std::size_t kBlocks = 70;
  const Bytes zeros(kBlocks * 16);
  for (const std::int64_t version : {std::int64_t{1}, std::int64_t{12345678901}}) {
    SCOPED_TRACE(version);
    const Bytes derived = hkdf_48(item_key(), "korvane copy " + std::to_string(version));
    std::array<std::uint8_t, 16> counter{};
    std::copy(derived.begin() + 32, derived.end(), counter.begin());
    const Bytes expected = keystream(ByteView(derived).first(32), counter, kBlocks);

    const CipherHelper layer = copy_cipher(item_key(), version);
    EXPECT_EQ(Bytes(derived.begin(), derived.begin() + 32), layer.aes_key());
    EXPECT_EQ(Bytes(derived.begin() + 32, derived.end()), layer.raw_iv());
    EXPECT_EQ(expected, layer.encrypt(zeros));
  }
}

// An audit works out the copy's bytes of a range from the data file alone: the layer's
// keystream at any offset, inside a block or across block boundaries, is that of the whole pass.
TEST(CopyLayerTest, KeystreamAtAnyOffsetMatchesTheWholePass) {
  constexpr std::size_t kBlocks = 70;
  const Bytes derived = hkdf_48(item_key(), "korvane copy 3");
  std::array<std::uint8_t, 16> counter{};
  std::copy(derived.begin() + 32, derived.end(), counter.begin());
  const Bytes whole = keystream(ByteView(derived).first(32), counter, kBlocks);
  const CipherHelper layer = copy_cipher(item_key(), 3);
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, 1}, {15, 2}, {16, 16}, {17, 100}, {1000, 1}, {kBlocks * 16 - 1, 1}, {33, 1000}};
  for (const auto& [offset, length] : ranges) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    Bytes piece(length);
    layer.combine_at(offset, piece, piece);
    EXPECT_EQ(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                    whole.begin() + static_cast<std::ptrdiff_t>(offset + length)),
              piece);
  }
}

TEST(CopyLayerTest, EachVersionAndEachItemHasItsOwnKeystream) {
  const Bytes zeros(64);
  Bytes other_key = item_key();
  other_key[31] ^= 1;
  const Bytes one = copy_cipher(item_key(), 1).encrypt(zeros);
  EXPECT_EQ(one, copy_cipher(item_key(), 1).encrypt(zeros));
  EXPECT_NE(one, copy_cipher(item_key(), 2).encrypt(zeros));
  EXPECT_NE(one, copy_cipher(item_key(), 11).encrypt(zeros));
  EXPECT_NE(one, copy_cipher(other_key, 1).encrypt(zeros));
}

TEST(CopyLayerTest, RefusesWhatIsNoItemKeyOrVersion) {
  EXPECT_THROW(copy_cipher(Bytes(16, 1), 1), CryptoError);
  EXPECT_THROW(copy_cipher(Bytes(33, 1), 1), CryptoError);
  EXPECT_THROW(copy_cipher(item_key(), 0), CryptoError);
  EXPECT_THROW(copy_cipher(item_key(), -1), CryptoError);
}

}  // namespace
}  // namespace korvane::encryption
