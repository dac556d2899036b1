// Reading and writing whole buffers on file descriptors, and buffered streams over them. Every
// call is retried after an interruption by a signal.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvane/util/bytes.hpp"
#include "korvane/util/secret.hpp"

namespace korvane {

// Buffer size of the streams and of chunked copies.
constexpr std::size_t kIoChunkBytes = 256 * 1024;

// Writes all of `data` to `fd`, continuing after short writes. Returns the error of the write
// that failed (part of `data` may then have been written), or no error.
[[nodiscard]] std::error_code write_all(int fd, ByteView data) noexcept;
[[nodiscard]] inline std::error_code write_all(int fd, std::string_view data) noexcept {
  return write_all(fd, ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Reads `fd` to its end into `out`, replacing (and wiping) what it held. The content is read
// straight into storage sized from the file's size, so a key file leaves no stray copies behind.
// Returns the error of the read that failed (`out` is then empty), or no error.
[[nodiscard]] std::error_code read_all(int fd, SecretBytes& out);

// Reads a descriptor through a buffer; large reads go straight to the caller's buffer. Read
// errors throw std::filesystem::filesystem_error "cannot read file" naming `path`.
class FdReader final : public std::streambuf {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* out, std::streamsize count) override;

 private:
  std::size_t read_some(char* out, std::size_t count);

  int fd_;
  std::string path_;
  std::vector<char> buffer_;
};

// Writes a descriptor through a buffer; large writes bypass it. Write errors (a full disk)
// throw std::filesystem::filesystem_error "cannot write file" naming `path`.
class FdWriter final : public std::streambuf {
 public:
  FdWriter(int fd, std::string path);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

 private:
  void flush_buffer();
  void write_out(const char* data, std::size_t count);

  int fd_;
  std::string path_;
  std::vector<char> buffer_;
};

}  // namespace korvane
