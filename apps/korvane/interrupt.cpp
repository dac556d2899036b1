#include "apps/korvane/interrupt.hpp"

#include <unistd.h>

#include <atomic>

#include "apps/korvane/outcome.hpp"

namespace korvane::cli {

namespace {

// Lock-free atomics rather than volatile flags: the kernel may run the handler on any thread of
// the process (an insertion's worker threads too), and only atomics are safe across threads as
// well as in a handler.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> interrupt_flag{0};
std::atomic<int> shown_width{0};  // of the progress line on standard error
std::atomic<int> shown_ansi{0};

// Async-signal-safe: only write(2) on a static text.
void erase_shown_line() {
  const auto width = static_cast<std::size_t>(shown_width.load());
  if (width == 0) return;
  if (shown_ansi.load() != 0) {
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
  if (interrupt_flag.exchange(1) == 0) return;
  erase_shown_line();
  std::signal(number, SIG_DFL);
  std::raise(number);
}

}  // namespace

InterruptScope::InterruptScope() {
  interrupt_flag.store(0);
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

bool InterruptScope::requested() { return interrupt_flag.load() != 0; }

void InterruptScope::set_shown_line(std::size_t width, bool ansi) noexcept {
  shown_width.store(static_cast<int>(width));
  shown_ansi.store(ansi ? 1 : 0);
}

void InterruptScope::check() {
  if (requested()) throw Interrupted{};
}

}  // namespace korvane::cli
