// Helpers shared by the insertion tests: files, the stored item, its decryption.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::testing {

inline constexpr const char* kOwnPublicKey = "00aa11";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(text.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return text;
}

// The data_owned row of an item as the tests look at it.
struct StoredItem {
  Row row;           // key, iv, data_version, originalfilename, pubkey, address_translation_file
  std::string file;  // content of its encrypted data file, empty when there is none
  bool file_exists = false;
  friend bool operator==(const StoredItem&, const StoredItem&) = default;
};

inline StoredItem stored_item(const std::string& name) {
  StoredItem item;
  const Rows rows = database_connection::query_all(
      "SELECT key, iv, data_version, originalfilename, pubkey, address_translation_file "
      "FROM data_owned WHERE name = ?",
      {name});
  if (!rows.empty()) item.row = rows[0];
  const auto path = std::filesystem::path("data/local") / (name + ".aes");
  item.file_exists = std::filesystem::exists(path);
  if (item.file_exists) item.file = read_file(path);
  return item;
}

// The plaintext of an item's encrypted data file, decrypted with its stored key.
inline std::string decrypt_item(const std::string& name) {
  const StoredItem item = stored_item(name);
  const Bytes key = *rsa_helper::decode_key_text(item.row.at(0).as_text());
  const Bytes iv = *rsa_helper::decode_key_text(item.row.at(1).as_text());
  const encryption::CipherHelper cipher(key, ByteView(iv));
  const Bytes plain = cipher.decrypt(to_bytes(item.file), /*randomized=*/true);
  return std::string(plain.begin(), plain.end());
}

// A node directory with a database and a stored (dummy) key pair.
class InsertTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
    capture_stdout([] { database_query::set_rsa_hex_keys("00ff", kOwnPublicKey); });
  }
};

}  // namespace korvane::testing
