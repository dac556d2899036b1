/*
 * Covers two helpers for owned items: the file names derived from an item's name, with the test
 * that tells a folder item by its recorded original name, and the decoding of hex secrets, as they
 * are stored, into cipher bytes. Both tests call the functions directly, with no fixture. The
 * second runs one table of stored values through the decoder and compares the fault, the byte
 * count or the refused length.
 */
#include "korvane/store/owned_item.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace korvane {
namespace {

using owned_item::DecodedSecret;
using owned_item::StoredSecret;

TEST(OwnedItemTest, FolderItemsAreThoseRecordedUnderTheirArchiveName) {
  EXPECT_EQ("tree.aes", owned_item::data_file_name("tree"));
  EXPECT_EQ("tree.tar.gz", owned_item::folder_archive_name("tree"));
  EXPECT_TRUE(owned_item::is_folder_item("tree", "tree.tar.gz"));
  // The whole name has to match. "xtree.tar.gz" ends with the archive name and "tree.tar.gzx"
  // begins with it, so a suffix or prefix test would wrongly accept one of them.
  for (const char* original : {"tree", "tree.tar", "other.tar.gz", "xtree.tar.gz", "tree.tar.gzx",
                               "tree.tar.gz.tar.gz", ""}) {
    EXPECT_FALSE(owned_item::is_folder_item("tree", original)) << original;
  }
}

TEST(OwnedItemTest, StoredSecretsDecodeOnlyAsTheCipherTakesThem) {
  const std::string key16(32, 'a');
  const std::string key24(48, 'b');
  struct Case {
    Value stored;
    StoredSecret which;
    DecodedSecret::Fault fault;
    // Not compared for kNotHex.
    std::size_t size;  // of the bytes, or the refused length
  };
  // Two hex digits make a byte: 48 digits give 24 bytes, good for a key but refused for a counter
  // block, and 30 digits give 15, valid hex of no accepted length. A trailing line end is dropped
  // first. A blob is refused even when it holds 16 raw bytes, since only hex text counts.
  const Case cases[] = {
      {Value(key16), StoredSecret::kKey, DecodedSecret::Fault::kNone, 16},
      {Value(key24 + "\r\n"), StoredSecret::kKey, DecodedSecret::Fault::kNone, 24},
      {Value(key16 + "\n"), StoredSecret::kCounterBlock, DecodedSecret::Fault::kNone, 16},
      {Value(key24), StoredSecret::kCounterBlock, DecodedSecret::Fault::kBadLength, 24},
      {Value(std::string(30, 'a')), StoredSecret::kKey, DecodedSecret::Fault::kBadLength, 15},
      {Value("zz"), StoredSecret::kKey, DecodedSecret::Fault::kNotHex, 0},
      {Value(), StoredSecret::kKey, DecodedSecret::Fault::kNotHex, 0},
      {Value(Bytes(16, 1)), StoredSecret::kKey, DecodedSecret::Fault::kNotHex, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const DecodedSecret decoded = owned_item::decode_stored(c.stored, c.which);
    EXPECT_EQ(c.fault, decoded.fault) << "case " << i;
    if (c.fault == DecodedSecret::Fault::kNone) {
      EXPECT_EQ(c.size, decoded.bytes.size());
    } else {
      // A refused secret hands out no bytes, not even those of valid hex with a bad length.
      EXPECT_EQ(0u, decoded.bytes.size());
      if (c.fault == DecodedSecret::Fault::kBadLength) {
        EXPECT_EQ(c.size, decoded.length);
      }
    }
  }
}

}  // namespace
}  // namespace korvane
