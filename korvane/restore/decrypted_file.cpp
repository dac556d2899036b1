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

// Four buffers go round the stages (the reader, the hasher, the consumer): as many as the
// insertion's pipeline uses.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kChunks = 4;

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
  const auto read = [this](Chunk& chunk) { return read_chunk(chunk); };
  if (expected_) {
    // The reader's pieces go through the hasher; the consumer takes them from there.
    hasher_.emplace(
        kChunks, [this](Chunk& chunk) { return hash_chunk(chunk); }, RingStage<Chunk>::Sink{},
        ring_);
    reader_.emplace(
        kChunks, read,
        [this](Chunk&& chunk) { static_cast<void>(hasher_->feed(std::move(chunk))); }, ring_);
  } else {
    reader_.emplace(kChunks, read, RingStage<Chunk>::Sink{}, ring_);
  }
  for (std::size_t i = 0; i < kChunks; ++i) {
    static_cast<void>(
        reader_->feed({std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes), 0}));
  }
}

DecryptedFile::~DecryptedFile() {
  // The ring stops as a whole; the reader, which feeds the hasher, is waited for first.
  ring_.request_stop();
  reader_.reset();
  hasher_.reset();
}

bool DecryptedFile::read_chunk(Chunk& chunk) {
  if (read_end_) return false;
  chunk.size = 0;
  while (chunk.size < kChunkBytes) {
    const ssize_t n = ::read(fd_.get(), chunk.data.get() + chunk.size, kChunkBytes - chunk.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read data file", path_, errno);
    }
    if (n == 0) break;
    chunk.size += static_cast<std::size_t>(n);
  }
  read_ += chunk.size;
  if (chunk.size == 0) {
    if (read_ < encryption::s_random_aes_bytes) {
      throw DataFileError("truncated data file " + path_ + ": shorter than its random prefix");
    }
    read_end_ = true;  // the empty chunk tells the stages after this one
  }
  return true;
}

bool DecryptedFile::hash_chunk(const Chunk& chunk) {
  if (chunk.size == 0) {
    found_ = encryption::sha256_hex(digest_.finish());
  } else {
    digest_.update(ByteView(chunk.data.get(), chunk.size));
  }
  return true;
}

void DecryptedFile::finish_stages() {
  reader_->finish();
  if (hasher_) hasher_->finish();
}

ByteView DecryptedFile::next() {
  for (;;) {
    if (current_) {
      // False once the reader has ended; the buffer is not needed then.
      static_cast<void>(reader_->feed(std::move(*current_)));
      current_.reset();
    }
    if (ended_) return {};
    // A stage's error comes after the pieces before it, and again at every later call.
    std::optional<Chunk> chunk = hasher_ ? hasher_->next() : reader_->next();
    if (!chunk) {
      // A stage failed (the reader's error reaches the hasher only as a stop).
      finish_stages();
      throw RestoreError("cannot read data file " + path_ + ": the reading stopped");
    }
    if (chunk->size == 0) {
      ended_ = true;
      finish_stages();
      return {};
    }
    current_ = std::move(chunk);
    const auto got = current_->size;
    const std::span<std::uint8_t> piece(current_->data.get(), got);
    if (!draining_) cipher_.combine_at(position_, piece, piece);
    const std::uint64_t start = position_;
    position_ += got;
    meter_.update(position_);
    // The random prefix is dropped; a piece that held only prefix bytes gives nothing.
    const std::size_t drop =
        start >= encryption::s_random_aes_bytes
            ? 0
            : std::min<std::size_t>(got, encryption::s_random_aes_bytes - start);
    if (drop < got) return ByteView(current_->data.get() + drop, got - drop);
  }
}

void DecryptedFile::verify_to_end() {
  draining_ = true;
  while (!next().empty()) {
  }
  if (expected_ && found_ != expected_) {
    throw DataFileError("damaged data file " + path_ +
                        ": its SHA-256 is not the one recorded when it was written");
  }
}

}  // namespace korvane::restore_data
