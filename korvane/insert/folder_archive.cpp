#include "korvane/insert/internal/folder_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "korvane/insert/internal/paths.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/internal/quote.hpp"

namespace korvane::insert_data::internal {

namespace {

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

// Writes the members of one folder archive as a GNU tar stream, handed to `out` in pieces.
// Every path is taken relative to the base folder's descriptor `base`, so the walk never needs
// the process's working directory.
class FolderArchiver {
 public:
  FolderArchiver(std::function<void(ByteView)> out, int base, const PathSelection& pattern,
                 bool silent, const OwnArchive& own, ProgressMeter& meter)
      : out_(std::move(out)),
        archive_(archive_write_new()),
        base_(base),
        pattern_(pattern),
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
  // Folders that cannot be listed contribute nothing; an empty folder below `top` is a member
  // of its own, so that the restore makes it again.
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
    bool empty = true;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      empty = false;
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
    if (empty && !top) add_empty_folder(dir_fd, folder);
    return subfolders;
  }

  // A folder without entries, shown and matched with a trailing "/" as tar lists folders.
  void add_empty_folder(int dir_fd, const std::string& folder) {
    const std::string path = folder + "/";
    if (!pattern_.takes(path)) {
      if (!silent_) say("# SKIP:", path);
      return;
    }
    if (!silent_) say("# ADD:", path);
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) throw_errno("cannot archive folder", folder);
    std::string member = path;
    member.erase(0, member.find_first_not_of('/'));
    add_header(member, st, [](archive_entry* entry) { archive_entry_set_size(entry, 0); });
  }

  static bool links_to_folder(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }

  void add_entry(const std::string& path) {
    if (!pattern_.takes(path)) {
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
  const PathSelection& pattern_;
  bool silent_;
  const OwnArchive& own_;
  ProgressMeter& meter_;
  std::map<std::pair<dev_t, ino_t>, std::string> hard_links_;
  std::vector<char> buffer_;
};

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

}  // namespace

OwnArchive::~OwnArchive() {
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
}

UniqueFd open_base_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::faccessat(fd.get(), ".", X_OK, AT_EACCESS) != 0) {
    throw_errno("cannot change the working directory", folder);
  }
  return fd;
}

std::optional<OwnArchive> take_archive_name(int base, std::string_view base_folder,
                                            const std::string& archive_name) {
  const std::string path = escaped_controls(join_path(base_folder, archive_name));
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

bool PathSelection::takes(const std::string& path) const {
  return RE2::PartialMatch(path, pattern) &&
         std::none_of(exclude.begin(), exclude.end(),
                      [&](const auto& re) { return RE2::PartialMatch(path, *re); });
}

void archive_tree(std::function<void(ByteView)> out, int base, const PathSelection& selection,
                  bool silent, const OwnArchive& own, ProgressMeter& meter,
                  const std::string& top) {
  FolderArchiver archiver(std::move(out), base, selection, silent, own, meter);
  archiver.add_tree(top);
  archiver.close();
}

}  // namespace korvane::insert_data::internal
