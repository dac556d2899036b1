#include "korvane/setup/setup.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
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
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/file_lock.hpp"
#include "korvane/util/stale_files.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::setup {

namespace {

constexpr const char* kSecretKeyFile = "secret_key";
constexpr const char* kPublicKeyFile = "public_key";
constexpr const char* kTranslationFolder = "trans";
// How long a setup run waits for another one on the same node to end.
constexpr std::chrono::milliseconds kLockWait{30000};
#ifdef _WIN32
constexpr std::string_view kNodeExecutable = "./korvane.exe";
#else
constexpr std::string_view kNodeExecutable = "./korvane";
#endif

// Wipes a private key text when the run is done with it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

[[noreturn]] void throw_file_error(const std::string& what, const std::string& name) {
  throw std::system_error(errno, std::generic_category(), what + " \"" + name + "\"");
}

// The whole content of a key file in the working directory; absent only when it is missing.
std::optional<std::string> read_key_file(const std::string& name) {
  UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_file_error("cannot open", name);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("cannot read", name);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return text;
}

void write_all(int fd, std::string_view text, const std::string& name) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("cannot write", name);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Replaces the key file `name` in the working directory: the text goes into a new file beside
// it, named after this process, which is made durable and then takes the old file's place in
// one step. A symbolic link of that name is replaced, never written through. A secret's file is
// readable and writable by its owner only from its creation on, whatever the old file allowed.
void replace_key_file(const std::string& name, std::string_view text, bool secret) {
  const std::string temporary = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());  // a leftover of an earlier process with the same id
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       secret ? S_IRUSR | S_IWUSR : 0644));
  if (file.get() < 0) throw_file_error("cannot create a file beside", name);
  try {
    if (secret && ::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
      throw_file_error("cannot protect", name);
    }
    write_all(file.get(), text, name);
    if (::fsync(file.get()) != 0) throw_file_error("cannot write", name);
    if (!file.close()) throw std::system_error(errno, std::generic_category(), name);
    if (::rename(temporary.c_str(), name.c_str()) != 0) throw_file_error("cannot replace", name);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// Makes the renames of the key files durable before the pair is stored.
void sync_working_directory() {
  UniqueFd folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
    throw_file_error("cannot write", "the working directory");
  }
}

// Removes what a killed run left of its key file writes.
void remove_stale_key_files() {
  for (const char* name : {kSecretKeyFile, kPublicKeyFile}) {
    remove_stale_files(AT_FDCWD, "." + std::string(name) + ".");
  }
}

[[noreturn]] void reject_key_file(const char* name, const char* problem) {
  throw Error(std::string("the key file \"") + name + "\" " + problem + "; nothing was stored");
}

RsaKey import_key_file(const std::string& text, const char* name, bool private_key) {
  auto der = rsa_helper::decode_key_text(text);
  if (!der) reject_key_file(name, "does not hold a key text (pairs of hexadecimal digits)");
  try {
    RsaKey key = private_key ? rsa_helper::import_private_key_der(*der)
                             : rsa_helper::import_public_key_der(*der);
    OPENSSL_cleanse(der->data(), der->size());
    return key;
  } catch (const CryptoError&) {
    OPENSSL_cleanse(der->data(), der->size());
    reject_key_file(
        name, private_key ? "does not hold an RSA private key" : "does not hold an RSA public key");
  }
}

// The key files are stored only when they make a usable key pair: a run that reports success
// must leave the node with keys it can sign and decrypt with.
void check_key_files(const std::string& private_text, const std::string& public_text) {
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
  Bytes private_der = rsa_helper::private_key_der(pair.private_key);
  std::string private_text = rsa_helper::to_key_text(private_der);
  const WipeOnExit wipe(private_text);
  OPENSSL_cleanse(private_der.data(), private_der.size());
  const std::string public_text =
      rsa_helper::to_key_text(rsa_helper::public_key_der(pair.public_key));
  // The files first: a stored pair means the keys are done, so a run that ends between the two
  // steps must leave no stored pair, and the next run then takes the pair from the files.
  replace_key_file(kSecretKeyFile, private_text, true);
  replace_key_file(kPublicKeyFile, public_text, false);
  sync_working_directory();
  database_query::set_rsa_hex_keys(private_text, public_text);
}

// The key text in its one canonical form (lowercase hex of the DER bytes, nothing else), so
// that the node recognises its own key wherever the text is compared. `text` decodes.
std::string canonical_key_text(std::string_view text) {
  Bytes der = *rsa_helper::decode_key_text(text);
  std::string canonical = rsa_helper::to_key_text(der);
  OPENSSL_cleanse(der.data(), der.size());
  return canonical;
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

void provide_key_pair() {
  if (rsa_helper::get_rsa_keypair(true)) {
    say("setup: load RSA keys");
    make_owner_only(database_connection::get_database_file_path());
    make_owner_only(kSecretKeyFile);
    return;
  }
  remove_stale_key_files();
  std::string private_text;
  const WipeOnExit wipe(private_text);
  std::optional<std::string> public_text;
  if (auto text = read_key_file(kSecretKeyFile)) {
    private_text = std::move(*text);
    OPENSSL_cleanse(text->data(), text->size());
    public_text = read_key_file(kPublicKeyFile);
  }
  if (!public_text) {
    generate_keys();
    return;
  }
  say("setup: reuse existing RSA keys");
  check_key_files(private_text, *public_text);
  std::string private_canonical = canonical_key_text(private_text);
  const WipeOnExit wipe_canonical(private_canonical);
  database_query::set_rsa_hex_keys(private_canonical, canonical_key_text(*public_text));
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
  std::filesystem::create_directory(kTranslationFolder);
  if (!database_connection::database_exists()) {
    say("setup: generate database");
    generate_database::create_software_database();
  }
  provide_key_pair();
  const std::string address = helpers::get_public_ip(responder);
  database_connection::update("UPDATE configuration_string SET value = ? WHERE name = ?",
                              {address, "ip"});
  print_notice(address);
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
