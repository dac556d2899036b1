// Small helpers over OpenSSL's C API shared by the crypto modules.
#pragma once

#include <string>

namespace korvane {

// Throws CryptoError with `context` and the reasons drained from OpenSSL's error queue.
[[noreturn]] void throw_crypto_error(const std::string& context);

}  // namespace korvane
