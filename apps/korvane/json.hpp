// A small JSON writer for the --json output of the reports: one document, built as text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "korvane/store/value.hpp"

namespace korvane::cli {

// `text` as a JSON string, quotes included. Quotes, backslashes and control characters are
// escaped; bytes that are not valid UTF-8 (a file name can hold any) become U+FFFD, so that the
// document is always valid UTF-8 as JSON requires.
std::string json_string(std::string_view text);

// A stored value: null, an integer, a number (non-finite reals as null), a string; a blob as a
// string of its hex digits.
std::string json_value(const Value& value);

// A stored port (text in the peer tables) as a number; null when it is no port ("unknown").
std::string json_port(const Value& value);

inline std::string json_bool(bool flag) { return flag ? "true" : "false"; }

// Builds an object or an array member by member: `JsonList object('{')`, then add() or
// add(key, ...), then text().
class JsonList {
 public:
  explicit JsonList(char open) : text_(1, open), close_(open == '{' ? '}' : ']') {}
  // Appends an array element, or an object member when `key` is given; `json` is JSON text.
  JsonList& add(const std::string& json);
  JsonList& add(std::string_view key, const std::string& json);
  JsonList& add(std::string_view key, std::int64_t number) {
    return add(key, std::to_string(number));
  }
  std::string text() const { return text_ + close_; }

 private:
  std::string text_;
  char close_;
  bool first_ = true;
};

// An object of the row's first columns under `names`, in order (json_value each); more members
// may follow with add().
JsonList json_row(std::initializer_list<std::string_view> names, const Row& row);

}  // namespace korvane::cli
