/*
 * Builds JSON as text: stored values and names become JSON fragments, and JsonList joins finished
 * fragments with commas. json_string works through its input one character at a time, with
 * utf8_length telling it how many bytes form the next valid one. JsonList does not check the
 * fragments it is given, so callers must pass text that is already JSON.
 */
#include "apps/korvane/json.hpp"

#include <cmath>
#include <cstdio>

#include "korvane/net/validate.hpp"

namespace korvane::cli {

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // `text` must not be empty, as the lead byte is read before any size check.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong two-byte forms, so the range begins at 0xc2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    code = (code << 6) | (byte(i) & 0x3fu);
  }
  // Overlong forms, surrogates and code points above U+10FFFF are not valid.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  return length;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const std::size_t length = utf8_length(text);
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f ||
               (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0)) {
      // Control characters, DEL and the C1 controls (which some terminals obey) as escapes,
      // so that the document shown on a terminal cannot command it.
      const unsigned code = length == 2 ? static_cast<unsigned char>(text[1]) : c;
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
      out += escaped;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out + '"';
}

std::string json_value(const Value& value) {
  if (value.is_int()) return std::to_string(value.as_int());
  if (value.is_real()) {
    if (!std::isfinite(value.as_real())) return "null";
    char number[32];
    // Seventeen significant digits bring a double back unchanged; 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(number, sizeof number, "%.17g", value.as_real());
    return number;
  }
  if (value.is_text()) return json_string(value.as_text());
  if (value.is_blob()) {
    std::string hex;
    constexpr const char* kDigits = "0123456789abcdef";
    for (const auto byte : value.as_blob()) {
      hex += kDigits[static_cast<unsigned>(byte) >> 4];
      hex += kDigits[static_cast<unsigned>(byte) & 0xfu];
    }
    return json_string(hex);
  }
  return "null";
}

JsonList& JsonList::add(const std::string& json) {
  if (!first_) text_ += ',';
  first_ = false;
  text_ += json;
  return *this;
}

JsonList& JsonList::add(std::string_view key, const std::string& json) {
  // Going through the one-argument add keeps the comma rule in one place.
  return add(json_string(key) + ':' + json);
}

JsonList json_row(std::initializer_list<std::string_view> names, const Row& row) {
  JsonList object('{');
  std::size_t column = 0;
  // Names pair with columns by position, so they must follow the row's column order; further
  // columns are left out.
  for (const std::string_view name : names) object.add(name, json_value(row.at(column++)));
  return object;
}

std::string json_port(const Value& value) {
  if (value.is_int()) {
    const std::int64_t port = value.as_int();
    // 0 and 70000 both give null, as a port lies in 1 to 65535.
    return port >= 1 && port <= 65535 ? std::to_string(port) : "null";
  }
  if (!value.is_text()) return "null";
  const auto port = net::parse_port_text(value.as_text());
  return port ? std::to_string(*port) : "null";
}

}  // namespace korvane::cli
