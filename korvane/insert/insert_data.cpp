#include "korvane/insert/insert_data.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/insert/internal/encrypt_pipeline.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/internal/progress_meter.hpp"
#include "korvane/util/parallel_gzip.hpp"
#include "korvane/util/secret.hpp"
#include "korvane/util/stale_files.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::insert_data {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAesBlockBytes = 16;

[[noreturn]] void throw_errno(const char* what, const std::string& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// ---- Paths and descriptors ----

// Joins like the usual path join: an absolute `file` stands alone, and no "/" is doubled.
std::string join_path(std::string_view folder, std::string_view file) {
  if (file.starts_with('/') || folder.empty()) return std::string(file);
  std::string joined(folder);
  if (!joined.ends_with('/')) joined += '/';
  return joined += file;
}

std::string with_slashes(std::string_view text) {
  std::string result(text);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

// A tag that makes this process's temporary names unique: "<salt>-<counter>".
std::string unique_tag() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  char tag[32];
  std::snprintf(tag, sizeof tag, "%08x-%u", salt, counter++);
  return tag;
}

// Appends `c`, a control character as "\xNN", so that text can neither break a message's line
// nor send the terminal a command.
void append_printable(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  } else {
    out += c;
  }
}

// A data name (or a path or file name that holds one) as messages and error texts show it:
// control characters escaped, other text unchanged. Valid data names hold no backslash, so an
// escape cannot be mistaken for part of one.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) append_printable(out, c);
  return out;
}

// ---- The encrypted data file ----

// Where an item's new data file stands while its row is committed. The new file takes the
// item's name before the commit, so a committed row always finds its file; until the commit the
// previous file is kept under a second name, and a journal beside it says which row change the
// swap waits for. A process killed in between leaves the journal, and the next one to install a
// file (or finish_interrupted_insertions) looks at the row: committed, the previous file goes;
// not, the previous file (or the absence of one) comes back. The journal and the kept file are
// temporaries (".korvane-<pid>-<tag>.journal.tmp" and ".korvane-<pid>-<tag>.old.tmp"); the
// journal holds "<row id> <row version after the change> <1 when a file was kept, else 0>\n"
// and then the item's data file name.
constexpr std::string_view kJournalEnd = ".journal.tmp";
constexpr std::string_view kKeptEnd = ".old.tmp";

std::string kept_name(std::string_view journal) {
  journal.remove_suffix(kJournalEnd.size());
  return std::string(journal) += kKeptEnd;
}

void sync_folder(int dir_fd, const std::string& folder) {
  if (::fsync(dir_fd) != 0) throw_errno("cannot write folder", folder);
}

// The row change a journal waits for, and the file it is about.
struct Intent {
  std::int64_t row_id = 0;
  std::int64_t version = 0;
  bool kept = false;  // whether the previous file was kept
  std::string file;   // the item's data file name
};

std::string journal_text(const Intent& intent) {
  return std::to_string(intent.row_id) + " " + std::to_string(intent.version) + " " +
         (intent.kept ? "1" : "0") + "\n" + intent.file;
}

// Absent when the journal is not complete, which means the swap it announces never began.
std::optional<Intent> read_journal(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string::npos) return std::nullopt;
  Intent intent;
  int kept = -1;
  char extra = 0;
  if (std::sscanf(text.substr(0, line_end).c_str(), "%" SCNd64 " %" SCNd64 " %d%c", &intent.row_id,
                  &intent.version, &kept, &extra) != 3 ||
      (kept != 0 && kept != 1)) {
    return std::nullopt;
  }
  intent.kept = kept == 1;
  intent.file = text.substr(line_end + 1);
  if (intent.file.empty() || intent.file.find('/') != std::string::npos ||
      is_temporary_name(intent.file)) {
    return std::nullopt;
  }
  return intent;
}

// Settles what killed installations left in the folder open as `dir_fd`, then removes the
// temporaries of ended processes. Runs while `connection` holds the database's write lock, so no
// live process is between its rename and its commit, and the rows read here are final.
void settle_interrupted(Connection& connection, int dir_fd, const std::string& folder) {
  std::vector<std::string> journals;
  {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) throw_errno("cannot open folder", folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), &::closedir);
    if (!dir) {
      ::close(listing_fd);
      throw_errno("cannot open folder", folder);
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      const auto owner = temporary_owner(name);
      if (owner && name.ends_with(kJournalEnd) && !process_is_running(*owner)) {
        journals.emplace_back(name);
      }
    }
  }
  for (const auto& journal : journals) {
    const std::string kept = kept_name(journal);
    if (const std::optional<Intent> intent = read_journal(dir_fd, journal)) {
      const bool committed =
          Statement(connection, "SELECT 1 FROM data_owned WHERE id = ? AND data_version IS ?")
              .first_row({intent->row_id, intent->version})
              .has_value();
      if (!committed) {
        const char* file = intent->file.c_str();
        if (intent->kept) {
          if (::renameat(dir_fd, kept.c_str(), dir_fd, file) != 0 && errno != ENOENT) {
            throw_errno("cannot bring back the previous file", printable(folder + "/" + file));
          }
        } else if (::unlinkat(dir_fd, file, 0) != 0 && errno != ENOENT) {
          throw_errno("cannot remove an unfinished file", printable(folder + "/" + file));
        }
        sync_folder(dir_fd, folder);
      }
    }
    ::unlinkat(dir_fd, kept.c_str(), 0);
    ::unlinkat(dir_fd, journal.c_str(), 0);
  }
  remove_stale_temporaries(dir_fd);
}

// The data folder, created owner-only when missing (whatever the umask): the node's data is
// its owner's alone. A folder that exists is left as it is.
void create_owner_only_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), S_IRWXU) == 0) {
    if (::chmod(folder.c_str(), S_IRWXU) != 0) throw_errno("cannot protect folder", folder);
    return;
  }
  if (errno == EEXIST) return;
  if (errno != ENOENT) throw_errno("cannot create folder", folder);
  const std::string parent = fs::path(folder).parent_path().string();
  if (parent.empty() || parent == folder) throw_errno("cannot create folder", folder);
  create_owner_only_folder(parent);
  create_owner_only_folder(folder);
}

// The encrypted data file while it is written: an unnamed file in the destination folder where
// the file system has them (so a killed process leaves nothing behind), otherwise a temporary
// name there. It only takes the item's name in install(). Readable by the owner only.
class PendingFile {
 public:
  explicit PendingFile(std::string folder) : folder_(std::move(folder)) {
    dir_ = UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) throw_errno("cannot open folder", folder_);
    fd_ = UniqueFd(::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd_ || ::access(proc_path().c_str(), F_OK) != 0) {
      fd_.reset();
      create_named();
    }
  }

  ~PendingFile() {
    if (!temporary_.empty()) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
  }

  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const noexcept { return fd_.get(); }
  std::string path() const { return folder_ + "/" + (temporary_.empty() ? "(new)" : temporary_); }

  // Settles what killed insertions left in the folder; see settle_interrupted. `connection`
  // holds the write lock.
  void settle(Connection& connection) { settle_interrupted(connection, dir_.get(), folder_); }

  // Moves the written file to `name` (replacing what is there) and then runs `commit`, which
  // commits the row change `row_id` to `version`. When `commit` throws, the previous file under
  // that name, or its absence, is restored before the error travels on; a process killed before
  // the commit has its previous file restored by the next one (see settle_interrupted). Each step
  // is one atomic rename, so the name never shows a partial file. The content reaches the disk
  // before the rename, and the rename before `commit`: after a power cut a committed row never
  // finds an empty or partial file under its name.
  void install(const std::string& name, std::int64_t row_id, std::int64_t version,
               const std::function<void()>& commit) {
    if (::fsync(fd_.get()) != 0) throw_errno("cannot write file", path());
    if (temporary_.empty()) link_unnamed();
    const std::string tag = unique_tag();
    const std::string kept = temporary_name(tag + ".old");
    const std::string journal = temporary_name(tag + ".journal");
    bool has_kept = true;
    if (::linkat(dir_.get(), name.c_str(), dir_.get(), kept.c_str(), 0) != 0) {
      if (errno != ENOENT) {
        throw_errno("cannot keep the previous file", printable(folder_ + "/" + name));
      }
      has_kept = false;  // nothing there yet
    }
    const auto drop_temporaries = [&] {
      if (has_kept) ::unlinkat(dir_.get(), kept.c_str(), 0);
      ::unlinkat(dir_.get(), journal.c_str(), 0);
    };
    try {
      write_journal(journal, journal_text({row_id, version, has_kept, name}));
      sync_folder(dir_.get(), folder_);
    } catch (...) {
      drop_temporaries();
      throw;
    }
    if (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), name.c_str()) != 0) {
      const int error = errno;
      drop_temporaries();
      throw_errno("cannot move the new file into place", printable(folder_ + "/" + name), error);
    }
    temporary_.clear();
    try {
      sync_folder(dir_.get(), folder_);
      commit();
    } catch (...) {
      if (has_kept) {
        ::renameat(dir_.get(), kept.c_str(), dir_.get(), name.c_str());
      } else {
        ::unlinkat(dir_.get(), name.c_str(), 0);
      }
      drop_temporaries();
      throw;
    }
    drop_temporaries();
  }

 private:
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

  void write_journal(const std::string& journal, const std::string& text) {
    UniqueFd fd(::openat(dir_.get(), journal.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_errno("cannot create file", printable(folder_ + "/" + journal));
    if (const auto error = write_all(fd.get(), std::string_view(text))) {
      throw_errno("cannot write file", printable(folder_ + "/" + journal), error.value());
    }
    if (::fsync(fd.get()) != 0)
      throw_errno("cannot write file", printable(folder_ + "/" + journal));
  }

  void create_named() {
    for (int attempt = 0; !fd_; ++attempt) {
      temporary_ = temporary_name(unique_tag());
      fd_ = UniqueFd(
          ::openat(dir_.get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd_ && (errno != EEXIST || attempt > 100)) {
        const int error = errno;
        temporary_.clear();
        throw_errno("cannot create file", folder_, error);
      }
    }
  }

  // Gives the unnamed file a temporary name, so that it can be renamed over the item's file.
  void link_unnamed() {
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(unique_tag());
      if (::linkat(AT_FDCWD, proc_path().c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        temporary_ = std::move(name);
        return;
      }
      if (errno != EEXIST || attempt > 100) throw_errno("cannot name the new file", folder_);
    }
  }

  std::string folder_;
  UniqueFd dir_;
  UniqueFd fd_;
  std::string temporary_;  // the file's temporary name, empty while it has none
};

// ---- Keys ----

// Decodes a stored key or counter block: one trailing line break is ignored. Throws
// korvane::Error when the value is null, not hex, or of a length that `valid` refuses.
SecretBytes decode_stored(const Value& value, const char* what, std::string_view name,
                          bool (*valid)(std::size_t)) {
  const std::string prefix = std::string("stored ") + what + " of data " + printable(name);
  if (!value.is_text()) throw Error(prefix + " is not hexadecimal text");
  auto decoded = rsa_helper::decode_key_text(chomp(value.as_text()));
  if (!decoded) throw Error(prefix + " is not hexadecimal text");
  SecretBytes bytes(std::move(*decoded));
  if (!valid(bytes.size())) {
    throw Error(prefix + " has " + std::to_string(bytes.size()) +
                " bytes, which the cipher does not take");
  }
  return bytes;
}

bool valid_key_size(std::size_t size) { return size == 16 || size == 24 || size == 32; }
bool valid_counter_block_size(std::size_t size) { return size == kAesBlockBytes; }

// The stored key and counter block of an item, read on `connection`; absent when the row is
// gone.
struct StoredCipher {
  Value key_text;
  Value iv_text;
  SecretBytes key;
  SecretBytes iv;
};

std::optional<StoredCipher> read_stored_cipher(Connection& connection, std::string_view name) {
  const auto row =
      Statement(connection, "SELECT key, iv FROM data_owned WHERE name = ?").first_row({name});
  if (!row) return std::nullopt;
  StoredCipher stored{row->at(0), row->at(1), {}, {}};
  stored.key = decode_stored(stored.key_text, "key", name, valid_key_size);
  stored.iv = decode_stored(stored.iv_text, "counter block", name, valid_counter_block_size);
  return stored;
}

// The node's own public key text. The private key text read with it is wiped at once.
std::optional<std::string> own_public_key() {
  auto [private_text, public_text] = database_query::get_rsa_hex_keys();
  const SecretString wiped(std::move(private_text).value_or(std::string()));
  return public_text;
}

// ---- Input ----

// Opens the input file for reading; a folder is refused with the file system's error.
UniqueFd open_input(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno("cannot open file", printable(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read file", printable(path));
  if (S_ISDIR(st.st_mode)) throw_errno("cannot read file", printable(path), EISDIR);
  return fd;
}

void encrypt_file(const encryption::CipherHelper& cipher, int in_fd, const std::string& in_path,
                  PendingFile& out, const ProgressFn& progress) {
  struct stat st {};
  ProgressMeter meter(progress,
                      ::fstat(in_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  internal::EncryptingWriter writer(cipher, out.fd(), out.path());
  internal::encrypt_descriptor(in_fd, in_path, writer,
                               [&](std::uint64_t done) { meter.update(done); });
  meter.finish();
}

constexpr const char* kVanishedMessage =
    "#Error entry does not exist (refresh_data) use insert_data instead";

// ---- Recording a version ----

encryption::CipherHelper cipher_for(const std::optional<StoredCipher>& stored) {
  return stored ? encryption::CipherHelper(stored->key.get(), ByteView(stored->iv.get()))
                : encryption::CipherHelper();
}

// The folder of the encrypted data files, created when missing.
std::string local_data_folder() {
  const std::string folder = node_files::local_data_folder();
  create_owner_only_folder(folder);
  return folder;
}

// What insert_our_data prints before anything else.
void announce(std::string_view name, std::string_view filefolder, std::string_view file) {
  say("Insert new/update data:");
  say("Name:", printable(name));
  say("Folder:", printable(filefolder));
  say("File:", printable(file));
}

bool row_exists(Connection& connection, std::string_view name) {
  return Statement(connection, "SELECT 1 FROM data_owned WHERE name = ?")
      .first_row({name})
      .has_value();
}

// What a new item's row records besides its key and counter block.
struct ItemFields {
  std::string_view name;
  std::string_view file_name;
  std::optional<std::string_view> owner;
  std::int64_t address_translation_file;
};

// The row a change wrote: its id and its version after the change.
struct RowStamp {
  std::int64_t id = 0;
  std::int64_t version = 0;
};

RowStamp stamp_of(const Rows& rows) {
  const Row& row = rows.at(0);
  return {row.at(0).as_int(), row.at(1).is_int() ? row.at(1).as_int() : 0};
}

// Adds the new item's row, or counts a version on the row whose key and counter block were
// used. Absent, after the message, when that row is gone.
std::optional<RowStamp> write_row(Connection& connection, const std::optional<StoredCipher>& stored,
                                  const encryption::CipherHelper& cipher, const ItemFields& item) {
  if (stored) {
    // Only the row whose key and counter block were used gains the version.
    const Rows changed = connection.execute(
        "UPDATE data_owned SET data_version = data_version + 1, originalfilename = ? "
        "WHERE name = ? AND key IS ? AND iv IS ? RETURNING id, data_version",
        {item.file_name, item.name, stored->key_text, stored->iv_text});
    if (changed.empty()) {
      say(kVanishedMessage);
      return std::nullopt;
    }
    return stamp_of(changed);
  }
  return stamp_of(connection.execute(
      "INSERT INTO data_owned (name, address_translation_file, originalfilename, key, iv, "
      "pubkey) VALUES (?, ?, ?, ?, ?, ?) RETURNING id, data_version",
      {item.name, item.address_translation_file, item.file_name,
       rsa_helper::to_key_text(cipher.aes_key()), rsa_helper::to_key_text(cipher.raw_iv()),
       Value(item.owner)}));
}

// ---- Folder archives ----

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

void check_archive(archive* a, int rc) {
  if (rc < ARCHIVE_OK) {
    const char* message = archive_error_string(a);
    throw ArchiveError(message != nullptr ? message : "archive error");
  }
}

// What holds a folder archive's name while an insertion builds the archive: a small file with
// this text, locked (flock) by the inserting process for as long as it runs. A later insertion
// that finds the name held by such a file (or by an empty one, which is what a killed run of an
// earlier version left) that nobody has locked takes it for the leftover of an ended process.
constexpr std::string_view kPlaceholderText =
    "korvane: a folder insertion is building this archive\n";

// The folder archive this run created, removed again when it goes out of scope unless
// something else has taken its name since. Its lock lasts as long as it does.
class OwnArchive {
 public:
  OwnArchive(UniqueFd dir, std::string name, const struct stat& st, UniqueFd locked)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        dev_(st.st_dev),
        ino_(st.st_ino),
        locked_(std::move(locked)) {}
  ~OwnArchive() {
    struct stat st {};
    if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      ::unlinkat(dir_.get(), name_.c_str(), 0);
    }
  }
  OwnArchive(const OwnArchive&) = delete;
  OwnArchive& operator=(const OwnArchive&) = delete;
  bool is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

 private:
  UniqueFd dir_;
  std::string name_;
  dev_t dev_;
  ino_t ino_;
  UniqueFd locked_;  // the placeholder, locked while this run lives
};

// Writes the members of one folder archive as a GNU tar stream, handed to `out` in pieces.
// Every path is taken relative to the base folder's descriptor `base`, so the walk never needs
// the process's working directory.
class FolderArchiver {
 public:
  FolderArchiver(std::function<void(ByteView)> out, int base, const RE2& pattern,
                 const std::vector<std::unique_ptr<RE2>>& exclude, bool silent,
                 const OwnArchive& own, ProgressMeter& meter)
      : out_(std::move(out)),
        archive_(archive_write_new()),
        base_(base),
        pattern_(pattern),
        exclude_(exclude),
        silent_(silent),
        own_(own),
        meter_(meter) {
    archive* a = archive_.get();
    if (a == nullptr) throw ArchiveError("cannot create an archive writer");
    check(archive_write_set_format_gnutar(a));
    check(archive_write_set_bytes_in_last_block(a, 1));
    check(archive_write_open2(a, this, nullptr, &FolderArchiver::write_out, nullptr, nullptr));
  }

  // An archive dropped after an error is not finished: what it still writes goes nowhere.
  ~FolderArchiver() { out_ = nullptr; }
  FolderArchiver(const FolderArchiver&) = delete;
  FolderArchiver& operator=(const FolderArchiver&) = delete;

  // Walks `top` top-down: the entries of a folder, then each subfolder with all below it.
  // Folders that cannot be listed contribute nothing.
  void add_tree(const std::string& top) {
    std::vector<std::string> pending{top};
    bool first = true;
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      std::vector<std::string> subfolders = list(folder, first);
      first = false;
      std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(pending));
    }
  }

  void close() { check(archive_write_close(archive_.get())); }

 private:
  // libarchive's write callback: hands the bytes on. An error there is kept for check() to
  // rethrow as it is, instead of as libarchive's report of a failed write.
  static la_ssize_t write_out(archive* a, void* self, const void* buffer, size_t length) {
    auto& archiver = *static_cast<FolderArchiver*>(self);
    if (!archiver.out_) return static_cast<la_ssize_t>(length);
    try {
      archiver.out_(ByteView(static_cast<const std::uint8_t*>(buffer), length));
      return static_cast<la_ssize_t>(length);
    } catch (...) {
      archiver.error_ = std::current_exception();
      archiver.out_ = nullptr;
      archive_set_error(a, EIO, "cannot write the folder archive");
      return -1;
    }
  }

  void check(int rc) {
    if (rc >= ARCHIVE_OK) return;
    if (error_) std::rethrow_exception(error_);
    check_archive(archive_.get(), rc);
  }

  // Handles the non-folder entries of `folder` in listing order and returns its subfolders.
  std::vector<std::string> list(const std::string& folder, bool top) {
    std::vector<std::string> subfolders;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(base_, folder.c_str(), flags));
    if (!fd) return subfolders;
    DIR* opened = ::fdopendir(fd.get());
    if (opened == nullptr) return subfolders;
    const int dir_fd = fd.release();  // closed with the listing
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &::closedir);
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join_path(folder, name);
      unsigned char type = entry->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN && ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        subfolders.push_back(path);
      } else if (type != DT_LNK || !links_to_folder(dir_fd, entry->d_name)) {
        add_entry(path);
      }
    }
    return subfolders;
  }

  static bool links_to_folder(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }

  void add_entry(const std::string& path) {
    const auto excluded = [&](const auto& re) { return RE2::PartialMatch(path, *re); };
    if (!RE2::PartialMatch(path, pattern_) ||
        std::any_of(exclude_.begin(), exclude_.end(), excluded)) {
      if (!silent_) say("# SKIP:", path);
      return;
    }
    struct stat st {};
    const bool found = ::fstatat(base_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    // A restore refuses device members, so they are not taken in: what an insertion stores,
    // a restore gives back.
    if (found && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
      if (!silent_) say("# SKIP:", path);
      return;
    }
    if (!silent_) say("# ADD:", path);
    if (!found) throw_errno("cannot archive file", path, error);
    if (own_.is(st)) return;  // never the archive itself
    std::string member = path;
    member.erase(0, member.find_first_not_of('/'));
    if (S_ISSOCK(st.st_mode)) {
      say("#Warning: a socket cannot be archived:", path);
    } else if (S_ISREG(st.st_mode)) {
      add_regular_file(path, member);
    } else {
      add_header(member, st, [&](archive_entry* entry) {
        if (S_ISLNK(st.st_mode)) archive_entry_set_symlink(entry, link_target(path).c_str());
        archive_entry_set_size(entry, 0);
      });
    }
  }

  std::string link_target(const std::string& path) const {
    std::string target(256, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(base_, path.c_str(), target.data(), target.size());
      if (n < 0) throw_errno("cannot read link", path);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  template <class Fill>
  void add_header(const std::string& member, const struct stat& st, Fill fill) {
    EntryPtr entry(archive_entry_new());
    if (!entry) throw ArchiveError("cannot create an archive entry");
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_copy_pathname(entry.get(), member.c_str());
    fill(entry.get());
    check(archive_write_header(archive_.get(), entry.get()));
  }

  // A regular file: its content, or a hard-link member when another name of it is stored.
  void add_regular_file(const std::string& path, const std::string& member) {
    UniqueFd fd(::openat(base_, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw_errno("cannot archive file", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot archive file", path);
    if (!S_ISREG(st.st_mode)) throw_errno("cannot archive file", path, EINVAL);
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    if (st.st_nlink > 1) {
      const auto [stored, first] = hard_links_.try_emplace(id, member);
      if (!first) {
        // Named, because clang 14 does not yet let a lambda capture a structured binding.
        const std::string& target = stored->second;
        add_header(member, st, [&](archive_entry* entry) {
          archive_entry_copy_hardlink(entry, target.c_str());
          archive_entry_set_size(entry, 0);
        });
        return;
      }
    }
    add_header(member, st, [](archive_entry*) {});
    copy_content(fd.get(), path, static_cast<std::uint64_t>(st.st_size));
  }

  // Copies at most the size in the header; a file that shrank meanwhile is padded by the
  // archive writer.
  void copy_content(int fd, const std::string& path, std::uint64_t size) {
    if (buffer_.empty()) buffer_.resize(kIoChunkBytes);
    FdReader reader(fd, path);
    while (size > 0) {
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(size, buffer_.size()));
      const std::streamsize n = reader.sgetn(buffer_.data(), want);
      if (n <= 0) break;
      const la_ssize_t written =
          archive_write_data(archive_.get(), buffer_.data(), static_cast<std::size_t>(n));
      if (written < 0) check(static_cast<int>(written));
      size -= static_cast<std::uint64_t>(n);
      meter_.add(static_cast<std::uint64_t>(n));
    }
  }

  std::function<void(ByteView)> out_;  // empty once the output failed or was abandoned
  std::exception_ptr error_;
  ArchivePtr archive_;
  int base_;
  const RE2& pattern_;
  const std::vector<std::unique_ptr<RE2>>& exclude_;
  bool silent_;
  const OwnArchive& own_;
  ProgressMeter& meter_;
  std::map<std::pair<dev_t, ino_t>, std::string> hard_links_;
  std::vector<char> buffer_;
};

// The base folder of a folder archive, opened as the starting point of the archive's relative
// paths. Fails, with the same error, where entering it as the working directory would.
UniqueFd open_base_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::faccessat(fd.get(), ".", X_OK, AT_EACCESS) != 0) {
    throw_errno("cannot change the working directory", folder);
  }
  return fd;
}

// Escapes a name for a one-line message: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    append_printable(out, c);
  }
  return out += '"';
}

// The placeholder file, locked and holding its text, under the archive's name in `base`.
// Absent when the name is taken. Where the file system has unnamed files the placeholder is
// complete and locked before it takes the name, so that no other insertion ever sees it
// unlocked; elsewhere it is locked right after its creation.
UniqueFd create_placeholder(int base, const std::string& archive_name, const std::string& path) {
  const auto fill = [&](int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw_errno("cannot lock the folder archive", path);
    if (const auto error = write_all(fd, kPlaceholderText)) {
      throw_errno("cannot write the folder archive", path, error.value());
    }
  };
  UniqueFd fd(::openat(base, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) {
    fill(fd.get());
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), base, archive_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return fd;
    }
    if (errno == EEXIST) return UniqueFd();
    if (errno != ENOENT) throw_errno("cannot create the folder archive", path);
    // Without /proc the named way below is left.
  }
  fd = UniqueFd(::openat(base, archive_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return UniqueFd();
    throw_errno("cannot create the folder archive", path);
  }
  try {
    fill(fd.get());
  } catch (...) {
    ::unlinkat(base, archive_name.c_str(), 0);
    throw;
  }
  return fd;
}

enum class Holder { gone, running, other };

// Who holds the archive's name: nobody any more (a leftover placeholder of an ended process is
// removed here), a running insertion, or a file that is no placeholder, which stays as it is.
Holder remove_leftover_placeholder(int base, const std::string& archive_name) {
  UniqueFd fd(::openat(base, archive_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Holder::gone : Holder::other;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kPlaceholderText.size()) {
    return Holder::other;
  }
  std::string text(kPlaceholderText.size() + 1, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return Holder::other;
  text.resize(static_cast<std::size_t>(n));
  if (!text.empty() && text != kPlaceholderText) return Holder::other;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Holder::running : Holder::other;
  }
  // Removed only while locked and only when the name still leads to this file: its owner
  // removes it under the same lock, and a new placeholder is another file.
  struct stat now {};
  if (::fstatat(base, archive_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    ::unlinkat(base, archive_name.c_str(), 0);
  }
  return Holder::gone;
}

// Takes the archive's name in the base folder for the time of the insertion: a placeholder
// created there, so that the name stays refused to others while the archive only exists in
// the pending data file. Absent after the "#Error" line when the name is taken already.
std::optional<OwnArchive> take_archive_name(int base, std::string_view base_folder,
                                            const std::string& archive_name) {
  const std::string path = printable(join_path(base_folder, archive_name));
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    fd = create_placeholder(base, archive_name, path);
    if (fd) break;
    const Holder holder =
        attempt < 3 ? remove_leftover_placeholder(base, archive_name) : Holder::other;
    if (holder == Holder::running) {
      say("#Error: another insertion of this folder is running; try again when it has ended:",
          path);
      return std::nullopt;
    }
    if (holder == Holder::other) {
      say("#Error: the folder archive name is taken, left as it is:", path);
      return std::nullopt;
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    ::unlinkat(base, archive_name.c_str(), 0);
    throw_errno("cannot create the folder archive", path, error);
  }
  UniqueFd listing(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) {
    const int error = errno;
    ::unlinkat(base, archive_name.c_str(), 0);
    throw_errno("cannot open the base folder", std::string(base_folder), error);
  }
  return std::optional<OwnArchive>(std::in_place, std::move(listing), archive_name, st,
                                   std::move(fd));
}

// What the insertion of a folder writes under, found before the archive is made. A failure here
// is kept, and reported where inserting the finished archive used to report it: after the walk.
struct FolderTarget {
  explicit FolderTarget(std::string_view name) {
    // Without the database the node's key lookup after the walk ends the process, as before.
    if (!database_connection::database_exists()) return;
    try {
      connection.emplace(database_connection::connect());
      stored = read_stored_cipher(*connection, name);
      cipher.emplace(cipher_for(stored));
      pending.emplace(local_data_folder());
    } catch (...) {
      error = std::current_exception();
      pending.reset();
    }
  }

  std::optional<Connection> connection;
  std::optional<StoredCipher> stored;
  std::optional<encryption::CipherHelper> cipher;
  std::optional<PendingFile> pending;  // set when the archive has somewhere to go
  std::exception_ptr error;
};

}  // namespace

// ---- Data names ----

bool is_valid_data_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool check_data_name(std::string_view name) {
  if (is_valid_data_name(name)) return true;
  say("#Error: invalid data name:", quoted(name));
  return false;
}

// ---- Owned items ----

bool data_exists(std::string_view name) {
  return database_connection::query_one("SELECT 1 FROM data_owned WHERE name = ?", {name})
      .has_value();
}

std::string chomp(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n') || text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

bool insert_our_data(std::string_view name, std::string_view filefolder, std::string_view file,
                     std::optional<std::string_view> rsa_pub_key,
                     std::int64_t address_translation_file) {
  return insert_our_data(name, filefolder, file, rsa_pub_key, address_translation_file, {});
}

bool insert_our_data(std::string_view name, std::string_view filefolder, std::string_view file,
                     std::optional<std::string_view> rsa_pub_key,
                     std::int64_t address_translation_file, const InsertOptions& options) {
  announce(name, filefolder, file);
  if (!check_data_name(name)) return false;
  const std::string file_name = with_slashes(file);
  Connection connection = database_connection::connect();
  const std::string path = join_path(with_slashes(filefolder), file_name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    say("#Error: cannot find file", printable(path));
    return false;
  }
  const std::string folder = node_files::local_data_folder();
  // Another process may create the item while this one encrypts it as a new item; the content
  // is then encrypted again, as a new version under that item's key.
  for (int attempt = 0;; ++attempt) {
    const UniqueFd input = open_input(path);
    const std::optional<StoredCipher> stored = read_stored_cipher(connection, name);
    const encryption::CipherHelper cipher =
        stored ? encryption::CipherHelper(stored->key.get(), ByteView(stored->iv.get()))
               : encryption::CipherHelper();

    create_owner_only_folder(folder);
    PendingFile pending(folder);
    encrypt_file(cipher, input.get(), printable(path), pending, options.progress);

    // New or update is settled under the write lock, which lasts until the row is committed.
    connection.execute("BEGIN IMMEDIATE");
    pending.settle(connection);
    if (!stored && attempt == 0 && row_exists(connection, name)) {
      connection.execute("ROLLBACK");
      continue;
    }
    const auto stamp = write_row(connection, stored, cipher,
                                 {name, file_name, rsa_pub_key, address_translation_file});
    if (!stamp) return false;  // dropping the connection undoes the transaction
    pending.install(node_files::local_data_file_name(name), stamp->id, stamp->version,
                    [&] { connection.commit(); });
    return true;
  }
}

void insert_file(std::string_view data_name, std::string_view folder, std::string_view file_name,
                 std::int64_t address_translation_file) {
  insert_file(data_name, folder, file_name, address_translation_file, {});
}

void insert_file(std::string_view data_name, std::string_view folder, std::string_view file_name,
                 std::int64_t address_translation_file, const InsertOptions& options) {
  const auto public_key = own_public_key();
  static_cast<void>(
      insert_our_data(data_name, folder, file_name, public_key, address_translation_file, options));
}

void finish_interrupted_insertions(Connection& locked) {
  const std::string folder = node_files::local_data_folder();
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return;
    throw_errno("cannot open folder", folder);
  }
  settle_interrupted(locked, dir.get(), folder);
}

void finish_interrupted_insertions() {
  if (!database_connection::database_exists()) return;
  Connection connection = database_connection::connect();
  const Transaction lock(connection, Transaction::Kind::kImmediate);
  finish_interrupted_insertions(connection);
}

// ---- Working directory scope ----

WorkingDirectory::WorkingDirectory(const fs::path& folder)
    : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (previous_ < 0) throw_errno("cannot open the working directory", ".");
  if (::chdir(folder.c_str()) != 0) {
    const int error = errno;
    ::close(previous_);
    throw_errno("cannot change the working directory", folder.string(), error);
  }
}

WorkingDirectory::~WorkingDirectory() {
  // fchdir to an open folder does not fail in practice; a destructor has no way to report it.
  static_cast<void>(::fchdir(previous_));
  ::close(previous_);
}

WorkingDirectory cwd(const fs::path& folder) { return WorkingDirectory(folder); }

// ---- Folders ----

void insert_folder(std::string_view data_name, std::string_view base_folder,
                   std::string_view folder_to_add, std::string_view regex, bool silent) {
  insert_folder(data_name, base_folder, folder_to_add, regex, silent, {});
}

void insert_folder(std::string_view data_name, std::string_view base_folder,
                   std::string_view folder_to_add, std::string_view regex, bool silent,
                   const InsertOptions& options) {
  if (!silent) say("Insert folder:", printable(folder_to_add));
  if (!check_data_name(data_name)) return;
  const RE2 pattern(regex, RE2::Quiet);
  if (!pattern.ok()) throw Error("invalid pattern: " + pattern.error());
  std::vector<std::unique_ptr<RE2>> exclude;
  for (const std::string& text : options.exclude) {
    exclude.push_back(std::make_unique<RE2>(text, RE2::Quiet));
    if (!exclude.back()->ok()) throw Error("invalid exclude pattern: " + exclude.back()->error());
  }

  const std::string archive_name = std::string(data_name) + ".tar.gz";
  const UniqueFd base = open_base_folder(std::string(base_folder));
  const std::optional<OwnArchive> placeholder =
      take_archive_name(base.get(), base_folder, archive_name);
  if (!placeholder) return;

  // Another process may create the item while this one archives it as a new item; the folder
  // then passes again, silently, as a new version under that item's key.
  for (int attempt = 0;; ++attempt) {
    FolderTarget target(data_name);
    ProgressMeter meter(options.progress, 0);  // the total is not known before the walk ends
    {
      // The data passes once: libarchive's tar stream is deflated on every core, encrypted and
      // written into the pending data file. Without a target the walk still runs, for its lines
      // and its errors, and what it makes goes nowhere.
      std::optional<internal::EncryptingWriter> encrypted;
      std::optional<helpers::ParallelGzipWriter> compressed;
      std::function<void(ByteView)> tar_out = [](ByteView) {};
      if (target.pending) {
        encrypted.emplace(*target.cipher, target.pending->fd(), target.pending->path());
        compressed.emplace([&](ByteView bytes) { encrypted->write(bytes); });
        tar_out = [&](ByteView bytes) { compressed->write(bytes); };
      }
      FolderArchiver archiver(std::move(tar_out), base.get(), pattern, exclude,
                              silent || attempt > 0, *placeholder, meter);
      archiver.add_tree(std::string(folder_to_add));
      archiver.close();
      if (compressed) compressed->finish();
    }
    meter.set_total(meter.done());
    meter.finish();
    // From here on as insert_our_data of the archive would go on.
    const auto public_key = own_public_key();
    if (attempt == 0) announce(data_name, base_folder, archive_name);
    if (target.error) std::rethrow_exception(target.error);
    Connection& connection = *target.connection;
    // New or update is settled under the write lock, which lasts until the row is committed.
    connection.execute("BEGIN IMMEDIATE");
    target.pending->settle(connection);
    if (!target.stored && attempt == 0 && row_exists(connection, data_name)) {
      connection.execute("ROLLBACK");
      continue;
    }
    const auto stamp = write_row(connection, target.stored, *target.cipher,
                                 {data_name, archive_name, public_key, 0});
    if (!stamp) return;  // dropping the connection undoes the transaction
    target.pending->install(node_files::local_data_file_name(data_name), stamp->id, stamp->version,
                            [&] { connection.commit(); });
    return;
  }
}

}  // namespace korvane::insert_data
