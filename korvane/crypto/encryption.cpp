/*
 * Encrypts and decrypts by the same operation: restart sets the shared context to a keystream
 * block, then apply combines the data with the bytes that follow. The calls returning Bytes size a
 * buffer and hand over to the _into forms, while the stream calls go through pump. Sizes and
 * stream states are checked before restart, and restart must come before the first apply of a
 * call, because the context keeps its position from the call before.
 */
#include "korvane/crypto/encryption.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "korvane/crypto/internal/openssl_util.hpp"
#include "korvane/util/error.hpp"

namespace korvane::encryption {

namespace {

// EVP_EncryptUpdate takes an int length; larger buffers go through in pieces of this size (a
// multiple of the block size, so the pieces join seamlessly either way).
constexpr std::size_t kUpdateBytes = std::size_t{1} << 30;

void random_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw_crypto_error("cannot draw random bytes");
}

// Used for keys alone. OpenSSL draws these from a generator separate from the one behind
// RAND_bytes, which serves the counter blocks and prefixes here.
void random_private_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_priv_bytes(out, static_cast<int>(size)) != 1) {
    throw_crypto_error("cannot draw random bytes");
  }
}

// A null result lets restart report a bad key length, since the constructor accepts any.
const char* cipher_name(std::size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return "AES-128-CTR";
    case 24:
      return "AES-192-CTR";
    case 32:
      return "AES-256-CTR";
    default:
      return nullptr;
  }
}

// Combines `size` bytes of `in` with the next bytes of the keystream into `out` (may be `in`).
void apply(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    // Keeps the length within an int: 2.5 GiB goes through as 1, 1 and 0.5 GiB. Counter mode gives
    // out as many bytes as it takes in, so a differing count is an error and no final call is
    // needed.
    const std::size_t piece = std::min(size, kUpdateBytes);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      throw_crypto_error("AES counter mode failed");
    }
    in += piece;
    out += piece;
    size -= piece;
  }
}

// A result buffer of `size` bytes. On virtual machines every fresh 4 KiB page can cost as much
// as encrypting tens of kilobytes; for a large result, transparent huge pages are requested
// before the buffer is first touched (the advice is only a hint, so its failure is ignored).
Bytes result_buffer(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  Bytes out;
  // From two huge pages up, at least one whole aligned page lies inside the buffer wherever it
  // starts. With 4 MiB starting at 5 MiB, first is 6 MiB and last is 8 MiB.
  if (size >= 2 * kHugePage) {
    // Reserving allocates without writing, which leaves room for the advice before first use. The
    // resize below stays within this capacity and so keeps the same memory.
    out.reserve(size);
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  out.resize(size);
  return out;
}

// apply works on bare pointers and knows no bounds, so this check must come before it wherever the
// caller supplies the buffer.
void check_result_size(std::span<std::uint8_t> out, std::size_t wanted) {
  if (out.size() != wanted) {
    throw Error("the result buffer holds " + std::to_string(out.size()) + " bytes, not " +
                std::to_string(wanted));
  }
}

[[noreturn]] void throw_stream_error(const char* what) {
  throw std::system_error(std::make_error_code(std::io_errc::stream), what);
}

void write_out(std::ostream& out, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  if (!out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size))) {
    throw_stream_error("cannot write the output stream");
  }
}

// Runs before the cipher is touched or a byte is written. An input already at its end but not
// failed passes, and counts as an empty message.
void check_streams(const std::istream& in, const std::ostream& out, std::size_t chunk_bytes) {
  if (chunk_bytes == 0) throw Error("the stream buffer size must be at least 1 byte");
  if (!in) throw_stream_error("cannot read the input stream");
  if (!out) throw_stream_error("cannot write the output stream");
}

}  // namespace

void CipherHelper::ContextFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept {
  EVP_CIPHER_CTX_free(ctx);  // also wipes the key schedule
}

CipherHelper::CipherHelper(ByteView aes_key, std::optional<ByteView> raw_iv) {
  if (!aes_key.empty()) {
    if (!raw_iv) throw Error("an AES key needs its initial counter block");
    aes_key_ = SecretBytes(Bytes(aes_key.begin(), aes_key.end()));
    raw_iv_ = SecretBytes(Bytes(raw_iv->begin(), raw_iv->end()));
  } else {
    aes_key_ = SecretBytes(Bytes(kAesKeyBytes));
    raw_iv_ = SecretBytes(Bytes(kCounterBlockBytes));
    random_private_bytes(aes_key_.data(), aes_key_.size());
    random_bytes(raw_iv_.data(), raw_iv_.size());
  }
  // The value fits when every byte before the last 16 is zero.
  const Bytes& iv = raw_iv_.get();
  // Counts the leading bytes beyond 16. An 18-byte block has 2: if both are zero the value fits,
  // otherwise aes_iv_ stays absent and restart will throw.
  const std::size_t excess = iv.size() > kCounterBlockBytes ? iv.size() - kCounterBlockBytes : 0;
  if (std::all_of(iv.begin(), iv.begin() + excess, [](auto b) { return b == 0; })) {
    Uint128 value = 0;
    for (auto it = iv.begin() + excess; it != iv.end(); ++it) value = value << 8 | *it;
    aes_iv_ = value;
    // Fills from the last byte backwards, so a short block is padded with zeros in front: 01 02
    // becomes fourteen zero bytes, then 01 02. This uses up value, which is why aes_iv_ is set
    // first.
    for (std::size_t i = kCounterBlockBytes; i-- > 0; value >>= 8) {
      counter_block_[i] = static_cast<std::uint8_t>(value);
    }
  }
}

// Leaves ctx_ empty, so the copy builds its own context on first use and the two objects never
// disturb each other's keystream position.
CipherHelper::CipherHelper(const CipherHelper& other)
    : aes_key_(Bytes(other.aes_key())),
      raw_iv_(Bytes(other.raw_iv())),
      aes_iv_(other.aes_iv_),
      counter_block_(other.counter_block_) {}

CipherHelper& CipherHelper::operator=(const CipherHelper& other) {
  if (this != &other) {
    // Copying before anything is changed leaves this object as it was if an allocation throws.
    CipherHelper copy(other);
    *this = std::move(copy);  // our old key goes to `copy` and is wiped with it
  }
  return *this;
}

CipherHelper::CipherHelper(CipherHelper&& other) noexcept
    : aes_key_(std::move(other.aes_key_)),
      raw_iv_(std::move(other.raw_iv_)),
      aes_iv_(other.aes_iv_),
      counter_block_(other.counter_block_),
      ctx_(std::move(other.ctx_)) {
  // The counter value and block were copied rather than moved, so the source would still hold them
  // without this.
  other.wipe();
}

// Swapping leaves our old key in other until that object is destroyed or assigned again. Moving an
// object onto itself changes nothing.
CipherHelper& CipherHelper::operator=(CipherHelper&& other) noexcept {
  std::swap(aes_key_, other.aes_key_);
  std::swap(raw_iv_, other.raw_iv_);
  std::swap(aes_iv_, other.aes_iv_);
  std::swap(counter_block_, other.counter_block_);
  std::swap(ctx_, other.ctx_);
  return *this;
}

CipherHelper::~CipherHelper() { wipe(); }

// Dropping ctx_ is essential, because it is already keyed and restart would go on using it without
// looking at aes_key_. With aes_iv_ gone too, any later encryption throws CryptoError.
void CipherHelper::wipe() noexcept {
  aes_key_.wipe();
  raw_iv_.wipe();
  secure_wipe(counter_block_.data(), counter_block_.size());
  aes_iv_.reset();
  ctx_.reset();
}

Uint128 CipherHelper::_aes_iv() const {
  if (!aes_iv_) throw CryptoError("the initial counter block does not fit in 128 bits");
  return *aes_iv_;
}

EVP_CIPHER_CTX* CipherHelper::restart(std::uint64_t block) const {
  // The counter wraps modulo 2^128 like the keystream itself.
  std::array<std::uint8_t, kCounterBlockBytes> start = counter_block_;
  if (block != 0) {
    // Adding to the number carries across bytes: a counter ending in 00 ff, moved on by block 1,
    // ends in 01 00.
    Uint128 value = _aes_iv() + block;
    for (std::size_t i = kCounterBlockBytes; i-- > 0; value >>= 8) {
      start[i] = static_cast<std::uint8_t>(value);
    }
  }
  // Wipes the start block on every way out from here, thrown errors included.
  struct Wipe {
    std::array<std::uint8_t, kCounterBlockBytes>& bytes;
    ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe_start{start};
  if (!ctx_) {
    const char* name = cipher_name(aes_key_.size());
    if (name == nullptr) {
      throw CryptoError("invalid AES key length: " + std::to_string(aes_key_.size()) + " bytes");
    }
    _aes_iv();  // throws when the counter does not fit
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, name, nullptr), &EVP_CIPHER_free);
    // Held locally until it is keyed, so a failed setup leaves ctx_ empty and the next call tries
    // again. The context keeps its own reference to the fetched cipher, which may therefore be
    // freed on return.
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher.get(), aes_key_.data(), start.data(), nullptr) != 1) {
      throw_crypto_error("cannot set up AES counter mode");
    }
    ctx_ = std::move(ctx);
    return ctx_.get();
  }
  // Keeps the key schedule; sets the counter and the position within the block back.
  if (EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, start.data(), nullptr) != 1) {
    throw_crypto_error("cannot reset AES counter mode");
  }
  return ctx_.get();
}

Bytes CipherHelper::encrypt(ByteView plaintext, bool randomize) const {
  Bytes out = result_buffer((randomize ? s_random_aes_bytes : 0) + plaintext.size());
  encrypt_into(plaintext, out, randomize);
  return out;
}

Bytes CipherHelper::decrypt(ByteView ciphertext, bool randomized) const {
  // The minimum keeps the subtraction below from wrapping: 5 randomized bytes give a skip of 5 and
  // an empty result.
  const std::size_t skip = randomized ? std::min(s_random_aes_bytes, ciphertext.size()) : 0;
  Bytes out = result_buffer(ciphertext.size() - skip);
  decrypt_into(ciphertext, out, randomized);
  return out;
}

void CipherHelper::encrypt_into(ByteView plaintext, std::span<std::uint8_t> out,
                                bool randomize) const {
  const std::size_t prefix = randomize ? s_random_aes_bytes : 0;
  check_result_size(out, prefix + plaintext.size());
  // Done even for an empty plaintext, so a bad key or counter block throws whatever the input
  // size.
  EVP_CIPHER_CTX* ctx = restart();
  if (prefix > 0) {
    // Moves the plaintext first, in case `out` overlaps it.
    if (!plaintext.empty()) std::memmove(out.data() + prefix, plaintext.data(), plaintext.size());
    random_bytes(out.data(), prefix);
    // Prefix and plaintext go through in one run, so the plaintext starts at keystream byte 8,
    // just where decrypt_into stands after its skip.
    apply(ctx, out.data(), out.data(), out.size());
  } else if (!plaintext.empty()) {
    apply(ctx, plaintext.data(), out.data(), plaintext.size());
  }
}

void CipherHelper::decrypt_into(ByteView ciphertext, std::span<std::uint8_t> out,
                                bool randomized) const {
  const std::size_t skip = randomized ? std::min(s_random_aes_bytes, ciphertext.size()) : 0;
  check_result_size(out, ciphertext.size() - skip);
  EVP_CIPHER_CTX* ctx = restart();
  if (skip > 0) {
    // Only moves the keystream on; the prefix itself is not kept.
    std::uint8_t prefix[s_random_aes_bytes];
    apply(ctx, ciphertext.data(), prefix, skip);
  }
  if (!out.empty()) apply(ctx, ciphertext.data() + skip, out.data(), out.size());
}

void CipherHelper::combine_at(std::uint64_t position, ByteView in,
                              std::span<std::uint8_t> out) const {
  check_result_size(out, in.size());
  // Position 37 restarts at block 2 and then uses up 5 bytes, so the input meets the keystream at
  // byte 37.
  EVP_CIPHER_CTX* ctx = restart(position / kCounterBlockBytes);
  if (const std::size_t into_block = position % kCounterBlockBytes; into_block > 0) {
    std::uint8_t unused[kCounterBlockBytes] = {};
    apply(ctx, unused, unused, into_block);
  }
  if (!in.empty()) apply(ctx, in.data(), out.data(), in.size());
}

void CipherHelper::encrypt_stream(std::istream& in, std::ostream& out, bool randomize) const {
  encrypt_stream(in, out, randomize, kStreamChunkBytes);
}

void CipherHelper::decrypt_stream(std::istream& in, std::ostream& out, bool randomized) const {
  decrypt_stream(in, out, randomized, kStreamChunkBytes);
}

void CipherHelper::encrypt_stream(std::istream& in, std::ostream& out, bool randomize,
                                  std::size_t chunk_bytes) const {
  check_streams(in, out, chunk_bytes);
  EVP_CIPHER_CTX* ctx = restart();
  if (randomize) {
    std::uint8_t prefix[s_random_aes_bytes];
    random_bytes(prefix, sizeof prefix);
    // Moves the context on by 8 bytes, and pump continues from there. An empty input still yields
    // these 8 bytes.
    apply(ctx, prefix, prefix, sizeof prefix);
    write_out(out, prefix, sizeof prefix);
  }
  pump(ctx, in, out, 0, chunk_bytes);
}

void CipherHelper::decrypt_stream(std::istream& in, std::ostream& out, bool randomized,
                                  std::size_t chunk_bytes) const {
  check_streams(in, out, chunk_bytes);
  // The prefix length goes to pump as bytes to drop, since the prefix may be spread over several
  // small chunks.
  pump(restart(), in, out, randomized ? s_random_aes_bytes : 0, chunk_bytes);
}

void CipherHelper::pump(EVP_CIPHER_CTX* ctx, std::istream& in, std::ostream& out, std::size_t skip,
                        std::size_t chunk_bytes) const {
  const std::size_t size = std::min<std::size_t>(chunk_bytes, INT_MAX);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  char* const data = reinterpret_cast<char*>(buffer.get());
  // A short last read sets the fail state but still has bytes to handle, hence the test of gcount.
  // With 600 bytes and a 256-byte buffer the rounds take 256, 256 and 88, and the next read gets 0
  // and ends the loop.
  while (in.read(data, static_cast<std::streamsize>(size)) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    apply(ctx, buffer.get(), buffer.get(), got);
    // Dropped bytes have already passed through apply, as the keystream must move past them. A
    // skip of 8 with 3-byte chunks drops 3, 3 and 2, so the third round writes its last byte.
    const std::size_t drop = std::min(skip, got);
    skip -= drop;
    write_out(out, buffer.get() + drop, got - drop);
  }
  // Reaching the end also sets the fail bit, so only bad() tells a read error from a normal end.
  if (in.bad()) throw_stream_error("cannot read the input stream");
  if (!out.flush()) throw_stream_error("cannot write the output stream");
}

}  // namespace korvane::encryption
