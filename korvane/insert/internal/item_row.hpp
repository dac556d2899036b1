// An owned item's row as the insertions read and write it: the stored key and counter block an
// update encrypts under, and the row change that records a new item or a new version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/crypto/encryption.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/value.hpp"
#include "korvane/util/secret.hpp"

namespace korvane::insert_data::internal {

// The stored key and counter block of an item, as stored and decoded.
struct StoredCipher {
  Value key_text;
  Value iv_text;
  SecretBytes key;
  SecretBytes iv;
};

// The item's stored key and counter block, read on `connection`; absent when it has no row.
// Throws korvane::Error when either is null, not hex, or of a length the cipher does not take.
std::optional<StoredCipher> read_stored_cipher(Connection& connection, std::string_view name);

// The cipher of an update under `stored`, or a new item's fresh one.
encryption::CipherHelper cipher_for(const std::optional<StoredCipher>& stored);

// The node's own public key text. The private key text read with it is wiped at once.
std::optional<std::string> own_public_key();

bool row_exists(Connection& connection, std::string_view name);

// What a new item's row records besides its key and counter block.
struct ItemFields {
  std::string_view name;
  std::string_view file_name;
  std::optional<std::string_view> owner;
  std::int64_t address_translation_file;
};

// The row a change wrote: its id and its version after the change.
struct RowStamp {
  std::int64_t id = 0;
  std::int64_t version = 0;
};

// Adds the new item's row, or counts a version on the row whose key and counter block were
// used. Absent, after the "#Error" line, when that row is gone.
std::optional<RowStamp> write_row(Connection& connection, const std::optional<StoredCipher>& stored,
                                  const encryption::CipherHelper& cipher, const ItemFields& item);

}  // namespace korvane::insert_data::internal
