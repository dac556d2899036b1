// The one place where messages reach standard output: pieces joined by single blanks, one
// line per message, and the process exit that flushes them first. Safe to call from several
// threads: each line is written whole.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane {

// Prints the pieces joined by single blanks as one line on standard output, and flushes it.
// Control characters in the pieces are shown escaped (see terminal_safe), so a name from a
// folder walk, a database or a peer can neither forge a line nor command the terminal; only
// line feeds at the very end of the text stay, as empty lines.
KORVANE_EXPORT void print_line(std::span<const std::string> pieces);

// `text` with every control character but the tab written as "\xNN": C0 controls, DEL, the C1
// controls (U+0080 to U+009F, which some terminals obey like ESC sequences) and bytes that are
// not part of valid UTF-8. Other text, backslashes included, is unchanged.
KORVANE_EXPORT std::string terminal_safe(std::string_view text);

// Flushes standard output and ends the process with `status` (-2 is seen by the shell as 254).
[[noreturn]] KORVANE_EXPORT void exit_process(int status);

inline std::string to_piece(std::string_view text) { return std::string(text); }
inline std::string to_piece(const char* text) { return std::string(text); }
inline std::string to_piece(const std::string& text) { return text; }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string to_piece(T number) {
  return std::to_string(number);
}
// An absent value prints as "None".
template <class T>
std::string to_piece(const std::optional<T>& value) {
  return value ? to_piece(*value) : std::string("None");
}

// say("Name:", name) prints "Name: <name>". Each argument is one piece.
template <class... Ts>
void say(const Ts&... parts) {
  if constexpr (sizeof...(Ts) == 0) {
    print_line({});
  } else {
    const std::string pieces[] = {to_piece(parts)...};
    print_line(pieces);
  }
}

}  // namespace korvane
