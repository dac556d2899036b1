#include "korvane/insert/insert_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/insert/internal/data_file.hpp"
#include "korvane/insert/internal/encrypt_pipeline.hpp"
#include "korvane/insert/internal/folder_archive.hpp"
#include "korvane/insert/internal/item_row.hpp"
#include "korvane/insert/internal/paths.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/internal/owned_digests.hpp"
#include "korvane/store/internal/owned_file_modes.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/store/owned_item.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/internal/progress_meter.hpp"
#include "korvane/util/internal/quote.hpp"
#include "korvane/util/parallel_gzip.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::insert_data {

namespace {

namespace fs = std::filesystem;

using internal::cipher_for;
using internal::ItemFields;
using internal::PendingFile;
using internal::read_stored_cipher;
using internal::StoredCipher;
using internal::throw_errno;
using korvane::internal::record_owned_digest;

// What insert_our_data prints before anything else.
void announce(std::string_view name, std::string_view filefolder, std::string_view file) {
  say("Insert new/update data:");
  say("Name:", escaped_controls(name));
  say("Folder:", escaped_controls(filefolder));
  say("File:", escaped_controls(file));
}

// The folder of the encrypted data files, created when missing.
std::string local_data_folder() {
  const std::string folder = node_files::local_data_folder();
  internal::create_owner_only_folder(folder);
  return folder;
}

// Opens the input file for reading; a folder is refused with the file system's error.
UniqueFd open_input(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno("cannot open file", escaped_controls(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read file", escaped_controls(path));
  if (S_ISDIR(st.st_mode)) throw_errno("cannot read file", escaped_controls(path), EISDIR);
  return fd;
}

// The permission bits and modification time the file has as it is read, which its restore gives
// back.
korvane::internal::FileMode mode_of(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("cannot read file", escaped_controls(path));
  return {static_cast<std::uint32_t>(st.st_mode & 07777),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Returns the SHA-256 of the data file written, as hex.
std::string encrypt_file(const encryption::CipherHelper& cipher, int in_fd,
                         const std::string& in_path, PendingFile& out, const ProgressFn& progress) {
  struct stat st {};
  ProgressMeter meter(progress,
                      ::fstat(in_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  internal::EncryptingWriter writer(cipher, out.fd(), out.path());
  internal::encrypt_descriptor(in_fd, in_path, writer,
                               [&](std::uint64_t done) { meter.update(done); });
  meter.finish();
  return writer.digest_hex();
}

// ---- Recording a version ----

// How one pass of an insertion ended.
enum class Pass {
  kRecorded,  // the row change is committed and the data file in place
  kRefused,   // after an "#Error" line: nothing changed
  kAgain,     // another process created the item meanwhile: encrypt again under its key
};

// Records the version that `pending` holds, encrypted with `cipher` (under `stored`, or as a
// new item when absent) and whose SHA-256 is `digest`: settles what killed insertions left,
// writes the row with the digest of its version and moves the data file into place together
// with the commit. New or update is settled under the write lock,
// which lasts until the row is committed; leaving without the commit rolls the change back.
Pass record_version(Connection& connection, const std::optional<StoredCipher>& stored,
                    const encryption::CipherHelper& cipher, PendingFile& pending,
                    std::string_view digest, const ItemFields& item, bool first_pass,
                    const std::optional<korvane::internal::FileMode>& mode = std::nullopt) {
  Transaction transaction(connection, Transaction::Kind::kImmediate);
  pending.settle(connection);
  if (!stored && first_pass && internal::row_exists(connection, item.name)) return Pass::kAgain;
  const auto stamp = internal::write_row(connection, stored, cipher, item);
  if (!stamp) return Pass::kRefused;
  record_owned_digest(connection, stamp->id, stamp->version, digest);
  if (mode) korvane::internal::record_owned_file_mode(connection, stamp->id, stamp->version, *mode);
  pending.install(owned_item::data_file_name(item.name), stamp->id, stamp->version,
                  [&] { transaction.commit(); });
  return Pass::kRecorded;
}

// Runs the passes of one insertion, each from reading the stored key to record_version, until
// one records the version or is refused; true when recorded. Another process may create the
// item while a pass encrypts it as a new item; the content then passes once more, as a new
// version under that item's key.
bool run_passes(const std::function<Pass(bool first_pass)>& pass) {
  for (bool first_pass = true;; first_pass = false) {
    switch (pass(first_pass)) {
      case Pass::kRecorded:
        return true;
      case Pass::kRefused:
        return false;
      case Pass::kAgain:
        break;
    }
  }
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

// Takes the folder archive's name for the time of the insertion: in the base folder, or, where
// that cannot be written (a read-only mount, a snapshot), in the node's local data folder, under
// a hidden name of its own. Only the name's lock lives there; the archive itself is always
// written into the pending data file, so the item is the same either way.
std::optional<internal::OwnArchive> hold_archive_name(int base, std::string_view base_folder,
                                                      const std::string& archive_name) {
  if (::faccessat(base, ".", W_OK, AT_EACCESS) == 0) {
    return internal::take_archive_name(base, base_folder, archive_name);
  }
  const std::string folder = local_data_folder();
  const UniqueFd data = internal::open_base_folder(folder);
  return internal::take_archive_name(data.get(), folder, "." + archive_name + ".inserting");
}

}  // namespace

// ---- Data names ----

bool is_valid_data_name(std::string_view name) { return owned_item::is_valid_data_name(name); }

bool check_data_name(std::string_view name) {
  if (is_valid_data_name(name)) return true;
  say("#Error: invalid data name:", quoted_name(name));
  return false;
}

// ---- Owned items ----

bool data_exists(std::string_view name) {
  return database_connection::query_one("SELECT 1 FROM data_owned WHERE name = ?", {name})
      .has_value();
}

std::string chomp(std::string_view text) { return owned_item::without_line_end(text); }

bool insert_our_data(std::string_view name, std::string_view filefolder, std::string_view file,
                     std::optional<std::string_view> rsa_pub_key,
                     std::int64_t address_translation_file) {
  return insert_our_data(name, filefolder, file, rsa_pub_key, address_translation_file, {});
}

bool insert_our_data(std::string_view name, std::string_view filefolder, std::string_view file,
                     std::optional<std::string_view> rsa_pub_key,
                     std::int64_t address_translation_file, const InsertOptions& options) {
  if (!options.quiet) announce(name, filefolder, file);
  if (!check_data_name(name)) return false;
  const std::string file_name = internal::with_slashes(file);
  Connection connection = database_connection::connect();
  const std::string path = internal::join_path(internal::with_slashes(filefolder), file_name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    say("#Error: cannot find file", escaped_controls(path));
    return false;
  }
  const std::string folder = node_files::local_data_folder();
  return run_passes([&](bool first_pass) {
    const UniqueFd input = open_input(path);
    const korvane::internal::FileMode mode = mode_of(input.get(), path);
    const std::optional<StoredCipher> stored = read_stored_cipher(connection, name);
    const encryption::CipherHelper cipher = cipher_for(stored);
    internal::create_owner_only_folder(folder);
    PendingFile pending(folder);
    const std::string digest =
        encrypt_file(cipher, input.get(), escaped_controls(path), pending, options.progress);
    return record_version(connection, stored, cipher, pending, digest,
                          {name, file_name, rsa_pub_key, address_translation_file}, first_pass,
                          mode);
  });
}

void insert_file(std::string_view data_name, std::string_view folder, std::string_view file_name,
                 std::int64_t address_translation_file) {
  insert_file(data_name, folder, file_name, address_translation_file, {});
}

bool insert_file(std::string_view data_name, std::string_view folder, std::string_view file_name,
                 std::int64_t address_translation_file, const InsertOptions& options) {
  const auto public_key = internal::own_public_key();
  return insert_our_data(data_name, folder, file_name, public_key, address_translation_file,
                         options);
}

void finish_interrupted_insertions(Connection& locked) {
  const std::string folder = node_files::local_data_folder();
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return;
    throw_errno("cannot open folder", folder);
  }
  internal::settle_interrupted(locked, dir.get(), folder);
}

void finish_interrupted_insertions() {
  if (!database_connection::database_exists()) return;
  Connection connection = database_connection::connect();
  const Transaction lock(connection, Transaction::Kind::kImmediate);
  finish_interrupted_insertions(connection);
}

namespace {

// The SHA-256 of what `fd` holds from its current position to its end, as hex.
std::string digest_of_descriptor(int fd, const std::string& path) {
  try {
    return encryption::sha256_hex(encryption::sha256_of_descriptor(fd));
  } catch (const std::system_error& e) {
    throw fs::filesystem_error("cannot read file", path, e.code());
  }
}

}  // namespace

void put_back_data_file(std::string_view name, std::int64_t version, const fs::path& file) {
  const std::string what = "cannot put back the data file of " + quoted_name(name) + ": ";
  if (!is_valid_data_name(name)) throw Error(what + "invalid data name");
  const std::string folder = node_files::local_data_folder();
  const std::string shown = escaped_controls(file.string());
  std::error_code error;
  if (fs::weakly_canonical(fs::absolute(file).parent_path(), error) !=
          fs::weakly_canonical(fs::absolute(folder), error) ||
      error) {
    throw Error(what + shown + " is not in the data folder " + escaped_controls(folder));
  }
  Connection connection = database_connection::connect();
  const Transaction lock(connection, Transaction::Kind::kImmediate);
  finish_interrupted_insertions(connection);
  const auto row = Statement(connection, "SELECT id, data_version FROM data_owned WHERE name = ?")
                       .first_row({name});
  if (!row || !row->at(0).is_int()) throw Error(what + "no such owned item");
  const std::int64_t id = row->at(0).as_int();
  const std::int64_t current = row->at(1).is_int() ? row->at(1).as_int() : 0;
  if (current != version) {
    throw Error(what + "it is at version " + std::to_string(current) + " now, not " +
                std::to_string(version));
  }
  const auto stored =
      Statement(connection,
                "SELECT sha256 FROM data_owned_digest WHERE dataid = ? AND data_version = ?")
          .first_row({id, version});
  if (!stored || !stored->at(0).is_text()) {
    throw Error(what + "no digest is recorded for version " + std::to_string(version));
  }
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw_errno("cannot open file", shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read file", shown);
  if (!S_ISREG(st.st_mode)) throw Error(what + shown + " is not a regular file");
  const std::string digest = digest_of_descriptor(fd.get(), shown);
  if (digest != stored->at(0).as_text()) {
    throw Error(what + "its SHA-256 " + digest + " is not the one recorded for version " +
                std::to_string(version) + ", " + stored->at(0).as_text());
  }
  if (::fsync(fd.get()) != 0) throw_errno("cannot write file", shown);
  const std::string target = folder + "/" + owned_item::data_file_name(name);
  if (::rename(file.c_str(), target.c_str()) != 0) {
    throw_errno("cannot move the file into place", escaped_controls(target));
  }
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) throw_errno("cannot write folder", folder);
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

bool insert_folder(std::string_view data_name, std::string_view base_folder,
                   std::string_view folder_to_add, std::string_view regex, bool silent,
                   const InsertOptions& options) {
  if (!silent) say("Insert folder:", escaped_controls(folder_to_add));
  if (!check_data_name(data_name)) return false;
  const RE2 pattern(regex, RE2::Quiet);
  if (!pattern.ok()) throw Error("invalid pattern: " + pattern.error());
  std::vector<std::unique_ptr<RE2>> exclude;
  for (const std::string& text : options.exclude) {
    exclude.push_back(std::make_unique<RE2>(text, RE2::Quiet));
    if (!exclude.back()->ok()) throw Error("invalid exclude pattern: " + exclude.back()->error());
  }
  const internal::PathSelection selection{pattern, exclude};

  const std::string archive_name = owned_item::folder_archive_name(data_name);
  const UniqueFd base = internal::open_base_folder(std::string(base_folder));
  const std::optional<internal::OwnArchive> placeholder =
      hold_archive_name(base.get(), base_folder, archive_name);
  if (!placeholder) return false;

  // A pass after the first walks the folder silently.
  return run_passes([&](bool first_pass) {
    FolderTarget target(data_name);
    ProgressMeter meter(options.progress, 0);  // the total is not known before the walk ends
    std::string digest;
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
      internal::archive_tree(std::move(tar_out), base.get(), selection, silent || !first_pass,
                             *placeholder, meter, std::string(folder_to_add));
      if (compressed) compressed->finish();
      if (encrypted) digest = encrypted->digest_hex();
    }
    meter.set_total(meter.done());
    meter.finish();
    // From here on as insert_our_data of the archive would go on.
    const auto public_key = internal::own_public_key();
    if (first_pass && !options.quiet) announce(data_name, base_folder, archive_name);
    if (target.error) std::rethrow_exception(target.error);
    return record_version(*target.connection, target.stored, *target.cipher, *target.pending,
                          digest, {data_name, archive_name, public_key, 0}, first_pass);
  });
}

}  // namespace korvane::insert_data
