#include "korvane/insert/internal/encrypt_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/internal/ring_stage.hpp"

namespace korvane::insert_data::internal {

namespace {

constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;
constexpr std::size_t kReadAheadBuffers = 4;

[[noreturn]] void throw_errno(const char* what, const std::string& path, int error = errno) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

// Reads until `count` bytes are in or the input ends; returns how many were read.
std::size_t read_full(int fd, std::uint8_t* out, std::size_t count, const std::string& path) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, out + done, count - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read file", path);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

struct Chunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

}  // namespace

EncryptingWriter::EncryptingWriter(const encryption::CipherHelper& cipher, int fd, std::string path)
    : cipher_(cipher), ahead_(fd), fd_(fd), path_(std::move(path)) {
  // The randomising mode's prefix: fresh random bytes under the start of the keystream.
  const Bytes prefix = cipher_.encrypt({}, /*randomize=*/true);
  position_ = prefix.size();
  put(prefix);
}

void EncryptingWriter::write(ByteView plain) {
  if (buffer_.size() < plain.size()) buffer_.resize(plain.size());
  const std::span<std::uint8_t> out(buffer_.data(), plain.size());
  cipher_.combine_at(position_, plain, out);
  position_ += plain.size();
  put(out);
}

void EncryptingWriter::encrypt_in_place(std::span<std::uint8_t> plain) {
  cipher_.combine_at(position_, plain, plain);
  position_ += plain.size();
}

void EncryptingWriter::put_unhashed(ByteView encrypted) {
  if (const std::error_code error = write_all(fd_, encrypted)) {
    throw std::filesystem::filesystem_error("cannot write file", path_, error);
  }
  // The disk works while the rest is still being encrypted, so the final fsync has little
  // left to wait for.
  ahead_.wrote(encrypted.size());
}

void EncryptingWriter::put(ByteView encrypted) {
  put_unhashed(encrypted);
  hash(encrypted);
}

std::string EncryptingWriter::digest_hex() { return encryption::sha256_hex(digest_.finish()); }

// A ring of buffers through four stages: a reader thread fills them, the caller encrypts them,
// a writer thread writes them, and a hashing thread hashes them and hands them back to the
// reader. The hash of a piece runs while the next ones are read, encrypted and written: SHA-256
// is the slowest step by far (about 1.7 GB/s with the SHA extensions, against AES-256-CTR's
// 7 GB/s), and on its own thread it takes no more than the copy itself. The first error of any
// stage stops them all and reaches the caller.
void encrypt_descriptor(int in_fd, const std::string& in_path, EncryptingWriter& out,
                        const std::function<void(std::uint64_t)>& on_read) {
  std::stop_source ring;
  RingStage<Chunk> reader(
      kReadAheadBuffers,
      [&](Chunk& chunk) {
        chunk.size = read_full(in_fd, chunk.data.get(), kReadAheadBytes, in_path);
        return chunk.size != 0;
      },
      {}, ring);
  // Each stage is declared after the one it hands buffers to, so that it stops before it.
  RingStage<Chunk> hasher(
      kReadAheadBuffers,
      [&](Chunk& chunk) {
        out.hash(std::span(chunk.data.get(), chunk.size));
        return true;
      },
      // Once the reader has finished, the buffer is simply dropped.
      [&](Chunk&& chunk) { static_cast<void>(reader.feed(std::move(chunk))); }, ring);
  RingStage<Chunk> writer(
      kReadAheadBuffers,
      [&](Chunk& chunk) {
        out.put_unhashed(std::span(chunk.data.get(), chunk.size));
        return true;
      },
      [&](Chunk&& chunk) { static_cast<void>(hasher.feed(std::move(chunk))); }, ring);
  for (std::size_t i = 0; i < kReadAheadBuffers; ++i) {
    static_cast<void>(
        reader.feed({std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBytes), 0}));
  }
  std::uint64_t done = 0;
  while (std::optional<Chunk> chunk = reader.next()) {
    out.encrypt_in_place(std::span(chunk->data.get(), chunk->size));
    done += chunk->size;
    if (on_read) on_read(done);
    if (!writer.feed(std::move(*chunk))) break;
  }
  // Every piece written has reached the hasher once the writer has ended, and the reader's
  // error, when a stop cut the loop short, is not taken for the end of the input.
  writer.finish();
  hasher.finish();
  reader.finish();
}

}  // namespace korvane::insert_data::internal
