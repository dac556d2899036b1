// Names in messages. A name that comes from a command line, a folder walk, a database or an
// archive may hold anything; these forms keep it on one line and away from the terminal's
// commands, and show it so that the reader can tell what it was.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// `text` with every C0 control character (tab included) and DEL written as "\xNN"; other bytes
// unchanged.
std::string escaped_controls(std::string_view text);

// `text` in double quotes, with quotes and backslashes preceded by a backslash and control
// characters escaped as escaped_controls does: "a\"b\\c\x0a".
std::string quoted_name(std::string_view text);

}  // namespace korvane
