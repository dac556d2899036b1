#include "apps/korvane/node.hpp"

#include "apps/korvane/outcome.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/locator.hpp"
#include "korvane/util/error.hpp"

namespace fs = std::filesystem;

namespace korvane::cli {

namespace {

constexpr const char* kNoKeyPair = "the node has no key pair; run korvane-setup there first";

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

namespace {

// The node directory as a folder name: absolute, links resolved, no trailing separator.
fs::path node_directory(const std::optional<std::string>& directory) {
  if (!directory) return locator::module_path();
  fs::path path = fs::weakly_canonical(fs::absolute(*directory));
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

Node::Node(const std::optional<std::string>& directory)
    : start_(fs::current_path()), directory_(node_directory(directory)) {
  locator::set_module_path(directory_);
  if (!database_connection::database_exists()) {
    throw Failure("no node database in " + directory_.string() + "; run korvane-setup there first");
  }
  fs::current_path(directory_);
}

fs::path Node::from_command_line(const std::string& path) const { return start_ / fs::path(path); }

void Node::require_key_pair() const {
  // Only asks whether the texts are there: the private key text is never read.
  const auto present = database_connection::query_one(
      "SELECT privkey IS NOT NULL AND pubkey IS NOT NULL FROM rsa ORDER BY id DESC LIMIT 1");
  if (!present || int_or_absent(*present).value_or(0) == 0) throw Failure(kNoKeyPair);
}

std::string Node::public_key_text() const {
  const auto stored =
      database_connection::query_one("SELECT pubkey FROM rsa ORDER BY id DESC LIMIT 1");
  const std::string text = trimmed(stored ? text_or_absent(*stored).value_or("") : "");
  if (text.empty()) throw Failure(kNoKeyPair);
  // A key text that is not a public key (a private key put into the public key file, say) is
  // never shown.
  try {
    static_cast<void>(rsa_helper::import_public_key_text(text));
  } catch (const Error&) {
    throw Failure("the node's stored public key text does not hold an RSA public key");
  }
  return text;
}

}  // namespace korvane::cli
