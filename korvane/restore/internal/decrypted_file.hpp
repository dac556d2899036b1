// First stage of a restore: an item's encrypted data file, read piece by piece and decrypted,
// without its random prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/restore/internal/byte_source.hpp"
#include "korvane/util/internal/progress_meter.hpp"
#include "korvane/util/internal/ring_stage.hpp"
#include "korvane/util/progress.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::restore_data {

// The file is read ahead on a thread of its own and, when it has a digest to meet, hashed on
// another, while the consumer decrypts (next() runs on whichever thread consumes): SHA-256 is the
// slowest step by far, and on its own thread it overlaps with reading, decrypting and what the
// consumer does with the pieces. A few buffers of 1 MiB go round, whatever the file's size.
class DecryptedFile final : public ByteSource {
 public:
  // Opens `path`. Throws RestoreError when it is unreadable or not a regular file, and
  // DataFileError when it is missing or shorter than the random prefix. `progress` hears of the
  // encrypted bytes read; it must outlive this object. With `sha256` (lowercase hex), the file
  // as read is held against it by verify_to_end().
  DecryptedFile(std::string path, const encryption::CipherHelper& cipher,
                const ProgressFn& progress, std::optional<std::string> sha256 = std::nullopt);
  // Stops the reading and hashing threads and waits for them.
  ~DecryptedFile() override;
  DecryptedFile(const DecryptedFile&) = delete;
  DecryptedFile& operator=(const DecryptedFile&) = delete;

  ByteView next() override;
  // Reads what is left (a consumer may stop at its own end marker; what it left is hashed but
  // not decrypted) and throws DataFileError when the whole file does not match its digest.
  // Called once the consumer is done, so that a damaged archive is reported by the archive's own
  // checks, on whichever thread reads first, and the digest has the last word before anything
  // takes its place.
  void verify_to_end();
  // Size of the encrypted data file.
  std::uint64_t size() const noexcept { return size_; }
  // Reports the final progress figure.
  void finish_progress() { meter_.finish(); }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;  // 0: the end of the file
  };

  // On the reader's thread: fills `chunk` from the file; an empty chunk once at its end.
  bool read_chunk(Chunk& chunk);
  // On the hashing thread: hashes `chunk`, or takes the digest at the end.
  bool hash_chunk(const Chunk& chunk);
  // Waits for the stages and rethrows the first error of the reader, then of the hasher.
  void finish_stages();

  std::string path_;
  UniqueFd fd_;
  const encryption::CipherHelper& cipher_;
  std::uint64_t size_ = 0;
  ProgressMeter meter_;
  std::optional<std::string> expected_;

  // The reader's thread alone.
  std::uint64_t read_ = 0;  // bytes of the encrypted file read so far
  bool read_end_ = false;   // the end of the file was handed on
  // The hashing thread alone, then (found_) the consumer once the end came through.
  encryption::Sha256 digest_;
  std::optional<std::string> found_;  // the file's digest, once read to its end

  // The consumer's.
  std::uint64_t position_ = 0;    // bytes of the encrypted file consumed so far
  std::optional<Chunk> current_;  // handed out by the last next(), fed back by the next one
  bool ended_ = false;
  bool draining_ = false;  // verify_to_end: the pieces are not decrypted any more

  // Last: their threads start in the constructor and use the members above. The hasher is
  // declared before the reader that hands it buffers, so that it outlives the reader's thread.
  std::stop_source ring_;
  std::optional<RingStage<Chunk>> hasher_;  // when there is a digest to meet
  std::optional<RingStage<Chunk>> reader_;
};

}  // namespace korvane::restore_data
