// How a command of the korvane program ends when it does not succeed: the exception types that
// the entry maps to exit statuses and to the one "korvane: ..." line on standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane::cli {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report Ctrl-C

// The operation failed; what() says what and why (status 1).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line asked for something malformed; what() says what (status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown from a progress callback to unwind an operation that the user interrupted. It derives
// from nothing, so no handler of the library that catches std::exception can swallow it.
struct Interrupted {};

}  // namespace korvane::cli
