// The rules of an owned item that insertion, restore and the program share: which names an item
// may have, the names of its files, and how its stored key and counter block are read back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "korvane/store/value.hpp"
#include "korvane/util/export.hpp"
#include "korvane/util/secret.hpp"

namespace korvane::owned_item {

// True when `name` can name an owned item's files: not empty, not "." or "..", and without
// "/", "\" or a NUL character, so that "<name>.aes" stays inside its folder.
KORVANE_EXPORT bool is_valid_data_name(std::string_view name);

// "<name>.aes", the file name of an item's encrypted data.
KORVANE_EXPORT std::string data_file_name(std::string_view name);

// "<name>.tar.gz": the original file name a folder item is recorded under (its archive's name).
KORVANE_EXPORT std::string folder_archive_name(std::string_view name);

// True when an item recorded with the original file name `original` is a folder item.
KORVANE_EXPORT bool is_folder_item(std::string_view name, std::string_view original);

// `text` without one trailing CR LF, or else without one trailing LF or CR.
KORVANE_EXPORT std::string without_line_end(std::string_view text);

// The two secrets stored in an item's row (columns key and iv), as hexadecimal text.
enum class StoredSecret { kKey, kCounterBlock };

// "key" or "counter block", for messages.
KORVANE_EXPORT const char* secret_name(StoredSecret which);

// A stored secret read back: its bytes, or why they cannot be used.
struct KORVANE_EXPORT DecodedSecret {
  enum class Fault { kNone, kNotHex, kBadLength };
  SecretBytes bytes;  // the secret, when fault is kNone
  Fault fault = Fault::kNone;
  std::size_t length = 0;  // the decoded length, when fault is kBadLength
};

// Decodes a stored key or counter block as every reader of it does: one trailing line break is
// ignored (see without_line_end), the rest must be hexadecimal text (a null or blob is not), and
// the length must be one AES takes (a key of 16, 24 or 32 bytes, a counter block of 16).
KORVANE_EXPORT DecodedSecret decode_stored(const Value& value, StoredSecret which);

}  // namespace korvane::owned_item
