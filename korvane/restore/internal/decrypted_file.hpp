// First stage of a restore: an item's encrypted data file, read piece by piece and decrypted,
// without its random prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane/crypto/encryption.hpp"
#include "korvane/restore/internal/byte_source.hpp"
#include "korvane/util/internal/progress_meter.hpp"
#include "korvane/util/progress.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::restore_data {

class DecryptedFile final : public ByteSource {
 public:
  // Opens `path`. Throws RestoreError when it is missing, unreadable, not a regular file or
  // shorter than the random prefix. `progress` hears of the encrypted bytes read; it must
  // outlive this object.
  DecryptedFile(std::string path, const encryption::CipherHelper& cipher,
                const ProgressFn& progress);

  ByteView next() override;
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
};

}  // namespace korvane::restore_data
