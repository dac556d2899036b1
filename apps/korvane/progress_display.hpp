// The one-line progress display of long transfers on standard error: percentage, bytes done and
// total, rate and time left, redrawn a few times per second and erased at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

namespace korvane::cli {

class ProgressDisplay {
 public:
  // Transfers of at most this many bytes (of unknown size: until this many are done) show
  // nothing.
  static constexpr std::uint64_t kMinimumBytes = 32u << 20;

  // Draws only when `enabled` and standard error is a terminal. While it lives, every line
  // written to std::cout first erases the display, so that lines the library prints (such as a
  // folder's "# ADD" lines) never land on it when both go to the same terminal.
  explicit ProgressDisplay(bool enabled);
  ~ProgressDisplay();  // erases the line
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Whether a line may be drawn at all (enabled, standard error a terminal).
  bool shown() const { return enabled_; }

  // A `total` of 0 means not known yet: the line then shows the bytes done and the rate.
  void update(std::uint64_t done, std::uint64_t total);
  // Removes the line, if one is shown, and leaves the cursor at its start.
  void erase();

  // The text of the line, `elapsed` after the start.
  static std::string line(std::uint64_t done, std::uint64_t total,
                          std::chrono::duration<double> elapsed);

 private:
  using Clock = std::chrono::steady_clock;
  void draw(const std::string& text);

  class ErasingBuffer;

  bool enabled_;
  bool ansi_;                              // the terminal clears to the end of the line on request
  std::unique_ptr<ErasingBuffer> output_;  // installed in std::cout while drawing is on
  Clock::time_point start_;
  Clock::time_point last_draw_;
  std::size_t shown_ = 0;  // characters on the line now
};

}  // namespace korvane::cli
