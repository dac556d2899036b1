// Helpers shared by the restore tests: inserting items quietly, planting data files, listing
// what a folder holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/crypto/sha256.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/util/stale_files.hpp"
#include "tests/insert/insert_support.hpp"

namespace korvane::testing {

inline void insert_file_quietly(const std::string& name, const std::string& folder,
                                const std::string& file) {
  capture_stdout([&] { insert_data::insert_file(name, folder, file); });
}

inline void insert_folder_quietly(const std::string& name, const std::string& base,
                                  const std::string& folder) {
  capture_stdout([&] { insert_data::insert_folder(name, base, folder, "", /*silent=*/true); });
}

inline std::filesystem::path data_file(const std::string& name) {
  return std::filesystem::path("data/local") / (name + ".aes");
}

// Records the SHA-256 of item `name`'s data file as it is now for its current version, as the
// upgrade of a node database made before the digests does.
inline void record_present_digest(const std::string& name) {
  Connection connection = database_connection::connect();
  connection.execute(
      "UPDATE data_owned_digest SET sha256 = ? WHERE (dataid, data_version) = "
      "(SELECT id, data_version FROM data_owned WHERE name = ?)",
      {encryption::sha256_hex(encryption::sha256_of_file(data_file(name))), name});
  connection.commit();
}

// Replaces item `name`'s encrypted data file by `plain` encrypted under the item's stored key
// and records the new file's digest, so that only the archive's own checks can tell; with
// `keep_digest` the digest of the replaced file stays.
inline void plant_plaintext(const std::string& name, const std::string& plain,
                            bool keep_digest = false) {
  const StoredItem item = stored_item(name);
  const Bytes key = *rsa_helper::decode_key_text(item.row.at(0).as_text());
  const Bytes iv = *rsa_helper::decode_key_text(item.row.at(1).as_text());
  const Bytes sealed =
      encryption::CipherHelper(key, ByteView(iv)).encrypt(to_bytes(plain), /*randomize=*/true);
  write_file(data_file(name), std::string(sealed.begin(), sealed.end()));
  if (!keep_digest) record_present_digest(name);
}

// Names of the entries of `folder` (not below it).
inline std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// True when `folder` holds a restore's temporary.
inline bool has_staging_leftover(const std::filesystem::path& folder) {
  for (const auto& name : entries_of(folder)) {
    // A folder is staged under a name of its own, a file as a safe file's temporary.
    if (name.starts_with(".korvane-restore-") || is_temporary_name(name)) return true;
  }
  return false;
}

}  // namespace korvane::testing
