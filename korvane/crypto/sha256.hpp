// SHA-256 over data that arrives in pieces, for files too large to hold in memory.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "korvane/util/bytes.hpp"
#include "korvane/util/export.hpp"

namespace korvane::encryption {

constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

class KORVANE_EXPORT Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(ByteView data);
  // The digest of everything given so far; the object starts again empty.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const noexcept;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest as 64 lowercase hex digits.
KORVANE_EXPORT std::string sha256_hex(const Sha256Digest& digest);

// SHA-256 of a whole file, read in pieces. Throws std::system_error when it cannot be opened or
// read.
KORVANE_EXPORT Sha256Digest sha256_of_file(const std::filesystem::path& path);

// SHA-256 of what `fd` holds from its current position to its end. A file larger than a few
// pieces is read ahead on a thread of its own while the caller's thread hashes, so that the
// digest takes about as long as the hash alone. Throws std::system_error with the errno of the
// read that failed.
KORVANE_EXPORT Sha256Digest sha256_of_descriptor(int fd);

}  // namespace korvane::encryption
