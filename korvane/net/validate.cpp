/*
 * Decides whether texts from a peer have the one form the program accepts, by parsing them rather
 * than repairing them. Addresses are tried as IP literals first and as host names second; key
 * texts are decoded, imported and encoded again for comparison; display texts are walked one UTF-8
 * sequence at a time. The functions keep no state, and a failure is reported through the return
 * value.
 */
#include "korvane/net/validate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/limits.hpp"

namespace korvane::net {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

// Takes one label per round and keeps the last for the final digit test. Empty labels fail, so
// "a..b" and a name with a trailing dot are both refused.
bool valid_host_name(std::string_view text) {
  std::string_view last;
  for (std::string_view rest = text;;) {
    const auto dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!valid_label(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), is_digit);
}

// Length of the UTF-8 sequence starting at text[i] that decodes to a non-control character, or
// 0 for a bad or control sequence.
std::size_t printable_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7f ? 1 : 0;
  // Continuation bytes and the leads 0xc0 and 0xc1, which could only start overlong forms, get
  // length 0 and are refused.
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || i + length > text.size()) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3
  // and 4. For the bytes c3 a9 the code starts at 3 and becomes 3 << 6 | 0x29 = 0xe9.
  std::uint32_t code = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3f);
  }
  // Indexed by sequence length. The bytes e0 80 80 decode to 0, below the 0x800 that a three-byte
  // form needs, and are refused.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10ffff) return 0;  // overlong or beyond Unicode
  if (code >= 0xd800 && code <= 0xdfff) return 0;             // surrogate halves
  if (code >= 0x80 && code <= 0x9f) return 0;                 // C1 controls
  return length;
}

}  // namespace

bool valid_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, copy.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

bool valid_address_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressTextBytes) return false;
  return valid_ip_literal(text) || valid_host_name(text);
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Refusing a leading zero also rules out port 0 and leaves each port a single spelling: "80"
  // passes, "080" does not.
  if (text.empty() || text.size() > kMaxPortTextBytes || text.front() == '0') return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool valid_key_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxKeyTextBytes || text.size() % 2 != 0) return false;
  const bool lower_hex = std::all_of(text.begin(), text.end(),
                                     [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
  if (!lower_hex) return false;
  const auto der = rsa_helper::decode_key_text(text);
  if (!der) return false;
  try {
    const RsaKey key = rsa_helper::import_public_key_der(*der);
    // import_public_key_der also takes PKCS#1; only the SubjectPublicKeyInfo form names a peer.
    return key.bits() >= kMinKeyBits && key.bits() <= kMaxKeyBits &&
           rsa_helper::public_key_der(key) == *der;
  } catch (const Error&) {
    return false;
  }
}

// The limit counts bytes, not characters, and empty text passes. An accepted sequence is at least
// one byte long, so the loop always advances.
bool valid_display_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = printable_sequence(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool valid_nick_name(std::string_view text) { return valid_display_text(text, kMaxNickNameBytes); }

}  // namespace korvane::net
