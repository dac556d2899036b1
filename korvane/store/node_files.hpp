// Every file and folder of a node, by name, with the base each one resolves against. Two bases
// meet in a node: the program directory (locator::module_path()) and the process's working
// directory. In normal use both are the node's directory; when they differ, each operation keeps
// its own base, so the choice is spelled out here, next to the name, and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvane/util/export.hpp"

namespace korvane::node_files {

// ---- The node database (program directory) ----

inline constexpr const char* kDatabaseFileName = "korvane.db";

// The node database file: the program directory joined with "korvane.db".
KORVANE_EXPORT std::string database_file();

// Any other database file opened by name (the address translation files): the program directory
// joined with `relative_path`; an absolute path stays as given.
KORVANE_EXPORT std::string database_file(std::string_view relative_path);

// ---- Encrypted data files ----

// The folder of the node's own encrypted data files, relative to a base.
inline constexpr const char* kLocalDataFolder = "data/local";

// "<name>.aes", the file name of an owned item's encrypted data.
KORVANE_EXPORT std::string local_data_file_name(std::string_view data_name);

// The folder "data/local" below the program directory, where insertion writes.
KORVANE_EXPORT std::string local_data_folder();

// "data/local/<name>.aes" below the program directory: the file insertion wrote, as the swap
// candidate choice measures it.
KORVANE_EXPORT std::string local_data_file(std::string_view data_name);

// "data/local/<name>.aes" relative to the working directory, as the owned file size and the
// owned data report measure it (and name it in their missing-file warning).
KORVANE_EXPORT std::string local_data_file_in_working_directory(std::string_view data_name);

// ---- The data folder walk (working directory) ----

// The disk space totals walk this folder; every path they form begins with it.
inline constexpr const char* kDataFolder = "./data/";
// A path of the walk that begins with this text is owned data (a plain prefix test, so
// "./data/localfoo/x" is owned too); any other path is shared data.
inline constexpr const char* kOwnedDataPrefix = "./data/local";

// ---- Address translation files ----
//
// Both files of an item lie in "trans". Their existence tests and the setup run's creation of
// the folder resolve against the working directory; opening them (database_file above) resolves
// the same relative path against the program directory.

inline constexpr const char* kTranslationFolder = "trans";

// "<name>_tr" and "<name>_sub": the data names under which the two files are published.
KORVANE_EXPORT std::string translation_name(std::string_view data_name);
KORVANE_EXPORT std::string substitution_name(std::string_view data_name);
// "<name>_tr.atf" and "<name>_sub.atf".
KORVANE_EXPORT std::string translation_file_name(std::string_view data_name);
KORVANE_EXPORT std::string substitution_file_name(std::string_view data_name);
// "trans/<name>_tr.atf" and "trans/<name>_sub.atf" (relative).
KORVANE_EXPORT std::string translation_file(std::string_view data_name);
KORVANE_EXPORT std::string substitution_file(std::string_view data_name);

// ---- Key files (working directory) ----

// The node's private key text, and its public key text, as the setup run reads and writes them.
inline constexpr const char* kSecretKeyFile = "secret_key";
inline constexpr const char* kPublicKeyFile = "public_key";
// The file `korvane serve` holds locked while it runs, so that one daemon serves a node.
inline constexpr const char* kServeLockFile = "korvane-serve.lock";

// ---- All of them ----

// The node's own files and folders as absolute paths (not resolved): the node database with
// its journal, WAL and shared-memory files, the data folder, the translation folder, the two
// key files and the daemon's lock file, each below the program directory and below the working
// directory (once when the two are the same). Writing to any of them, or replacing a folder that
// holds one, damages the node. Paths that do not exist (yet) are listed too.
KORVANE_EXPORT std::vector<std::string> own_paths();

}  // namespace korvane::node_files
