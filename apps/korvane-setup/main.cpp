// korvane-setup: prepares a node directory (database, key pair, public address) once.
#include <cstdio>
#include <string_view>

#include "korvane/setup/setup.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: korvane-setup [--generate]\n"
    "\n"
    "Prepares the node in the folder this program is in, once: creates the node database\n"
    "(with --generate, when it is missing), provides the node's key pair (from the files\n"
    "secret_key and public_key there, or newly generated), asks an IP responder for the\n"
    "public address and prints the commands that set the address and port.\n"
    "\n"
    "Options:\n"
    "  --generate  create the node database when it is missing\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n";

// Help and version are answered before anything else: neither touches the node or the network.
// A failed write is an error, as for every output of these programs.
int answer(const char* text) {
  const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return answer(kUsage);
    if (argument == "--version") return answer("korvane-setup " KORVANE_VERSION "\n");
  }
  return korvane::setup::main(argc, argv);
}
