// The nick names peers claim for themselves in their hellos: one row per key in table
// `peer_nick_name`, made on first use, apart from the `node` table whose format stays as it is.
// A nick name is the peer's own claim, never checked by anyone; show it as such.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::database_query {

// Records (or replaces) the nick name the peer with key text `key_text` claimed, stamped with the
// current time (committed), unless that key's recorded claim is already this name: the stamp
// says since when the peer has claimed it. Creates the table when missing.
KORVANE_EXPORT void record_peer_nick_name(std::string_view key_text, std::string_view nick_name);

// Every recorded nick name by key text; empty when none was ever recorded (the table is not
// created by a read).
KORVANE_EXPORT std::map<std::string, std::string> get_peer_nick_names();

}  // namespace korvane::database_query
