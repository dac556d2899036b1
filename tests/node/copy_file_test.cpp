// Copies given out from a data file and received into place: the bytes that travel, the checks
// a received copy must pass before it takes its name, and the leftovers of killed transfers.
#include "korvane/node/internal/copy_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvane/crypto/copy_layer.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/stale_files.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_data.hpp"

namespace korvane::node::internal {
namespace {

namespace fs = std::filesystem;
using encryption::CipherHelper;
using encryption::Sha256Digest;

// Not a multiple of the cipher's block or of the pieces below, so every piece border falls
// inside a keystream block somewhere.
constexpr std::size_t kDataBytes = (1 << 20) + 37;
// 65541 is 5 more than a multiple of 16, so the k-th border lies 5k mod 16 bytes into a 16-byte
// block, which is not zero for k from 1 to 15. The data file's 1048613 bytes make 15 full pieces
// and a last one of 65498.
constexpr std::size_t kPieceBytes = 65536 + 5;

// The key bytes are asked for with the same arguments on each call, so the version is the only
// input that varies between layers.
CipherHelper layer_of(std::int64_t version) {
  return encryption::copy_cipher(testing::random_bytes(32, 99), version);
}

// A folder that does not exist gives an empty list, the same as an empty folder, so tests may ask
// about a folder that was never created.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted to make them comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// True only if `fn` throws a korvane::Error whose message holds `text`. Otherwise the failure is
// recorded here, with the actual message if there was one. An exception of another type is not
// caught and ends the test.
bool error_mentions(const std::function<void()>& fn, const std::string& text) {
  try {
    fn();
  } catch (const Error& e) {
    if (std::string(e.what()).find(text) != std::string::npos) return true;
    ADD_FAILURE() << "message: " << e.what();
    return false;
  }
  ADD_FAILURE() << "no korvane::Error";
  return false;
}

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = testing::random_bytes(kDataBytes, 7);
    testing::write_file(data_file().string(), data_);
  }

  fs::path data_file() const { return dir_.path() / "item.aes"; }
  // SetUp does not create this folder. Some tests create it themselves, others leave that to
  // IncomingCopy or check that it stays absent.
  fs::path holder() const { return dir_.path() / "data" / "3"; }

  // Reads the whole copy of `layer` out of the data file in pieces.
  Bytes give_out(const CipherHelper& layer, Sha256Digest* digest) {
    // Reads until a read gives 0, and takes the digest only then, when the whole copy has gone
    // through read(). The digest therefore covers the bytes with the layer on, not the data file's
    // own.
    OutgoingCopy out(data_file(), layer);
    EXPECT_EQ(kDataBytes, out.size());
    Bytes copy;
    Bytes piece(kPieceBytes);
    while (const std::size_t n = out.read(piece)) {
      // Only the first n bytes belong to this read; after the short last piece the rest of the
      // buffer still holds bytes of the piece before.
      copy.insert(copy.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Reading on past the end must keep giving 0, and must not disturb the digest taken next.
    EXPECT_EQ(0u, out.read(piece));
    *digest = out.digest();
    return copy;
  }

  // Writes `copy` into `in` in pieces.
  static void receive(IncomingCopy& in, const Bytes& copy) {
    for (std::size_t at = 0; at < copy.size(); at += kPieceBytes) {
      // The last piece is cut to what is left, since subspan must not reach past the end of the
      // copy.
      in.write(ByteView(copy).subspan(at, std::min(kPieceBytes, copy.size() - at)));
    }
  }

  testing::TempDir dir_;
  Bytes data_;
};

TEST_F(CopyFileTest, CopyIsTheDataFileUnderItsVersionsLayerAndInstallsInPlace) {
  const CipherHelper layer = layer_of(2);
  Sha256Digest digest{};
  const Bytes copy = give_out(layer, &digest);
  // Counter mode from the start of the file: the whole file encrypted at once.
  EXPECT_EQ(layer.encrypt(data_), copy);
  // Without this, a layer that changed nothing would pass the comparison above.
  EXPECT_NE(data_, copy);

  // An older copy of the item is replaced.
  fs::create_directories(holder());
  testing::write_file((holder() / "item.aes").string(), to_bytes("version 1"));
  IncomingCopy in(holder(), "item", copy.size());
  receive(in, copy);
  EXPECT_EQ(copy.size(), in.received());
  // A wrong digest is refused without spoiling the check of the right one.
  EXPECT_THROW(in.verify(Sha256Digest{}), Error);
  // The failed verify must leave the copy uninstallable, while the one after it, with the right
  // digest, must still succeed on the same object.
  EXPECT_THROW(in.install(), Error);
  in.verify(digest);
  EXPECT_EQ(holder() / "item.aes", in.install());
  EXPECT_EQ(copy, testing::read_file((holder() / "item.aes").string()));
  EXPECT_EQ(digest, encryption::sha256_of_file(holder() / "item.aes"));
  // The temporary must be gone too, so the installed file is the only entry.
  EXPECT_EQ(std::vector<std::string>{"item.aes"}, entries(holder()));
}

// The halves of read() and write(): each piece hashed on another thread while the next one is
// read or written, as the daemon does, gives the same copy and the same digest.
TEST_F(CopyFileTest, PiecesHashedOnAnotherThreadGiveTheSameDigest) {
  const CipherHelper layer = layer_of(3);
  Sha256Digest expected{};
  const Bytes copy = give_out(layer, &expected);

  OutgoingCopy out(data_file(), layer);
  fs::create_directories(holder());
  IncomingCopy in(holder(), "item", copy.size());
  Bytes given;
  Bytes ready(kPieceBytes);
  Bytes next(kPieceBytes);
  // The first piece is read before the loop because there is nothing to hash yet. From then on
  // `ready` holds the piece being hashed and written while `next` is filled.
  std::size_t ready_size = out.read_unhashed(ready);
  while (ready_size != 0) {
    const ByteView piece = ByteView(ready).first(ready_size);
    std::size_t next_size = 0;
    // Both threads only read `piece`, and the other one fills a separate buffer, so the piece's
    // bytes need no lock. The piece order is kept because each round handles one piece and is
    // joined before the next starts.
    std::thread hashing([&] {
      out.hash(piece);
      in.hash(piece);
    });
    std::thread working([&] {
      in.write_unhashed(piece);
      next_size = out.read_unhashed(next);
    });
    // Both threads must end before the swap: `piece` is a view into `ready`, and `next_size` is
    // set by the working thread.
    hashing.join();
    working.join();
    given.insert(given.end(), piece.begin(), piece.end());
    std::swap(ready, next);
    ready_size = next_size;
  }
  EXPECT_EQ(copy, given);
  EXPECT_EQ(expected, out.digest());
  in.verify(expected);
  in.install();
  EXPECT_EQ(copy, testing::read_file((holder() / "item.aes").string()));
}

// A piece that was read or written but not hashed leaves no digest to trust.
TEST_F(CopyFileTest, UnhashedPiecesLeaveNoDigest) {
  const CipherHelper layer = layer_of(3);
  Sha256Digest expected{};
  const Bytes copy = give_out(layer, &expected);
  OutgoingCopy out(data_file(), layer);
  Bytes piece(kPieceBytes);
  while (out.read_unhashed(piece) != 0) {
  }
  EXPECT_TRUE(error_mentions([&] { out.digest(); }, "hashed whole"));
  fs::create_directories(holder());
  IncomingCopy in(holder(), "item", copy.size());
  // The size is exactly as announced and the digest is the right one, so only the missing hash()
  // can make verify fail.
  in.write_unhashed(copy);
  EXPECT_TRUE(error_mentions([&] { in.verify(expected); }, "hashed whole"));
}

// The layer handed to IncomingCopy is taken off on the way to disk, while verify compares the
// digest of the bytes as they arrived. One digest thus serves both sides although the stored file
// holds plain data.
TEST_F(CopyFileTest, OwnerFetchingBackRemovesTheLayerButChecksTheBytesAsReceived) {
  const CipherHelper layer = layer_of(5);
  Sha256Digest digest{};
  const Bytes copy = give_out(layer, &digest);

  fs::path handed_over;
  {
    IncomingCopy in(dir_.path() / "fetch", "item", copy.size(), layer);
    receive(in, copy);
    in.verify(digest);
    // release() passes the file to the caller under its temporary name, and the block then ends so
    // that the destructor runs before the contents are checked.
    handed_over = in.release();
    EXPECT_EQ(in.temporary_path(), handed_over);
    EXPECT_TRUE(is_temporary_name(handed_over.filename().string()));
  }
  // Released: the destructor left it for the caller.
  EXPECT_EQ(data_, testing::read_file(handed_over.string()));
}

TEST_F(CopyFileTest, NewFoldersAreTheOwnersOnly) {
  IncomingCopy in(holder() / "deeper", "item", 0);
  // An empty copy still has to be verified before it can be installed, here against the SHA-256 of
  // no bytes at all.
  in.verify(encryption::Sha256().finish());
  in.install();
  for (const auto& folder : {holder(), holder() / "deeper"}) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    // 077 picks out the permission bits of group and others: mode 0700 gives 0, while 0755 would
    // give 055 and fail.
    EXPECT_EQ(0u, st.st_mode & 077) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(holder() / "deeper" / "item.aes"));
}

// Whatever goes wrong on the way, the temporary goes with the object and nothing takes the name.
TEST_F(CopyFileTest, ABadCopyLeavesNothingBehind) {
  Sha256Digest digest{};
  const Bytes copy = give_out(layer_of(1), &digest);
  Bytes flipped = copy;
  // One changed bit leaves the length right, so only the digest can tell this copy from the good
  // one.
  flipped[kDataBytes / 2] ^= 0x01;
  const Bytes shorter(copy.begin(), copy.end() - 1);
  Bytes longer = copy;
  longer.push_back(0);

  struct Case {
    const char* name;
    std::uint64_t announced;
    // A reference, so the roughly one-megabyte copies are not duplicated; the byte strings above
    // must outlive the table.
    const Bytes& sent;
    const char* error;
  };
  const Case cases[] = {
      {"flipped byte", copy.size(), flipped, "does not match its SHA-256"},
      {"fewer bytes than announced", copy.size(), shorter, "ended after"},
      {"announced fewer than sent", copy.size() - 1, copy, "goes past its announced"},
      {"more bytes than announced", copy.size(), longer, "goes past its announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path temporary;
    {
      IncomingCopy in(holder(), "item", c.announced);
      temporary = in.temporary_path();
      EXPECT_TRUE(fs::exists(temporary));
      // Receiving and verifying share one lambda because a case may fail in either: a flipped byte
      // or a short copy can only be known for certain once all has been sent.
      EXPECT_TRUE(error_mentions(
          [&] {
            receive(in, c.sent);
            in.verify(digest);
          },
          c.error));
      EXPECT_THROW(in.install(), Error);
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(entries(holder()).empty());
  }
}

TEST_F(CopyFileTest, AWriteErrorSaysWhy) {
  const Bytes copy = testing::random_bytes(1 << 16, 3);
  IncomingCopy in(holder(), "item", copy.size());
  {
    // The limit of 1000 bytes is far below the 65536 written, and it is lifted at the end of this
    // block. The expected text is the system's message for EFBIG.
    const testing::FileSizeLimit limit(1000);
    EXPECT_TRUE(error_mentions([&] { in.write(copy); }, "File too large"));
  }
}

TEST_F(CopyFileTest, OnlyARegularDataFileIsGivenOut) {
  // The link points to a good data file, so the link itself is the only reason to refuse it.
  fs::create_symlink(data_file(), dir_.path() / "link.aes");
  // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so such
  // an open would hang the test instead of failing it.
  ASSERT_EQ(0, ::mkfifo((dir_.path() / "fifo.aes").c_str(), 0600));
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"link.aes", "cannot open"},  // never followed
      {"fifo.aes", "not a regular file"},
      {".", "not a regular file"},
      {"missing.aes", "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_TRUE(error_mentions([&] { OutgoingCopy(dir_.path() / c.file, layer_of(1)); }, c.error));
  }
}

TEST_F(CopyFileTest, ADataFileThatShrinksWhileGivenOutIsAnError) {
  OutgoingCopy out(data_file(), layer_of(1));
  // Cut after the copy was opened, so the size already taken no longer holds: the first read wants
  // 65541 bytes and finds 1000.
  fs::resize_file(data_file(), 1000);
  Bytes piece(kPieceBytes);
  EXPECT_TRUE(error_mentions([&] { out.read(piece); }, "ended after 1000 of its"));
  EXPECT_THROW(out.digest(), Error);
}

TEST_F(CopyFileTest, ADataFileThatGrowsIsGivenOutAtItsSizeWhenOpened) {
  OutgoingCopy out(data_file(), CipherHelper(Bytes(32, 1), Bytes(16, 0)));
  testing::write_file(data_file().string(), testing::random_bytes(kDataBytes * 2, 8));
  // Room for the whole doubled file, so the buffer cannot be what stops the read at the size seen
  // on opening.
  Bytes piece(kDataBytes * 2);
  EXPECT_EQ(kDataBytes, out.read(piece));
  EXPECT_EQ(0u, out.read(piece));
}

TEST_F(CopyFileTest, AnUnsafeNameCreatesNothing) {
  // The name must be refused before any folder is made, which the next line shows by the holder's
  // absence.
  EXPECT_THROW(IncomingCopy(holder(), "../x", 1), Error);
  EXPECT_FALSE(fs::exists(holder()));
}

TEST(CopyNameTest, OnlyPlainFileNames) {
  struct Case {
    // A std::string rather than a C string, because one case has a NUL inside that would otherwise
    // cut the name short.
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"video", true},
      {"x", true},
      {"notes 2026.tar", true},
      {"..x", false},
      {"x..", true},
      {"café", true},
      {"日本語", true},
      {"\xF0\x9F\x93\xB7 photos", true},  // U+1F4F7
      {std::string(200, 'a'), true},
      {std::string(199, 'a') + "\xC3\xA9", false},  // 201 bytes
      {std::string(201, 'a'), false},
      {"", false},
      {"../x", false},
      {".hidden", false},
      {".", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"\xC3", false},              // cut short
      {"\xC3\x28", false},          // no continuation
      {"\xA9", false},              // continuation alone
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xF0\x80\x80\xAF", false},  // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, valid_copy_name(c.name)) << ::testing::PrintToString(c.name);
  }
  // 200 bytes in two-byte characters are fine; one more byte is not.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_TRUE(valid_copy_name(accents));
  EXPECT_FALSE(valid_copy_name(accents + "a"));
}

// The id of a process that has ended.
long ended_process() {
  const pid_t pid = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // By now the child has been waited for. Until then it would remain a zombie whose id still
  // counts as an existing process.
  return pid;
}

TEST(CopyLeftoversTest, SweepRemovesDeadTransfersOnlyOutsideLocal) {
  const testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  // Spelled out by hand because the name must carry the id of a process that has ended.
  const std::string dead = ".korvane-" + std::to_string(ended_process()) + "-x.tmp";
  const std::string live = temporary_name("y");
  for (const char* folder : {"local", "3", "4"}) fs::create_directories(data / folder);
  for (const auto& path : {data / "3" / dead, data / "3" / live, data / "3" / "item.aes",
                           data / "4" / dead, data / "local" / dead}) {
    testing::write_file(path.string(), to_bytes("x"));
  }

  // One dead transfer in "3" and one in "4" make two; the one in "local" is neither removed nor
  // counted.
  EXPECT_EQ(2u, sweep_copy_leftovers(data));
  // The temporary comes first because '.' sorts before 'i'.
  EXPECT_EQ((std::vector<std::string>{live, "item.aes"}), entries(data / "3"));
  EXPECT_TRUE(entries(data / "4").empty());
  EXPECT_EQ(std::vector<std::string>{dead}, entries(data / "local"));
  // A data folder that does not exist counts as nothing to sweep, not as an error.
  EXPECT_EQ(0u, sweep_copy_leftovers(dir.path() / "missing"));
}

}  // namespace
}  // namespace korvane::node::internal
