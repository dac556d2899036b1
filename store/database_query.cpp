#include "store/database_query.hpp"

#include "store/database_connection.hpp"
#include "util/console.hpp"

namespace korvane::database_query {

// ---- Node key rows ----

std::pair<std::optional<std::string>, std::optional<std::string>> get_rsa_hex_keys() {
  Connection connection = database_connection::connect();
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
