/*
 * Feeds DiskWriter with members turned into libarchive entries, then inspects the tree it leaves
 * on disk. write_members takes a member through begin, write and end before the next one starts,
 * and closes the writer after the last. The fixture puts the destination root beside an outside
 * folder that holds one known file; the link and escape tests list and read that folder afterwards
 * to see that it is unchanged.
 */
#include "korvane/restore/internal/disk_writer.hpp"

#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvane/restore/restore_data.hpp"
#include "tests/restore/archive_member.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/program_fixture.hpp"

namespace korvane::restore_data {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using Member = testing::ArchiveMember;
using testing::kMemberTime;

// Writes `members` one after the other, as the extraction does.
void write_members(DiskWriter& writer, const std::vector<Member>& members) {
  for (const Member& m : members) {
    // The named owner keeps the entry alive for the whole iteration, so the pointer given to
    // begin() stays valid through write() and end().
    const testing::EntryPtr entry = testing::entry_of(m);
    writer.begin(entry.get());
    // In two pieces, the second at its offset.
    const std::size_t half = m.content.size() / 2;
    // The 9 bytes of "read only" go as 4 at offset 0 and 5 at offset 4; a single "!" goes as 0 and
    // 1. Members without content, such as folders and links, get two writes of length 0.
    writer.write(m.content.data(), half, 0);
    writer.write(m.content.data() + half, m.content.size() - half, static_cast<std::int64_t>(half));
    writer.end();
  }
  // An exception from begin, write or end leaves the loop and skips this call, so the writer is
  // then destroyed without close().
  writer.close();
}

// Uses lstat, so a link is reported as itself and not as its target. The type bits stay in the
// result, hence comparisons with values such as S_IFDIR | 0751; if lstat fails, the zeroed struct
// gives 0 and the test goes on.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode;
}

// Whole seconds, which is enough because entry_of sets the nanoseconds to 0. For a link this is
// the link's own time.
time_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mtim.tv_sec;
}

// Each test runs with openat2 and with the walk one component at a time that stands in for it
// where the system lacks it.
class DiskWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The two folders are siblings, so "../outside/new" seen from the root leads into outside_.
    root_ = temp_.path() / "root";
    outside_ = temp_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    testing::write_file(outside_ / "secret", "secret");
  }

  DiskWriter writer() { return DiskWriter(root_.string(), GetParam()); }

  testing::TempDir temp_;
  fs::path root_;
  fs::path outside_;
};

TEST_P(DiskWriterTest, MakesEveryKindOfMemberWithItsModeAndTime) {
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  DiskWriter w = writer();
  // "d" comes twice, and the later mode 0751 has to win over 0750. "h" must follow the file it
  // links to.
  write_members(w, {{.name = "d", .type = AE_IFDIR, .perm = 0750},
                    {.name = "d/implied/f", .content = "file content", .perm = 0640},
                    {.name = "d/", .type = AE_IFDIR, .perm = 0751},  // folders merge
                    {.name = "./l", .type = AE_IFLNK, .symlink = "d/implied/f"},
                    {.name = "h", .hardlink = "d/implied/f"},
                    {.name = "p", .type = AE_IFIFO, .perm = 0604},
                    {.name = "ro", .content = "read only", .perm = 0444}});
  EXPECT_EQ("file content", testing::read_file(root_ / "d/implied/f"));
  EXPECT_EQ(S_IFDIR | 0751, mode_of(root_ / "d"));
  EXPECT_EQ(kMemberTime, mtime_of(root_ / "d"));  // after the file was written into it
  // No member describes this folder; it is made for the file below it and gets the default mode,
  // 0755 under a umask of 022.
  EXPECT_EQ(S_IFDIR | (0777 & ~mask), mode_of(root_ / "d/implied"));
  EXPECT_EQ(S_IFREG | 0640, mode_of(root_ / "d/implied/f"));
  EXPECT_EQ(kMemberTime, mtime_of(root_ / "d/implied/f"));
  EXPECT_EQ(fs::path("d/implied/f"), fs::read_symlink(root_ / "l"));
  EXPECT_EQ(kMemberTime, mtime_of(root_ / "l"));
  EXPECT_TRUE(fs::equivalent(root_ / "h", root_ / "d/implied/f"));
  EXPECT_EQ(S_IFIFO | 0604, mode_of(root_ / "p"));
  // The content has to arrive although the final mode grants no write permission.
  EXPECT_EQ(S_IFREG | 0444, mode_of(root_ / "ro"));
  EXPECT_EQ("read only", testing::read_file(root_ / "ro"));
}

// A later member of a name takes the place of a link or an empty folder, and never writes
// through the link; a folder that is not empty stays.
TEST_P(DiskWriterTest, LaterMembersReplaceLinksAndEmptyFolders) {
  DiskWriter w = writer();
  write_members(w, {{.name = "x", .type = AE_IFLNK, .symlink = (outside_ / "secret").string()},
                    {.name = "x", .content = "replaced"},
                    {.name = "e", .type = AE_IFDIR},
                    {.name = "e", .content = "was a folder"},
                    {.name = "y", .type = AE_IFLNK, .symlink = outside_.string()},
                    {.name = "y", .type = AE_IFDIR, .perm = 0700},
                    {.name = "y/in", .content = "inside"}});
  EXPECT_EQ("replaced", testing::read_file(root_ / "x"));
  EXPECT_EQ("was a folder", testing::read_file(root_ / "e"));
  EXPECT_EQ(S_IFDIR | 0700, mode_of(root_ / "y"));
  EXPECT_EQ("inside", testing::read_file(root_ / "y/in"));
  // Had the link "y" survived, "y/in" would appear here as a second path; a write through "x"
  // would instead change the bytes checked next.
  EXPECT_EQ((std::vector<fs::path>{outside_ / "secret"}),
            std::vector<fs::path>(fs::directory_iterator(outside_), fs::directory_iterator()));
  EXPECT_EQ("secret", testing::read_file(outside_ / "secret"));
}

// What the member policy refuses before is refused here as well: nothing is written outside
// the root, whatever the members before made.
TEST_P(DiskWriterTest, NothingIsWrittenThroughALinkOrOutsideTheRoot) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string refused;  // the member named in the error
  };
  const std::string link_to_outside = outside_.string();
  // One-letter names are expected with their quotes, since a bare h or n also occurs in "cannot
  // write archive member" and would match any such error.
  const std::vector<Case> cases = {
      {"a file below a link",
       {{.name = "l", .type = AE_IFLNK, .symlink = link_to_outside},
        {.name = "l/new", .content = "!"}},
       "l/new"},
      {"a file deeper below a link",
       {{.name = "a/l", .type = AE_IFLNK, .symlink = link_to_outside},
        {.name = "a/l/b/new", .content = "!"}},
       "a/l/b/new"},
      {"a hard link through a link",
       {{.name = "l", .type = AE_IFLNK, .symlink = link_to_outside},
        {.name = "h", .hardlink = "l/secret"}},
       "\"h\""},
      {"a dot-dot", {{.name = "../outside/new", .content = "!"}}, "../outside/new"},
      {"a folder that is not empty",
       {{.name = "n/f", .content = "!"}, {.name = "n", .content = "!"}},
       "\"n\""},
      {"a hard link to nothing", {{.name = "h", .hardlink = "missing"}}, "\"h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Links and files of the previous case must not influence this one. remove_all deletes a link
    // itself without following it, so outside_ survives.
    fs::remove_all(root_);
    fs::create_directory(root_);
    DiskWriter w = writer();
    try {
      write_members(w, c.members);
      ADD_FAILURE() << "written";
    } catch (const RestoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr("cannot write archive member"));
      EXPECT_THAT(e.what(), HasSubstr(c.refused));
    }
    // Checked after an error too: a refusal that came after an outside file was made would still
    // be a failure.
    EXPECT_EQ((std::vector<fs::path>{outside_ / "secret"}),
              std::vector<fs::path>(fs::directory_iterator(outside_), fs::directory_iterator()));
    EXPECT_EQ("secret", testing::read_file(outside_ / "secret"));
  }
}

INSTANTIATE_TEST_SUITE_P(Lookup, DiskWriterTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openat2" : "OneComponentAtATime";
                         });

}  // namespace
}  // namespace korvane::restore_data
