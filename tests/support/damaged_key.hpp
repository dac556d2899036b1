// A private key whose parts disagree, as a damaged key file holds it.
#pragma once

#include <initializer_list>
#include <string_view>

#include "korvane/crypto/rsa_key.hpp"
#include "korvane/util/bytes.hpp"

namespace korvane::testing {

// The PKCS#1 DER form of `key` with its private exponent d and its first factor p both raised
// by two, while n, e and the CRT values stay as they are.
Bytes private_der_with_d_and_p_off_by_two(const RsaKey& key);

// The PKCS#1 DER form of `key` with each of the named parts (OSSL_PKEY_PARAM_RSA_* names)
// raised by two and every other part as it is.
Bytes private_der_with_parts_off_by_two(const RsaKey& key,
                                        std::initializer_list<std::string_view> parts);

}  // namespace korvane::testing
