#include "korvane/util/logging.hpp"

#include <iostream>
#include <string>
#include <utility>

namespace korvane::logging {

namespace {

void to_standard_error(Level level, std::string_view line) {
  std::cerr << level_name(level) << ": " << line << std::endl;
}

Sink& current_sink() {
  static Sink sink = to_standard_error;
  return sink;
}

}  // namespace

void set_sink(Sink sink) { current_sink() = sink ? std::move(sink) : Sink(to_standard_error); }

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

void write(Level level, std::string_view line) { current_sink()(level, line); }

}  // namespace korvane::logging
