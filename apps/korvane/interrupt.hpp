// Ctrl-C during a transfer. The first SIGINT only raises a flag, which the transfer's progress
// callback turns into an Interrupted exception, so that the library unwinds and removes what it
// had begun; a second SIGINT ends the process at once, as usual.
#pragma once

#include <csignal>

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

 private:
  struct sigaction previous_ {};
};

}  // namespace korvane::cli
