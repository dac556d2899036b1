#include "korvane/insert/internal/encrypt_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "korvane/util/bounded_queue.hpp"
#include "korvane/util/internal/fd_io.hpp"

namespace korvane::insert_data::internal {

namespace {

constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;
constexpr std::size_t kReadAheadBuffers = 4;
// Write-back of the encrypted file is started every this many bytes, so that the disk works
// while the rest is still being encrypted and the final fsync has little left to wait for.
constexpr std::uint64_t kWriteBackBytes = std::uint64_t{8} << 20;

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

// A ring of buffers through three stages: a reader thread fills them, the caller encrypts them,
// a writer thread writes them and hands them back to the reader. The first error of any stage
// stops them all.
class Pipeline {
 public:
  Pipeline(int in_fd, const std::string& in_path, EncryptingWriter& out)
      : empty_(kReadAheadBuffers), read_(kReadAheadBuffers), encrypted_(kReadAheadBuffers) {
    for (std::size_t i = 0; i < kReadAheadBuffers; ++i) {
      static_cast<void>(
          empty_.push({std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBytes), 0}));
    }
    reader_ = std::thread([this, in_fd, &in_path] { read(in_fd, in_path); });
    try {
      writer_ = std::thread([this, &out] { write(out); });
    } catch (...) {
      stop();
      throw;
    }
  }

  // Stops the other stages (when the caller gave up early) and waits for them.
  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The caller's stage: encrypts every buffer read and passes it on, then waits for the rest
  // to be written. Throws the first error of any stage.
  void run(EncryptingWriter& out, const std::function<void(std::uint64_t)>& on_read) {
    std::uint64_t done = 0;
    while (std::optional<Chunk> chunk = read_.pop()) {
      out.encrypt_in_place(std::span(chunk->data.get(), chunk->size));
      done += chunk->size;
      if (on_read) on_read(done);
      if (!encrypted_.push(std::move(*chunk))) break;
    }
    encrypted_.close();
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void read(int fd, const std::string& path) noexcept {
    try {
      while (std::optional<Chunk> chunk = empty_.pop()) {
        chunk->size = read_full(fd, chunk->data.get(), kReadAheadBytes, path);
        if (chunk->size == 0) break;
        if (!read_.push(std::move(*chunk))) return;
      }
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    read_.close();
  }

  void write(EncryptingWriter& out) noexcept {
    try {
      while (std::optional<Chunk> chunk = encrypted_.pop()) {
        out.put(std::span(chunk->data.get(), chunk->size));
        // The reader may have finished; then the buffer is simply dropped.
        static_cast<void>(empty_.push(std::move(*chunk)));
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Keeps the first error and stops every stage.
  void fail(std::exception_ptr error) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
    }
    cancel();
  }

  void cancel() noexcept {
    empty_.cancel();
    read_.cancel();
    encrypted_.cancel();
  }

  void stop() noexcept {
    cancel();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

  BoundedQueue<Chunk> empty_;
  BoundedQueue<Chunk> read_;
  BoundedQueue<Chunk> encrypted_;
  std::mutex mutex_;
  std::exception_ptr error_;  // under mutex_ until the threads are joined
  std::thread reader_;
  std::thread writer_;
};

}  // namespace

EncryptingWriter::EncryptingWriter(const encryption::CipherHelper& cipher, int fd, std::string path)
    : cipher_(cipher), fd_(fd), path_(std::move(path)) {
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

void EncryptingWriter::put(ByteView encrypted) {
  if (const std::error_code error = write_all(fd_, encrypted)) {
    throw std::filesystem::filesystem_error("cannot write file", path_, error);
  }
  written_ += encrypted.size();
  if (written_ - flushed_ >= kWriteBackBytes) {
    // Only a hint: it fails on pipes and some file systems, and the caller's fsync is what
    // makes the data durable either way.
    static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(flushed_),
                                        static_cast<off_t>(written_ - flushed_),
                                        SYNC_FILE_RANGE_WRITE));
    flushed_ = written_;
  }
}

void encrypt_descriptor(int in_fd, const std::string& in_path, EncryptingWriter& out,
                        const std::function<void(std::uint64_t)>& on_read) {
  Pipeline pipeline(in_fd, in_path, out);
  pipeline.run(out, on_read);
}

}  // namespace korvane::insert_data::internal
