// The layer that makes each copy of an item on a peer unique. Every version of an owned item is
// encrypted under the item's one key and counter block, so two versions held by one peer would
// share a keystream and give away the XOR of their contents. A copy therefore travels (and is
// kept) combined once more with a keystream of its own version: key and counter block are drawn
// from the item's key with HKDF-SHA256 (no salt, info "korvane copy <version>" in decimal,
// 48 bytes: the first 32 the AES-256 key, the last 16 the initial counter block).
#pragma once

#include <cstdint>

#include "korvane/crypto/encryption.hpp"
#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane::encryption {

// The cipher of the copy of `version` of an item whose key is `item_key` (32 bytes). Counter mode
// is its own inverse: combine_at both adds and removes the layer. Throws CryptoError for a key
// of another length or a version below 1.
KORVANE_EXPORT CipherHelper copy_cipher(ByteView item_key, std::int64_t version);

}  // namespace korvane::encryption
