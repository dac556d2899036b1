#include "apps/korvane/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "apps/korvane/file_io.hpp"
#include "apps/korvane/outcome.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/secret.hpp"
#include "korvane/util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace korvane::cli {

namespace {

constexpr int kBusyWaitMsec = 5000;
constexpr int kBusyRetries = 20;  // backup steps refused for a lock before giving up
constexpr const char* kDataFolder = "data/local";

// ---- SQLite handles ----

struct CloseDatabase {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

Database open_database(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closed on every path, also when opening failed
  if (rc != SQLITE_OK) {
    throw Failure("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, kBusyWaitMsec);
  return db;
}

// Copies every page of `source` into `target` under one read lock, so the copy is a snapshot of
// one committed state even while another process writes.
void copy_database(sqlite3* source, sqlite3* target) {
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (backup == nullptr)
    throw Failure(std::string("cannot back up the node database: ") + sqlite3_errmsg(target));
  int rc = SQLITE_OK;
  for (int tries = 0; tries < kBusyRetries; ++tries) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) {
    throw Failure(std::string("cannot back up the node database: ") +
                  sqlite3_errstr(rc != SQLITE_DONE ? rc : finished));
  }
}

// ---- Files written once, never over an existing one ----

// What the backup has made so far; removed again unless the backup completes.
class Made {
 public:
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (kept_) return;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ignored;
      fs::remove(*it, ignored);  // files, and folders only when empty
    }
  }
  void add(const fs::path& path) { paths_.push_back(path); }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> paths_;
  bool kept_ = false;
};

// Creates `folder` with mode 0700 when it is missing.
void make_private_folder(const fs::path& folder, Made& made) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    made.add(folder);
    if (::chmod(folder.c_str(), 0700) != 0) fail_errno("cannot protect", folder.string(), errno);
    return;
  }
  const int error = errno;
  if (error != EEXIST) fail_errno("cannot create", folder.string(), error);
  if (!fs::is_directory(folder)) throw Failure(folder.string() + " exists and is not a folder");
}

// A new file readable by its owner only, written under a temporary name and linked to its own
// name when complete: link() never replaces an existing file.
class NewFile {
 public:
  NewFile(const fs::path& target, Made& made)
      : target_(target),
        temporary_(target.parent_path() / (".korvane-backup-" + std::to_string(::getpid()) + "-" +
                                           target.filename().string())) {
    fd_ = UniqueFd(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_) fail_errno("cannot create", temporary_.string(), errno);
    made.add(temporary_);
  }
  int fd() const { return fd_.get(); }
  const fs::path& temporary() const { return temporary_; }

  // Makes the data durable and gives the file its name.
  void publish(Made& made) {
    if (::fsync(fd_.get()) != 0 || !fd_.close()) {
      fail_errno("cannot write", temporary_.string(), errno);
    }
    if (::link(temporary_.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      if (error == EEXIST) throw Failure(target_.string() + " exists; a backup replaces no file");
      fail_errno("cannot create", target_.string(), error);
    }
    made.add(target_);
    ::unlink(temporary_.c_str());
  }

 private:
  fs::path target_;
  fs::path temporary_;
  UniqueFd fd_;
};

// A copy buffer that may hold the private key text: wiped when dropped.
struct WipedBuffer {
  std::vector<char> bytes = std::vector<char>(1 << 20);
  ~WipedBuffer() { secure_wipe(bytes); }
};

void copy_file(const fs::path& source, const fs::path& target, Made& made) {
  const UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) fail_errno("cannot read", source.string(), errno);
  NewFile output(target, made);
  WipedBuffer wiped;
  std::vector<char>& buffer = wiped.bytes;
  for (;;) {
    const ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot read", source.string(), errno);
    if (n == 0) break;
    if (!write_all(output.fd(), buffer.data(), static_cast<std::size_t>(n))) {
      fail_errno("cannot write", output.temporary().string(), errno);
    }
  }
  output.publish(made);
}

void copy_node_database(const fs::path& target, Made& made) {
  NewFile output(target, made);
  {
    // Read-write, so that a journal left by a killed writer can be rolled back; never created.
    const Database source =
        open_database(database_connection::get_database_file_path(), SQLITE_OPEN_READWRITE);
    const Database copy = open_database(output.temporary().string(), SQLITE_OPEN_READWRITE);
    copy_database(source.get(), copy.get());
  }
  output.publish(made);
}

// ---- What is copied ----

struct Copy {
  fs::path source;
  fs::path name;  // relative to the backup folder
};

// The key files in the node directory (the working directory) and, on request, the encrypted
// data files, leaving out temporaries of transfers in progress.
std::vector<Copy> files_to_copy(bool with_data) {
  std::vector<Copy> copies;
  for (const char* key_file : {"secret_key", "public_key"}) {
    if (fs::exists(key_file)) copies.push_back({fs::absolute(key_file), key_file});
  }
  const fs::path data = locator::create_path(kDataFolder);
  if (!with_data || !fs::is_directory(data)) return copies;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.starts_with(".korvane-")) continue;
    copies.push_back({entry.path(), fs::path(kDataFolder) / name});
  }
  return copies;
}

void refuse_existing(const fs::path& folder, const std::vector<fs::path>& names) {
  for (const auto& name : names) {
    if (fs::exists(fs::symlink_status(folder / name))) {
      throw Failure((folder / name).string() + " exists; a backup replaces no file");
    }
  }
}

void sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) fail_errno("cannot write", folder.string(), errno);
}

}  // namespace

void backup(const BackupRequest& request) {
  const fs::path& folder = request.directory;
  const std::vector<Copy> copies = files_to_copy(request.with_data);
  std::vector<fs::path> names = {"korvane.db"};
  for (const auto& copy : copies) names.push_back(copy.name);
  refuse_existing(folder, names);

  Made made;
  make_private_folder(folder, made);
  // The database first: an item inserted meanwhile then has a data file without a row, which
  // harms nothing, rather than a row without its data file.
  copy_node_database(folder / "korvane.db", made);
  std::size_t data_files = 0;
  for (const auto& copy : copies) {
    if (copy.name.has_parent_path()) {
      make_private_folder(folder / "data", made);
      make_private_folder(folder / kDataFolder, made);
      ++data_files;
    }
    copy_file(copy.source, folder / copy.name, made);
  }
  if (data_files != 0) {
    sync_folder(folder / kDataFolder);
    sync_folder(folder / "data");
  }
  sync_folder(folder);
  made.keep();

  std::string summary = "korvane.db";
  for (const auto& copy : copies) {
    if (!copy.name.has_parent_path()) summary += ", " + copy.name.string();
  }
  if (request.with_data) summary += ", " + std::to_string(data_files) + " data files";
  say("Backup written to", folder.string() + ":", summary);
}

}  // namespace korvane::cli
