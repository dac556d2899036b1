#include "apps/korvane/interrupt.hpp"

#include "apps/korvane/outcome.hpp"

namespace korvane::cli {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;

extern "C" void on_interrupt(int) { interrupt_flag = 1; }

}  // namespace

InterruptScope::InterruptScope() {
  interrupt_flag = 0;
  sigaction(SIGINT, nullptr, &previous_);
  // A shell that starts a job in the background has it ignore Ctrl-C; so does this program then.
  if (previous_.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Restarted system calls keep the library's reads and writes whole; the reset handler makes
  // a second Ctrl-C end the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, &previous_);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

bool InterruptScope::requested() { return interrupt_flag != 0; }

void InterruptScope::check() {
  if (requested()) throw Interrupted{};
}

}  // namespace korvane::cli
