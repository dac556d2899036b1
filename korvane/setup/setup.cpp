#include "korvane/setup/setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/configuration.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/file_lock.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/internal/safe_file.hpp"
#include "korvane/util/secret.hpp"
#include "korvane/util/stale_files.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::setup {

namespace {

using node_files::kPublicKeyFile;
using node_files::kSecretKeyFile;
using node_files::kTranslationFolder;
// How long a setup run waits for another one on the same node to end.
constexpr std::chrono::milliseconds kLockWait{30000};
#ifdef _WIN32
constexpr std::string_view kNodeExecutable = "./korvane.exe";
#else
constexpr std::string_view kNodeExecutable = "./korvane";
#endif

[[noreturn]] void throw_file_error(const std::string& what, const std::string& name) {
  throw std::system_error(errno, std::generic_category(), what + " \"" + name + "\"");
}

// The whole content of a key file in the working directory; absent only when it is missing.
std::optional<SecretBytes> read_key_file(const std::string& name) {
  UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_file_error("cannot open", name);
  }
  SecretBytes text;
  if (const auto error = read_all(file.get(), text)) {
    throw std::system_error(error, "cannot read \"" + name + "\"");
  }
  return text;
}

// korvane::write_all with this file's error form.
void write_all(int fd, std::string_view text, const std::string& name) {
  if (const auto error = korvane::write_all(fd, text)) {
    throw std::system_error(error, "cannot write \"" + name + "\"");
  }
}

// Replaces the key file `name` in the working directory: the text goes into a new file beside
// it (a temporary of this process), which is made durable and then takes the old file's place in
// one step. A symbolic link of that name is replaced, never written through. A secret's file is
// readable and writable by its owner only from its creation on, whatever the old file allowed.
void replace_key_file(const std::string& name, std::string_view text, bool secret) {
  std::optional<SafeFile> file;
  try {
    file.emplace(".", secret ? S_IRUSR | S_IWUSR : 0644);
  } catch (const std::filesystem::filesystem_error& error) {
    throw std::system_error(error.code(), "cannot create a file beside \"" + name + "\"");
  }
  if (secret && ::fchmod(file->fd(), S_IRUSR | S_IWUSR) != 0) {
    throw_file_error("cannot protect", name);
  }
  write_all(file->fd(), text, name);
  if (::fsync(file->fd()) != 0) throw_file_error("cannot write", name);
  if (!file->close()) throw std::system_error(errno, std::generic_category(), name);
  if (const int error = file->rename_to(name, SafeFile::Replace::kYes)) {
    errno = error;
    throw_file_error("cannot replace", name);
  }
}

// Makes the renames of the key files durable before the pair is stored.
void sync_working_directory() {
  UniqueFd folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
    throw_file_error("cannot write", "the working directory");
  }
}

// Removes what a killed run left of its key file writes: its temporaries, and those of earlier
// versions (".<key file>.<pid>.tmp").
void remove_stale_key_files() {
  remove_stale_temporaries(AT_FDCWD);
  for (const char* name : {kSecretKeyFile, kPublicKeyFile}) {
    remove_stale_files(AT_FDCWD, "." + std::string(name) + ".");
  }
}

[[noreturn]] void reject_key_file(const char* name, const char* problem) {
  throw Error(std::string("the key file \"") + name + "\" " + problem + "; nothing was stored");
}

RsaKey import_key_file(std::string_view text, const char* name, bool private_key) {
  auto decoded = rsa_helper::decode_key_text(text);
  if (!decoded) reject_key_file(name, "does not hold a key text (pairs of hexadecimal digits)");
  const SecretBytes der(std::move(*decoded));
  try {
    return private_key ? rsa_helper::import_private_key_der(der.get())
                       : rsa_helper::import_public_key_der(der.get());
  } catch (const CryptoError&) {
    reject_key_file(
        name, private_key ? "does not hold an RSA private key" : "does not hold an RSA public key");
  }
}

// The key files are stored only when they make a usable key pair: a run that reports success
// must leave the node with keys it can sign and decrypt with.
void check_key_files(std::string_view private_text, std::string_view public_text) {
  const RsaKey private_key = import_key_file(private_text, kSecretKeyFile, true);
  // A node is known by its key for its whole life; a short one could be factored.
  if (private_key.bits() < rsa_helper::kRsaBits) {
    reject_key_file(kSecretKeyFile, ("holds a key of " + std::to_string(private_key.bits()) +
                                     " bits, fewer than the " +
                                     std::to_string(rsa_helper::kRsaBits) + " of a node key")
                                        .c_str());
  }
  const RsaKey public_key = import_key_file(public_text, kPublicKeyFile, false);
  if (!(rsa_helper::public_half(private_key) == public_key)) {
    reject_key_file(kPublicKeyFile, "does not hold the public key of the key in \"secret_key\"");
  }
}

void generate_keys() {
  say("setup: generate RSA keys");
  const KeyPair pair = rsa_helper::generate_rsa_keypair(rsa_helper::kRsaBits);
  const SecretString private_text(
      rsa_helper::to_key_text(SecretBytes(rsa_helper::private_key_der(pair.private_key)).get()));
  const std::string public_text =
      rsa_helper::to_key_text(rsa_helper::public_key_der(pair.public_key));
  // The files first: a stored pair means the keys are done, so a run that ends between the two
  // steps must leave no stored pair, and the next run then takes the pair from the files.
  replace_key_file(kSecretKeyFile, private_text.get(), true);
  replace_key_file(kPublicKeyFile, public_text, false);
  sync_working_directory();
  database_query::set_rsa_hex_keys(private_text.get(), public_text);
}

// The key text in its one canonical form (lowercase hex of the DER bytes, nothing else), so
// that the node recognises its own key wherever the text is compared. `text` decodes.
SecretString canonical_key_text(std::string_view text) {
  const SecretBytes der(std::move(*rsa_helper::decode_key_text(text)));
  return SecretString(rsa_helper::to_key_text(der.get()));
}

// A secret file that group or others may read is narrowed to its owner, with one warning line.
// Symbolic links and anything but a regular file are left alone.
void make_owner_only(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  if (::fchmod(file.get(), info.st_mode & S_IRWXU) != 0) throw_file_error("cannot protect", path);
  say("#Warning: " + path + " was open to group or others; it is now readable by its owner only");
}

// The node's folders and the files in them are its owner's alone: a folder that group or others
// may use is narrowed to its owner, with one warning line, and so are the files in it that they
// may use, with one warning line for them all. Symbolic links and what they lead to are left
// alone, as is a folder that is missing.
void make_folder_owner_only(const std::string& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0) return;
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    if (::fchmod(folder.get(), info.st_mode & S_IRWXU) != 0)
      throw_file_error("cannot protect", path);
    say("#Warning: " + path + " was open to group or others; it is now open to its owner only");
  }
  const int listing_fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  std::size_t narrowed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    UniqueFd file(
        ::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat file_info {};
    if (file.get() < 0 || ::fstat(file.get(), &file_info) != 0 || !S_ISREG(file_info.st_mode) ||
        (file_info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
      continue;
    }
    if (::fchmod(file.get(), file_info.st_mode & S_IRWXU) != 0) {
      throw_file_error("cannot protect", path + "/" + entry->d_name);
    }
    ++narrowed;
  }
  if (narrowed > 0) {
    say("#Warning: " + std::to_string(narrowed) + " files in " + path +
        " were open to group or others; they are now readable by their owner only");
  }
}

// The node's folders: "data", "data/local" and "trans".
void protect_node_folders() {
  const std::string local = node_files::local_data_folder();
  make_folder_owner_only(std::filesystem::path(local).parent_path().string());
  make_folder_owner_only(local);
  make_folder_owner_only(kTranslationFolder);
}

void provide_key_pair() {
  if (rsa_helper::get_rsa_keypair(true)) {
    say("setup: load RSA keys");
    make_owner_only(database_connection::get_database_file_path());
    make_owner_only(kSecretKeyFile);
    return;
  }
  remove_stale_key_files();
  const std::optional<SecretBytes> private_text = read_key_file(kSecretKeyFile);
  const std::optional<SecretBytes> public_text =
      private_text ? read_key_file(kPublicKeyFile) : std::nullopt;
  if (!public_text) {
    generate_keys();
    return;
  }
  say("setup: reuse existing RSA keys");
  check_key_files(as_text(private_text->get()), as_text(public_text->get()));
  database_query::set_rsa_hex_keys(canonical_key_text(as_text(private_text->get())).get(),
                                   canonical_key_text(as_text(public_text->get())).get());
}

// Locks the program directory, which holds the node database, so that one setup run at a time
// works on a node (the folder, as a lock file would be one more file in it); a run that finds it
// locked waits for the other to end, for a bounded time.
FileLock lock_node() {
  const std::string path = locator::module_path();
  auto lock = FileLock::acquire(path, kLockWait);
  if (!lock) {
    throw Error("another setup run is still busy with the node in " + path + " after " +
                std::to_string(kLockWait.count() / 1000) + " s");
  }
  return std::move(*lock);
}

// Records what the IP responder reports. Without an answer the address the node has is kept (a
// user may have set it, and a failed lookup is no news about it); only a node without one (or
// with the fallback itself) gets "127.0.0.1". Returns the address the node is left with.
std::string record_address(const helpers::IpResponder& responder) {
  if (const auto found = helpers::find_public_ip(responder)) {
    static_cast<void>(configuration::set_configuration_value("ip", *found));
    return *found;
  }
  const std::string fallback = "127.0.0.1";
  const auto stored = database_connection::query_one(
      "SELECT value FROM configuration_string WHERE name = 'ip' ORDER BY rowid LIMIT 1");
  // A fresh node's 127.0.0.1 is the same fallback: recorded again, without the line.
  if (stored && stored->is_text() && !stored->as_text().empty() && stored->as_text() != fallback) {
    say("setup: no address from the IP responder; keeping the recorded ip", stored->as_text());
    return stored->as_text();
  }
  static_cast<void>(configuration::set_configuration_value("ip", fallback));
  return fallback;
}

void print_notice(const std::string& address) {
  const std::string executable(kNodeExecutable);
  say("IMPORTANT NOTICE!");
  say("Your public ip address was set to:", address);
  // Read only now: a missing setting's warning comes right before the line that shows it.
  const auto port = configuration::get_configuration_value("port");
  say("Your public port was set to:", port ? to_piece(*port) : std::string("None"));
  say("You need to verify if this is the ip:port you want to use,");
  say("and route the incoming traffic to this local PC!");
  say("To change ip or port, use these commands:");
  say(executable + " -p ip 123.1.2.3");
  say(executable + " -p port 20000");
  say("");
  say("You can check the routing by starting the listener and run:");
  say(executable + " -test");
}

void run(const helpers::IpResponder& responder) {
  say("[setup]");
  say("Welcome to the korvane setup!");
  // Owner-only from the start, whatever the umask.
  if (::mkdir(kTranslationFolder, S_IRWXU) == 0) {
    if (::chmod(kTranslationFolder, S_IRWXU) != 0)
      throw_file_error("cannot protect", kTranslationFolder);
  } else if (errno != EEXIST || !std::filesystem::is_directory(kTranslationFolder)) {
    throw std::filesystem::filesystem_error("cannot create directory", kTranslationFolder,
                                            std::error_code(errno, std::generic_category()));
  }
  protect_node_folders();
  if (!database_connection::database_exists()) {
    say("setup: generate database");
    generate_database::create_software_database();
  }
  provide_key_pair();
  print_notice(record_address(responder));
}

}  // namespace

void setup() { setup(helpers::IpResponder{}); }

void setup(const helpers::IpResponder& responder) {
  const FileLock lock = lock_node();
  run(responder);
}

int main(int argc, char** argv) { return main(argc, argv, helpers::IpResponder{}); }

int main(int argc, char** argv, const helpers::IpResponder& responder) {
  try {
    const FileLock lock = lock_node();
    if (argc > 1 && std::string_view(argv[1]) == "--generate" &&
        !database_connection::database_exists()) {
      generate_database::create_software_database();
    }
    run(responder);
    return 0;
  } catch (const std::exception& e) {
    say("#Error:", e.what());
    return 1;
  }
}

}  // namespace korvane::setup
