/*
 * Guards one exception pointer with a mutex, so threads that fail together agree on the error
 * kept.
 */
#include "korvane/util/internal/first_error.hpp"

#include <utility>

namespace korvane {

bool FirstError::keep(std::exception_ptr error) noexcept {
  const std::lock_guard lock(mutex_);
  if (error_ || !error) return false;
  error_ = std::move(error);
  return true;
}

FirstError::operator bool() const noexcept {
  const std::lock_guard lock(mutex_);
  return static_cast<bool>(error_);
}

void FirstError::rethrow() const {
  std::exception_ptr error;
  {
    // Copied rather than moved, so later calls rethrow it too; the mutex is released before the
    // throw.
    const std::lock_guard lock(mutex_);
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace korvane
