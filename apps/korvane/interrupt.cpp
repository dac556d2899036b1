#include "apps/korvane/interrupt.hpp"

#include <unistd.h>

#include "apps/korvane/outcome.hpp"

namespace korvane::cli {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;
volatile std::sig_atomic_t shown_width = 0;  // of the progress line on standard error
volatile std::sig_atomic_t shown_ansi = 0;

// Async-signal-safe: only write(2) on a static text.
void erase_shown_line() {
  const auto width = static_cast<std::size_t>(shown_width);
  if (width == 0) return;
  if (shown_ansi != 0) {
    static_cast<void>(::write(STDERR_FILENO, "\r\x1b[K", 4));
    return;
  }
  static const char kBlanks[64] = "                                                               ";
  static_cast<void>(::write(STDERR_FILENO, "\r", 1));
  for (std::size_t left = width; left > 0;) {
    const std::size_t n = left < 63 ? left : 63;
    static_cast<void>(::write(STDERR_FILENO, kBlanks, n));
    left -= n;
  }
  static_cast<void>(::write(STDERR_FILENO, "\r", 1));
}

// The first Ctrl-C raises the flag; a second one erases the progress line and ends the process
// by SIGINT as its default action would.
extern "C" void on_interrupt(int number) {
  if (interrupt_flag == 0) {
    interrupt_flag = 1;
    return;
  }
  erase_shown_line();
  std::signal(number, SIG_DFL);
  std::raise(number);
}

}  // namespace

InterruptScope::InterruptScope() {
  interrupt_flag = 0;
  sigaction(SIGINT, nullptr, &previous_);
  // A shell that starts a job in the background has it ignore Ctrl-C; so does this program then.
  if (previous_.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Restarted system calls keep the library's reads and writes whole. The handler itself ends
  // the process on a second Ctrl-C.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

bool InterruptScope::requested() { return interrupt_flag != 0; }

void InterruptScope::set_shown_line(std::size_t width, bool ansi) noexcept {
  shown_width = static_cast<std::sig_atomic_t>(width);
  shown_ansi = ansi ? 1 : 0;
}

void InterruptScope::check() {
  if (requested()) throw Interrupted{};
}

}  // namespace korvane::cli
