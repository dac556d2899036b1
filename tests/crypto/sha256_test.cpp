/*
 * Checks SHA-256 over byte views, whole files and open descriptors. Known digests pin down the
 * hash itself; after that digest_of(), which hashes bytes held in memory, gives the expected value
 * for the file and descriptor readers. Sizes and start positions are chosen around the readers'
 * pieces, and errors must arrive as std::system_error.
 */
#include "korvane/crypto/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "korvane/util/unique_fd.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/test_data.hpp"

namespace korvane::encryption {
namespace {

using testing::random_bytes;
using testing::write_file;

class Sha256Test : public testing::NodeTest {};

Sha256Digest digest_of(ByteView bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

TEST_F(Sha256Test, KnownDigests) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            sha256_hex(Sha256().finish()));
  const std::string abc = "abc";
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            sha256_hex(digest_of(
                ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))));
}

// Sizes around the 1 MiB pieces, on both sides of the read-ahead thread's threshold (two
// pieces) and past the four pieces that go round.
TEST_F(Sha256Test, WholeFileDigestIsTheDigestOfItsBytes) {
  constexpr std::size_t kMiB = 1 << 20;
  // 2 MiB and 2 MiB + 1 lie on the two sides of the threshold; 9 MiB + 7 sends nine whole pieces
  // through the four buffers and ends with one of 7 bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB - 1, kMiB, 2 * kMiB,
                                 2 * kMiB + 1, 4 * kMiB, 9 * kMiB + 7}) {
    SCOPED_TRACE(size);
    const Bytes bytes = random_bytes(size, static_cast<unsigned>(size));
    write_file("f", bytes);
    EXPECT_EQ(digest_of(bytes), sha256_of_file("f"));
  }
}

TEST_F(Sha256Test, DescriptorDigestStartsAtTheCurrentPosition) {
  const Bytes bytes = random_bytes((5 << 20) + 11, 3);
  write_file("f", bytes);
  // After 7 bytes the pieces no longer line up with those of the file; after 3 MiB, 2 MiB + 11
  // bytes remain, just past the threshold.
  for (const std::size_t skip : {std::size_t{0}, std::size_t{7}, std::size_t{3} << 20}) {
    SCOPED_TRACE(skip);
    const UniqueFd fd(::open("f", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(static_cast<off_t>(skip), ::lseek(fd.get(), static_cast<off_t>(skip), SEEK_SET));
    EXPECT_EQ(digest_of(ByteView(bytes).subspan(skip)), sha256_of_descriptor(fd.get()));
  }
}

// A pipe has no size: it is read ahead on the thread, to its end.
TEST_F(Sha256Test, DescriptorWithoutSizeIsReadToItsEnd) {
  const Bytes bytes = random_bytes(3 << 20, 4);
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  const UniqueFd out(fds[0]);
  // The pipe holds far less than the bytes: they are written on the side, then it is closed.
  std::thread writer([&bytes, in = UniqueFd(fds[1])] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // write() may take fewer bytes than offered, so the position moves on by what it took.
      const ssize_t n = ::write(in.get(), bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  // Ends when the thread's lambda is destroyed, since that closes the one write end; a second open
  // copy here would keep this call waiting for more.
  const Sha256Digest got = sha256_of_descriptor(out.get());
  writer.join();
  EXPECT_EQ(digest_of(bytes), got);
}

TEST_F(Sha256Test, ReadErrorsThrowWithTheirErrno) {
  std::filesystem::create_directory("folder");
  try {
    sha256_of_file("folder");
    // Reached only if nothing was thrown; without it the test would pass when no error comes.
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(EISDIR, e.code().value());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("folder")) << e.what();
  }
  try {
    sha256_of_file("missing");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(ENOENT, e.code().value());
  }
}

}  // namespace
}  // namespace korvane::encryption
