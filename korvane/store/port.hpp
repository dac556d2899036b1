// A port as the node database keeps it: decimal text, whether a caller has it as an integer or
// as text. Ports are compared as this text.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane {

class KORVANE_EXPORT Port {
 public:
  Port(std::string_view text) : text_(text) {}
  Port(const char* text) : text_(text) {}
  Port(const std::string& text) : text_(text) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Port(T number)
      : text_(std::to_string(number)) {}

  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const Port&, const Port&) = default;

 private:
  std::string text_;
};

}  // namespace korvane
