/*
 * Makes text fit for one printed line by turning control bytes into \x escapes, which quoted_name
 * combines with surrounding quotes and backslashes before inner ones.
 */
#include "korvane/util/internal/quote.hpp"

#include <cstdio>

namespace korvane {

namespace {

void append_escaped_control(std::string& out, char c) {
  // Unsigned, so bytes from 0x80 up, as in UTF-8, pass unchanged; a newline becomes \x0a.
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  } else {
    out += c;
  }
}

}  // namespace

std::string escaped_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) append_escaped_control(out, c);
  return out;
}

std::string quoted_name(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    append_escaped_control(out, c);
  }
  return out += '"';
}

}  // namespace korvane
