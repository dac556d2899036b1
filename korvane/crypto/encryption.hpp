// The data cipher of owned items: AES in counter mode where the whole 16-byte block is the
// counter, optionally over a random prefix. One object holds one key and one initial counter
// block, and every call starts again at that counter. Not thread-safe: the calls of one object
// share its cipher context.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>

#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"
#include "korvane/util/secret.hpp"

namespace korvane::encryption {

// Unsigned 128-bit integer (a GCC extension, hence the marker).
__extension__ typedef unsigned __int128 Uint128;

// Random bytes put in front of the plaintext by the randomising mode.
constexpr std::size_t s_random_aes_bytes = 8;

// Sizes of a freshly drawn key (AES-256) and of a counter block.
constexpr std::size_t kAesKeyBytes = 32;
constexpr std::size_t kCounterBlockBytes = 16;

// Buffer size of the streaming calls when none is given.
constexpr std::size_t kStreamChunkBytes = 256 * 1024;

class KORVANE_EXPORT CipherHelper {
 public:
  // With a non-empty `aes_key`, uses that key and `raw_iv`; throws korvane::Error when `raw_iv`
  // is absent. With an empty key, draws a fresh 32-byte key and 16-byte counter block from the
  // secure random source (a counter block given without a key is ignored). A key length AES
  // does not take, or a counter block whose value does not fit in 128 bits, is accepted here
  // and makes every encryption and decryption throw CryptoError.
  explicit CipherHelper(ByteView aes_key = {}, std::optional<ByteView> raw_iv = std::nullopt);
  CipherHelper(const CipherHelper& other);
  CipherHelper& operator=(const CipherHelper& other);
  CipherHelper(CipherHelper&& other) noexcept;
  CipherHelper& operator=(CipherHelper&& other) noexcept;
  ~CipherHelper();  // wipes the key and counter block

  const Bytes& aes_key() const noexcept { return aes_key_.get(); }
  const Bytes& raw_iv() const noexcept { return raw_iv_.get(); }
  // The initial counter: raw_iv() read as one big-endian number. Throws CryptoError when it
  // does not fit in 128 bits.
  Uint128 _aes_iv() const;

  // Keystream combination of the plaintext, preceded by s_random_aes_bytes fresh random bytes
  // when `randomize` is set (the result is then that much longer).
  Bytes encrypt(ByteView plaintext, bool randomize = false) const;
  // Keystream combination of the ciphertext; with `randomized`, without its first
  // s_random_aes_bytes bytes (empty when it is shorter).
  Bytes decrypt(ByteView ciphertext, bool randomized = false) const;

  // The same as encrypt / decrypt, written into a buffer the caller keeps, so that large data can
  // reuse one buffer instead of faulting in fresh pages on every call. `out` must have exactly
  // the size of the result (see encrypt / decrypt), else korvane::Error is thrown; `out` may be
  // the same memory as the input when no prefix is added or dropped.
  void encrypt_into(ByteView plaintext, std::span<std::uint8_t> out, bool randomize = false) const;
  void decrypt_into(ByteView ciphertext, std::span<std::uint8_t> out,
                    bool randomized = false) const;

  // Keystream combination of `in` as if it stood at byte `position` of a message (counter mode
  // is its own inverse, so this both encrypts and decrypts), into `out` of the same size (may be
  // `in`). Lets a long message be handled in pieces, in any order. Throws as decrypt_into does.
  void combine_at(std::uint64_t position, ByteView in, std::span<std::uint8_t> out) const;

  // The same as encrypt / decrypt from `in` to `out`, through a buffer of `chunk_bytes` (at
  // least 1), so memory does not grow with the input. Reads `in` to its end and flushes `out`.
  // Throws std::system_error when `in` cannot be read or `out` cannot be written (part of the
  // output may then have been written), CryptoError as encrypt does (before writing anything).
  void encrypt_stream(std::istream& in, std::ostream& out, bool randomize = false) const;
  void decrypt_stream(std::istream& in, std::ostream& out, bool randomized = false) const;
  void encrypt_stream(std::istream& in, std::ostream& out, bool randomize,
                      std::size_t chunk_bytes) const;
  void decrypt_stream(std::istream& in, std::ostream& out, bool randomized,
                      std::size_t chunk_bytes) const;

 private:
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
  };

  // The cipher context set to the start of keystream block `block` (0: the initial counter).
  EVP_CIPHER_CTX* restart(std::uint64_t block = 0) const;
  // Runs `in` through the keystream into `out`, dropping the first `skip` bytes of the result.
  void pump(EVP_CIPHER_CTX* ctx, std::istream& in, std::ostream& out, std::size_t skip,
            std::size_t chunk_bytes) const;
  void wipe() noexcept;

  SecretBytes aes_key_;
  SecretBytes raw_iv_;
  // raw_iv_ as a value and as the 16-byte block the cipher starts at; absent when it does not
  // fit in 128 bits.
  std::optional<Uint128> aes_iv_;
  std::array<std::uint8_t, kCounterBlockBytes> counter_block_{};
  // Built on first use, keyed once, and reset to the initial counter by every call.
  mutable std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx_;
};

}  // namespace korvane::encryption
