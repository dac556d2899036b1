/*
 * Turns the calling thread's OpenSSL error queue into one exception message: two queued errors
 * give "context: first; second", an empty queue just the context.
 */
#include "korvane/crypto/internal/openssl_util.hpp"

#include <openssl/err.h>

#include "korvane/util/error.hpp"

namespace korvane {

void throw_crypto_error(const std::string& context) {
  std::string message = context;
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += first ? ": " : "; ";
    message += reason;
    first = false;
  }
  throw CryptoError(message);
}

}  // namespace korvane
