// The node database's records: the node key rows, peers, owned and shared data, fingers and
// addresses, the swap candidate choice and the status reports. Every operation opens its own
// connection and drops it before returning; writes are committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/value.hpp"

namespace korvane::database_query {

// ---- Node key rows ----

// (private key text, public key text) of the newest `rsa` row, or two absent values. Prints
// "Warning! You have multiple RSA keypairs in your datbase! Returning newest one..." when there
// is more than one row.
std::pair<std::optional<std::string>, std::optional<std::string>> get_rsa_hex_keys();

// Prints "Pubkey= <public key text>" and adds a new `rsa` row (committed).
void set_rsa_hex_keys(std::string_view private_key_text, std::string_view public_key_text);

// ---- Peer node registry ----

// ---- end of peer node registry ----

// ---- Owned and shared data records ----

// ---- end of owned and shared data records ----

// ---- Finger records and address lists ----

// ---- end of finger records and address lists ----

// ---- Swap candidate choice ----

// ---- end of swap candidate choice ----

// ---- Status reports ----

// ---- end of status reports ----

}  // namespace korvane::database_query
