// Creates a node database in the folder given as first argument, reads a setting back and
// catches an error the library throws, so that the library and every library it needs are
// linked and work (with a shared library: that its types are the same on both sides).
#include <iostream>
#include <korvane/crypto/rsa_helper.hpp>
#include <korvane/store/configuration.hpp>
#include <korvane/store/database_connection.hpp>
#include <korvane/store/generate_database.hpp>
#include <korvane/store/locator.hpp>
#include <korvane/util/error.hpp>
#include <variant>

namespace {

bool library_error_caught() {
  try {
    korvane::rsa_helper::import_public_key_text("not a key text");
  } catch (const korvane::Error&) {
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  korvane::locator::set_module_path(argv[1]);
  korvane::generate_database::create_software_database();
  const auto port = korvane::configuration::get_configuration_value("port");
  const bool ok = port && std::get<std::int64_t>(*port) == 46000 &&
                  korvane::rsa_helper::to_key_text(korvane::Bytes{0xab}) == "ab" &&
                  library_error_caught();
  std::cout << (ok ? "consumer ok" : "consumer failed") << std::endl;
  return ok ? 0 : 1;
}
