/*
 * Converts RSA keys between OpenSSL objects, DER bytes and hexadecimal text, and loads or
 * generates the node's key pair. Text import runs in two stages, hex to bytes and then bytes to
 * key, and both private and public imports end in one shared DER decoder. Undecodable text raises
 * Error, while failures in OpenSSL and bytes left over after a key raise CryptoError. The stored
 * pair is read as two texts from the database; a newly generated pair is only returned, so storing
 * it is up to the caller.
 */
#include "crypto/rsa_helper.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/openssl_util.hpp"
#include "store/database_query.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace korvane::rsa_helper {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns -1 for a non-digit, which callers must test before combining digits; 'b' gives 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `selection` states which key parts are wanted, and `what` only completes the error messages.
// OpenSSL advances `data` and reduces `size` as it reads, so afterwards `size` is the number of
// unread bytes.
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
  // Wrapped before the length check, so the key already has an owner if that check throws.
  RsaKey key(pkey);
  // The decoder stops at the end of the key; bytes after it mean the text is not a key's DER
  // form, and would otherwise travel along wherever the text is used as the node's identity.
  if (size != 0) throw CryptoError(std::string("trailing bytes after the DER-encoded RSA ") + what);
  return key;
}

// With `out` null, the i2d functions allocate the buffer themselves and leave it to this function
// to free.
Bytes encode_der(const RsaKey& key, bool private_form) {
  unsigned char* out = nullptr;
  const int size = private_form ? i2d_PrivateKey(key.get(), &out) : i2d_PUBKEY(key.get(), &out);
  if (size <= 0) throw_crypto_error("cannot export the key as DER");
  Bytes der(out, out + size);
  // Wiped as well as freed, because the buffer may hold a private key.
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

// Whitespace is skipped only where a pair could start: "0a 1B" gives the bytes 0a and 1b, but "0
// a" is refused because the space is taken as the second digit. Empty or all-blank text gives an
// empty result, not an absent one.
std::optional<Bytes> decode_key_text(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    // A single digit is left at the end, so there is no pair to read.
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
  return decode_der(der, EVP_PKEY_KEYPAIR, "private key");
}

RsaKey import_public_key_der(ByteView der) {
  return decode_der(der, EVP_PKEY_PUBLIC_KEY, "public key");
}

RsaKey import_private_key_text(std::string_view text) {
  Bytes der = decode_or_throw(text, "private");
  RsaKey key = import_private_key_der(der);
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

RsaKey import_public_key_text(std::string_view text) {
  return import_public_key_der(decode_or_throw(text, "public"));
}

// Goes through the public DER form, which carries only the modulus and public exponent, so no
// private part can reach the result.
RsaKey public_half(const RsaKey& key) { return import_public_key_der(public_key_der(key)); }

std::optional<KeyPair> get_rsa_keypair(bool no_error) {
  const auto [private_text, public_text] = database_query::get_rsa_hex_keys();
  if (private_text) {
    // Only the private text decides whether a pair exists. An empty public text would decode to
    // zero bytes without complaint, so it is caught here with a clearer message than the DER
    // decoder's.
    if (!public_text || public_text->empty()) {
      throw Error("the stored public key text is missing next to the private key");
    }
    return KeyPair{import_private_key_text(*private_text), import_public_key_text(*public_text)};
  }
  if (no_error) return std::nullopt;
  say("#Error: RSA Keypair not found in database!");
  // Must not return, since no value follows for the caller.
  exit_process(-7);
}

KeyPair generate_rsa_keypair(int bits) {
  say("Generating RSA Key pair, please wait...");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) {
    throw_crypto_error("cannot set up RSA key generation");
  }
  // The set1 call below copies the number, so this pointer still owns and frees its own.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), &BN_free);
  if (!exponent || BN_set_word(exponent.get(), 65537) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    throw_crypto_error("cannot set the RSA public exponent");
  }
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pkey) != 1) throw_crypto_error("RSA key generation failed");
  RsaKey private_key(pkey);
  // Derived while `private_key` still holds the key; the next line moves it away.
  RsaKey public_key = public_half(private_key);
  return KeyPair{std::move(private_key), std::move(public_key)};
}

// ---- Signatures, OAEP and key files ----

// ---- end of signatures, OAEP and key files ----

}  // namespace korvane::rsa_helper
