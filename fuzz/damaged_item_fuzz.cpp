// A folder item's encrypted data file, damaged, then checked and restored. The item is made
// once by the library (a node in a scratch folder); the input says how to damage its data
// file. check must say ok only when the file decrypts (independently, with the stored key) to
// a stream that a strict gunzip takes whole: every member complete, with its CRC and length,
// nothing else after the last one. A restore must succeed exactly when the check does.
//
// Input: a byte of mode, then operations of four bytes each (kind, position in two bytes,
// value). Mode bit 0 set: the operations damage the encrypted file as it lies. Clear: they
// damage the decrypted archive, which is then sealed again under the item's own key, so that
// only the archive's own checks can tell. Kinds: 0 flips the bits of `value` in the byte at
// `position`; 1 cuts `value` + 1 bytes off the end; 2 inserts `value` at `position`; 3 keeps
// the first `position` bytes only.
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/insert/insert_data.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/store/locator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

constexpr const char* kItem = "item";

struct StoredItem {
  fs::path data_file;
  Bytes sealed;   // the data file as insertion wrote it
  Bytes archive;  // its decrypted content, the .tar.gz
  std::optional<encryption::CipherHelper> cipher;
};

Bytes stored_hex(const char* column) {
  const auto value = database_connection::query_one(
      std::string("SELECT ") + column + " FROM data_owned WHERE name = ?", {kItem});
  return *rsa_helper::decode_key_text(value->as_text());
}

// A node with one folder item of two small files, made on the first call.
const StoredItem& stored_item() {
  static const StoredItem item = [] {
    const fs::path node = fuzz::scratch_dir() / "node";
    fs::create_directories(node / "base" / "folder" / "sub");
    locator::set_module_path(node);
    generate_database::create_software_database();
    fuzz::write_file(node / "base" / "folder" / "a.txt", to_bytes("first file\n"));
    std::string words;
    for (int i = 0; words.size() < 3000; ++i) words += "node swap finger " + std::to_string(i);
    fuzz::write_file(node / "base" / "folder" / "sub" / "b.txt", to_bytes(words));
    insert_data::insert_folder(kItem, (node / "base").string(), "folder", ".*", true);
    StoredItem made;
    made.data_file = node / "data" / "local" / (std::string(kItem) + ".aes");
    made.sealed = fuzz::read_file(made.data_file);
    const Bytes key = stored_hex("key");
    const Bytes iv = stored_hex("iv");
    made.cipher.emplace(key, ByteView(iv));
    made.archive = made.cipher->decrypt(made.sealed, true);
    return made;
  }();
  return item;
}

// Applies up to eight operations of the input to `bytes`; four zero bytes end them early.
void damage(Bytes& bytes, fuzz::FuzzInput& input) {
  for (int step = 0; step < 8; ++step) {
    const std::uint8_t kind = input.byte();
    const std::uint16_t position = input.u16();
    const std::uint8_t value = input.byte();
    if (kind == 0 && position == 0 && value == 0) break;
    switch (kind % 4) {
      case 0:
        if (!bytes.empty()) bytes[position % bytes.size()] ^= value;
        break;
      case 1:
        bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), value + 1u));
        break;
      case 2:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(position % (bytes.size() + 1)),
                     value);
        break;
      default:
        bytes.resize(std::min<std::size_t>(bytes.size(), position));
        break;
    }
  }
}

// True when `data` is one or more complete gzip members and nothing else.
bool strict_gunzip(ByteView data) {
  if (data.empty()) return false;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fuzz::fail("cannot set up inflation");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  Bytef out[16384];
  bool whole = false;
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) {
        whole = true;
        break;
      }
      if (inflateReset(&z) != Z_OK) break;
    } else if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
      break;  // an error, or the input ended inside a member
    }
  }
  inflateEnd(&z);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const StoredItem& item = stored_item();
  fuzz::FuzzInput input(data, size);
  const bool as_lying = input.byte() & 1;
  Bytes file = as_lying ? item.sealed : item.archive;
  damage(file, input);
  if (!as_lying) file = item.cipher->encrypt(file, true);
  fuzz::write_file(item.data_file, file);

  bool readable = false;
  if (file.size() >= encryption::s_random_aes_bytes) {
    readable = strict_gunzip(item.cipher->decrypt(file, true));
  }
  const restore_data::CheckResult checked = restore_data::check_owned_data(kItem);
  if (checked.ok && !readable) fuzz::fail("check passes a data file that does not gunzip whole");

  const fs::path out = fuzz::scratch_dir() / "out";
  fs::remove_all(out);
  bool restored = true;
  try {
    restore_data::restore_owned_data(kItem, out);
  } catch (const restore_data::RestoreError&) {
    restored = false;
  }
  if (restored != checked.ok) fuzz::fail("restore and check disagree");
  if (!restored && fs::exists(out)) fuzz::fail("a failed restore left its destination");
  fs::remove_all(out);
  return 0;
}
