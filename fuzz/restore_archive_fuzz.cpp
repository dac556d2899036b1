// Restore's archive reader (the gzip layer, streaming or in blocked members, and the tar members)
// on mutated folder archives, both checking only and writing below an empty folder. The first
// byte picks the form of the rest: even, a folder archive as stored (.tar.gz, either form); odd,
// the tar stream alone, compressed here (as one zlib member, or with bit 1 set in the blocked
// form of small members), so that mutations reach the tar headers past the gzip checksums.
// Nothing may appear outside the folder written to.
#include <filesystem>

#include "fuzz/fuzz_support.hpp"
#include "korvane/restore/internal/tar_stream.hpp"
#include "korvane/restore/internal/tree_extractor.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/util/helpers.hpp"
#include "korvane/util/parallel_gzip.hpp"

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
  try {
    restore_data::TarStream tar(compressed);
    restore_data::TreeExtractor(tar.tar(), root).run();
  } catch (const restore_data::RestoreError&) {
  } catch (const std::system_error&) {
  }
}

// The tar stream in the blocked form, one member per 4 KiB.
Bytes blocked(ByteView tar) {
  Bytes out;
  helpers::ParallelGzipWriter writer(
      [&](ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); },
      {.workers = 1, .block_bytes = 4096});
  writer.write(tar);
  writer.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  fuzz::FuzzInput input(data, size);
  const std::uint8_t form = input.byte();
  const ByteView rest = input.rest();
  const Bytes archive = (form & 1) == 0   ? Bytes(rest.begin(), rest.end())
                        : (form & 2) == 0 ? helpers::gzip(rest)
                                          : blocked(rest);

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
