// The files of copies that travel between nodes: an owned item's data file given out as the copy
// of one version, and a copy received into a temporary that takes its final name only once its
// size and SHA-256 check out. Neither class is thread-safe, except that the hashing of a copy's
// pieces may run on one thread while another reads or writes the next ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/util/bytes.hpp"
#include "korvane/util/internal/write_behind.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::node::internal {

// Longest name a peer may give a copy, in bytes.
constexpr std::size_t kMaxCopyNameBytes = 200;

// A name a peer may give a copy: 1-200 bytes of valid UTF-8 (no overlong forms, no surrogates),
// no '/', no NUL or other control character (below 0x20, and 0x7f), no leading '.'.
bool valid_copy_name(std::string_view name);

// An owned item's data file given out as the copy of one version: the file's bytes combined with
// the version's copy cipher, hashed as they go. Without a layer, a kept copy sent back as it is.
class OutgoingCopy {
 public:
  // Opens the data file (O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK, must be a regular file);
  // the size is fixed at open. Throws korvane::Error naming the file when it cannot be used.
  OutgoingCopy(const std::filesystem::path& data_file,
               std::optional<encryption::CipherHelper> layer);
  OutgoingCopy(const OutgoingCopy&) = delete;
  OutgoingCopy& operator=(const OutgoingCopy&) = delete;

  std::uint64_t size() const { return size_; }
  // The next piece of the copy into `out` (up to out.size() bytes), hashed; 0 once all size()
  // bytes were given. Throws korvane::Error when the file cannot be read or ends early.
  std::size_t read(std::span<std::uint8_t> out);
  // The two halves of read(), for a caller that hashes a piece on one thread while the next one
  // is read on another: every piece read_unhashed() gave goes to hash(), in the same order.
  std::size_t read_unhashed(std::span<std::uint8_t> out);
  void hash(ByteView piece);
  // SHA-256 of the copy; call after read returned 0 and every piece was hashed.
  encryption::Sha256Digest digest();

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  std::optional<encryption::CipherHelper> layer_;
  encryption::Sha256 hash_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t hashed_ = 0;
};

// A copy being received into a temporary file (temporary_name form of
// korvane/util/stale_files.hpp, so sweeps recognise it) in `folder` (created with its parents
// when missing, mode 0700), put in place as `folder/<name>.aes` only once it checks out.
class IncomingCopy {
 public:
  // `layer`, when given, is removed from the bytes before they are written (the owner fetching
  // its own item back: the file then holds the data file itself); the SHA-256 that verify()
  // checks is always that of the bytes as received. Throws korvane::Error (bad name, cannot
  // create).
  IncomingCopy(const std::filesystem::path& folder, const std::string& name,
               std::uint64_t announced_size,
               std::optional<encryption::CipherHelper> layer = std::nullopt);
  ~IncomingCopy();  // removes the temporary file unless it was installed or released
  IncomingCopy(const IncomingCopy&) = delete;
  IncomingCopy& operator=(const IncomingCopy&) = delete;

  // Appends a piece and hashes it; throws korvane::Error when the piece would go past the
  // announced size, or on a write error (a full disk says so).
  void write(ByteView piece);
  // The two halves of write(), for a caller that hashes pieces on one thread while another
  // writes them: every piece given to write_unhashed() goes to hash(), in the same order.
  void write_unhashed(ByteView piece);
  void hash(ByteView piece);
  std::uint64_t received() const { return received_; }
  std::uint64_t announced_size() const { return announced_size_; }
  // Checks that all announced bytes came and that their SHA-256 is `expected`; fsyncs the file.
  // Throws korvane::Error saying which check failed.
  void verify(const encryption::Sha256Digest& expected);
  // After verify: renames the temporary over `folder/<name>.aes` (atomically replacing an older
  // copy) and fsyncs the folder. Returns the final path.
  std::filesystem::path install();
  // After verify: hands the temporary over to the caller (who renames it elsewhere); the
  // destructor then leaves it alone.
  std::filesystem::path release();
  const std::filesystem::path& temporary_path() const { return temporary_path_; }

 private:
  void require_verified(const char* step) const;
  void write_out(ByteView bytes);

  std::filesystem::path folder_;
  std::string name_;
  std::uint64_t announced_size_;
  std::optional<encryption::CipherHelper> layer_;
  UniqueFd dir_;
  UniqueFd fd_;
  std::string temporary_;  // name in folder_; empty once installed or released
  std::filesystem::path temporary_path_;
  encryption::Sha256 hash_;
  std::optional<encryption::Sha256Digest> digest_;  // of all announced bytes, once verified
  Bytes scratch_;  // where received bytes lose their layer before they are written
  std::uint64_t received_ = 0;
  std::uint64_t hashed_ = 0;
  WriteBehind write_behind_{-1};
  bool verified_ = false;
};

// Removes temporaries left by killed transfers (temporary_name form, owner process gone) from
// every folder below `data_folder` ("data" of the node) except "local", which the insertions
// sweep themselves. Returns how many went.
std::size_t sweep_copy_leftovers(const std::filesystem::path& data_folder);

}  // namespace korvane::node::internal
