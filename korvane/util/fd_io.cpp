/*
 * Moves bytes between file descriptors and memory, either whole or through stream buffers. The
 * loops retry calls interrupted by a signal and carry on after partial transfers. write_all and
 * read_all return an error code, whereas FdReader and FdWriter turn failures into filesystem_error
 * with the path. Both stream classes pass large blocks straight between the caller's memory and
 * the descriptor, after using up or flushing what is buffered so that byte order holds.
 */
#include "korvane/util/internal/fd_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace korvane {

namespace {

// Where read_all starts when the size is not known up front (a pipe, a file under /proc).
constexpr std::size_t kFirstReadBytes = 4096;

// Must be called before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

[[noreturn]] void throw_file_error(const char* what, const std::string& path,
                                   std::error_code error) {
  throw std::filesystem::filesystem_error(what, path, error);
}

// A holder twice the size of `data` with its content in front; `data` is wiped when replaced.
SecretBytes grown(const SecretBytes& data) {
  SecretBytes bigger(Bytes(data.size() * 2));
  std::copy_n(data.data(), data.size(), bigger.data());
  return bigger;
}

}  // namespace

std::error_code write_all(int fd, ByteView data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    // A write may take only part: if 6 of 10 bytes go out, the next round offers the remaining 4.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code read_all(int fd, SecretBytes& out) {
  out.wipe();
  struct stat st {};
  std::size_t expected = 0;
  // The size is only a first guess; reading goes on until read() returns 0, so a file that grows
  // meanwhile is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) expected = static_cast<std::size_t>(st.st_size);
  // One byte more than expected, so that the end shows without growing the buffer.
  SecretBytes data(Bytes(std::max(expected + 1, kFirstReadBytes)));
  std::size_t done = 0;
  for (;;) {
    // A 5000-byte file gets 5001 bytes, so the read that finds the end still has room. A pipe that
    // fills the first 4096 bytes continues in 8192.
    if (done == data.size()) data = grown(data);
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.truncate(done);
  // Reached only after a complete read, so a failure never hands partial content to the caller.
  out = std::move(data);
  return {};
}

// ---- FdReader ----

FdReader::int_type FdReader::underflow() {
  // Allocated on the first buffered read; a reader used only through xsgetn never needs it.
  if (buffer_.empty()) buffer_.resize(kIoChunkBytes);
  const std::size_t n = read_some(buffer_.data(), buffer_.size());
  if (n == 0) return traits_type::eof();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
  return traits_type::to_int_type(buffer_[0]);
}

std::streamsize FdReader::xsgetn(char* out, std::streamsize count) {
  // Buffered bytes come first because they precede the descriptor's current position.
  std::streamsize done = std::min<std::streamsize>(count, egptr() - gptr());
  std::copy_n(gptr(), done, out);
  gbump(static_cast<int>(done));
  while (done < count) {
    const std::size_t n = read_some(out + done, static_cast<std::size_t>(count - done));
    // Only the end of the file gives a count below the one asked for, since short reads are
    // repeated.
    if (n == 0) break;
    done += static_cast<std::streamsize>(n);
  }
  return done;
}

std::size_t FdReader::read_some(char* out, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd_, out, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_file_error("cannot read file", path_, last_error());
  }
}

// ---- FdWriter ----

FdWriter::FdWriter(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(kIoChunkBytes) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdWriter::int_type FdWriter::overflow(int_type c) {
  // Flushing first makes room for c. Called with eof it only flushes, and not_eof then turns the
  // result into a success value.
  flush_buffer();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize FdWriter::xsputn(const char* data, std::streamsize count) {
  // With 10 bytes free, 9 are buffered, while 10 or more flush the buffer and go out directly.
  if (count < epptr() - pptr()) {
    std::copy_n(data, count, pptr());
    pbump(static_cast<int>(count));
  } else {
    flush_buffer();
    write_out(data, static_cast<std::size_t>(count));
  }
  return count;
}

int FdWriter::sync() {
  flush_buffer();
  return 0;
}

void FdWriter::flush_buffer() {
  write_out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  // The pointers are reset only once the write has succeeded, as write_out throws otherwise.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

void FdWriter::write_out(const char* data, std::size_t count) {
  if (const auto error = write_all(fd_, std::string_view(data, count))) {
    throw_file_error("cannot write file", path_, error);
  }
}

}  // namespace korvane
