#include "korvane/crypto/rsa_helper.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "korvane/crypto/internal/openssl_util.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/secret.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::rsa_helper {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RsaKey decode_der(ByteView der, int selection, const char* what) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", nullptr, "RSA", selection, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  if (!ctx) throw_crypto_error("cannot set up the key decoder");
  const unsigned char* data = der.data();
  std::size_t size = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &size) != 1 || pkey == nullptr) {
    throw_crypto_error(std::string("not a DER-encoded RSA ") + what);
  }
  RsaKey key(pkey);
  // The decoder stops at the end of the key; bytes after it mean the text is not a key's DER
  // form, and would otherwise travel along wherever the text is used as the node's identity.
  if (size != 0) throw CryptoError(std::string("trailing bytes after the DER-encoded RSA ") + what);
  return key;
}

using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Runs one raw RSA operation (no padding) of `key` on a block of the modulus' length.
bool raw_rsa(EVP_PKEY* key, bool private_op, ByteView in, Bytes& out) {
  PkeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  std::size_t size = out.size();
  return ctx &&
         (private_op ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
         (private_op ? EVP_PKEY_decrypt : EVP_PKEY_encrypt)(ctx.get(), out.data(), &size, in.data(),
                                                            in.size()) == 1 &&
         size == out.size();
}

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

Bignum key_number(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) value = nullptr;
  return Bignum(value, &BN_clear_free);
}

// a * b mod m == want, for positive m.
bool product_is(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, const BIGNUM* want,
                BN_CTX* ctx) {
  Bignum product(BN_new(), &BN_clear_free);
  return product && BN_mod_mul(product.get(), a, b, m, ctx) == 1 &&
         BN_cmp(product.get(), want) == 0;
}

// a mod m == want, for positive m.
bool remainder_is(const BIGNUM* a, const BIGNUM* m, const BIGNUM* want, BN_CTX* ctx) {
  Bignum rest(BN_new(), &BN_clear_free);
  return rest && BN_nnmod(rest.get(), a, m, ctx) == 1 && BN_cmp(rest.get(), want) == 0;
}

// True when the stored numbers of a private key fit together: n = p*q, d*e = 1 modulo p-1 and
// q-1, and the CRT values are d mod p-1, d mod q-1 and the inverse of q modulo p. A round trip
// alone cannot show this: when a CRT result does not check out, OpenSSL quietly recomputes with
// d, so a key whose p or d is slightly off still seals and opens a block. Multiplications and
// remainders cost microseconds, unlike the primality test of a full pairwise check.
bool components_agree(EVP_PKEY* key) {
  auto n = key_number(key, OSSL_PKEY_PARAM_RSA_N);
  auto e = key_number(key, OSSL_PKEY_PARAM_RSA_E);
  auto d = key_number(key, OSSL_PKEY_PARAM_RSA_D);
  auto p = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  auto q = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  auto dp = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  auto dq = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  auto qinv = key_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return false;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), &BN_CTX_free);
  Bignum p1(BN_dup(p.get()), &BN_clear_free);
  Bignum q1(BN_dup(q.get()), &BN_clear_free);
  Bignum pq(BN_new(), &BN_clear_free);
  if (!ctx || !p1 || !q1 || !pq || BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1 ||
      BN_mul(pq.get(), p.get(), q.get(), ctx.get()) != 1) {
    return false;
  }
  if (BN_cmp(pq.get(), n.get()) != 0 || BN_is_zero(p1.get()) || BN_is_zero(q1.get())) return false;
  return product_is(d.get(), e.get(), p1.get(), BN_value_one(), ctx.get()) &&
         product_is(d.get(), e.get(), q1.get(), BN_value_one(), ctx.get()) &&
         remainder_is(d.get(), p1.get(), dp.get(), ctx.get()) &&
         remainder_is(d.get(), q1.get(), dq.get(), ctx.get()) &&
         product_is(qinv.get(), q.get(), p.get(), BN_value_one(), ctx.get());
}

// True when the private half undoes the public half. A key whose components disagree (a
// damaged file, say) decodes without complaint, yet can neither sign verifiably nor decrypt.
// OpenSSL's full pairwise check would also prove both factors prime, which costs about a
// second for a 4096-bit key on every import; one round trip of a fixed block costs
// milliseconds and shows what matters here: that the pair works.
bool pair_works(EVP_PKEY* key) {
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_private_check(check.get()) != 1 || !components_agree(key)) return false;
  const int bytes = EVP_PKEY_get_size(key);
  if (bytes <= 1) return false;
  // Below the modulus (its first byte is zero), and neither 0 nor 1, which every key maps to
  // themselves.
  Bytes block(static_cast<std::size_t>(bytes));
  for (std::size_t i = 1; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 37 + 11);
  Bytes sealed(block.size());
  Bytes opened(block.size());
  return raw_rsa(key, false, block, sealed) && raw_rsa(key, true, sealed, opened) &&
         opened == block;
}

Bytes encode_der(const RsaKey& key, bool private_form) {
  unsigned char* out = nullptr;
  const int size = private_form ? i2d_PrivateKey(key.get(), &out) : i2d_PUBKEY(key.get(), &out);
  if (size <= 0) throw_crypto_error("cannot export the key as DER");
  Bytes der(out, out + size);
  OPENSSL_clear_free(out, static_cast<std::size_t>(size));
  return der;
}

Bytes decode_or_throw(std::string_view text, const char* what) {
  auto der = decode_key_text(text);
  if (!der) throw Error(std::string("the ") + what + " key text is not hexadecimal text");
  return std::move(*der);
}

}  // namespace

std::string to_key_text(ByteView der) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(der.size() * 2);
  for (std::uint8_t byte : der) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

std::optional<Bytes> decode_key_text(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

Bytes private_key_der(const RsaKey& key) { return encode_der(key, true); }
Bytes public_key_der(const RsaKey& key) { return encode_der(key, false); }

RsaKey import_private_key_der(ByteView der) {
  RsaKey key = decode_der(der, EVP_PKEY_KEYPAIR, "private key");
  if (key.is_private() && !pair_works(key.get())) {
    ERR_clear_error();
    throw CryptoError("the RSA private key is inconsistent: its parts do not form a key pair");
  }
  return key;
}

RsaKey import_public_key_der(ByteView der) {
  return decode_der(der, EVP_PKEY_PUBLIC_KEY, "public key");
}

RsaKey import_private_key_text(std::string_view text) {
  const SecretBytes der(decode_or_throw(text, "private"));
  return import_private_key_der(der.get());
}

RsaKey import_public_key_text(std::string_view text) {
  return import_public_key_der(decode_or_throw(text, "public"));
}

RsaKey public_half(const RsaKey& key) { return import_public_key_der(public_key_der(key)); }

KeyPair generate_rsa_keypair(int bits) {
  say("Generating RSA Key pair, please wait...");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) {
    throw_crypto_error("cannot set up RSA key generation");
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), &BN_free);
  if (!exponent || BN_set_word(exponent.get(), 65537) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    throw_crypto_error("cannot set the RSA public exponent");
  }
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pkey) != 1) throw_crypto_error("RSA key generation failed");
  RsaKey private_key(pkey);
  RsaKey public_key = public_half(private_key);
  return KeyPair{std::move(private_key), std::move(public_key)};
}

// ---- Signatures, OAEP and key files ----

namespace {

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::system_error file_error(const std::string& file_name) {
  return std::system_error(errno, std::generic_category(), file_name);
}

// The signing or verifying context for RSASSA-PKCS1-v1_5 over SHA-512.
MdContext signature_context(const RsaKey& key, bool sign) {
  MdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  const int ok = ctx && (sign ? EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA512", nullptr, nullptr,
                                                      key.get(), nullptr)
                              : EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA512", nullptr,
                                                        nullptr, key.get(), nullptr)) == 1;
  if (!ok || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    throw_crypto_error(sign ? "cannot set up RSA signing" : "cannot set up RSA verification");
  }
  return ctx;
}

// The encryption or decryption context for RSAES-OAEP with SHA-1, MGF1-SHA-1, empty label.
PkeyContext oaep_context(const RsaKey& key, bool encrypt) {
  PkeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  const bool ok =
      ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA1", nullptr) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA1", nullptr) == 1;
  if (!ok) throw_crypto_error("cannot set up RSA-OAEP");
  return ctx;
}

}  // namespace

bool save_key(const std::string& file_name, const RsaKey& key) {
  const bool secret = key.is_private();
  try {
    UniqueFd file(
        ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666));
    if (file.get() < 0) throw file_error(file_name);
    // A replaced file keeps its mode, so a private key's file is narrowed explicitly.
    if (secret && ::fchmod(file.get(), 0600) != 0) throw file_error(file_name);
    const SecretBytes der(secret ? private_key_der(key) : public_key_der(key));
    if (const auto error = write_all(file.get(), der.get())) {
      throw std::system_error(error, file_name);
    }
    if (!file.close()) throw file_error(file_name);
  } catch (const std::system_error& e) {
    say("Exception raised at save key file", e.what());
    return false;
  }
  return true;
}

std::optional<RsaKey> load_key(const std::string& file_name) {
  SecretBytes der;
  try {
    UniqueFd file(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw file_error(file_name);
    if (const auto error = read_all(file.get(), der)) throw std::system_error(error, file_name);
  } catch (const std::system_error& e) {
    say("Exception raised at load key file", e.what());
    return std::nullopt;
  }
  std::optional<RsaKey> key;
  try {
    key = import_private_key_der(der.get());
  } catch (const CryptoError&) {
    try {
      key = import_public_key_der(der.get());
    } catch (const CryptoError&) {
      key.reset();
    }
  }
  if (!key) throw CryptoError("the file " + file_name + " does not hold a DER-encoded RSA key");
  return key;
}

namespace {

using PkeyCrypt = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*,
                          std::size_t);

// Runs an OAEP encryption or decryption: first for the result's size, then for the result.
Bytes run_oaep(const PkeyContext& ctx, PkeyCrypt crypt, ByteView input, const char* failure) {
  std::size_t size = 0;
  if (crypt(ctx.get(), nullptr, &size, input.data(), input.size()) != 1) {
    throw_crypto_error(failure);
  }
  // A decrypted message may be a key: what a failed call left in the buffer is wiped.
  SecretBytes out{Bytes(size)};
  if (crypt(ctx.get(), out.data(), &size, input.data(), input.size()) != 1) {
    throw_crypto_error(failure);
  }
  out.truncate(size);
  return out.release();
}

}  // namespace

Bytes pub_encrypt(const RsaKey& public_key, ByteView message) {
  return run_oaep(oaep_context(public_key, true), &EVP_PKEY_encrypt, message,
                  "RSA-OAEP encryption failed");
}

Bytes prv_decrypt(const RsaKey& private_key, ByteView ciphertext) {
  return run_oaep(oaep_context(private_key, false), &EVP_PKEY_decrypt, ciphertext,
                  "RSA-OAEP decryption failed");
}

Bytes _sha(ByteView message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw_crypto_error("SHA-256 failed");
  }
  return to_bytes(to_key_text(ByteView(digest, size)));
}

Bytes _sha(std::string_view message) { return _sha(TextOrBytes(message).bytes()); }

Bytes create_digest(ByteView message, const RsaKey& private_key) {
  const MdContext ctx = signature_context(private_key, true);
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1) {
    throw_crypto_error("RSA signing failed");
  }
  Bytes signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    throw_crypto_error("RSA signing failed");
  }
  signature.resize(size);
  return signature;
}

Bytes create_digest(std::string_view message, const RsaKey& private_key) {
  say("Warning: create_digest was called with non-bytes variable: auto encodes it to bytes");
  return create_digest(TextOrBytes(message).bytes(), private_key);
}

bool verify_digest(ByteView message, const RsaKey& public_key, ByteView signature) {
  const MdContext ctx = signature_context(public_key, false);
  const int result = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                      message.size());
  // A rejected signature is an answer, not an error: leave nothing behind for later reports.
  ERR_clear_error();
  return result == 1;
}

Bytes _make_address_string(TextOrBytes address, TextOrBytes port, TextOrBytes public_key_text) {
  static constexpr std::string_view kEnd = "_end";
  Bytes out;
  out.reserve(address.bytes().size() + port.bytes().size() + public_key_text.bytes().size() + 6);
  const auto append = [&out](ByteView part) { out.insert(out.end(), part.begin(), part.end()); };
  append(address.bytes());
  out.push_back('_');
  append(port.bytes());
  out.push_back('_');
  append(public_key_text.bytes());
  append(TextOrBytes(kEnd).bytes());
  return out;
}

Bytes create_address_digest(const RsaKey& private_key, TextOrBytes address, TextOrBytes port,
                            TextOrBytes public_key_text) {
  return create_digest(ByteView(_make_address_string(address, port, public_key_text)), private_key);
}

bool verify_address_digest(ByteView address_string, ByteView signature, const RsaKey& public_key) {
  return verify_digest(address_string, public_key, signature);
}

}  // namespace korvane::rsa_helper
