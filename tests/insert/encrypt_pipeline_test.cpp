/*
 * Checks the pipeline that encrypts from one descriptor into another and takes the digest of the
 * written bytes. encrypt_descriptor() reads the input and feeds an EncryptingWriter, which can
 * also be fed directly in pieces; digest_hex() is asked for at the end. The tests read the output
 * file back, decrypt it with the same cipher object and hash it independently.
 */
#include "korvane/insert/internal/encrypt_pipeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "korvane/util/unique_fd.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_data.hpp"

namespace korvane::insert_data::internal {
namespace {

using testing::random_bytes;
using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

class EncryptPipelineTest : public testing::NodeTest {};

UniqueFd open_or_fail(const char* path, int flags) {
  UniqueFd fd(::open(path, flags | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd) << path;
  return fd;
}

std::string digest_of(ByteView bytes) {
  encryption::Sha256 sha;
  sha.update(bytes);
  return encryption::sha256_hex(sha.finish());
}

// Sizes around the 1 MiB read-ahead buffers and their count of four (each of the stages holds
// some of them); the digest is that of the file as written.
TEST_F(EncryptPipelineTest, OutputIsTheRandomisingModeOfTheWholeInput) {
  constexpr std::size_t kMiB = 1 << 20;
  // The same object encrypts and decrypts, so its key and counter block need not be known here.
  const encryption::CipherHelper cipher;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, kMiB, 4 * kMiB, 5 * kMiB + 3, 13 * kMiB + 1}) {
    SCOPED_TRACE(size);
    const Bytes plain = random_bytes(size, static_cast<unsigned>(size));
    write_file("in", plain);
    std::uint64_t reported = 0;
    std::string digest;
    {
      const UniqueFd in = open_or_fail("in", O_RDONLY);
      const UniqueFd out = open_or_fail("out", O_WRONLY | O_CREAT | O_TRUNC);
      EncryptingWriter writer(cipher, out.get(), "out");
      // Each call overwrites reported, so the last value must be the size of the input; for an
      // empty input it is 0 with or without a call.
      encrypt_descriptor(in.get(), "in", writer, [&](std::uint64_t done) { reported = done; });
      digest = writer.digest_hex();
    }
    EXPECT_EQ(size, reported);
    const Bytes stored = read_file("out");
    // The output is the input plus the random prefix, so an empty input still gives a file of
    // s_random_aes_bytes.
    ASSERT_EQ(size + encryption::s_random_aes_bytes, stored.size());
    EXPECT_EQ(plain, cipher.decrypt(stored, /*randomized=*/true));
    EXPECT_EQ(digest_of(stored), digest);
  }
}

TEST_F(EncryptPipelineTest, PiecesAndWholeInputGiveTheSameStream) {
  const encryption::CipherHelper cipher;
  const Bytes plain = random_bytes(300000, 1);
  std::string digest;
  {
    const UniqueFd out = open_or_fail("out", O_WRONLY | O_CREAT | O_TRUNC);
    EncryptingWriter writer(cipher, out.get(), "out");
    // 300000 bytes make 42 pieces of 7001 and one of 5958. As 7001 = 437 * 16 + 9, the first piece
    // ends inside an AES block, and the keystream has to go on from there.
    for (std::size_t at = 0; at < plain.size(); at += 7001) {
      writer.write(ByteView(plain).subspan(at, std::min<std::size_t>(7001, plain.size() - at)));
    }
    digest = writer.digest_hex();
  }
  EXPECT_EQ(plain, cipher.decrypt(read_file("out"), /*randomized=*/true));
  EXPECT_EQ(digest_of(read_file("out")), digest);
}

// Errors on either side end the copy with the file's name; the reader thread stops.
TEST_F(EncryptPipelineTest, ReadAndWriteErrorsNameTheFile) {
  const encryption::CipherHelper cipher;
  fs::create_directory("folder");
  write_file("in", random_bytes(6 << 20, 2));
  struct Case {
    const char* name;
    const char* in;
    const char* out;
    const char* what;
  };
  // A folder opens for reading and fails at the read. /dev/full can be opened for writing, but
  // writes to it fail with ENOSPC.
  const Case cases[] = {
      {"unreadable input", "folder", "out", "cannot read file"},
      {"full disk", "in", "/dev/full", "cannot write file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd in = open_or_fail(c.in, O_RDONLY);
    const UniqueFd out = open_or_fail(c.out, O_WRONLY | O_CREAT);
    try {
      EncryptingWriter writer(cipher, out.get(), c.out);
      encrypt_descriptor(in.get(), c.in, writer);
      ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.what)) << e.what();
      // The exception names the side that failed: the input in the first case, the output in the
      // second.
      EXPECT_EQ(c.in == std::string("folder") ? c.in : c.out, e.path1().string());
    }
  }
}

}  // namespace
}  // namespace korvane::insert_data::internal
