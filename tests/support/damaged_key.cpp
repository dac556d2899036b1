/*
 * Rebuilds an RSA private key with chosen numbers raised by two and exports it as DER, so that its
 * parts contradict each other. The shorter function passes two fixed part names to the general
 * one, which reads each number out through OpenSSL, changes the named ones and builds a new key
 * from the set.
 */
#include "tests/support/damaged_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvane::testing {

namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

Bytes private_der_with_d_and_p_off_by_two(const RsaKey& key) {
  return private_der_with_parts_off_by_two(key,
                                           {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1});
}

Bytes private_der_with_parts_off_by_two(const RsaKey& key,
                                        std::initializer_list<std::string_view> parts) {
  const char* const names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                               OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                               OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // The builder keeps only a pointer to each BIGNUM until OSSL_PARAM_BLD_to_param runs, so the
  // numbers must live until then.
  std::vector<BnPtr> values;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
  for (const char* name : names) {
    // A null pointer makes OpenSSL allocate the number, which values then owns.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &value) != 1) throw std::runtime_error(name);
    values.emplace_back(value);
    const std::string_view which(name);
    for (std::string_view part : parts) {
      // The number is a copy, so key itself does not change. A part listed twice is raised by
      // four, and a name outside the list above changes nothing.
      if (which == part) BN_add_word(value, 2);
    }
    OSSL_PARAM_BLD_push_BN(build.get(), name, value);
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* damaged = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &damaged, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    throw std::runtime_error("cannot build the damaged key");
  }
  const RsaKey owner(damaged);
  unsigned char* der = nullptr;
  // With der null, i2d_PrivateKey allocates the buffer, which has to be released with OPENSSL_free
  // after the copy.
  const int size = i2d_PrivateKey(damaged, &der);
  if (size <= 0) throw std::runtime_error("cannot export the damaged key");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

}  // namespace korvane::testing
