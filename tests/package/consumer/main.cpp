// Creates a node database in the folder given as first argument and reads a setting back, so
// that the library and every library it needs are linked and work.
#include <iostream>
#include <variant>

#include <korvane/crypto/rsa_helper.hpp>
#include <korvane/store/configuration.hpp>
#include <korvane/store/database_connection.hpp>
#include <korvane/store/generate_database.hpp>
#include <korvane/store/locator.hpp>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  korvane::locator::set_module_path(argv[1]);
  korvane::generate_database::create_software_database();
  const auto port = korvane::configuration::get_configuration_value("port");
  const bool ok = port && std::get<std::int64_t>(*port) == 46000 &&
                  korvane::rsa_helper::to_key_text(korvane::Bytes{0xab}) == "ab";
  std::cout << (ok ? "consumer ok" : "consumer failed") << std::endl;
  return ok ? 0 : 1;
}
