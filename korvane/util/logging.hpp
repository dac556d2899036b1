// The program's log. It belongs to the node's main program, which installs its own sink; until
// it does, lines go to standard error with a level prefix ("INFO: Listener: ...") and their
// control characters escaped. Safe to use from several threads: the sink may be replaced while
// others log, and it is called for one line at a time, so lines never interleave.
#pragma once

#include <functional>
#include <string_view>

#include "korvane/util/export.hpp"

namespace korvane::logging {

enum class Level { kDebug, kInfo, kWarning, kError };

using Sink = std::function<void(Level level, std::string_view line)>;

// Replaces the sink; an empty function restores the default one. Once it returns, the old
// sink is no longer running on any thread and every later line goes to the new one.
KORVANE_EXPORT void set_sink(Sink sink);

// "DEBUG", "INFO", "WARNING" or "ERROR".
KORVANE_EXPORT std::string_view level_name(Level level);

// Hands one line to the sink. A sink may log from inside itself.
KORVANE_EXPORT void write(Level level, std::string_view line);
inline void info(std::string_view line) { write(Level::kInfo, line); }

}  // namespace korvane::logging
