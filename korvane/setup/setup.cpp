#include "korvane/setup/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "korvane/store/node_files.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/internal/fd_io.hpp"
#include "korvane/util/secret.hpp"
#include "korvane/util/unique_fd.hpp"

namespace korvane::setup {

namespace {

using node_files::kPublicKeyFile;
using node_files::kSecretKeyFile;
using node_files::kTranslationFolder;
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

// Writes "public_key", replacing any content.
void write_public_file(const std::string& name, std::string_view text) {
  UniqueFd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) throw_file_error("cannot create", name);
  write_all(file.get(), text, name);
  if (!file.close()) throw std::system_error(errno, std::generic_category(), name);
}

// Writes "secret_key" so that it is never readable by others, not even for an instant: the text
// goes into a new owner-only file beside it, which then takes the old file's place in one step.
// Permissions of an existing file are never relied on.
void write_secret_file(const std::string& name, std::string_view text) {
  std::string temporary = "." + name + ".XXXXXX";
  UniqueFd file(::mkstemp(temporary.data()));
  if (file.get() < 0) throw_file_error("cannot create a file beside", name);
  try {
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) throw_file_error("cannot protect", name);
    write_all(file.get(), text, name);
    if (::fsync(file.get()) != 0) throw_file_error("cannot write", name);
    if (!file.close()) throw std::system_error(errno, std::generic_category(), name);
    if (::rename(temporary.c_str(), name.c_str()) != 0) throw_file_error("cannot replace", name);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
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
  database_query::set_rsa_hex_keys(private_text.get(), public_text);
  write_secret_file(kSecretKeyFile, private_text.get());
  write_public_file(kPublicKeyFile, public_text);
}

void provide_key_pair() {
  if (rsa_helper::get_rsa_keypair(true)) {
    say("setup: load RSA keys");
    return;
  }
  const std::optional<SecretBytes> private_text = read_key_file(kSecretKeyFile);
  const std::optional<SecretBytes> public_text =
      private_text ? read_key_file(kPublicKeyFile) : std::nullopt;
  if (!public_text) {
    generate_keys();
    return;
  }
  say("setup: reuse existing RSA keys");
  check_key_files(as_text(private_text->get()), as_text(public_text->get()));
  database_query::set_rsa_hex_keys(as_text(private_text->get()), as_text(public_text->get()));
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

}  // namespace

void setup() { setup(helpers::IpResponder{}); }

void setup(const helpers::IpResponder& responder) {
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

int main(int argc, char** argv) { return main(argc, argv, helpers::IpResponder{}); }

int main(int argc, char** argv, const helpers::IpResponder& responder) {
  try {
    if (argc > 1 && std::string_view(argv[1]) == "--generate" &&
        !database_connection::database_exists()) {
      generate_database::create_software_database();
    }
    setup(responder);
    return 0;
  } catch (const std::exception& e) {
    say("#Error:", e.what());
    return 1;
  }
}

}  // namespace korvane::setup
