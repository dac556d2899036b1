/*
 * Carries an item's key and counter block from the database to a cipher and back into the row.
 * read_stored_cipher gives the stored pair or nothing, and that same optional then steers both
 * cipher_for and write_row: present means an update under the old key, absent means a new row
 * under a fresh one. Callers must therefore pass one unchanged result to both.
 */
#include "korvane/insert/internal/item_row.hpp"

#include <utility>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/owned_item.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/internal/quote.hpp"

namespace korvane::insert_data::internal {

namespace {

constexpr const char* kVanishedMessage =
    "#Error entry does not exist (refresh_data) use insert_data instead";

// Decodes a stored key or counter block. Throws korvane::Error when the value is null, not hex,
// or of a length the cipher does not take.
SecretBytes decode_stored(const Value& value, owned_item::StoredSecret which,
                          std::string_view name) {
  // The decoder reports a bad value as a fault instead of throwing; the switch below turns it into
  // an error that names the item, with its control characters escaped, but never shows the value.
  owned_item::DecodedSecret decoded = owned_item::decode_stored(value, which);
  const std::string prefix = std::string("stored ") + owned_item::secret_name(which) + " of data " +
                             escaped_controls(name);
  switch (decoded.fault) {
    case owned_item::DecodedSecret::Fault::kNone:
      break;
    case owned_item::DecodedSecret::Fault::kNotHex:
      throw Error(prefix + " is not hexadecimal text");
    case owned_item::DecodedSecret::Fault::kBadLength:
      throw Error(prefix + " has " + std::to_string(decoded.length) +
                  " bytes, which the cipher does not take");
  }
  // A member of a local is not moved implicitly on return, so without std::move the secret bytes
  // would be copied.
  return std::move(decoded.bytes);
}

// Expects the columns in the order both RETURNING clauses use: id, then data_version. A version
// that is no integer, such as NULL, is reported as 0.
RowStamp stamp_of(const Rows& rows) {
  const Row& row = rows.at(0);
  return {row.at(0).as_int(), row.at(1).is_int() ? row.at(1).as_int() : 0};
}

}  // namespace

std::optional<StoredCipher> read_stored_cipher(Connection& connection, std::string_view name) {
  const auto row =
      Statement(connection, "SELECT key, iv FROM data_owned WHERE name = ?").first_row({name});
  if (!row) return std::nullopt;
  // The raw column values stay beside the decoded bytes because write_row compares them with the
  // row again.
  StoredCipher stored{row->at(0), row->at(1), {}, {}};
  stored.key = decode_stored(stored.key_text, owned_item::StoredSecret::kKey, name);
  stored.iv = decode_stored(stored.iv_text, owned_item::StoredSecret::kCounterBlock, name);
  return stored;
}

std::optional<std::string> own_public_key() {
  auto [private_text, public_text] = database_query::get_rsa_hex_keys();
  const SecretString wiped(std::move(private_text).value_or(std::string()));
  return public_text;
}

encryption::CipherHelper cipher_for(const std::optional<StoredCipher>& stored) {
  return stored ? encryption::CipherHelper(stored->key.get(), ByteView(stored->iv.get()))
                : encryption::CipherHelper();
}

bool row_exists(Connection& connection, std::string_view name) {
  return Statement(connection, "SELECT 1 FROM data_owned WHERE name = ?")
      .first_row({name})
      .has_value();
}

std::optional<RowStamp> write_row(Connection& connection, const std::optional<StoredCipher>& stored,
                                  const encryption::CipherHelper& cipher, const ItemFields& item) {
  // A row deleted or given another key since it was read matches nothing, so RETURNING yields no
  // row and the change is reported as lost. Otherwise RETURNING gives the new count: version 4
  // comes back as 5.
  if (stored) {
    // Only the row whose key and counter block were used gains the version.
    const Rows changed = connection.execute(
        "UPDATE data_owned SET data_version = data_version + 1, originalfilename = ? "
        "WHERE name = ? AND key IS ? AND iv IS ? RETURNING id, data_version",
        {item.file_name, item.name, stored->key_text, stored->iv_text});
    if (changed.empty()) {
      say(kVanishedMessage);
      return std::nullopt;
    }
    return stamp_of(changed);
  }
  // data_version is not among the inserted columns, so RETURNING reads back whatever the table
  // gave it.
  return stamp_of(connection.execute(
      "INSERT INTO data_owned (name, address_translation_file, originalfilename, key, iv, "
      "pubkey) VALUES (?, ?, ?, ?, ?, ?) RETURNING id, data_version",
      {item.name, item.address_translation_file, item.file_name,
       rsa_helper::to_key_text(cipher.aes_key()), rsa_helper::to_key_text(cipher.raw_iv()),
       Value(item.owner)}));
}

}  // namespace korvane::insert_data::internal
