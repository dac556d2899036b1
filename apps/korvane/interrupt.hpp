// Ctrl-C during a transfer. The first SIGINT only raises a flag, which the transfer's progress
// callback turns into an Interrupted exception, so that the library unwinds and removes what it
// had begun; a second SIGINT ends the process at once, as usual, after erasing the progress
// display's line (see set_shown_line), so that none is left behind on the terminal.
#pragma once

#include <csignal>
#include <cstddef>

namespace korvane::cli {

class InterruptScope {
 public:
  InterruptScope();   // installs the handler
  ~InterruptScope();  // restores the previous one
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  static bool requested();
  // Throws Interrupted when Ctrl-C was pressed.
  static void check();

  // What the progress display shows on standard error now: `width` characters (0 for nothing),
  // erasable with ESC [ K when `ansi`. Read by the handler of a second Ctrl-C.
  static void set_shown_line(std::size_t width, bool ansi) noexcept;

 private:
  struct sigaction previous_ {};
};

}  // namespace korvane::cli
