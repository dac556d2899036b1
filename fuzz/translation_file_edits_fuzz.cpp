// The translation file readers on a valid file that the library wrote, changed by the input:
// each three bytes are an offset (two bytes, little-endian, wrapping at the file's size) and the
// byte to put there; a last single byte cuts the file to that many 256ths of its size.
#include "fuzz/translation_file_support.hpp"
#include "korvane/store/database_connection.hpp"

namespace {

korvane::Bytes& valid_file() {
  static korvane::Bytes bytes;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace korvane;
  const auto file = fuzz::scratch_dir() / "valid.atf";
  address_registry::create_tr_sub_database_file(file.string());
  Connection connection(file.string());
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    connection.execute("INSERT INTO address (pubkey, ip, port) VALUES (?, ?, ?)",
                       {"30820122300d06092a864886f70d0101" + n, "10.0.0." + n, "4600" + n});
    connection.execute("INSERT INTO other_tr_sub_address (pubkey, ip, port) VALUES (?, ?, ?)",
                       {"30820122300d06092a864886f70d0102" + n, "10.1.0." + n, "4610" + n});
  }
  connection.commit();
  valid_file() = fuzz::read_file(file);
  std::filesystem::remove(file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  Bytes bytes = valid_file();
  fuzz::FuzzInput input(data, size);
  for (std::size_t edits = size / 3; edits > 0; --edits) {
    const std::size_t offset = input.u16() % bytes.size();
    bytes[offset] = input.byte();
  }
  if (size % 3 == 1) bytes.resize(bytes.size() * input.byte() / 256);
  fuzz::read_translation_file(fuzz::scratch_dir() / "edited.atf", bytes);
  return 0;
}
