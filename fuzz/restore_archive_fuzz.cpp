// Restore's archive reader (the gzip layer and the tar members) on mutated folder archives, both
// checking only and writing below an empty folder. The first byte picks the form of the rest:
// even, a folder archive as stored (.tar.gz); odd, the tar stream alone, gzip-compressed here,
// so that mutations reach the tar headers past the gzip checksums. Nothing may appear outside
// the folder written to.
#include <filesystem>

#include "fuzz/fuzz_support.hpp"
#include "korvane/restore/internal/gunzip.hpp"
#include "korvane/restore/internal/tree_extractor.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/util/helpers.hpp"

namespace {

using namespace korvane;

// The archive in pieces of a few kilobytes, as the decrypting stage hands it on.
class PieceSource final : public restore_data::ByteSource {
 public:
  explicit PieceSource(ByteView bytes) : rest_(bytes) {}
  ByteView next() override {
    const ByteView piece = rest_.first(std::min<std::size_t>(rest_.size(), 3000));
    rest_ = rest_.subspan(piece.size());
    return piece;
  }

 private:
  ByteView rest_;
};

void read_archive(ByteView archive, const std::optional<std::string>& root) {
  PieceSource compressed(archive);
  restore_data::Gunzip tar(compressed);
  try {
    restore_data::TreeExtractor(tar, root).run();
  } catch (const restore_data::RestoreError&) {
  } catch (const std::system_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  fuzz::FuzzInput input(data, size);
  const bool tar_only = input.byte() & 1;
  const ByteView rest = input.rest();
  const Bytes archive = tar_only ? helpers::gzip(rest) : Bytes(rest.begin(), rest.end());

  read_archive(archive, std::nullopt);

  const fs::path box = fuzz::scratch_dir() / "box";
  const fs::path root = box / "root";
  fs::remove_all(box);
  fs::create_directories(root);
  read_archive(archive, fs::canonical(root).string());
  for (const auto& entry : fs::directory_iterator(box)) {
    if (entry.path() != root) fuzz::fail("a member was written outside the folder");
  }
  fs::remove_all(box);
  return 0;
}
