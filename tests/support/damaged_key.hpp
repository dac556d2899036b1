// A private key whose parts disagree, as a damaged key file holds it.
#pragma once

#include "korvane/crypto/rsa_key.hpp"
#include "korvane/util/bytes.hpp"

namespace korvane::testing {

// The PKCS#1 DER form of `key` with its private exponent d and its first factor p both raised
// by two, while n, e and the CRT values stay as they are.
Bytes private_der_with_d_and_p_off_by_two(const RsaKey& key);

}  // namespace korvane::testing
