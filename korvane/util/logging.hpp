// The program's log. It belongs to the node's main program, which installs its own sink; until
// it does, lines go to standard error with a level prefix ("INFO: Listener: ...") and their
// control characters escaped. Safe to use from several threads: the sink may be replaced while
// others log, and it is called for one line at a time, so lines never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
inline void debug(std::string_view line) { write(Level::kDebug, line); }

// The level a name on the command line stands for: "error", "warn" (or "warning"), "info" or
// "debug"; absent for any other text.
KORVANE_EXPORT std::optional<Level> parse_level(std::string_view name);

// Keeps a log readable when the same thing goes wrong over and over: the first of identical
// lines passes, the repeats within `window` of it are counted instead, and once the window has
// passed one summary line says how many there were. Not thread-safe: a sink calls it under the
// log's own lock.
class KORVANE_EXPORT RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Line = std::pair<Level, std::string>;

  explicit RepeatedLines(Clock::duration window = std::chrono::minutes(10),
                         std::size_t max_lines = 1024);

  // What to write now for `line` arriving at `now`: the summaries of repeats whose window has
  // passed, then the line itself unless it repeats one written less than a window ago.
  std::vector<Line> take(Level level, std::string_view line, Clock::time_point now);
  // The summaries of every repeat still counted (for the end of the log).
  std::vector<Line> flush();

 private:
  struct Seen {
    Level level;
    Clock::time_point written;  // when the line, or its last summary, was written
    std::uint64_t repeats = 0;  // since then
    std::list<std::string>::iterator order;
  };
  static Line summary(const std::string& line, const Seen& seen);

  Clock::duration window_;
  std::size_t max_lines_;
  std::unordered_map<std::string, Seen> seen_;
  std::list<std::string> order_;  // oldest first, for the bound on what is remembered
};

}  // namespace korvane::logging
