#include "korvane/net/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "korvane/crypto/internal/openssl_util.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/net/limits.hpp"

namespace korvane::net {

namespace {

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(int ok, const char* context) {
  if (ok != 1) throw_crypto_error(context);
}

// A certificate naming nobody: its key is the identity. Valid from an hour ago for 10 years;
// the validity is not judged by peers (a node's clock may be off), only the key.
X509Ptr make_certificate(const KeyPair& keys) {
  X509Ptr cert(X509_new());
  if (!cert) throw_crypto_error("X509_new");
  check(X509_set_version(cert.get(), 2), "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), "ASN1_INTEGER_set");
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600)) {
    throw_crypto_error("X509_gmtime_adj");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("korvane node"), -1, -1, 0),
      "X509_NAME_add_entry_by_txt");
  check(X509_set_issuer_name(cert.get(), name), "X509_set_issuer_name");
  check(X509_set_pubkey(cert.get(), keys.private_key.get()), "X509_set_pubkey");
  if (X509_sign(cert.get(), keys.private_key.get(), EVP_sha256()) <= 0) {
    throw_crypto_error("X509_sign");
  }
  return cert;
}

bool acceptable_key(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  const int bits = EVP_PKEY_get_bits(key);
  return bits >= kMinKeyBits && bits <= kMaxKeyBits;
}

// Accepts a lone self-signed leaf whose key may be an identity; the chain errors that a
// certificate without a trusted issuer always raises are expected, every other error stands.
int verify_leaf(int preverify_ok, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 0;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf == nullptr || !acceptable_key(X509_get0_pubkey(leaf))) return 0;
  if (preverify_ok == 1) return 1;
  switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

void configure_tls_context(SSL_CTX* ctx, const KeyPair& keys) {
  check(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION), "SSL_CTX_set_min_proto_version");
  check(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), "SSL_CTX_set_max_proto_version");
  const X509Ptr cert = make_certificate(keys);
  check(SSL_CTX_use_certificate(ctx, cert.get()), "SSL_CTX_use_certificate");
  check(SSL_CTX_use_PrivateKey(ctx, keys.private_key.get()), "SSL_CTX_use_PrivateKey");
  check(SSL_CTX_check_private_key(ctx), "SSL_CTX_check_private_key");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_leaf);
  SSL_CTX_set_verify_depth(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  check(SSL_CTX_set_num_tickets(ctx, 0), "SSL_CTX_set_num_tickets");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

std::optional<std::string> peer_key_text(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (size <= 0) throw_crypto_error("i2d_PUBKEY");
  std::string text = rsa_helper::to_key_text(ByteView(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return text;
}

bool peer_key_matches(const SSL* ssl, std::string_view expected_key_text) {
  const auto actual = peer_key_text(ssl);
  // The lengths are public (every 4096-bit key text has the same); the bytes are compared in
  // constant time.
  return actual && actual->size() == expected_key_text.size() &&
         CRYPTO_memcmp(actual->data(), expected_key_text.data(), actual->size()) == 0;
}

}  // namespace korvane::net
