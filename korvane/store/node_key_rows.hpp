// The node's key pair rows: table `rsa` of the node database, one row per pair, only ever added;
// the row with the highest id is the current pair. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/util/export.hpp"

namespace korvane::database_query {

// (private key text, public key text) of the newest `rsa` row, or two absent values. Prints
// "Warning! You have multiple RSA keypairs in your datbase! Returning newest one..." when there
// is more than one row.
KORVANE_EXPORT std::pair<std::optional<std::string>, std::optional<std::string>> get_rsa_hex_keys();

// Prints "Pubkey= <public key text>" and adds a new `rsa` row (committed).
KORVANE_EXPORT void set_rsa_hex_keys(std::string_view private_key_text,
                                     std::string_view public_key_text);

}  // namespace korvane::database_query

namespace korvane::rsa_helper {

// The current key pair from the node database. When none is stored: absent if `no_error` is
// set, else prints "#Error: RSA Keypair not found in database!" and ends the process with status
// -7. A stored key text that cannot be decoded or imported (or an empty or absent public key
// text next to a present private one) throws.
KORVANE_EXPORT std::optional<KeyPair> get_rsa_keypair(bool no_error = false);

}  // namespace korvane::rsa_helper
