#include "korvane/util/logging.hpp"

#include <iostream>
#include <iterator>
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

std::optional<Level> parse_level(std::string_view name) {
  if (name == "error") return Level::kError;
  if (name == "warn" || name == "warning") return Level::kWarning;
  if (name == "info") return Level::kInfo;
  if (name == "debug") return Level::kDebug;
  return std::nullopt;
}

RepeatedLines::RepeatedLines(Clock::duration window, std::size_t max_lines)
    : window_(window), max_lines_(max_lines == 0 ? 1 : max_lines) {}

RepeatedLines::Line RepeatedLines::summary(const std::string& line, const Seen& seen) {
  return {seen.level, "repeated " + std::to_string(seen.repeats) + " more " +
                          (seen.repeats == 1 ? "time: " : "times: ") + line};
}

std::vector<RepeatedLines::Line> RepeatedLines::take(Level level, std::string_view line,
                                                     Clock::time_point now) {
  const std::string key(line);
  const auto found = seen_.find(key);
  const bool repeat = found != seen_.end() && now - found->second.written < window_;
  if (repeat) ++found->second.repeats;
  std::vector<Line> out;
  for (const std::string& text : order_) {
    Seen& seen = seen_.at(text);
    if (seen.repeats > 0 && now - seen.written >= window_) {
      out.push_back(summary(text, seen));
      seen.repeats = 0;
      seen.written = now;
    }
  }
  if (repeat) return out;
  if (found != seen_.end()) {
    // A window has passed since it was last written: the line is news again.
    found->second.written = now;
    found->second.level = level;
    order_.splice(order_.end(), order_, found->second.order);
    out.emplace_back(level, key);
    return out;
  }
  if (seen_.size() >= max_lines_) {
    // The line remembered longest goes, with its summary if it has repeats to tell.
    const auto oldest = seen_.find(order_.front());
    if (oldest->second.repeats > 0) out.push_back(summary(oldest->first, oldest->second));
    seen_.erase(oldest);
    order_.pop_front();
  }
  order_.push_back(key);
  seen_.emplace(key, Seen{level, now, 0, std::prev(order_.end())});
  out.emplace_back(level, key);
  return out;
}

std::vector<RepeatedLines::Line> RepeatedLines::flush() {
  std::vector<Line> out;
  for (const std::string& text : order_) {
    Seen& seen = seen_.at(text);
    if (seen.repeats > 0) {
      out.push_back(summary(text, seen));
      seen.repeats = 0;
    }
  }
  return out;
}

}  // namespace korvane::logging
