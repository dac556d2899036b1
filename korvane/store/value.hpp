// A database value as SQLite stores it (null, integer, real, text or blob), and rows of them.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane {

class KORVANE_EXPORT Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

  Value() = default;
  Value(std::nullptr_t) {}
  template <std::integral T>
  requires(!std::same_as<T, char>) Value(T number) : v_(static_cast<std::int64_t>(number)) {}
  Value(double number) : v_(number) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(Bytes blob) : v_(std::move(blob)) {}
  // An absent optional binds as null.
  template <class T>
  Value(const std::optional<T>& value) {
    if (value) *this = Value(*value);
  }

  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_text() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const noexcept { return std::holds_alternative<Bytes>(v_); }

  // Typed access; throws korvane::Error when the value holds another storage class.
  std::int64_t as_int() const;
  double as_real() const;
  const std::string& as_text() const;
  const Bytes& as_blob() const;

  const Storage& storage() const noexcept { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

using Row = std::vector<Value>;
using Rows = std::vector<Row>;
using Params = std::vector<Value>;

// Plain text form used in messages: decimal integers, "None" for null, text as it stands.
KORVANE_EXPORT std::string to_piece(const Value& value);

// The value as an integer when it holds one (a real loses its fraction), else absent. A real
// whose whole part lies outside the 64-bit range, or that is not a number, is not an integer.
KORVANE_EXPORT std::optional<std::int64_t> int_or_absent(const Value& value);
// The value as text when it holds text, else absent.
KORVANE_EXPORT std::optional<std::string> text_or_absent(const Value& value);

}  // namespace korvane
