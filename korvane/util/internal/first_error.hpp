// The one way an error travels between the library's threads: the thread that fails keeps its
// exception here (the first one wins), and the thread that waits for it rethrows it.
#pragma once

#include <exception>
#include <mutex>

namespace korvane {

class FirstError {
 public:
  // Keeps `error` unless an error is kept already; true when it was the first.
  bool keep(std::exception_ptr error) noexcept;
  // Whether an error is kept.
  explicit operator bool() const noexcept;
  // Rethrows the kept error, if any.
  void rethrow() const;

 private:
  mutable std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace korvane
