// RSA operations of the node: its key pair, key text (lowercase hex of a key's DER form),
// signatures over messages and address strings, OAEP encryption, and key files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane/crypto/rsa_key.hpp"
#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane::rsa_helper {

constexpr int kRsaBits = 4096;

// ---- Key text and DER forms ----

// Lowercase hex of `der`, without separators.
KORVANE_EXPORT std::string to_key_text(ByteView der);
// Decodes a key text: ASCII whitespace before, between and after byte pairs is ignored and
// digits may be of either case. Absent for whitespace inside a pair, an odd number of digits or
// any other character.
KORVANE_EXPORT std::optional<Bytes> decode_key_text(std::string_view text);

// DER export: a private key as PKCS#1 RSAPrivateKey, a public key as SubjectPublicKeyInfo.
KORVANE_EXPORT Bytes private_key_der(const RsaKey& key);
KORVANE_EXPORT Bytes public_key_der(const RsaKey& key);
// DER import of an RSA private key (PKCS#1 or PKCS#8) or public key (SubjectPublicKeyInfo or
// PKCS#1). Throws CryptoError when the bytes are not such a key, or when bytes follow the key.
KORVANE_EXPORT RsaKey import_private_key_der(ByteView der);
KORVANE_EXPORT RsaKey import_public_key_der(ByteView der);
// Import from key text; throws korvane::Error when the text is undecodable, CryptoError when the
// bytes are not such a key.
KORVANE_EXPORT RsaKey import_private_key_text(std::string_view text);
KORVANE_EXPORT RsaKey import_public_key_text(std::string_view text);
// The public half of `key` as a public-only key.
KORVANE_EXPORT RsaKey public_half(const RsaKey& key);

// ---- The node key pair ----
//
// The pair stored in the node database is read by get_rsa_keypair, which lives with the key rows
// in "korvane/store/node_key_rows.hpp" (the store builds on this module, not the other way).

// Prints "Generating RSA Key pair, please wait..." and generates a key pair of `bits` bits with
// public exponent 65537.
KORVANE_EXPORT KeyPair generate_rsa_keypair(int bits);

// ---- Signatures, OAEP and key files ----
// create_digest_old / verify_digest_old are not provided: they need textbook RSA without
// padding, which is unsafe, and nothing produces or reads that form.

// The longest message pub_encrypt takes under a 4096-bit key (OAEP with SHA-1).
constexpr std::size_t kOaepMaxMessageBytes = 470;

// A message part given as text (taken as its UTF-8 bytes) or as bytes. Anything else, such as
// an integer port, does not compile.
class KORVANE_EXPORT TextOrBytes {
 public:
  TextOrBytes(std::string_view text) noexcept : bytes_(as_bytes(text)) {}
  TextOrBytes(const std::string& text) noexcept : bytes_(as_bytes(text)) {}
  TextOrBytes(const char* text) noexcept : bytes_(as_bytes(text)) {}
  TextOrBytes(ByteView bytes) noexcept : bytes_(bytes) {}
  TextOrBytes(const Bytes& bytes) noexcept : bytes_(bytes) {}
  template <class T>
  TextOrBytes(T) = delete;

  ByteView bytes() const noexcept { return bytes_; }

 private:
  static ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  ByteView bytes_;
};

// Writes the key's DER form (a private key as PKCS#1 RSAPrivateKey, readable by its owner only,
// also when an existing file is replaced; a public key as SubjectPublicKeyInfo) to `file_name`,
// relative to the working directory. On a file-system error prints "Exception raised at save key
// file" and the error's text and returns false. A key that cannot be exported throws CryptoError
// and leaves the file created and empty.
KORVANE_EXPORT bool save_key(const std::string& file_name, const RsaKey& key);

// Reads a key file in either DER form save_key writes (PKCS#8 and PKCS#1 public keys too). On a
// file-system error prints "Exception raised at load key file" and the error's text and returns
// absent. Throws CryptoError when the file does not hold such a key.
KORVANE_EXPORT std::optional<RsaKey> load_key(const std::string& file_name);

// RSAES-OAEP with SHA-1 as hash and MGF1 hash and an empty label. Throws CryptoError for a
// message too long for the key (over kOaepMaxMessageBytes for 4096 bits), for a ciphertext that
// does not decrypt and for decryption with a public-only key.
KORVANE_EXPORT Bytes pub_encrypt(const RsaKey& public_key, ByteView message);
KORVANE_EXPORT Bytes prv_decrypt(const RsaKey& private_key, ByteView ciphertext);

// SHA-256 of the message (text as UTF-8) as 64 lowercase hex digits in ASCII bytes.
KORVANE_EXPORT Bytes _sha(ByteView message);
KORVANE_EXPORT Bytes _sha(std::string_view message);

// RSASSA-PKCS1-v1_5 signature over SHA-512 of the message. The text form prints "Warning:
// create_digest was called with non-bytes variable: auto encodes it to bytes" and signs the
// UTF-8 bytes. Throws CryptoError for a public-only key.
KORVANE_EXPORT Bytes create_digest(ByteView message, const RsaKey& private_key);
KORVANE_EXPORT Bytes create_digest(std::string_view message, const RsaKey& private_key);

// True when `signature` is a valid RSASSA-PKCS1-v1_5 / SHA-512 signature of `message` under
// `public_key`; a wrong or malformed signature gives false, never an error. Takes bytes only:
// a text message does not compile.
[[nodiscard]] KORVANE_EXPORT bool verify_digest(ByteView message, const RsaKey& public_key,
                                                ByteView signature);

// The address string: address, "_", port, "_", public key text and "_end".
KORVANE_EXPORT Bytes _make_address_string(TextOrBytes address, TextOrBytes port,
                                          TextOrBytes public_key_text);

// create_digest of the address string (key first, unlike create_digest).
KORVANE_EXPORT Bytes create_address_digest(const RsaKey& private_key, TextOrBytes address,
                                           TextOrBytes port, TextOrBytes public_key_text);

// verify_digest of an address string (signature before key, unlike verify_digest).
[[nodiscard]] KORVANE_EXPORT bool verify_address_digest(ByteView address_string, ByteView signature,
                                                        const RsaKey& public_key);

}  // namespace korvane::rsa_helper
