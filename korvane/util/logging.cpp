#include "korvane/util/logging.hpp"

#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "korvane/util/console.hpp"

namespace korvane::logging {

namespace {

void to_standard_error(Level level, std::string_view line) {
  std::cerr << std::string(level_name(level)) + ": " + terminal_safe(line) + "\n" << std::flush;
}

// Guards the sink and its calls: one line at a time, and a replaced sink is never running
// once set_sink has returned. Recursive, so that a sink may itself log or replace the sink.
std::recursive_mutex& sink_lock() {
  static std::recursive_mutex lock;
  return lock;
}

Sink& current_sink() {
  static Sink sink = to_standard_error;
  return sink;
}

}  // namespace

void set_sink(Sink sink) {
  Sink next = sink ? std::move(sink) : Sink(to_standard_error);
  const std::lock_guard lock(sink_lock());
  current_sink().swap(next);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void write(Level level, std::string_view line) {
  const std::lock_guard lock(sink_lock());
  // A copy, so that a sink that replaces itself does not destroy the function it runs in.
  const Sink sink = current_sink();
  sink(level, line);
}

}  // namespace korvane::logging
