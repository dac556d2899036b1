/*
 * Moves a data file between nodes in pieces, tied to a SHA-256 over the bytes on the wire. The
 * sending side reads up to the size seen at open and applies the optional cipher layer before
 * hashing. The receiving side hashes pieces as they came, applies its own layer, and writes to a
 * temporary in the target folder. Callers write all the announced bytes, then verify, then either
 * install or release. Until one of these succeeds, the destructor removes the temporary; a sweep
 * handles those left by dead processes.
 */
#include "korvane/node/internal/copy_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/util/error.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/internal/quote.hpp"
#include "korvane/util/internal/safe_file.hpp"
#include "korvane/util/stale_files.hpp"

namespace korvane::node::internal {

namespace {

constexpr int kNameAttempts = 100;

std::string errno_text(int error) { return std::generic_category().message(error); }

// The default argument is evaluated at each call, so errno is captured before the body builds its
// message. Pass the error explicitly when other work comes between the failed call and this one.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path,
                       int error = errno) {
  throw Error(what + " " + quoted_name(path.string()) + ": " + errno_text(error));
}

// Length of the UTF-8 sequence that starts at `text[at]` when it is a valid one (shortest form,
// no surrogate, at most U+10FFFF), else 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong two-byte lead, or no lead at all
  }
  // This must come before any look at later bytes, which a cut-off sequence does not have.
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// mkdir -p with mode 0700 for the folders it makes.
void make_folders(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) fail("cannot create the folder", path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("cannot create the folder", path);
    if (!S_ISDIR(st.st_mode)) fail("cannot create the folder", path, ENOTDIR);
  }
}

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The names in the folder open as `dir_fd`, without "." and ".."; none when it cannot be listed.
std::vector<std::string> folder_entries(int dir_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing works on a duplicate and `dir_fd`
  // stays open. Both share one read position: a second listing through the same `dir_fd` would
  // start where this one ended.
  const int listing = ::dup(dir_fd);
  if (listing < 0) return names;
  const std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Removes the temporaries of dead processes in the folder open as `dir_fd`; returns how many.
std::size_t remove_dead_temporaries(int dir_fd) {
  std::size_t removed = 0;
  // The names are gathered before the first removal, so unlinking does not disturb a listing in
  // progress. A file that vanishes or cannot be removed is skipped and not counted.
  for (const auto& name : folder_entries(dir_fd)) {
    const auto owner = temporary_owner(name);
    if (!owner || process_is_running(*owner)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && ::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

// The limit is in bytes, not characters. Refusing a leading dot also rules out "." and "..", and
// refusing '/' keeps the name inside its folder once it is joined to a path.
bool valid_copy_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxCopyNameBytes || name.front() == '.') return false;
  for (std::size_t at = 0; at < name.size();) {
    const auto c = static_cast<unsigned char>(name[at]);
    if (c < 0x20 || c == 0x7F || c == '/') return false;
    const std::size_t length = utf8_sequence(name, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// ---- OutgoingCopy ----

OutgoingCopy::OutgoingCopy(const std::filesystem::path& data_file,
                           std::optional<encryption::CipherHelper> layer)
    : path_(data_file), layer_(std::move(layer)) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type is then checked on
  // the descriptor itself, so the file checked is the file read.
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd_) fail("cannot open the data file", path_);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) fail("cannot read the data file", path_);
  if (!S_ISREG(st.st_mode)) {
    throw Error("the data file " + quoted_name(path_.string()) + " is not a regular file");
  }
  // Fixed for the whole copy: bytes appended later are not sent, and a file that shrinks makes a
  // read throw.
  size_ = static_cast<std::uint64_t>(st.st_size);
  // Only a hint: the file is read once from start to end.
  static_cast<void>(::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL));
}

std::size_t OutgoingCopy::read(std::span<std::uint8_t> out) {
  const std::size_t got = read_unhashed(out);
  hash(out.first(got));
  return got;
}

// Fills `out` unless the file's end comes first: with size 10, position 8 and room for 4, it
// returns 2. At the end it returns 0. A caller using this directly must pass the same bytes to
// hash, in file order.
std::size_t OutgoingCopy::read_unhashed(std::span<std::uint8_t> out) {
  const std::uint64_t left = size_ - position_;
  const std::size_t want = left < out.size() ? static_cast<std::size_t>(left) : out.size();
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd_.get(), out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read the data file", path_);
    if (n == 0) {
      throw Error("the data file " + quoted_name(path_.string()) + " ended after " +
                  std::to_string(position_ + got) + " of its " + std::to_string(size_) + " bytes");
    }
    got += static_cast<std::size_t>(n);
  }
  const auto piece = out.first(got);
  // The layer depends on the offset, so it needs the position of the piece's first byte, before
  // the advance below.
  if (layer_) layer_->combine_at(position_, piece, piece);
  position_ += got;
  return got;
}

void OutgoingCopy::hash(ByteView piece) {
  hash_.update(piece);
  hashed_ += piece.size();
}

encryption::Sha256Digest OutgoingCopy::digest() {
  // The counts catch missing bytes but not pieces hashed out of order.
  if (position_ != size_ || hashed_ != size_) {
    throw Error("the copy's digest is known only once it was read and hashed whole");
  }
  return hash_.finish();
}

// ---- IncomingCopy ----

IncomingCopy::IncomingCopy(const std::filesystem::path& folder, const std::string& name,
                           std::uint64_t announced_size,
                           std::optional<encryption::CipherHelper> layer)
    : folder_(folder), name_(name), announced_size_(announced_size), layer_(std::move(layer)) {
  // Checked before anything is created, so a refused name leaves no folder behind.
  if (!valid_copy_name(name_)) {
    throw Error("a copy cannot be named " + quoted_name(name_));
  }
  make_folders(folder_);
  // The temporary is created, renamed and unlinked relative to this descriptor, so these steps
  // stay in the same folder even if its path changes meanwhile.
  dir_ = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) fail("cannot open the folder", folder_);
  for (int attempt = 0; !fd_; ++attempt) {
    temporary_ = temporary_name(unique_tag());
    // O_EXCL never reuses an existing file; a name already taken leads to another round with a new
    // tag.
    fd_ = UniqueFd(::openat(dir_.get(), temporary_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_ && (errno != EEXIST || attempt > kNameAttempts)) {
      const int error = errno;
      temporary_.clear();
      fail("cannot create a file in", folder_, error);
    }
  }
  temporary_path_ = folder_ / temporary_;
  // Started as it goes, the write-back leaves verify's fsync little to wait for.
  write_behind_ = WriteBehind(fd_.get());
}

IncomingCopy::~IncomingCopy() {
  // An empty `temporary_` means install or release has given the file away.
  if (!temporary_.empty()) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
}

void IncomingCopy::write(ByteView piece) {
  write_unhashed(piece);
  hash(piece);
}

void IncomingCopy::hash(ByteView piece) {
  hash_.update(piece);
  hashed_ += piece.size();
}

void IncomingCopy::write_unhashed(ByteView piece) {
  // Subtracting avoids an overflow that adding could cause, and cannot wrap since `received_`
  // never passes the announced size. With 10 announced and 8 received, a piece of 3 is refused
  // before any of it is written.
  if (piece.size() > announced_size_ - received_) {
    throw Error("the copy of " + quoted_name(name_) + " goes past its announced " +
                std::to_string(announced_size_) + " bytes");
  }
  if (temporary_.empty()) throw Error("the copy of " + quoted_name(name_) + " is complete");
  if (layer_) {
    // The incoming piece stays untouched because write hashes it afterwards, as it was received.
    scratch_.resize(piece.size());
    layer_->combine_at(received_, piece, scratch_);
    write_out(scratch_);
  } else {
    write_out(piece);
  }
  received_ += piece.size();
  // Any further write, even an empty one, calls for a new verify.
  verified_ = false;
}

void IncomingCopy::write_out(ByteView bytes) {
  if (const auto error = write_all(fd_.get(), bytes)) {
    fail("cannot write", temporary_path_, error.value());
  }
  write_behind_.wrote(bytes.size());
}

// An empty copy can pass with no write at all. The flag is set only after fsync, so a verified
// copy has both matched its digest and been flushed.
void IncomingCopy::verify(const encryption::Sha256Digest& expected) {
  if (received_ != announced_size_) {
    throw Error("the copy of " + quoted_name(name_) + " ended after " + std::to_string(received_) +
                " of its announced " + std::to_string(announced_size_) + " bytes");
  }
  if (hashed_ != received_) {
    throw Error("the copy of " + quoted_name(name_) + " was not hashed whole");
  }
  // The digest is final once every announced byte came (no write can add to it after that).
  if (!digest_) digest_ = hash_.finish();
  const auto& digest = *digest_;
  if (digest != expected) {
    throw Error("the copy of " + quoted_name(name_) + " does not match its SHA-256 (received " +
                encryption::sha256_hex(digest) + ", announced " + encryption::sha256_hex(expected) +
                ")");
  }
  if (::fsync(fd_.get()) != 0) fail("cannot write", temporary_path_);
  verified_ = true;
}

void IncomingCopy::require_verified(const char* step) const {
  if (!verified_ || temporary_.empty()) {
    throw Error(std::string("the copy of ") + quoted_name(name_) + " cannot be " + step +
                " before it was verified");
  }
}

std::filesystem::path IncomingCopy::install() {
  require_verified("installed");
  const std::string target = name_ + ".aes";
  // The rename replaces an existing file of that name in one step, so readers see the old copy or
  // the new one, never a partial one.
  if (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), target.c_str()) != 0) {
    fail("cannot move the copy into place as", folder_ / target);
  }
  temporary_.clear();
  // Makes the new name itself durable. If this throws, the file already has its final name and the
  // destructor no longer removes it.
  if (::fsync(dir_.get()) != 0) fail("cannot write the folder", folder_);
  return folder_ / target;
}

// From here on the caller owns the file under its temporary name and must move or remove it.
std::filesystem::path IncomingCopy::release() {
  require_verified("handed over");
  temporary_.clear();
  return temporary_path_;
}

// ---- Leftovers ----

std::size_t sweep_copy_leftovers(const std::filesystem::path& data_folder) {
  const UniqueFd data(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) return 0;
  std::size_t removed = 0;
  for (const auto& name : folder_entries(data.get())) {
    if (name == "local") continue;
    const UniqueFd folder(
        ::openat(data.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) removed += remove_dead_temporaries(folder.get());
  }
  return removed;
}

}  // namespace korvane::node::internal
