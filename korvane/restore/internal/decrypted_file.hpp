// First stage of a restore: an item's encrypted data file, read piece by piece and decrypted,
// without its random prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/restore/internal/byte_source.hpp"
#include "korvane/util/internal/progress_meter.hpp"
#include "korvane/util/progress.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::restore_data {

class DecryptedFile final : public ByteSource {
 public:
  // Opens `path`. Throws RestoreError when it is unreadable or not a regular file, and
  // DataFileError when it is missing or shorter than the random prefix. `progress` hears of the
  // encrypted bytes read; it must outlive this object. With `sha256` (lowercase hex), the file
  // as read is held against it by verify_to_end().
  DecryptedFile(std::string path, const encryption::CipherHelper& cipher,
                const ProgressFn& progress, std::optional<std::string> sha256 = std::nullopt);

  ByteView next() override;
  // Reads what is left (a consumer may stop at its own end marker) and throws DataFileError when
  // the whole file does not match its digest. Called once the consumer is done, so that a
  // damaged archive is reported by the archive's own checks, on whichever thread reads first,
  // and the digest has the last word before anything takes its place.
  void verify_to_end();
  // Size of the encrypted data file.
  std::uint64_t size() const noexcept { return size_; }
  // Reports the final progress figure.
  void finish_progress() { meter_.finish(); }

 private:
  std::string path_;
  UniqueFd fd_;
  const encryption::CipherHelper& cipher_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;  // bytes of the encrypted file read so far
  std::unique_ptr<std::uint8_t[]> buffer_;
  ProgressMeter meter_;
  std::optional<std::string> expected_;
  std::optional<std::string> found_;  // the file's digest, once read to its end
  encryption::Sha256 digest_;
};

}  // namespace korvane::restore_data
