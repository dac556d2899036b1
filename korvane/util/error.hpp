// Exception types of the library. Engine, crypto and archive failures carry the underlying
// library's own message text.
#pragma once

#include <stdexcept>
#include <string>

#include "korvane/util/export.hpp"

namespace korvane {

class KORVANE_EXPORT Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error reported by SQLite; what() is sqlite3_errmsg's text ("database is locked", ...).
class KORVANE_EXPORT DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, int code, int extended_code)
      : Error(message), code_(code), extended_code_(extended_code) {}
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }

 private:
  int code_;
  int extended_code_;
};

// An error reported by OpenSSL; what() holds its error queue's reasons.
class KORVANE_EXPORT CryptoError : public Error {
 public:
  using Error::Error;
};

// An error reported by libarchive; what() is archive_error_string's text.
class KORVANE_EXPORT ArchiveError : public Error {
 public:
  using Error::Error;
};

}  // namespace korvane
