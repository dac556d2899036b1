// Whole-process driver for the insertion and disk accounting benchmarks. The node directory
// NODE is both the program directory and the working directory.
//
//   korvane_tool init NODE                       create the node database with a dummy key pair
//   korvane_tool insert_file NODE NAME FOLDER FILE
//   korvane_tool insert_folder NODE NAME BASE FOLDER REGEX   (silent)
//   korvane_tool shared_size NODE                prints get_shared_files_size()
//   korvane_tool owned_size NODE                 prints get_owned_files_size()
//   korvane_tool restore NODE NAME DEST          restore_owned_data (DEST relative to NODE)
//   korvane_tool check NODE NAME                 check_owned_data; status 1 when it fails
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "korvane/insert/insert_data.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"

namespace {

int usage() {
  std::cerr << "usage: korvane_tool "
               "init|insert_file|insert_folder|shared_size|owned_size|restore|check NODE "
               "[ARGS...]\n";
  return 2;
}

int run(const std::string& command, int argc, char** argv) {
  using namespace korvane;
  if (command == "init" && argc == 0) {
    generate_database::create_software_database();
    database_query::set_rsa_hex_keys("00", "00");
  } else if (command == "insert_file" && argc == 3) {
    insert_data::insert_file(argv[0], argv[1], argv[2]);
  } else if (command == "insert_folder" && argc == 4) {
    insert_data::insert_folder(argv[0], argv[1], argv[2], argv[3], /*silent=*/true);
  } else if (command == "shared_size" && argc == 0) {
    std::cout << database_query::get_shared_files_size() << '\n';
  } else if (command == "owned_size" && argc == 0) {
    std::cout << database_query::get_owned_files_size() << '\n';
  } else if (command == "restore" && argc == 2) {
    restore_data::restore_owned_data(argv[0], argv[1]);
  } else if (command == "check" && argc == 1) {
    const restore_data::CheckResult result = restore_data::check_owned_data(argv[0]);
    if (!result.ok) {
      std::cerr << "korvane_tool: check failed: " << result.reason << '\n';
      return 1;
    }
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  try {
    const std::filesystem::path node = std::filesystem::absolute(argv[2]);
    std::filesystem::current_path(node);
    korvane::locator::set_module_path(node);
    return run(argv[1], argc - 3, argv + 3);
  } catch (const std::exception& e) {
    std::cerr << "korvane_tool: " << e.what() << '\n';
    return 1;
  }
}
