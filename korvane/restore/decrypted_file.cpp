#include "korvane/restore/internal/decrypted_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "korvane/restore/restore_data.hpp"

namespace korvane::restore_data {

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw RestoreError(what + " " + path + ": " + std::strerror(error));
}

[[noreturn]] void not_regular(const std::string& path) {
  throw RestoreError("cannot read data file " + path + ": not a regular file");
}

}  // namespace

DecryptedFile::DecryptedFile(std::string path, const encryption::CipherHelper& cipher,
                             const ProgressFn& progress, std::optional<std::string> sha256)
    : path_(std::move(path)), cipher_(cipher), meter_(progress, 0), expected_(std::move(sha256)) {
  // Without blocking, so that a FIFO in the file's place cannot stall the open, and without
  // following a link: the data file is the node's own regular file, nothing it points to.
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd_) {
    if (errno == ELOOP) not_regular(path_);
    if (errno == ENOENT) throw DataFileError("missing data file " + path_);
    fail("cannot open data file", path_, errno);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) fail("cannot read data file", path_, errno);
  if (!S_ISREG(st.st_mode)) not_regular(path_);
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fail("cannot read data file", path_, errno);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  if (size_ < encryption::s_random_aes_bytes) {
    throw DataFileError("truncated data file " + path_ + ": shorter than its random prefix");
  }
  meter_.set_total(size_);
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
}

ByteView DecryptedFile::next() {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer_.get(), kChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read data file", path_, errno);
    }
    if (n == 0) {
      if (position_ < encryption::s_random_aes_bytes) {
        throw DataFileError("truncated data file " + path_ + ": shorter than its random prefix");
      }
      if (expected_ && !found_) found_ = encryption::sha256_hex(digest_.finish());
      return {};
    }
    const auto got = static_cast<std::size_t>(n);
    const std::span<std::uint8_t> piece(buffer_.get(), got);
    if (expected_) digest_.update(piece);
    cipher_.combine_at(position_, piece, piece);
    const std::uint64_t start = position_;
    position_ += got;
    meter_.update(position_);
    // The random prefix is dropped; a piece that held only prefix bytes gives nothing.
    const std::size_t drop =
        start >= encryption::s_random_aes_bytes
            ? 0
            : std::min<std::size_t>(got, encryption::s_random_aes_bytes - start);
    if (drop < got) return ByteView(buffer_.get() + drop, got - drop);
  }
}

void DecryptedFile::verify_to_end() {
  while (!next().empty()) {
  }
  if (expected_ && found_ != expected_) {
    throw DataFileError("damaged data file " + path_ +
                        ": its SHA-256 is not the one recorded when it was written");
  }
}

}  // namespace korvane::restore_data
