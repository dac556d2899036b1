#include "apps/korvane/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/korvane/file_io.hpp"
#include "apps/korvane/interrupt.hpp"
#include "apps/korvane/outcome.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/made_folders.hpp"
#include "korvane/util/secret.hpp"
#include "korvane/util/stale_files.hpp"
#include "korvane/util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace korvane::cli {

namespace {

constexpr int kBusyWaitMsec = 5000;
constexpr int kBusyRetries = 20;    // backup steps refused for a lock before giving up
constexpr int kPagesPerStep = 256;  // database pages copied between two looks for Ctrl-C

// The backup is built in a folder of this name, the process id and ".partial" beside its final
// place, and takes its final name only when complete.
constexpr std::string_view kStagingPrefix = ".korvane-backup-";

// ---- SQLite handles ----

// Opens an existing database file (read-write, so that a journal left by a killed writer can be
// rolled back; never created).
Connection open_database(const std::string& path) {
  try {
    return Connection(path, OpenOptions{.create = false, .busy_timeout_msec = kBusyWaitMsec});
  } catch (const DatabaseError& error) {
    throw Failure("cannot open " + path + ": " + error.what());
  }
}

bool busy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

// The node database's write lock: the lock an insertion holds from the moment it settles an
// item's row until the row is committed, with the item's data file moved into place in between.
// While a backup holds it, no data file of the node changes its version.
class WriteLock {
 public:
  explicit WriteLock(Connection& connection) {
    for (int tries = 0; !held_; ++tries) {
      try {
        held_.emplace(connection, Transaction::Kind::kImmediate);
      } catch (const DatabaseError& error) {
        if (!busy(error.code()) || tries + 1 >= kBusyRetries) {
          throw Failure(std::string("cannot lock the node database: ") + error.what());
        }
        InterruptScope::check();
      }
    }
  }

  // Nothing was written under it, so ending the transaction either way changes nothing.
  void release() noexcept { held_.reset(); }

 private:
  std::optional<Transaction> held_;
};

struct FinishBackup {
  void operator()(sqlite3_backup* backup) const noexcept { sqlite3_backup_finish(backup); }
};

// Copies every page of `source` into `target`. Each step holds a read lock on the source, and a
// step after the source changed starts the copy again, so the copy is one committed state.
void copy_database(sqlite3* source, sqlite3* target, const std::string& what) {
  std::unique_ptr<sqlite3_backup, FinishBackup> backup(
      sqlite3_backup_init(target, "main", source, "main"));
  if (!backup) throw Failure("cannot back up " + what + ": " + sqlite3_errmsg(target));
  int rc = SQLITE_OK;
  for (int refused = 0; refused < kBusyRetries;) {
    InterruptScope::check();
    rc = sqlite3_backup_step(backup.get(), kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (busy(rc)) {
      ++refused;
      sqlite3_sleep(100);
    } else if (rc != SQLITE_OK) {
      break;
    }
  }
  const int finished = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_DONE || finished != SQLITE_OK) {
    throw Failure("cannot back up " + what + ": " +
                  sqlite3_errstr(rc != SQLITE_DONE ? rc : finished));
  }
}

// A copy that SQLite's own check finds damaged is no backup: the source was damaged already.
void check_copy(Connection& copy, const std::string& what) {
  Rows report;
  try {
    report = copy.execute("PRAGMA quick_check");
  } catch (const DatabaseError& error) {
    throw Failure("the copy of " + what + " fails its check: " + error.what() +
                  "; no backup written");
  }
  std::string first = !report.empty() && !report[0].empty() && report[0][0].is_text()
                          ? report[0][0].as_text()
                          : "no result";
  if (first != "ok") {
    // Its report may span lines; the message is one.
    std::replace_if(
        first.begin(), first.end(), [](char c) { return c >= 0 && c < 0x20; }, ' ');
    throw Failure("the copy of " + what + " fails its check: " + first + "; no backup written");
  }
}

// ---- Files ----

// A copy buffer that may hold the private key text: wiped when dropped.
struct WipedBuffer {
  std::vector<char> bytes = std::vector<char>(1 << 20);
  ~WipedBuffer() { secure_wipe(bytes); }
};

// A new file readable by its owner only.
UniqueFd create_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail_errno("cannot create", path.string(), errno);
  return fd;
}

void make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) fail_errno("cannot create", folder.string(), errno);
  if (::chmod(folder.c_str(), 0700) != 0) fail_errno("cannot protect", folder.string(), errno);
}

void sync_path(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) fail_errno("cannot write", path.string(), errno);
}

// Opens a file of the node for reading: a regular file only, never through a link, and without
// blocking on a FIFO that stands in its place. Empty, with errno set, when it cannot be opened.
UniqueFd try_open_node_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_errno("cannot read", path.string(), errno);
  if (!S_ISREG(info.st_mode)) throw Failure("cannot read " + path.string() + ": not a file");
  return fd;
}

UniqueFd open_node_file(const fs::path& path) {
  UniqueFd fd = try_open_node_file(path);
  if (!fd) fail_errno("cannot read", path.string(), errno);
  return fd;
}

// Copies what `input` holds from its start into the new file `target`, durably.
void copy_open_file(int input, const fs::path& source, const fs::path& target) {
  const UniqueFd output = create_file(target);
  WipedBuffer wiped;
  std::vector<char>& buffer = wiped.bytes;
  for (off_t offset = 0;;) {
    InterruptScope::check();
    const ssize_t n = ::pread(input, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot read", source.string(), errno);
    if (n == 0) break;
    if (!write_all(output.get(), buffer.data(), static_cast<std::size_t>(n))) {
      fail_errno("cannot write", target.string(), errno);
    }
    offset += n;
  }
  if (::fsync(output.get()) != 0) fail_errno("cannot write", target.string(), errno);
}

// ---- The folder the backup is built in ----

// The process id in a staging folder's name, when the name is one.
std::optional<long> staging_owner(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return std::nullopt;
  name.remove_prefix(kStagingPrefix.size());
  if (name.size() > 10 + std::string_view(".partial").size() || !name.ends_with(".partial")) {
    return std::nullopt;
  }
  name.remove_suffix(std::string_view(".partial").size());
  if (name.empty()) return std::nullopt;
  long pid = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the staging folders that backups which were killed left in `parent`: those of this
// user whose process no longer runs.
void remove_dead_stagings(const fs::path& parent) {
  const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  LeftoverForm form;
  form.owner = staging_owner;
  form.files = false;
  form.folders = true;
  form.own_user_only = true;
  remove_leftovers(folder.get(), form);
}

// The folder a backup is built in, beside its final place (so that the final rename stays on
// one file system); removed with all it holds unless the backup completed.
class Staging {
 public:
  explicit Staging(const fs::path& place)
      : path_(place.parent_path() /
              (std::string(kStagingPrefix) + std::to_string(::getpid()) + ".partial")) {
    remove_dead_stagings(place.parent_path());
    int rc = ::mkdir(path_.c_str(), 0700);
    if (rc != 0 && errno == EEXIST) {
      // Left by an earlier process that had this process's id: it is dead.
      std::error_code ignored;
      fs::remove_all(path_, ignored);
      rc = ::mkdir(path_.c_str(), 0700);
    }
    if (rc != 0) fail_errno("cannot create", place.string(), errno);
    made_ = true;
    if (::chmod(path_.c_str(), 0700) != 0) fail_errno("cannot protect", path_.string(), errno);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!made_ || kept_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool made_ = false;
  bool kept_ = false;
};

// Where the backup goes: a new folder, or an empty one that it replaces. A folder that holds
// anything, or anything else under that name, is refused before any work.
fs::path final_place(const fs::path& directory) {
  fs::path place = directory.lexically_normal();
  while (!place.has_filename() && place.has_relative_path()) place = place.parent_path();
  struct stat info {};
  if (::lstat(place.c_str(), &info) != 0) {
    if (errno != ENOENT) fail_errno("cannot create", place.string(), errno);
    return place;
  }
  if (!fs::is_directory(place)) throw Failure(place.string() + " exists and is not a folder");
  if (!fs::is_empty(place)) {
    throw Failure(place.string() + " exists and is not empty; a backup replaces no file");
  }
  return fs::canonical(place);  // an empty folder behind a link: the folder is replaced
}

// ---- What is copied ----

struct HeldItem {
  std::string file_name;  // "<name>.aes"
  UniqueFd fd;
};

// The data file names of the rows of the copied database, in row order. A name that cannot be
// a file name in data/local has no data file to copy, and the backup could not be complete.
std::vector<std::string> data_file_names(Connection& copy) {
  Rows rows;
  try {
    rows = copy.execute("SELECT id, name FROM data_owned ORDER BY id");
  } catch (const DatabaseError& error) {
    throw Failure(std::string("cannot read the copy of the node database: ") + error.what());
  }
  std::vector<std::string> names;
  for (const Row& row : rows) {
    const bool usable =
        row[1].is_text() && !row[1].as_text().empty() &&
        row[1].as_text().find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    if (!usable) {
      throw Failure("owned item " + std::to_string(row[0].as_int()) +
                    " has no name of a data file; no backup written");
    }
    names.push_back(node_files::local_data_file_name(row[1].as_text()));
  }
  return names;
}

// As many descriptors as the system lets this process have: each held data file takes one.
void raise_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Copies the node database into the staging folder and, with `with_data`, the data file of
// each of its rows, in the version that row names; returns the number of data files.
//
// The copy is taken under the write lock that insertions hold while they put an item's data file
// in place and commit its row, so no row of the copy is ahead of or behind its file. The lock is
// kept only until every data file is open: an insertion replaces a data file by renaming a new
// one over it and never writes into it, so an open file keeps the version its row names. Only
// when the system gives out of descriptors are files copied while the lock is still held.
std::size_t copy_database_and_data(const fs::path& staging, bool with_data) {
  const fs::path target = staging / node_files::kDatabaseFileName;
  create_file(target);
  const std::string node_database = database_connection::get_database_file_path();
  Connection source = open_database(node_database);
  Connection copy = open_database(target.string());
  // SQLite copies no database from a connection in a write transaction: the lock has its own.
  Connection locker = open_database(node_database);
  WriteLock lock(locker);
  // An insertion killed between moving its data file into place and committing its row left
  // the previous file beside it: put back what the rows name before anything is copied.
  insert_data::finish_interrupted_insertions(locker);
  copy_database(source.handle(), copy.handle(), "the node database");
  check_copy(copy, "the node database");
  if (!with_data) return 0;

  const std::vector<std::string> names = data_file_names(copy);
  const fs::path data = locator::create_path(node_files::kLocalDataFolder);
  const fs::path copied = staging / node_files::kLocalDataFolder;
  if (!names.empty()) {
    make_private_folder(staging / "data");
    make_private_folder(copied);
  }
  raise_file_limit();
  for (std::size_t next = 0; next < names.size();) {
    std::vector<HeldItem> held;
    for (; next < names.size(); ++next) {
      InterruptScope::check();
      const fs::path path = data / names[next];
      UniqueFd fd = try_open_node_file(path);
      if (!fd && (errno == EMFILE || errno == ENFILE) && !held.empty()) break;
      if (!fd) fail_errno("cannot read", path.string(), errno);
      held.push_back({names[next], std::move(fd)});
    }
    if (next == names.size()) lock.release();
    for (const auto& item : held) {
      copy_open_file(item.fd.get(), data / item.file_name, copied / item.file_name);
    }
  }
  if (!names.empty()) {
    sync_path(copied);
    sync_path(staging / "data");
  }
  return names.size();
}

// The address translation files of "trans" (small SQLite files that the node rewrites in place),
// each copied as one committed state and checked like the node database.
void copy_translation_files(const fs::path& staging) {
  const fs::path folder = locator::create_path(node_files::kTranslationFolder);
  if (!fs::is_directory(fs::symlink_status(folder))) return;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !entry.is_symlink() && name.ends_with(".atf")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  const fs::path copied = staging / node_files::kTranslationFolder;
  make_private_folder(copied);
  for (const auto& name : names) {
    const fs::path source_path = folder / name;
    const fs::path target = copied / name;
    const std::string what = source_path.string();
    create_file(target);
    Connection source = open_database(source_path.string());
    Connection copy = open_database(target.string());
    copy_database(source.handle(), copy.handle(), what);
    check_copy(copy, what);
  }
  sync_path(copied);
}

// The key files in the node directory (the working directory); the names of those copied.
std::vector<std::string> copy_key_files(const fs::path& staging) {
  std::vector<std::string> copied;
  for (const char* key_file : {node_files::kSecretKeyFile, node_files::kPublicKeyFile}) {
    if (!fs::exists(key_file)) continue;
    const UniqueFd input = open_node_file(key_file);
    copy_open_file(input.get(), fs::absolute(key_file), staging / key_file);
    copied.emplace_back(key_file);
  }
  return copied;
}

}  // namespace

void backup(const BackupRequest& request) {
  InterruptScope interrupt;
  InterruptScope::check();
  const fs::path place = final_place(request.directory);
  MadeFolders parents(place.parent_path());
  Staging staging(place);

  const std::size_t data_files = copy_database_and_data(staging.path(), request.with_data);
  const std::vector<std::string> key_files = copy_key_files(staging.path());
  copy_translation_files(staging.path());
  sync_path(staging.path());

  InterruptScope::check();
  // rename() replaces an empty folder at most: a folder that gained files meanwhile is refused.
  if (::rename(staging.path().c_str(), place.c_str()) != 0) {
    const int error = errno;
    if (error == EEXIST || error == ENOTEMPTY) {
      throw Failure(place.string() + " exists and is not empty; a backup replaces no file");
    }
    fail_errno("cannot create", place.string(), error);
  }
  staging.keep();
  try {
    sync_path(place.parent_path());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(place, ignored);
    throw;
  }
  parents.keep();

  std::string summary(node_files::kDatabaseFileName);
  for (const auto& name : key_files) summary += ", " + name;
  if (request.with_data) summary += ", " + std::to_string(data_files) + " data files";
  say("Backup written to", request.directory.string() + ":", summary);
}

}  // namespace korvane::cli
