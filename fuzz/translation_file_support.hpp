// Reading both tables of a translation file the way the node reads a file from elsewhere, and
// checking that nothing was created beside it.
#pragma once

#include <filesystem>

#include "fuzz/fuzz_support.hpp"
#include "korvane/registry/address_registry.hpp"

namespace korvane::fuzz {

inline void read_translation_file(const std::filesystem::path& file, ByteView bytes) {
  write_file(file, bytes);
  for (const bool other : {false, true}) {
    const AddressMap map = address_registry::load_adresses(file.string(), other);
    for (const AddressEntry& entry : map) {
      if (map.find(entry.pubkey) != &entry) fail("a key listed twice");
    }
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (std::filesystem::exists(file.string() + suffix)) fail("a file beside the translation file");
  }
  if (read_file(file) != Bytes(bytes.begin(), bytes.end())) fail("the file changed");
}

}  // namespace korvane::fuzz
