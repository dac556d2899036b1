#include "korvane/restore/restore_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/crypto/encryption.hpp"
#include "korvane/restore/internal/decrypted_file.hpp"
#include "korvane/restore/internal/member_policy.hpp"
#include "korvane/restore/internal/staging.hpp"
#include "korvane/restore/internal/tar_stream.hpp"
#include "korvane/restore/internal/tree_extractor.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/owned_file_modes.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/store/owned_item.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/internal/write_behind.hpp"
#include "korvane/util/made_folders.hpp"
#include "korvane/util/secret.hpp"

namespace korvane::restore_data {

namespace {

namespace fs = std::filesystem;

// What the node database holds about an owned item.
struct Item {
  std::string name;
  std::string original;  // originalfilename, empty when null
  SecretBytes key;
  SecretBytes iv;
  std::optional<std::string> sha256;  // of the data file at the current version, when recorded
  std::optional<korvane::internal::FileMode>
      mode;  // of a file item's current version, when recorded

  bool is_folder() const { return owned_item::is_folder_item(name, original); }
  // Where insertion wrote it.
  std::string data_file() const { return node_files::local_data_file(name); }
};

// Decodes a stored key or counter block the way an update of the item reads it.
SecretBytes stored_secret(const Value& value, owned_item::StoredSecret which) {
  owned_item::DecodedSecret decoded = owned_item::decode_stored(value, which);
  const std::string what = std::string("bad stored ") + owned_item::secret_name(which) + ": ";
  switch (decoded.fault) {
    case owned_item::DecodedSecret::Fault::kNone:
      break;
    case owned_item::DecodedSecret::Fault::kNotHex:
      throw RestoreError(what + "not hexadecimal text");
    case owned_item::DecodedSecret::Fault::kBadLength:
      throw RestoreError(what + std::to_string(decoded.length) +
                         " bytes, which the cipher does not take");
  }
  return std::move(decoded.bytes);
}

void load_item(std::string_view name, Item& item) {
  // A name that could lead out of the data folder names no item's file.
  if (!owned_item::is_valid_data_name(name)) throw RestoreError("invalid data name");
  const Rows rows = database_connection::query_all(
      "SELECT o.originalfilename, o.key, o.iv, d.sha256, o.id, o.data_version FROM data_owned o "
      "LEFT JOIN data_owned_digest d ON d.dataid = o.id AND d.data_version = o.data_version "
      "WHERE o.name = ? LIMIT 1",
      {name});
  if (rows.empty()) throw RestoreError("no such owned item");
  item.name = std::string(name);
  if (rows[0][0].is_text()) item.original = rows[0][0].as_text();
  item.key = stored_secret(rows[0][1], owned_item::StoredSecret::kKey);
  item.iv = stored_secret(rows[0][2], owned_item::StoredSecret::kCounterBlock);
  if (rows[0][3].is_text()) item.sha256 = rows[0][3].as_text();
  if (rows[0][4].is_int() && rows[0][5].is_int()) {
    Connection connection = database_connection::connect();
    item.mode = korvane::internal::get_owned_file_mode(connection, rows[0][4].as_int(),
                                                       rows[0][5].as_int());
  }
}

std::string message_of(const std::exception& e) { return e.what(); }

// ---- Destinations ----

std::optional<struct stat> stat_of(const fs::path& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw fs::filesystem_error("cannot look at", path,
                             std::error_code(errno, std::generic_category()));
}

// `path` without trailing "/" (but "/" stays).
fs::path without_trailing_slash(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// Where a file lands: the folder to write in (absolute, no symbolic links) and the name.
struct Target {
  fs::path folder;
  std::string name;
  fs::path path() const { return folder / name; }
};

Target split_target(const fs::path& path) {
  const fs::path absolute = fs::absolute(without_trailing_slash(path));
  const std::string name = absolute.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw RestoreError("refused destination name " + absolute.string());
  }
  return {fs::canonical(absolute.parent_path()), name};
}

// True when `inner` is `outer` or lies below it (both absolute and normal).
bool holds(const fs::path& outer, const fs::path& inner) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// The forms under which `path` may name a node's file: wholly resolved, and with its folders
// resolved but its last component as written (a symbolic link there is replaced, not
// followed). The parts that do not exist yet are taken as written.
std::vector<fs::path> forms_of(const fs::path& path) {
  // weakly_canonical resolves ".." after a link where it exists; lexically only elsewhere.
  const fs::path absolute = fs::absolute(without_trailing_slash(path));
  std::vector<fs::path> forms{without_trailing_slash(fs::weakly_canonical(absolute))};
  const fs::path name = absolute.filename();
  if (absolute.has_relative_path() && !name.empty() && name != "." && name != "..") {
    forms.push_back(without_trailing_slash(fs::weakly_canonical(absolute.parent_path())) / name);
  }
  return forms;
}

// Refuses a destination that is, holds or lies inside one of the node's own files or folders:
// writing there, or replacing it, would damage the node.
void refuse_node_files(const fs::path& destination) {
  const std::vector<fs::path> wanted = forms_of(destination);
  for (const std::string& own : node_files::own_paths()) {
    for (const fs::path& node_path : forms_of(own)) {
      for (const fs::path& path : wanted) {
        const char* why = path == node_path        ? "it is one of the node's own files"
                          : holds(path, node_path) ? "it holds the node's own files"
                          : holds(node_path, path) ? "it lies inside the node's own files"
                                                   : nullptr;
        if (why != nullptr) {
          throw RestoreError(std::string("refused destination: ") + why + ": " +
                             fs::absolute(destination).string());
        }
      }
    }
  }
}

Target file_target(const Item& item, const fs::path& destination, bool overwrite) {
  fs::path path = destination;
  if (const auto st = stat_of(destination, true); st && S_ISDIR(st->st_mode)) {
    const std::size_t slash = item.original.find_last_of('/');
    const std::string last =
        slash == std::string::npos ? item.original : item.original.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
      throw RestoreError("the item's original file name \"" + item.original +
                         "\" gives no name to write in the folder " + destination.string());
    }
    path = destination / last;
  }
  const Target target = split_target(path);
  refuse_node_files(target.path());
  if (const auto st = stat_of(target.path(), false)) {
    if (S_ISDIR(st->st_mode))
      throw RestoreError("destination is a folder: " + target.path().string());
    if (!overwrite) throw RestoreError("destination exists: " + target.path().string());
  }
  return target;
}

bool is_empty_folder(const fs::path& path) {
  return fs::directory_iterator(path) == fs::directory_iterator();
}

// ---- Restores ----

// Writes a file from start to end, writing ahead as it goes.
class FileSink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)), ahead_(fd) {}

  void write(ByteView data) {
    if (const std::error_code error = write_all(fd_, data)) {
      throw fs::filesystem_error("cannot write file", path_, error);
    }
    ahead_.wrote(data.size());
  }

 private:
  int fd_;
  std::string path_;
  WriteBehind ahead_;
};

// Gives the restored file the permission bits and modification time it had when inserted (the
// special bits stay off). Last, after every write, which would set the time anew.
void apply_mode(int fd, const std::string& path, const korvane::internal::FileMode& mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode.permissions & 0777)) != 0) {
    throw fs::filesystem_error("cannot set the mode of", path,
                               std::error_code(errno, std::generic_category()));
  }
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(mode.mtime_ns / 1'000'000'000),
                              static_cast<long>(mode.mtime_ns % 1'000'000'000)}};
  if (mode.mtime_ns >= 0 && ::futimens(fd, times) != 0) {
    throw fs::filesystem_error("cannot set the time of", path,
                               std::error_code(errno, std::generic_category()));
  }
}

void restore_file(const Item& item, DecryptedFile& data, const fs::path& destination,
                  bool overwrite) {
  // Missing parent folders are made as for a folder item, and removed again on failure.
  MadeFolders parents(fs::absolute(without_trailing_slash(destination)).parent_path());
  {
    const Target target = file_target(item, destination, overwrite);
    Staging staging(target.folder);
    // Owner-only until the recorded mode is applied, so that a private file is never readable
    // by others on its way back.
    const int fd = staging.create_file(item.mode ? 0600 : 0666);
    FileSink sink(fd, staging.path());
    for (ByteView piece = data.next(); !piece.empty(); piece = data.next()) sink.write(piece);
    data.verify_to_end();
    if (item.mode) apply_mode(fd, staging.path(), *item.mode);
    staging.install(target.name, overwrite);
  }
  parents.keep();
}

// Hands the progress figures that a pipeline thread reports to the caller's thread, where the
// caller's callback runs: the caller polls with deliver().
class ProgressRelay {
 public:
  explicit ProgressRelay(const ProgressFn& target) : target_(target) {
    if (target_) {
      report_ = [this](std::uint64_t done, std::uint64_t total) {
        const std::lock_guard lock(mutex_);
        pending_.emplace(done, total);
      };
    }
  }
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

  // What the pipeline reports to; empty when the caller wants no reports.
  const ProgressFn& report() const { return report_; }

  // Passes on the latest figure reported since the last call, if any.
  void deliver() {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> figure;
    {
      const std::lock_guard lock(mutex_);
      figure.swap(pending_);
    }
    if (figure) target_(figure->first, figure->second);
  }

 private:
  const ProgressFn& target_;
  ProgressFn report_;
  std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending_;
};

// Extracts the archive in `data` below `root` (or only reads it, without a root) with the
// stages on threads of their own: decrypting, inflating (on several threads for an archive of
// the blocked form), and extracting (on the caller's thread when only reading; below a root on
// a thread of its own while the caller relays progress).
void extract_in_pipeline(DecryptedFile& data, std::optional<std::string> root,
                         ProgressRelay* relay) {
  TarStream tar(data);
  std::function<void()> deliver;
  if (relay != nullptr) deliver = [relay] { relay->deliver(); };
  TreeExtractor(tar.tar(), std::move(root)).run(deliver);
}

void restore_folder(DecryptedFile& data, const fs::path& destination, bool overwrite,
                    ProgressRelay& relay) {
  if (const auto st = stat_of(destination, true)) {
    if (!S_ISDIR(st->st_mode))
      throw RestoreError("destination is not a folder: " + destination.string());
    const fs::path real = fs::canonical(destination);
    if (!overwrite && !is_empty_folder(real)) {
      throw RestoreError("destination folder is not empty: " + real.string());
    }
    // The folder stays, with its mode and whatever else it holds: the tree is made in a
    // temporary inside it, whose top entries (the item's own paths) then take their places.
    Staging staging(real);
    extract_in_pipeline(data, staging.create_folder(), &relay);
    data.verify_to_end();
    staging.install_contents(overwrite);
    return;
  }
  const fs::path absolute = fs::absolute(without_trailing_slash(destination));
  MadeFolders parents(absolute.parent_path());
  {
    const Target target = split_target(absolute);
    Staging staging(target.folder);
    extract_in_pipeline(data, staging.create_folder(), &relay);
    data.verify_to_end();
    staging.install(target.name, overwrite);
  }
  parents.keep();
}

void check(const Item& item, DecryptedFile& data) {
  if (item.is_folder()) extract_in_pipeline(data, std::nullopt, nullptr);
  data.verify_to_end();
}

}  // namespace

void restore_owned_data(std::string_view name, const fs::path& destination,
                        const RestoreOptions& options) {
  try {
    Item item;
    load_item(name, item);
    const encryption::CipherHelper cipher(item.key.get(), ByteView(item.iv.get()));
    // A folder's data file is read on a pipeline thread; its progress reaches the caller's
    // callback on the caller's thread through the relay.
    const bool folder = item.is_folder() && !options.raw;
    refuse_node_files(destination);
    ProgressRelay relay(options.progress);
    DecryptedFile data(item.data_file(), cipher, folder ? relay.report() : options.progress,
                       item.sha256);
    if (folder) {
      restore_folder(data, destination, options.overwrite, relay);
    } else {
      restore_file(item, data, destination, options.overwrite);
    }
    data.finish_progress();
    relay.deliver();
  } catch (const DataFileError& e) {
    throw DataFileError("cannot restore " + quoted_name(name) + " to " + destination.string() +
                        ": " + message_of(e));
  } catch (const Error& e) {
    throw RestoreError("cannot restore " + quoted_name(name) + " to " + destination.string() +
                       ": " + message_of(e));
  } catch (const std::system_error& e) {
    throw RestoreError("cannot restore " + quoted_name(name) + " to " + destination.string() +
                       ": " + message_of(e));
  }
}

void restore_owned_data_to(std::string_view name, int fd, const RestoreOptions& options) {
  try {
    Item item;
    load_item(name, item);
    if (item.is_folder() && !options.raw) {
      throw RestoreError(
          "a folder item cannot be written to standard output; --raw writes its archive");
    }
    const encryption::CipherHelper cipher(item.key.get(), ByteView(item.iv.get()));
    // Once a byte is out it cannot be taken back: the whole file is checked first.
    const ProgressFn none;
    DecryptedFile(item.data_file(), cipher, none, item.sha256).verify_to_end();
    DecryptedFile data(item.data_file(), cipher, options.progress, item.sha256);
    for (ByteView piece = data.next(); !piece.empty(); piece = data.next()) {
      if (const std::error_code error = write_all(fd, piece)) {
        throw fs::filesystem_error("cannot write", "standard output", error);
      }
    }
    data.verify_to_end();
    data.finish_progress();
  } catch (const DataFileError& e) {
    throw DataFileError("cannot restore " + quoted_name(name) + ": " + message_of(e));
  } catch (const Error& e) {
    throw RestoreError("cannot restore " + quoted_name(name) + ": " + message_of(e));
  } catch (const std::system_error& e) {
    throw RestoreError("cannot restore " + quoted_name(name) + ": " + message_of(e));
  }
}

CheckResult check_owned_data(std::string_view name) {
  CheckResult result{std::string(name), false, {}};
  try {
    Item item;
    load_item(name, item);
    const encryption::CipherHelper cipher(item.key.get(), ByteView(item.iv.get()));
    const ProgressFn none;
    DecryptedFile data(item.data_file(), cipher, none, item.sha256);
    check(item, data);
    result.ok = true;
  } catch (const Error& e) {
    result.reason = message_of(e);
  } catch (const std::system_error& e) {
    result.reason = message_of(e);
  }
  return result;
}

std::vector<CheckResult> check_all_owned_data() {
  std::vector<CheckResult> results;
  std::optional<std::string> previous;
  for (const Row& row :
       database_connection::query_all("SELECT id, name FROM data_owned ORDER BY name, id")) {
    if (row[1].is_text()) {
      if (row[1].as_text() != previous) results.push_back(check_owned_data(row[1].as_text()));
      previous = row[1].as_text();
      continue;
    }
    // A row that no name can reach cannot be restored either: say so rather than pass it over.
    results.push_back({"row " + std::to_string(row[0].as_int()), false,
                       row[1].is_null() ? "its name is null, so the item cannot be restored"
                                        : "its name is not text, so the item cannot be restored"});
  }
  return results;
}

}  // namespace korvane::restore_data
