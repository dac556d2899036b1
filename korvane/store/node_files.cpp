/*
 * Composes the names and paths of a node's files from an item name, fixed suffixes and fixed
 * folders. Functions that go through locator yield paths below the program directory; those that
 * only use in_folder stay relative, so whoever opens them picks the base. own_paths lists the
 * node's files below both bases.
 */
#include "korvane/store/node_files.hpp"

#include <filesystem>

#include "korvane/store/locator.hpp"
#include "korvane/store/owned_item.hpp"

namespace korvane::node_files {

namespace {

constexpr std::string_view kTranslationSuffix = "_tr";
constexpr std::string_view kSubstitutionSuffix = "_sub";
constexpr std::string_view kTranslationExtension = ".atf";

std::string in_folder(std::string_view folder, std::string_view file_name) {
  std::string path(folder);
  path += '/';
  return path += file_name;
}

}  // namespace

std::string database_file() { return locator::create_path(kDatabaseFileName); }

// Joining with an absolute path replaces the base, which is how such a path stays as given. Unlike
// create_path, this overload leaves backslashes untouched.
std::string database_file(std::string_view relative_path) {
  return (std::filesystem::path(locator::module_path()) / relative_path).string();
}

std::string local_data_file_name(std::string_view data_name) {
  return owned_item::data_file_name(data_name);
}

std::string local_data_folder() { return locator::create_path(kLocalDataFolder); }

// Prefixes the relative form with the program directory, so both variants share one rule for the
// part below "data/local".
std::string local_data_file(std::string_view data_name) {
  return locator::create_path(local_data_file_in_working_directory(data_name));
}

std::string local_data_file_in_working_directory(std::string_view data_name) {
  return in_folder(kLocalDataFolder, local_data_file_name(data_name));
}

std::string translation_name(std::string_view data_name) {
  return std::string(data_name) += kTranslationSuffix;
}

std::string substitution_name(std::string_view data_name) {
  return std::string(data_name) += kSubstitutionSuffix;
}

std::string translation_file_name(std::string_view data_name) {
  return translation_name(data_name) += kTranslationExtension;
}

// Builds on substitution_name, so the published name and the file name cannot drift apart: "a"
// becomes "a_sub", then "a_sub.atf", and substitution_file turns that into "trans/a_sub.atf".
std::string substitution_file_name(std::string_view data_name) {
  return substitution_name(data_name) += kTranslationExtension;
}

std::string translation_file(std::string_view data_name) {
  return in_folder(kTranslationFolder, translation_file_name(data_name));
}

std::string substitution_file(std::string_view data_name) {
  return in_folder(kTranslationFolder, substitution_file_name(data_name));
}

std::vector<std::string> own_paths() {
  namespace fs = std::filesystem;
  std::vector<fs::path> bases{fs::absolute(locator::module_path()).lexically_normal()};
  const fs::path working = fs::current_path();
  // The comparison is textual, with no symlinks resolved, so two spellings of one directory count
  // as two bases. Each base contributes nine entries: 9 paths when they match, 18 otherwise.
  if (working != bases.front()) bases.push_back(working);
  const std::string database = kDatabaseFileName;
  std::vector<std::string> paths;
  for (const fs::path& base : bases) {
    for (const std::string& name :
         {database, database + "-journal", database + "-wal", database + "-shm",
          std::string("data"), std::string(kTranslationFolder), std::string(kSecretKeyFile),
          std::string(kPublicKeyFile), std::string(kServeLockFile)}) {
      // Nothing is checked on disk here, so a caller can guard a path before the node has created
      // it.
      paths.push_back((base / name).string());
    }
  }
  return paths;
}

}  // namespace korvane::node_files
