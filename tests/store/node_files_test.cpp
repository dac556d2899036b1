#include "korvane/store/node_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvane/store/locator.hpp"

namespace korvane {
namespace {

// The names are what other nodes, the setup run and earlier versions of the node find on disk;
// the base says whether a name is resolved against the program directory or left relative to
// the working directory.
TEST(NodeFilesTest, NamesAndTheirBases) {
  locator::set_module_path("/opt/node");
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"node database", node_files::database_file(), "/opt/node/korvane.db"},
      {"file opened by name", node_files::database_file("trans/x_tr.atf"),
       "/opt/node/trans/x_tr.atf"},
      {"absolute file opened by name", node_files::database_file("/tmp/x.atf"), "/tmp/x.atf"},
      {"data folder written by insertion", node_files::local_data_folder(), "/opt/node/data/local"},
      {"data file measured by the swap choice", node_files::local_data_file("a b"),
       "/opt/node/data/local/a b.aes"},
      {"data file measured by the records", node_files::local_data_file_in_working_directory("a b"),
       "data/local/a b.aes"},
      {"data file name", node_files::local_data_file_name("a b"), "a b.aes"},
      {"translation name", node_files::translation_name("a"), "a_tr"},
      {"substitution name", node_files::substitution_name("a"), "a_sub"},
      {"translation file", node_files::translation_file("a"), "trans/a_tr.atf"},
      {"substitution file", node_files::substitution_file("a"), "trans/a_sub.atf"},
      {"walked data folder", node_files::kDataFolder, "./data/"},
      {"owned data prefix", node_files::kOwnedDataPrefix, "./data/local"},
      {"secret key file", node_files::kSecretKeyFile, "secret_key"},
      {"public key file", node_files::kPublicKeyFile, "public_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
}

}  // namespace
}  // namespace korvane
