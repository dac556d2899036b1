// Folder items whose archive was replaced by a hostile one: every member that could write
// outside the destination, create a device or carry privileged mode bits is refused (and the
// whole restore with it) or made harmless.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvane/restore/restore_data.hpp"
#include "tests/restore/archive_member.hpp"
#include "tests/restore/restore_support.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using restore_data::check_owned_data;
using restore_data::restore_owned_data;
using restore_data::RestoreError;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

using Member = testing::ArchiveMember;

// A gzip-compressed GNU tar archive of `members`, written with libarchive.
std::string make_archive(const std::vector<Member>& members) {
  // A scratch file in the working directory, read back into memory and removed before returning.
  const std::string path = "hostile.tar.gz";
  // The deleter frees the writer on each way out of the function, including an exception.
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(),
                                                              &archive_write_free);
  archive_write_set_format_gnutar(out.get());
  archive_write_add_filter_gzip(out.get());
  EXPECT_EQ(ARCHIVE_OK, archive_write_open_filename(out.get(), path.c_str()));
  for (const Member& m : members) {
    const testing::EntryPtr entry = testing::entry_of(m);
    // The archive claims an owner that is normally not the user running the test, so a restore
    // that applied it would show up in the st_uid check below.
    archive_entry_set_uid(entry.get(), 12345);
    archive_entry_set_gid(entry.get(), 12345);
    // A device number has meaning only for device members; makedev takes the major number 1 and
    // the minor number 3.
    if (m.type == AE_IFCHR || m.type == AE_IFBLK)
      archive_entry_set_rdev(entry.get(), makedev(1, 3));
    EXPECT_EQ(ARCHIVE_OK, archive_write_header(out.get(), entry.get())) << m.name;
    // entry_of has put content.size() in the header, so exactly that many bytes follow. Folders,
    // links and other empty members announce 0 and need no data.
    if (!m.content.empty()) archive_write_data(out.get(), m.content.data(), m.content.size());
  }
  // Closing writes out what is still buffered, the end of the archive and the gzip trailer
  // included. It must come before read_file, as the deleter runs only on return.
  EXPECT_EQ(ARCHIVE_OK, archive_write_close(out.get()));
  std::string data = read_file(path);
  fs::remove(path);
  return data;
}

// Starts each test with a genuine folder item "tree", whose archive the test then replaces through
// plant_plaintext, and with a file outside the destination that must keep its content.
class HostileArchiveTest : public testing::InsertTest {
 protected:
  void SetUp() override {
    InsertTest::SetUp();
    write_file("base/src/x", "a real item");
    testing::insert_folder_quietly("tree", "base", "src");
    write_file("outside/secret", "secret");
    // Made absolute here because the tests use it in member names and link targets, where a
    // relative path would be resolved from another place.
    outside_ = fs::absolute("outside").string();
  }

  // What lies outside the destination: names and contents below "outside".
  static std::vector<std::pair<std::string, std::string>> outside_state() {
    std::vector<std::pair<std::string, std::string>> state;
    for (const auto& entry : fs::recursive_directory_iterator("outside")) {
      state.emplace_back(entry.path().string(),
                         entry.is_regular_file() ? read_file(entry.path()) : "");
    }
    // Directory iteration has no fixed order; sorting lets two snapshots be compared with ==.
    // Since contents are part of the state, an overwritten file shows as well as a new one.
    std::sort(state.begin(), state.end());
    return state;
  }

  std::string outside_;
};

TEST_F(HostileArchiveTest, MembersThatLeaveTheTreeAbortTheRestore) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    const char* refused;  // the member the error names
  };
  // "a/../../outside/x" goes down one level and up two, so it ends above the top although it
  // begins inside. In "d/./l/secret" the dot must not hide that "d/l" is a link. The member "ok"
  // precedes a refused one, so content already accepted must vanish too. The absolute case expects
  // just "/abs", as the part before it depends on the working directory.
  const Case cases[] = {
      {"dot-dot",
       {{.name = "ok", .content = "fine"}, {.name = "../outside/x", .content = "!"}},
       "../outside/x"},
      {"dot-dot inside", {{.name = "a/../../outside/x", .content = "!"}}, "a/../../outside/x"},
      {"absolute", {{.name = outside_ + "/abs", .content = "!"}}, "/abs"},
      {"through a relative link",
       {{.name = "l", .type = AE_IFLNK, .symlink = "../outside"}, {.name = "l/x", .content = "!"}},
       "l/x"},
      {"through an absolute link",
       {{.name = "d/l", .type = AE_IFLNK, .symlink = outside_},
        {.name = "d/./l/secret", .content = "overwritten"}},
       "d/./l/secret"},
      {"hard link out", {{.name = "h", .hardlink = "../outside/secret"}}, "\"h\""},
      {"hard link absolute", {{.name = "h", .hardlink = outside_ + "/secret"}}, "\"h\""},
      {"hard link through a link",
       {{.name = "l", .type = AE_IFLNK, .symlink = outside_},
        {.name = "h", .hardlink = "l/secret"}},
       "\"h\""},
      {"hard link to a link",
       {{.name = "l", .type = AE_IFLNK, .symlink = outside_ + "/secret"},
        {.name = "h", .hardlink = "l"}},
       "\"h\""},
      {"character device", {{.name = "null", .type = AE_IFCHR, .perm = 0666}}, "null"},
      {"block device", {{.name = "disk", .type = AE_IFBLK, .perm = 0666}}, "disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a difference is blamed on the case that made it.
    const auto before = outside_state();
    testing::plant_plaintext("tree", make_archive(c.members));
    try {
      restore_owned_data("tree", "dest");
      ADD_FAILURE() << "restored";
    } catch (const RestoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr("refused archive member"));
      EXPECT_THAT(e.what(), HasSubstr(c.refused));
    }
    // One refused member discards the whole restore; a "dest" left here would also stand in the
    // way of the next case.
    EXPECT_FALSE(fs::exists("dest"));
    EXPECT_FALSE(testing::has_staging_leftover("."));
    EXPECT_EQ(before, outside_state()) << "nothing written outside";
    // Checking without a destination has to reach the same verdict and name the same member.
    const auto check = check_owned_data("tree");
    EXPECT_FALSE(check.ok);
    EXPECT_THAT(check.reason, HasSubstr(c.refused));
  }
}

TEST_F(HostileArchiveTest, PrivilegedBitsAndOwnersAreDropped) {
  testing::plant_plaintext("tree",
                           make_archive({{.name = "suid", .content = "#!/bin/sh\n", .perm = 04755},
                                         {.name = "sgid-dir", .type = AE_IFDIR, .perm = 02775},
                                         {.name = "sticky", .type = AE_IFDIR, .perm = 01777},
                                         {.name = "fifo", .type = AE_IFIFO, .perm = 0600}}));
  restore_owned_data("tree", "dest");
  struct Want {
    const char* name;
    mode_t mode;
  };
  // 04755 loses the set-user-ID bit and becomes 0755, 02775 becomes 0775 and 01777 becomes 0777,
  // while the FIFO's 0600 stays. The mask 07777 below keeps the special bits, so one that survived
  // would fail the comparison.
  for (const Want& w :
       {Want{"suid", 0755}, Want{"sgid-dir", 0775}, Want{"sticky", 0777}, Want{"fifo", 0600}}) {
    SCOPED_TRACE(w.name);
    struct stat st {};
    // Fatal on failure, because the checks below would otherwise compare a zeroed struct.
    ASSERT_EQ(0, ::lstat(("dest/" + std::string(w.name)).c_str(), &st));
    EXPECT_EQ(w.mode, st.st_mode & 07777);
    EXPECT_EQ(::getuid(), st.st_uid);
    EXPECT_EQ(1'000'000'000, st.st_mtim.tv_sec);
  }
  // Dropping bits and owners is no refusal, so the same archive checks as good.
  EXPECT_TRUE(check_owned_data("tree").ok);
}

// A link member may point anywhere; a later member of the same name replaces the link instead
// of writing through it.
TEST_F(HostileArchiveTest, LinksAreCreatedButNeverWrittenThrough) {
  const auto before = outside_state();
  // "away" and the first "l" lead to the same outside file. "away" has no successor and must stay
  // a link, whereas "l" must end as a regular file.
  testing::plant_plaintext(
      "tree", make_archive({{.name = "away", .type = AE_IFLNK, .symlink = outside_ + "/secret"},
                            {.name = "l", .type = AE_IFLNK, .symlink = outside_ + "/secret"},
                            {.name = "l", .content = "replaced"}}));
  restore_owned_data("tree", "dest");
  EXPECT_EQ(fs::path(outside_ + "/secret"), fs::read_symlink("dest/away"));
  // Needed beside the content check, since read_file would also succeed through a link.
  EXPECT_FALSE(fs::is_symlink("dest/l"));
  EXPECT_EQ("replaced", read_file("dest/l"));
  EXPECT_EQ(before, outside_state());
}

TEST_F(HostileArchiveTest, GarbageInsteadOfAnArchiveIsCorrupt) {
  // The zero bytes make eight tar blocks of 512 bytes, and two such blocks end a tar archive;
  // taken as plain tar, they could pass for an empty archive.
  for (const std::string& plain : {std::string("not gzip at all"), std::string(4096, '\0')}) {
    testing::plant_plaintext("tree", plain);
    try {
      restore_owned_data("tree", "dest");
      ADD_FAILURE() << "restored";
    } catch (const RestoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr("corrupt archive"));
    }
    EXPECT_FALSE(fs::exists("dest"));
  }
}

}  // namespace
}  // namespace korvane
