// An RSA key object (private with its public half, or public only): one owner-counted
// reference to an OpenSSL EVP_PKEY. Copies share the same immutable key.
#pragma once

#include <openssl/types.h>

#include "korvane/util/export.hpp"

namespace korvane {

class KORVANE_EXPORT RsaKey {
 public:
  // Takes ownership of `key` (may be null for an empty object).
  explicit RsaKey(EVP_PKEY* key = nullptr) noexcept : key_(key) {}
  RsaKey(const RsaKey& other) noexcept;
  RsaKey& operator=(const RsaKey& other) noexcept;
  RsaKey(RsaKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  RsaKey& operator=(RsaKey&& other) noexcept;
  ~RsaKey();

  EVP_PKEY* get() const noexcept { return key_; }
  explicit operator bool() const noexcept { return key_ != nullptr; }
  // True when the key holds private components.
  bool is_private() const noexcept;
  // Size of the modulus in bits (4096 for node keys).
  int bits() const noexcept;

  // Keys are equal when their public components are (and both or neither are private).
  friend KORVANE_EXPORT bool operator==(const RsaKey& a, const RsaKey& b) noexcept;

 private:
  EVP_PKEY* key_;
};

// A node's key pair: the private key and its public half as a public-only key.
struct KORVANE_EXPORT KeyPair {
  RsaKey private_key;
  RsaKey public_key;
};

}  // namespace korvane
