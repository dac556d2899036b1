/*
 * Checks the item key and version, runs HKDF once, and splits its output into the key and counter
 * block of a CipherHelper that the caller owns. Nothing is cached or random, so equal inputs give
 * an equal cipher, and a layer can be removed later by a cipher derived anew.
 */
#include "korvane/crypto/copy_layer.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <string>

#include "korvane/crypto/internal/openssl_util.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/secret.hpp"

namespace korvane::encryption {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

}  // namespace

CipherHelper copy_cipher(ByteView item_key, std::int64_t version) {
  if (item_key.size() != kAesKeyBytes) throw CryptoError("an item key is 32 bytes");
  if (version < 1) throw CryptoError("a copy's version is at least 1");
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw_crypto_error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw_crypto_error("HKDF setup failed");
  std::string info = "korvane copy " + std::to_string(version);
  char digest[] = "SHA256";
  // The parameters only point at item_key, digest and info, so these must live until
  // EVP_KDF_derive has run. Length 0 makes OpenSSL measure digest as a C string.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(item_key.data()), item_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(Bytes(kAesKeyBytes + kCounterBlockBytes));
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw_crypto_error("HKDF failed");
  }
  const ByteView all(out.get());
  // CipherHelper copies both parts, so the views into out need not outlive this return.
  return CipherHelper(all.first(kAesKeyBytes), all.subspan(kAesKeyBytes, kCounterBlockBytes));
}

}  // namespace korvane::encryption
