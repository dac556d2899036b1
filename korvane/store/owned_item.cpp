/*
 * Holds the naming rules for an item's files and turns a stored secret back into bytes.
 * decode_stored strips one line end, decodes the text and then checks the length, reporting the
 * first step that fails.
 */
#include "korvane/store/owned_item.hpp"

#include <optional>
#include <utility>

#include "korvane/crypto/encryption.hpp"
#include "korvane/crypto/rsa_helper.hpp"

namespace korvane::owned_item {

namespace {

constexpr std::string_view kDataFileSuffix = ".aes";
constexpr std::string_view kFolderArchiveSuffix = ".tar.gz";

bool valid_length(StoredSecret which, std::size_t size) {
  if (which == StoredSecret::kCounterBlock) return size == encryption::kCounterBlockBytes;
  return size == 16 || size == 24 || size == 32;
}

}  // namespace

// The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
bool is_valid_data_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string data_file_name(std::string_view name) { return std::string(name) += kDataFileSuffix; }

std::string folder_archive_name(std::string_view name) {
  return std::string(name) += kFolderArchiveSuffix;
}

// The exact size matters: without it, name "x.tar.gz" with original "x.tar.gz" would pass both the
// prefix and the suffix test.
bool is_folder_item(std::string_view name, std::string_view original) {
  return original.size() == name.size() + kFolderArchiveSuffix.size() &&
         original.starts_with(name) && original.ends_with(kFolderArchiveSuffix);
}

std::string without_line_end(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n') || text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

const char* secret_name(StoredSecret which) {
  return which == StoredSecret::kKey ? "key" : "counter block";
}

DecodedSecret decode_stored(const Value& value, StoredSecret which) {
  DecodedSecret result;
  std::optional<Bytes> decoded;
  if (value.is_text()) decoded = rsa_helper::decode_key_text(without_line_end(value.as_text()));
  if (!decoded) {
    result.fault = DecodedSecret::Fault::kNotHex;
    return result;
  }
  // Bytes of a wrong length are dropped again below, so a result with a fault carries only the
  // length and no secret.
  result.bytes = SecretBytes(std::move(*decoded));
  if (!valid_length(which, result.bytes.size())) {
    result.length = result.bytes.size();
    result.fault = DecodedSecret::Fault::kBadLength;
    result.bytes = SecretBytes();
  }
  return result;
}

}  // namespace korvane::owned_item
