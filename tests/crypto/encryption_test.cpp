#include "korvane/crypto/encryption.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "korvane/util/error.hpp"
#include "tests/support/release_watch.hpp"

namespace korvane::encryption {
namespace {

Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t size = std::string::npos) {
  const std::size_t end = size == std::string::npos ? b.size() : std::min(b.size(), from + size);
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(end));
}

// AES-ECB of each block, done apart from the counter-mode code under test.
Bytes aes_ecb(const Bytes& key, const std::vector<Bytes>& blocks) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out;
  for (const Bytes& block : blocks) {
    Bytes enc(16);
    int size = 0;
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx.get(), enc.data(), &size, block.data(), 16));
    EXPECT_EQ(16, size);
    out.insert(out.end(), enc.begin(), enc.end());
  }
  return out;
}

// The counter block `steps` places after `block`, by schoolbook big-endian addition.
Bytes add_to_block(Bytes block, unsigned steps) {
  for (unsigned s = 0; s < steps; ++s) {
    for (std::size_t i = block.size(); i-- > 0;) {
      if (++block[i] != 0) break;
    }
  }
  return block;
}

std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes from_string(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kNistPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCounter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kKey256 = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

// NIST SP 800-38A, F.5.1 / F.5.3 / F.5.5 (encryption) and F.5.2 / F.5.4 / F.5.6 (decryption):
// the key length chooses AES-128, -192 or -256.
TEST(CipherHelperTest, KnownAnswerVectors) {
  struct Case {
    const char* name;
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CipherHelper cipher(unhex(c.key), kNistCounter);
    const Bytes want = unhex(c.cipher);
    EXPECT_EQ(want, cipher.encrypt(kNistPlain));
    EXPECT_EQ(kNistPlain, cipher.decrypt(want));
    // Every call starts again at the initial counter, also after a partial block.
    EXPECT_EQ(slice(want, 0, 17), cipher.encrypt(slice(kNistPlain, 0, 17)));
    EXPECT_EQ(slice(kNistPlain, 0, 5), cipher.decrypt(slice(want, 0, 5)));
    EXPECT_EQ(want, cipher.encrypt(kNistPlain));
  }
}

// The whole block is the counter: the carry runs through all 16 bytes and the block after
// sixteen 0xFF bytes is sixteen zero bytes. The data is long enough for the bulk path.
TEST(CipherHelperTest, CounterCarriesThroughTheWholeBlock) {
  struct Case {
    const char* name;
    const char* counter;
  };
  const Case cases[] = {
      {"carry into byte 14", "000000000000000000000000000000ff"},
      {"wrap to zero", "ffffffffffffffffffffffffffffffff"},
      {"wrap inside a bulk run", "fffffffffffffffffffffffffffffffc"},
      {"carry past the low 32 bits", "00000000000000000000000ffffffffe"},
      {"carry past the low 64 bits", "0000000000000000fffffffffffffffd"},
  };
  constexpr unsigned kBlocks = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes counter = unhex(c.counter);
    std::vector<Bytes> blocks;
    for (unsigned i = 0; i < kBlocks; ++i) blocks.push_back(add_to_block(counter, i));
    const Bytes keystream = aes_ecb(kKey256, blocks);
    const CipherHelper cipher(kKey256, counter);
    EXPECT_EQ(keystream, cipher.encrypt(Bytes(kBlocks * 16, 0)));
    // Plaintext is combined byte by byte, a final partial block with the keystream's start.
    const Bytes plain = pattern(kBlocks * 16 - 3);
    const Bytes enc = cipher.encrypt(plain);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      ASSERT_EQ(plain[i] ^ keystream[i], enc[i]) << "byte " << i;
    }
  }
  // The two cases the cipher's users rely on, spelled out.
  const CipherHelper low(kKey256, unhex("000000000000000000000000000000ff"));
  EXPECT_EQ(aes_ecb(kKey256, {unhex("00000000000000000000000000000100")}),
            slice(low.encrypt(Bytes(32, 0)), 16));
  const CipherHelper high(kKey256, Bytes(16, 0xff));
  EXPECT_EQ(aes_ecb(kKey256, {Bytes(16, 0)}), slice(high.encrypt(Bytes(32, 0)), 16));
}

TEST(CipherHelperTest, RandomizedFormRoundTripsAndSharesTheKeystream) {
  const CipherHelper cipher;
  const Bytes plain = pattern(100);
  const Bytes first = cipher.encrypt(plain, true);
  const Bytes second = cipher.encrypt(plain, true);
  ASSERT_EQ(plain.size() + s_random_aes_bytes, first.size());
  EXPECT_NE(first, second);
  // Same keystream, different prefix: the tails are equal.
  EXPECT_EQ(slice(first, s_random_aes_bytes), slice(second, s_random_aes_bytes));
  EXPECT_EQ(plain, cipher.decrypt(first, true));
  EXPECT_EQ(plain, cipher.decrypt(second, true));
  // Without the flag the prefix stays in front of the plaintext.
  EXPECT_EQ(plain, slice(cipher.decrypt(first), s_random_aes_bytes));

  const Bytes empty = cipher.encrypt({}, true);
  EXPECT_EQ(s_random_aes_bytes, empty.size());
  EXPECT_TRUE(cipher.decrypt(empty, true).empty());
  EXPECT_TRUE(cipher.decrypt(slice(empty, 0, 5), true).empty());
  EXPECT_TRUE(cipher.decrypt({}, true).empty());
  EXPECT_TRUE(cipher.encrypt({}).empty());
}

TEST(CipherHelperTest, CallerBufferFormsMatchWholeBufferCalls) {
  const CipherHelper cipher;
  const Bytes plain = pattern(1000);
  const Bytes want = cipher.encrypt(plain);

  Bytes out(plain.size());
  cipher.encrypt_into(plain, out);
  EXPECT_EQ(want, out);
  Bytes in_place = plain;
  cipher.encrypt_into(in_place, in_place);
  EXPECT_EQ(want, in_place);
  cipher.decrypt_into(in_place, in_place);
  EXPECT_EQ(plain, in_place);

  // With the prefix, the plaintext may sit at the front of the buffer it is encrypted into.
  Bytes randomized = plain;
  randomized.resize(plain.size() + s_random_aes_bytes);
  cipher.encrypt_into(ByteView(randomized).first(plain.size()), randomized, true);
  EXPECT_EQ(slice(cipher.encrypt(plain, true), s_random_aes_bytes),
            slice(randomized, s_random_aes_bytes));
  Bytes back(plain.size());
  cipher.decrypt_into(randomized, back, true);
  EXPECT_EQ(plain, back);

  Bytes wrong(plain.size() + 1);
  EXPECT_THROW(cipher.encrypt_into(plain, wrong), Error);
  EXPECT_THROW(cipher.decrypt_into(randomized, wrong, true), Error);
}

TEST(CipherHelperTest, FreshKeysAreDrawnWhenNoKeyIsGiven) {
  const CipherHelper a;
  const CipherHelper b(Bytes{}, kNistCounter);  // an empty key: the counter block is ignored
  for (const CipherHelper* c : {&a, &b}) {
    EXPECT_EQ(kAesKeyBytes, c->aes_key().size());
    EXPECT_EQ(kCounterBlockBytes, c->raw_iv().size());
    Uint128 value = 0;
    for (std::uint8_t byte : c->raw_iv()) value = value << 8 | byte;
    EXPECT_TRUE(value == c->_aes_iv());
  }
  EXPECT_NE(a.aes_key(), b.aes_key());
  EXPECT_NE(a.raw_iv(), b.raw_iv());
  EXPECT_NE(kNistCounter, b.raw_iv());
  // The drawn pair is all a stored item needs to be read again.
  const Bytes enc = a.encrypt(kNistPlain, true);
  EXPECT_EQ(kNistPlain, CipherHelper(a.aes_key(), a.raw_iv()).decrypt(enc, true));
  // Copies and moves keep the pair.
  CipherHelper copy = a;
  EXPECT_EQ(kNistPlain, copy.decrypt(enc, true));
  CipherHelper moved = std::move(copy);
  EXPECT_EQ(kNistPlain, moved.decrypt(enc, true));
  moved = b;
  EXPECT_EQ(b.encrypt(kNistPlain), moved.encrypt(kNistPlain));
}

// Memory that held a key goes back zeroed: when its helper dies and when the helper takes
// another key by copy or by move.
TEST(CipherHelperTest, KeyMemoryIsZeroedWhenGivenBack) {
  if (!testing::ReleaseWatch::available()) GTEST_SKIP() << "operator delete cannot be watched here";
  using testing::ReleaseWatch;
  std::optional<CipherHelper> dying(std::in_place, kKey256, kNistCounter);
  const ReleaseWatch on_death(dying->aes_key().data(), kKey256.size());
  dying.reset();
  EXPECT_TRUE(on_death.released_zeroed());

  const CipherHelper other;
  CipherHelper target(kKey256, kNistCounter);
  const ReleaseWatch on_copy(target.raw_iv().data(), kNistCounter.size());
  target = other;
  EXPECT_TRUE(on_copy.released_zeroed());

  const ReleaseWatch on_move(target.aes_key().data(), kAesKeyBytes);
  target = CipherHelper(kKey256, kNistCounter);
  EXPECT_TRUE(on_move.released_zeroed());
  EXPECT_EQ(kKey256, target.aes_key());
}

TEST(CipherHelperTest, CounterBlockIsReadAsOneBigEndianNumber) {
  const Uint128 nist = (Uint128{0xf0f1f2f3f4f5f6f7} << 64) | 0xf8f9fafbfcfdfeff;
  EXPECT_TRUE(nist == CipherHelper(kKey256, kNistCounter)._aes_iv());
  // A longer block whose extra leading bytes are zero, or a shorter one, names the same counter.
  Bytes longer = kNistCounter;
  longer.insert(longer.begin(), 3, 0);
  EXPECT_EQ(unhex("601ec313775789a5b7a7f504bbf3d228"),
            CipherHelper(kKey256, longer).encrypt(slice(kNistPlain, 0, 16)));
  const CipherHelper shorter(kKey256, unhex("0102"));
  EXPECT_TRUE(Uint128{0x0102} == shorter._aes_iv());
  EXPECT_EQ(aes_ecb(kKey256, {unhex("00000000000000000000000000000102")}),
            shorter.encrypt(Bytes(16, 0)));
  EXPECT_EQ(aes_ecb(kKey256, {Bytes(16, 0)}), CipherHelper(kKey256, Bytes{}).encrypt(Bytes(16, 0)));
}

TEST(CipherHelperTest, BadKeyOrCounterBlockFails) {
  EXPECT_THROW(CipherHelper(kKey256, std::nullopt), Error);
  EXPECT_THROW(CipherHelper{kKey256}, Error);

  std::vector<CipherHelper> bad;
  for (std::size_t size : {1, 15, 17, 31, 33, 64}) bad.emplace_back(Bytes(size, 7), kNistCounter);
  Bytes too_big(17, 0);
  too_big[0] = 1;
  bad.emplace_back(kKey256, too_big);
  EXPECT_THROW(bad.back()._aes_iv(), CryptoError);
  for (const CipherHelper& cipher : bad) {
    SCOPED_TRACE(cipher.aes_key().size());
    EXPECT_THROW(cipher.encrypt(kNistPlain), CryptoError);
    EXPECT_THROW(cipher.decrypt(kNistPlain, true), CryptoError);
    EXPECT_THROW(cipher.encrypt({}, true), CryptoError);
    std::istringstream in("data");
    std::ostringstream out;
    EXPECT_THROW(cipher.encrypt_stream(in, out, true), CryptoError);
    EXPECT_THROW(cipher.decrypt_stream(in, out), CryptoError);
    EXPECT_TRUE(out.str().empty());
  }
}

std::string stream_encrypt(const CipherHelper& c, const Bytes& in, bool random, std::size_t chunk) {
  std::istringstream input(to_string(in));
  std::ostringstream output;
  c.encrypt_stream(input, output, random, chunk);
  return output.str();
}

std::string stream_decrypt(const CipherHelper& c, const Bytes& in, bool random, std::size_t chunk) {
  std::istringstream input(to_string(in));
  std::ostringstream output;
  c.decrypt_stream(input, output, random, chunk);
  return output.str();
}

// The streaming form gives the bytes of the whole-buffer calls, whatever the buffer size; the
// counter block is chosen so that the counter wraps inside the data.
TEST(CipherHelperTest, StreamingMatchesWholeBufferCalls) {
  const CipherHelper cipher(kKey256, unhex("fffffffffffffffffffffffffffffff0"));
  for (std::size_t size : {0, 1, 7, 8, 9, 16, 333, 20000}) {
    const Bytes plain = pattern(size);
    const Bytes whole = cipher.encrypt(plain);
    for (std::size_t chunk : {1, 15, 16, 17, 4096 + 3}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", chunk " + std::to_string(chunk));
      EXPECT_EQ(to_string(whole), stream_encrypt(cipher, plain, false, chunk));
      EXPECT_EQ(to_string(plain), stream_decrypt(cipher, whole, false, chunk));
      // Randomised: the prefix differs every time, so compare through decryption.
      const std::string random = stream_encrypt(cipher, plain, true, chunk);
      EXPECT_EQ(size + s_random_aes_bytes, random.size());
      EXPECT_EQ(plain, cipher.decrypt(from_string(random), true));
      const Bytes random_whole = cipher.encrypt(plain, true);
      EXPECT_EQ(to_string(plain), stream_decrypt(cipher, random_whole, true, chunk));
    }
  }
  // The default buffer size, with data longer than many buffers (and large enough for the
  // whole-buffer calls to take their large-result path).
  const Bytes big = pattern(std::size_t{5} << 20 | 5);
  std::istringstream in(to_string(big));
  std::ostringstream out;
  cipher.encrypt_stream(in, out);
  EXPECT_EQ(to_string(cipher.encrypt(big)), out.str());
  std::istringstream back(out.str());
  std::ostringstream plain;
  cipher.decrypt_stream(back, plain);
  EXPECT_EQ(to_string(big), plain.str());
  EXPECT_EQ(big, cipher.decrypt(cipher.encrypt(big, true), true));
  // Fewer than s_random_aes_bytes bytes decrypt to nothing.
  EXPECT_EQ("", stream_decrypt(cipher, pattern(5), true, 3));
}

// A stream buffer that hands out or takes `limit` bytes and then fails.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::size_t limit) : limit_(limit) {}

 protected:
  int_type underflow() override {
    if (given_ == limit_) throw std::runtime_error("device gone");
    byte_ = 'x';
    ++given_;
    setg(&byte_, &byte_, &byte_ + 1);
    return traits_type::to_int_type(byte_);
  }
  int_type overflow(int_type c) override {
    if (given_ == limit_) return traits_type::eof();
    ++given_;
    return c;
  }

 private:
  std::size_t limit_;
  std::size_t given_ = 0;
  char byte_ = 0;
};

TEST(CipherHelperTest, StreamFailuresThrow) {
  const CipherHelper cipher;
  {  // An input that cannot be opened is not an empty input.
    std::ifstream missing("/nonexistent/korvane-input", std::ios::binary);
    std::ostringstream out;
    EXPECT_THROW(cipher.encrypt_stream(missing, out, true), std::system_error);
    EXPECT_TRUE(out.str().empty());
  }
  {  // A read failure part-way.
    FailingBuffer failing(100);
    std::istream in(&failing);
    std::ostringstream out;
    EXPECT_THROW(cipher.decrypt_stream(in, out, false, 16), std::system_error);
  }
  {  // A write failure part-way.
    FailingBuffer failing(100);
    std::ostream out(&failing);
    std::istringstream in(std::string(1000, 'a'));
    EXPECT_THROW(cipher.encrypt_stream(in, out, false, 64), std::system_error);
  }
  {  // An output already in a failed state.
    std::istringstream in("abc");
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EXPECT_THROW(cipher.encrypt_stream(in, out), std::system_error);
  }
  std::istringstream in("abc");
  std::ostringstream out;
  EXPECT_THROW(cipher.encrypt_stream(in, out, false, 0), Error);
}

}  // namespace
}  // namespace korvane::encryption
