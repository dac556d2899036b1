// Checks of the texts a peer sends before they reach a record: addresses, ports, key texts and
// nick names. Each returns false (or absent) for anything it does not accept; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::net {

// An IPv4 literal in dotted-quad form, an IPv6 literal (no brackets, no zone), or a DNS host
// name (labels of letters, digits and inner hyphens, 1 to 63 characters each; at most 253
// characters; the last label not all digits, so "1.2.3" is neither an address nor a name).
[[nodiscard]] KORVANE_EXPORT bool valid_address_text(std::string_view text);
// An IPv4 or IPv6 literal as above, no host name.
[[nodiscard]] KORVANE_EXPORT bool valid_ip_literal(std::string_view text);
// The port of decimal text 1 to 65535 without sign, blank or leading zero.
KORVANE_EXPORT std::optional<std::uint16_t> parse_port_text(std::string_view text);
// Lowercase hex, as to_key_text writes it, of the SubjectPublicKeyInfo DER of an RSA public key
// of kMinKeyBits to kMaxKeyBits bits, with nothing after the key.
[[nodiscard]] KORVANE_EXPORT bool valid_key_text(std::string_view text);
// Valid UTF-8 of at most kMaxNickNameBytes bytes without control characters (C0, DEL, C1).
[[nodiscard]] KORVANE_EXPORT bool valid_nick_name(std::string_view text);
// As valid_nick_name, at most `max_bytes` bytes.
[[nodiscard]] KORVANE_EXPORT bool valid_display_text(std::string_view text, std::size_t max_bytes);

}  // namespace korvane::net
