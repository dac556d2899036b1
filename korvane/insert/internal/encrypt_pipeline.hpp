// Writing an item's encrypted data file in one pass: the data cipher applied on the fly to data
// that is read from a descriptor or produced in pieces, reading overlapped with encrypting,
// hashing and writing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/util/bytes.hpp"
#include "korvane/util/internal/write_behind.hpp"

namespace korvane::insert_data::internal {

// Writes the randomising mode's output of one cipher to a descriptor: the encrypted random
// prefix, then every piece given, encrypted, in order; together what encrypt_stream with
// `randomize` writes. Write errors (a full disk) throw std::filesystem::filesystem_error naming
// `path`. Uses `cipher` (which must outlive it) from the thread that encrypts. The SHA-256 of
// the file is taken from the encrypted bytes on their way to the file, so the file is never read
// back for it.
class EncryptingWriter {
 public:
  EncryptingWriter(const encryption::CipherHelper& cipher, int fd, std::string path);

  // Encrypts `plain` into a buffer of its own, writes it and hashes it.
  void write(ByteView plain);

  // The three steps of write() for data the caller owns, so that each can run on a thread of
  // its own: encrypting where it lies, then, for every encrypted piece in the same order, writing
  // it and hashing it. Each step keeps state of its own (the cipher's position, the file's
  // write-behind, the digest): any one thread at a time may run a step, its pieces in order.
  void encrypt_in_place(std::span<std::uint8_t> plain);
  void put_unhashed(ByteView encrypted);
  void hash(ByteView encrypted) { digest_.update(encrypted); }
  // put_unhashed() and hash() of the same piece.
  void put(ByteView encrypted);

  // The SHA-256 of everything written, as 64 lowercase hex digits; call once, at the end.
  std::string digest_hex();

 private:
  const encryption::CipherHelper& cipher_;
  std::uint64_t position_ = 0;  // of the next byte in the encrypted file
  WriteBehind ahead_;
  int fd_;
  std::string path_;
  Bytes buffer_;
  encryption::Sha256 digest_;
};

// Reads `in_fd` (named `in_path` in errors) to its end into `out`. Reading, encrypting, writing
// and hashing overlap: a reader thread, a writer thread and a hashing thread pass a few buffers
// of 1 MiB around while this thread encrypts, so the copy costs little more than the slowest of
// reading, writing and hashing. `on_read`, when set, is called with the bytes read so far after
// each buffer. Read errors throw std::filesystem::filesystem_error naming `in_path`.
void encrypt_descriptor(int in_fd, const std::string& in_path, EncryptingWriter& out,
                        const std::function<void(std::uint64_t)>& on_read = {});

}  // namespace korvane::insert_data::internal
