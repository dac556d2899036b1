// TLS of the peer link on OpenSSL: TLS 1.3 only, both sides present a self-signed certificate
// made in memory from their node key pair, and a peer is the key text of its certificate's key.
// Nothing is written to disk; no session is ever resumed.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "korvane/crypto/rsa_key.hpp"
#include "korvane/util/export.hpp"

namespace korvane::net {

// Configures `ctx` (client or server) for the link: TLS 1.3 only; a certificate of `keys` signed
// by itself; the peer's certificate required (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT)
// and accepted when it is a single self-signed certificate of an RSA key of kMinKeyBits to
// kMaxKeyBits bits (who the peer is, is for the caller to judge with peer_key_text); no session
// tickets, no session cache. Throws CryptoError.
KORVANE_EXPORT void configure_tls_context(SSL_CTX* ctx, const KeyPair& keys);

// The key text of the peer's certificate key after a handshake, absent without a certificate.
KORVANE_EXPORT std::optional<std::string> peer_key_text(const SSL* ssl);

// True when the peer's certificate key is `expected_key_text`, compared in constant time.
[[nodiscard]] KORVANE_EXPORT bool peer_key_matches(const SSL* ssl,
                                                   std::string_view expected_key_text);

}  // namespace korvane::net
