/*
 * Keeps the node's RSA key pair as text in the `rsa` table and turns the newest row into usable
 * keys. Saving a pair adds a row and leaves older ones in place; reading sorts by id so the latest
 * addition wins. get_rsa_keypair relies on get_rsa_hex_keys for the texts and imports both.
 */
#include "korvane/store/node_key_rows.hpp"

#include <utility>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/secret.hpp"

namespace korvane {

namespace database_query {

std::pair<std::optional<std::string>, std::optional<std::string>> get_rsa_hex_keys() {
  Connection connection = database_connection::connect();
  // Fetches every row rather than just one, because the row count decides whether the warning is
  // printed; descending ids put the newest pair at index 0.
  const Rows rows = connection.execute("SELECT privkey, pubkey FROM rsa ORDER BY id DESC");
  if (rows.size() > 1) {
    say("Warning! You have multiple RSA keypairs in your datbase! Returning newest one...");
  }
  if (rows.empty()) return {std::nullopt, std::nullopt};
  return {text_or_absent(rows[0].at(0)), text_or_absent(rows[0].at(1))};
}

void set_rsa_hex_keys(std::string_view private_key_text, std::string_view public_key_text) {
  Connection connection = database_connection::connect();
  say("Pubkey=", public_key_text);
  connection.execute("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
                     {private_key_text, public_key_text});
  connection.commit();
}

}  // namespace database_query

namespace rsa_helper {

std::optional<KeyPair> get_rsa_keypair(bool no_error) {
  auto [stored_private_text, public_text] = database_query::get_rsa_hex_keys();
  // Only the private text decides whether a pair exists: a row where it reads as absent is treated
  // like an empty table, even if a public text is there.
  if (stored_private_text) {
    const SecretString private_text(std::move(*stored_private_text));
    if (!public_text || public_text->empty()) {
      throw Error("the stored public key text is missing next to the private key");
    }
    return KeyPair{import_private_key_text(private_text.get()),
                   import_public_key_text(*public_text)};
  }
  if (no_error) return std::nullopt;
  say("#Error: RSA Keypair not found in database!");
  exit_process(-7);
}

}  // namespace rsa_helper
}  // namespace korvane
