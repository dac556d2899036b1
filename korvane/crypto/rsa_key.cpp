/*
 * Shares one EVP_PKEY among copies through OpenSSL's reference count: each non-null RsaKey holds
 * one reference, which its destructor drops.
 */
#include "korvane/crypto/rsa_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <utility>

namespace korvane {

RsaKey::RsaKey(const RsaKey& other) noexcept : key_(other.key_) {
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
}

RsaKey& RsaKey::operator=(const RsaKey& other) noexcept {
  if (this != &other) {
    RsaKey copy(other);
    std::swap(key_, copy.key_);
  }
  return *this;
}

RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
  // The old key moves into `other` and is released with it; a self-move changes nothing.
  std::swap(key_, other.key_);
  return *this;
}

RsaKey::~RsaKey() { EVP_PKEY_free(key_); }

bool RsaKey::is_private() const noexcept {
  if (key_ == nullptr) return false;
  BIGNUM* d = nullptr;
  const bool has_d = EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
  // The lookup allocated a copy of the private exponent, so it is wiped when freed; null is
  // accepted.
  BN_clear_free(d);
  return has_d;
}

int RsaKey::bits() const noexcept { return key_ == nullptr ? 0 : EVP_PKEY_get_bits(key_); }

bool operator==(const RsaKey& a, const RsaKey& b) noexcept {
  if (a.key_ == nullptr || b.key_ == nullptr) return a.key_ == b.key_;
  return a.is_private() == b.is_private() && EVP_PKEY_eq(a.key_, b.key_) == 1;
}

}  // namespace korvane
