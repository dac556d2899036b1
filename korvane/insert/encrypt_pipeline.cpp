#include "korvane/insert/internal/encrypt_pipeline.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "korvane/util/bounded_queue.hpp"

namespace korvane::insert_data::internal {

namespace {

constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;
constexpr std::size_t kReadAheadBuffers = 4;

[[noreturn]] void throw_errno(const char* what, const std::string& path, int error = errno) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

void write_all(int fd, const std::uint8_t* data, std::size_t count, const std::string& path) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write file", path);
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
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

// Fills the buffers it takes from `empty` and hands them on through `full`, until the input
// ends (then `full` is closed) or the queues are cancelled.
class ReadAhead {
 public:
  ReadAhead(int fd, const std::string& path) : empty_(kReadAheadBuffers), full_(kReadAheadBuffers) {
    for (std::size_t i = 0; i < kReadAheadBuffers; ++i) {
      static_cast<void>(
          empty_.push({std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBytes), 0}));
    }
    thread_ = std::thread([this, fd, &path] { run(fd, path); });
  }

  // Stops the reader (when the caller gave up early) and waits for it.
  ~ReadAhead() {
    empty_.cancel();
    full_.cancel();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next buffer read, absent at the end of the input. Throws the reader's error.
  std::optional<Chunk> next() {
    std::optional<Chunk> chunk = full_.pop();
    if (!chunk && error_) std::rethrow_exception(error_);
    return chunk;
  }
  void give_back(Chunk chunk) { static_cast<void>(empty_.push(std::move(chunk))); }

 private:
  void run(int fd, const std::string& path) noexcept {
    try {
      while (std::optional<Chunk> chunk = empty_.pop()) {
        chunk->size = read_full(fd, chunk->data.get(), kReadAheadBytes, path);
        if (chunk->size == 0) break;
        if (!full_.push(std::move(*chunk))) return;
      }
    } catch (...) {
      error_ = std::current_exception();  // seen by next() after the close below
    }
    full_.close();
  }

  BoundedQueue<Chunk> empty_;
  BoundedQueue<Chunk> full_;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

EncryptingWriter::EncryptingWriter(const encryption::CipherHelper& cipher, int fd, std::string path)
    : stream_(cipher), fd_(fd), path_(std::move(path)) {
  const auto prefix = stream_.random_prefix();
  put(prefix);
}

void EncryptingWriter::write(ByteView plain) {
  if (buffer_.size() < plain.size()) buffer_.resize(plain.size());
  const std::span<std::uint8_t> out(buffer_.data(), plain.size());
  stream_.apply(plain, out);
  put(out);
}

void EncryptingWriter::write_in_place(std::span<std::uint8_t> plain) {
  stream_.apply(plain, plain);
  put(plain);
}

void EncryptingWriter::put(ByteView encrypted) {
  write_all(fd_, encrypted.data(), encrypted.size(), path_);
}

void encrypt_descriptor(int in_fd, const std::string& in_path, EncryptingWriter& out,
                        const std::function<void(std::uint64_t)>& on_read) {
  ReadAhead reader(in_fd, in_path);
  std::uint64_t done = 0;
  while (std::optional<Chunk> chunk = reader.next()) {
    out.write_in_place(std::span(chunk->data.get(), chunk->size));
    done += chunk->size;
    if (on_read) on_read(done);
    reader.give_back(std::move(*chunk));
  }
}

}  // namespace korvane::insert_data::internal
