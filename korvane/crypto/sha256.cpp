#include "korvane/crypto/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "korvane/crypto/internal/openssl_util.hpp"
#include "korvane/util/internal/ring_stage.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::encryption {

namespace {

// Pieces read ahead for a whole file's digest: the size of one read, and how many go round.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kPieces = 4;

struct Piece {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

// Reads until a piece is full or the file ends; returns how many bytes came. Throws
// std::system_error with the read's errno.
std::size_t read_piece(int fd, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < kPieceBytes) {
    const ssize_t n = ::read(fd, out + done, kPieceBytes - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read");
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw_crypto_error("SHA-256 setup failed");
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    throw_crypto_error("SHA-256 failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw_crypto_error("SHA-256 failed");
  }
  return digest;
}

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

Sha256Digest sha256_of_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  try {
    return sha256_of_descriptor(fd.get());
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot read " + path.string());
  }
}

Sha256Digest sha256_of_descriptor(int fd) {
  Sha256 sha;
  struct stat st {};
  const bool large = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                     static_cast<std::uint64_t>(st.st_size) > 2 * kPieceBytes;
  if (!large) {
    // A small file in one or two reads: a thread would cost more than it saves.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes);
    while (const std::size_t n = read_piece(fd, buffer.get()))
      sha.update(ByteView(buffer.get(), n));
    return sha.finish();
  }
  // The reader fills a few pieces ahead while this thread hashes the one before.
  RingStage<Piece> reader(kPieces, [fd](Piece& piece) {
    piece.size = read_piece(fd, piece.data.get());
    return piece.size != 0;
  });
  for (std::size_t i = 0; i < kPieces; ++i) {
    static_cast<void>(
        reader.feed({std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes), 0}));
  }
  while (std::optional<Piece> piece = reader.next()) {
    sha.update(ByteView(piece->data.get(), piece->size));
    // False once the reader has met the end: the pieces it read before still come out.
    static_cast<void>(reader.feed(std::move(*piece)));
  }
  reader.finish();
  return sha.finish();
}

}  // namespace korvane::encryption
