// RSA operations of the node: its key pair, key text (lowercase hex of a key's DER form),
// signatures over messages and address strings, OAEP encryption, and key files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/rsa_key.hpp"
#include "util/bytes.hpp"

namespace korvane::rsa_helper {

constexpr int kRsaBits = 4096;

// ---- Key text and DER forms ----

// Lowercase hex of `der`, without separators.
std::string to_key_text(ByteView der);
// Decodes a key text: ASCII whitespace before, between and after byte pairs is ignored and
// digits may be of either case. Absent for whitespace inside a pair, an odd number of digits or
// any other character.
std::optional<Bytes> decode_key_text(std::string_view text);

// DER export: a private key as PKCS#1 RSAPrivateKey, a public key as SubjectPublicKeyInfo.
Bytes private_key_der(const RsaKey& key);
Bytes public_key_der(const RsaKey& key);
// DER import of an RSA private key (PKCS#1 or PKCS#8) or public key (SubjectPublicKeyInfo or
// PKCS#1). Throws CryptoError when the bytes are not such a key, or when bytes follow the key.
RsaKey import_private_key_der(ByteView der);
RsaKey import_public_key_der(ByteView der);
// Import from key text; throws korvane::Error when the text is undecodable, CryptoError when the
// bytes are not such a key.
RsaKey import_private_key_text(std::string_view text);
RsaKey import_public_key_text(std::string_view text);
// The public half of `key` as a public-only key.
RsaKey public_half(const RsaKey& key);

// ---- The node key pair ----

// The current key pair from the node database. When none is stored: absent if `no_error` is
// set, else prints "#Error: RSA Keypair not found in database!" and ends the process with status
// -7. A stored key text that cannot be decoded or imported (or an empty or absent public key
// text next to a present private one) throws.
std::optional<KeyPair> get_rsa_keypair(bool no_error = false);

// Prints "Generating RSA Key pair, please wait..." and generates a key pair of `bits` bits with
// public exponent 65537.
KeyPair generate_rsa_keypair(int bits);

// ---- Signatures, OAEP and key files ----

// ---- end of signatures, OAEP and key files ----

}  // namespace korvane::rsa_helper
