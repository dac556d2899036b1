#include "apps/korvane/progress_display.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "apps/korvane/file_io.hpp"
#include "apps/korvane/interrupt.hpp"

namespace korvane::cli {

namespace {

constexpr std::chrono::milliseconds kRedrawEvery{250};
constexpr const char* kClearToEnd = "\x1b[K";

// Every terminal but the "dumb" one clears to the end of the line on ESC [ K.
bool understands_ansi() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

// The widest size text: "1023.99 KiB".
constexpr std::size_t kSizeWidth = 11;

// `text` right-aligned in `width` characters.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// A byte count in one family of units (B, KiB, MiB, GiB, TiB, PiB, steps of 1024), with up to
// two decimals, so that done, total and rate read alike.
std::string size_text(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", unit == 0 ? std::floor(bytes) : bytes);
  std::string shown = text;
  // Trailing zeros and a bare point go, as in the reports' sizes.
  if (shown.find('.') != std::string::npos) {
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.ends_with('.')) shown.pop_back();
  }
  return shown + " " + kUnits[unit];
}

// "m:ss", or "h:mm:ss" from an hour on.
std::string clock_text(double seconds) {
  const long total = std::lround(seconds);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return 80;
}

// A display that cannot be drawn is no reason to stop the transfer.
void show(const std::string& text) {
  static_cast<void>(write_all(STDERR_FILENO, text.data(), text.size()));
}

}  // namespace

// Passes everything on to standard output's own buffer, erasing the display first.
class ProgressDisplay::ErasingBuffer final : public std::streambuf {
 public:
  ErasingBuffer(ProgressDisplay& display, std::streambuf* inner)
      : display_(display), inner_(inner) {}
  std::streambuf* inner() const { return inner_; }

 protected:
  int_type overflow(int_type c) override {
    display_.erase();
    return traits_type::eq_int_type(c, traits_type::eof())
               ? traits_type::not_eof(c)
               : inner_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    display_.erase();
    return inner_->sputn(text, count);
  }
  int sync() override { return inner_->pubsync(); }

 private:
  ProgressDisplay& display_;
  std::streambuf* inner_;
};

ProgressDisplay::ProgressDisplay(bool enabled)
    : enabled_(enabled && ::isatty(STDERR_FILENO) == 1),
      ansi_(enabled_ && understands_ansi()),
      start_(Clock::now()) {
  if (!enabled_) return;
  std::cout.flush();
  output_ = std::make_unique<ErasingBuffer>(*this, std::cout.rdbuf());
  std::cout.rdbuf(output_.get());
}

ProgressDisplay::~ProgressDisplay() {
  erase();
  if (output_) {
    std::cout.flush();
    std::cout.rdbuf(output_->inner());
  }
}

std::string ProgressDisplay::line(std::uint64_t done, std::uint64_t total,
                                  std::chrono::duration<double> elapsed) {
  // Every figure takes its widest width, so that the line does not jitter as they change.
  const double seconds = elapsed.count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string text = padded(size_text(static_cast<double>(done)), kSizeWidth);
  text = total == 0 ? text + " packed"
                    : padded(std::to_string(done * 100 / total) + "%", 4) + "  " + text + " of " +
                          size_text(static_cast<double>(total));
  // The first half second gives no useful rate.
  if (seconds < 0.5 || rate <= 0) return text;
  text += "  " + padded(size_text(rate) + "/s", kSizeWidth + 2);
  if (total == 0) return text;
  return text + "  " + padded(clock_text(static_cast<double>(total - done) / rate), 7) + " left";
}

void ProgressDisplay::update(std::uint64_t done, std::uint64_t total) {
  if (!enabled_ || std::max(done, total) <= kMinimumBytes) return;
  const auto now = Clock::now();
  if (shown_ != 0 && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  draw(line(total == 0 ? done : std::min(done, total), total, now - start_));
}

void ProgressDisplay::draw(const std::string& text) {
  // A line as wide as the terminal would wrap, and "\r" would no longer reach its start.
  const std::string shown = text.substr(0, terminal_width() - 1);
  std::string output = "\r" + shown;
  if (ansi_) {
    output += kClearToEnd;
  } else if (shown.size() < shown_) {
    output += std::string(shown_ - shown.size(), ' ') + "\r" + shown;
  }
  show(output);
  shown_ = shown.size();
  InterruptScope::set_shown_line(shown_, ansi_);
}

void ProgressDisplay::erase() {
  if (shown_ == 0) return;
  // Clearing to the end of the line also removes what the terminal echoed after the display,
  // such as the "^C" of an interruption.
  show(ansi_ ? std::string("\r") + kClearToEnd : "\r" + std::string(shown_, ' ') + "\r");
  shown_ = 0;
  InterruptScope::set_shown_line(0, ansi_);
}

}  // namespace korvane::cli
