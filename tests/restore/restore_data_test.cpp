#include "korvane/restore/restore_data.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/util/stale_files.hpp"
#include "tests/restore/restore_support.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using restore_data::check_all_owned_data;
using restore_data::check_owned_data;
using restore_data::restore_owned_data;
using restore_data::RestoreError;
using restore_data::RestoreOptions;
using ::testing::HasSubstr;
using testing::insert_file_quietly;
using testing::insert_folder_quietly;
using testing::read_file;
using testing::write_file;

// Past the four 1 MiB buffers that go round the stages of a data file's reading.
constexpr std::size_t kSeveralBuffers = 4 * 1024 * 1024 + 5;

// Runs a changing statement on the node database and commits it.
void update_rows(const std::string& sql, const Params& params) {
  Connection connection = database_connection::connect();
  connection.execute(sql, params);
  connection.commit();
}

class RestoreTest : public testing::InsertTest {
 protected:
  // Expects restore to throw RestoreError mentioning every one of `parts`.
  static void expect_refused(const std::string& name, const fs::path& destination,
                             const std::vector<std::string>& parts, RestoreOptions options = {}) {
    try {
      restore_owned_data(name, destination, options);
      ADD_FAILURE() << "no error for " << name;
    } catch (const RestoreError& e) {
      for (const auto& part : parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }

  // A damaged item: restore refuses it (naming the item, "dest" and `reason`) and leaves
  // nothing, and check fails with `reason`.
  static void expect_damaged(const std::string& name, const std::string& reason) {
    expect_refused(name, "dest", {name, "dest", reason});
    EXPECT_FALSE(fs::exists("dest"));
    EXPECT_FALSE(testing::has_staging_leftover("."));
    const auto result = check_owned_data(name);
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.reason, HasSubstr(reason));
  }

  // A tree with nested folders, odd names, an empty file, a link and a hard link pair, with
  // modes and times set.
  void make_tree() {
    write_file("base/src/top.txt", "top");
    write_file("base/src/a b/é ü.txt", "non-ASCII name");
    write_file("base/src/a b/deeper/still/leaf.bin", testing::random_text(kSeveralBuffers, 3));
    write_file("base/src/empty", "");
    fs::create_symlink("top.txt", "base/src/link");
    write_file("base/src/hard1", "shared inode");
    fs::create_hard_link("base/src/hard1", "base/src/a b/hard2");
    fs::permissions("base/src/top.txt", fs::perms(0640));
    fs::permissions("base/src/empty", fs::perms(0755));
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, "base/src/top.txt", times, 0));
  }
};

TEST_F(RestoreTest, FileItemsOfEverySizeComeBack) {
  for (const std::size_t size : {0ul, 1ul, 15ul, 16ul, 17ul, kSeveralBuffers}) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size);
    const std::string content = testing::random_text(size, static_cast<unsigned>(size));
    write_file("in/" + name, content);
    insert_file_quietly(name, "in", name);
    restore_owned_data(name, "out-" + name);
    EXPECT_EQ(content, read_file("out-" + name));
    EXPECT_TRUE(check_owned_data(name).ok);
  }
  EXPECT_FALSE(testing::has_staging_leftover("."));
}

TEST_F(RestoreTest, FileGoesIntoAFolderUnderItsOriginalName) {
  write_file("in/my file é.txt", "content");
  insert_file_quietly("item", "in", "my file é.txt");
  fs::create_directory("out");
  restore_owned_data("item", "out");
  EXPECT_EQ(std::set<std::string>{"my file é.txt"}, testing::entries_of("out"));
  EXPECT_EQ("content", read_file("out/my file é.txt"));
}

TEST_F(RestoreTest, OriginalNameWithoutLastComponentIsRefusedInAFolder) {
  write_file("in/x", "content");
  insert_file_quietly("item", "in", "x");
  fs::create_directory("out");
  for (const char* original : {"", "a/", "a/..", "."}) {
    SCOPED_TRACE(original);
    update_rows("UPDATE data_owned SET originalfilename = ?", {original});
    expect_refused("item", "out", {"item", "out"});
    EXPECT_TRUE(testing::entries_of("out").empty());
  }
}

TEST_F(RestoreTest, FolderTreeComesBackWithLinksModesAndTimes) {
  make_tree();
  insert_folder_quietly("tree", "base", "src");
  restore_owned_data("tree", "restored");

  const fs::path out = "restored/src";
  EXPECT_EQ("top", read_file(out / "top.txt"));
  EXPECT_EQ("non-ASCII name", read_file(out / "a b/é ü.txt"));
  EXPECT_EQ(read_file("base/src/a b/deeper/still/leaf.bin"),
            read_file(out / "a b/deeper/still/leaf.bin"));
  EXPECT_EQ("", read_file(out / "empty"));
  EXPECT_EQ(fs::path("top.txt"), fs::read_symlink(out / "link"));
  EXPECT_TRUE(fs::equivalent(out / "hard1", out / "a b/hard2"));
  EXPECT_EQ("shared inode", read_file(out / "a b/hard2"));
  for (const char* file : {"top.txt", "empty", "hard1", "a b/é ü.txt"}) {
    SCOPED_TRACE(file);
    struct stat original {
    }, restored{};
    ASSERT_EQ(0, ::lstat(("base/src/" + std::string(file)).c_str(), &original));
    ASSERT_EQ(0, ::lstat((out / file).c_str(), &restored));
    EXPECT_EQ(original.st_mode & 07777, restored.st_mode & 07777);
    EXPECT_EQ(original.st_mtim.tv_sec, restored.st_mtim.tv_sec);
  }
  EXPECT_TRUE(check_owned_data("tree").ok) << check_owned_data("tree").reason;
  EXPECT_FALSE(testing::has_staging_leftover("."));
}

// What a tree holds, for comparing two trees: every entry by its path below `top`, with its
// type, its permission bits and its content or link target.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string path = fs::relative(entry.path(), top).string();
    struct stat st {};
    EXPECT_EQ(0, ::lstat(entry.path().c_str(), &st));
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      tree[path] = "link " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      tree[path] = "folder";
    } else {
      tree[path] = "file " + mode + " " + read_file(entry.path());
    }
  }
  return tree;
}

// The member sizes of a stored archive of the blocked form, by its headers; empty for another
// form.
std::vector<std::size_t> member_sizes(const std::string& archive) {
  const auto le32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(archive[at + i]);
    return value;
  };
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at + 20 <= archive.size(); at += sizes.back()) {
    if (archive.compare(at, 4, "\x1f\x8b\x08\x04") != 0 || archive.compare(at + 12, 2, "KZ") != 0) {
      return {};
    }
    sizes.push_back(le32(at + 16));
  }
  return sizes;
}

// A folder of a few MiB: its archive has several members, inflated on several threads, and
// files that span the members' borders.
class LargeFolderTest : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    write_file("base/src/big.txt", testing::random_text(3 * 1024 * 1024 + 333, 11));
    for (int i = 0; i < 300; ++i) {
      const std::string name = "base/src/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      write_file(name, testing::random_text(static_cast<std::size_t>(i) * 97, i));
      fs::permissions(name, fs::perms(i % 2 == 0 ? 0600 : 0755));
    }
    write_file("base/src/ü n/empty", "");
    fs::create_symlink("../big.txt", "base/src/ü n/link");
    insert_folder_quietly("tree", "base", "src");
    archive_ = testing::decrypt_item("tree");
  }
  std::string archive_;
};

TEST_F(LargeFolderTest, ComesBackByteForByteFromSeveralMembers) {
  EXPECT_GE(member_sizes(archive_).size(), 4u);
  restore_owned_data("tree", "restored");
  EXPECT_EQ(tree_of("base/src"), tree_of("restored/src"));
  EXPECT_TRUE(check_owned_data("tree").ok) << check_owned_data("tree").reason;
}

// Other gzip readers take the archive as one stream: gzip, Python's tarfile and libarchive.
TEST_F(LargeFolderTest, ArchiveIsReadByOtherGzipReaders) {
  write_file("tree.tar.gz", archive_);
  EXPECT_EQ(0, testing::run_command("gzip -t tree.tar.gz"));
  std::string listing;
  EXPECT_EQ(0, testing::run_command("gzip -dc tree.tar.gz | tar -tf - | wc -l", &listing));
  EXPECT_EQ("303\n", listing);
  std::string python;
  EXPECT_EQ(0, testing::run_command(
                   "python3 -c \"import tarfile\n"
                   "with tarfile.open('tree.tar.gz', 'r:gz') as t:\n"
                   "    print(len(t.getnames()), len(t.extractfile('src/big.txt').read()))\"",
                   &python));
  EXPECT_EQ("303 " + std::to_string(3 * 1024 * 1024 + 333) + "\n", python);

  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  ASSERT_TRUE(reader);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_gnutar(reader.get());
  ASSERT_EQ(ARCHIVE_OK, archive_read_open_filename(reader.get(), "tree.tar.gz", 65536));
  std::map<std::string, std::string> members;
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    std::string content;
    char buffer[65536];
    for (la_ssize_t n; (n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0;) {
      content.append(buffer, static_cast<std::size_t>(n));
    }
    members[archive_entry_pathname(entry)] = content;
  }
  EXPECT_EQ(ARCHIVE_EOF, rc) << archive_error_string(reader.get());
  EXPECT_EQ(303u, members.size());
  EXPECT_EQ(read_file("base/src/big.txt"), members["src/big.txt"]);
}

// A member size that lies, in either direction or far beyond what a member may be, fails the
// restore and the check as a corrupt archive and leaves nothing behind.
TEST_F(LargeFolderTest, LyingSizeFieldFailsCleanly) {
  const std::vector<std::size_t> sizes = member_sizes(archive_);
  ASSERT_GE(sizes.size(), 2u);
  const std::size_t field = sizes[0] + 16;  // the second member's size
  for (const std::uint32_t lie : {std::uint32_t{0}, static_cast<std::uint32_t>(sizes[1] - 1),
                                  static_cast<std::uint32_t>(sizes[1] + 1), 0xffffffffu}) {
    SCOPED_TRACE(lie);
    std::string damaged = archive_;
    for (int i = 0; i < 4; ++i) damaged[field + i] = static_cast<char>(lie >> (8 * i));
    testing::plant_plaintext("tree", damaged);
    expect_damaged("tree", "corrupt archive");
  }
}

// Archives stored before the blocked form, one plain gzip member or several, still restore and
// check (on the streaming path).
TEST_F(RestoreTest, ArchivesOfTheEarlierFormStillRestore) {
  make_tree();
  ASSERT_EQ(0, testing::run_command("tar --format=gnu -cf tree.tar -C base src"));
  ASSERT_EQ(0, testing::run_command("head -c 5000 tree.tar | gzip -9 > two.gz && "
                                    "tail -c +5001 tree.tar | gzip -9 >> two.gz"));
  ASSERT_EQ(0, testing::run_command("gzip -9 -c tree.tar > one.gz"));
  insert_folder_quietly("tree", "base", "src");
  for (const char* form : {"one.gz", "two.gz"}) {
    SCOPED_TRACE(form);
    const std::string archive = read_file(form);
    ASSERT_TRUE(member_sizes(archive).empty());
    testing::plant_plaintext("tree", archive);
    EXPECT_TRUE(check_owned_data("tree").ok) << check_owned_data("tree").reason;
    fs::remove_all("restored");
    restore_owned_data("tree", "restored");
    EXPECT_EQ(tree_of("base/src"), tree_of("restored/src"));
  }
}

TEST_F(RestoreTest, RawWritesTheStoredArchive) {
  make_tree();
  insert_folder_quietly("tree", "base", "src");
  fs::create_directory("out");
  restore_owned_data("tree", "out", {.raw = true});
  EXPECT_EQ(std::set<std::string>{"tree.tar.gz"}, testing::entries_of("out"));
  std::string listing;
  EXPECT_EQ(0, testing::run_command("tar -tzf out/tree.tar.gz", &listing));
  EXPECT_THAT(listing, HasSubstr("src/a b/é ü.txt"));
}

TEST_F(RestoreTest, ExistingFileIsKeptUnlessOverwrite) {
  write_file("in/x", "new");
  insert_file_quietly("item", "in", "x");
  write_file("dest", "old");
  expect_refused("item", "dest", {"item", "dest", "exists"});
  EXPECT_EQ("old", read_file("dest"));
  restore_owned_data("item", "dest", {.overwrite = true});
  EXPECT_EQ("new", read_file("dest"));

  fs::create_directories("folder/x");  // the file's place is taken by a folder
  expect_refused("item", "folder", {"is a folder"}, {.overwrite = true});
}

TEST_F(RestoreTest, NonEmptyFolderIsKeptUnlessOverwrite) {
  make_tree();
  insert_folder_quietly("tree", "base", "src");
  fs::create_directory("empty-dest");
  restore_owned_data("tree", "empty-dest");
  EXPECT_EQ("top", read_file("empty-dest/src/top.txt"));

  write_file("dest/mine.txt", "mine");
  fs::permissions("dest", fs::perms(0700));
  expect_refused("tree", "dest", {"tree", "dest", "not empty"});
  EXPECT_EQ(std::set<std::string>{"mine.txt"}, testing::entries_of("dest"));

  // Overwriting replaces the item's own path in the folder, dest/src, and nothing beside it.
  write_file("dest/Documents/thesis.txt", "thesis");
  write_file("dest/src/stale.txt", "from an older version");
  restore_owned_data("tree", "dest", {.overwrite = true});
  EXPECT_EQ((std::set<std::string>{"Documents", "mine.txt", "src"}), testing::entries_of("dest"));
  EXPECT_EQ("thesis", read_file("dest/Documents/thesis.txt"));
  EXPECT_EQ("mine", read_file("dest/mine.txt"));
  EXPECT_EQ("top", read_file("dest/src/top.txt"));
  EXPECT_FALSE(fs::exists("dest/src/stale.txt"));
  EXPECT_EQ(fs::perms(0700), fs::status("dest").permissions() & fs::perms::mask)
      << "the folder keeps its mode";

  // The node's own folder (program directory) is never replaced.
  expect_refused("tree", ".", {"node's own files"}, {.overwrite = true});
  EXPECT_TRUE(fs::exists("korvane.db"));

  write_file("a-file", "x");
  expect_refused("tree", "a-file", {"not a folder"}, {.overwrite = true});
  EXPECT_EQ("x", read_file("a-file"));
  EXPECT_FALSE(testing::has_staging_leftover("."));
}

// Destinations that are, hold or lie inside the node's own files and folders, reached directly,
// through a symbolic link or below a folder that does not exist yet: refused for file and
// folder items alike, with or without overwrite, and the node is as it was.
TEST_F(RestoreTest, TheNodesOwnFilesAreNeverADestination) {
  write_file("in/x", "content");
  insert_file_quietly("file", "in", "x");
  write_file("base/src/a", "a");
  insert_folder_quietly("tree", "base", "src");
  fs::create_directories("trans");
  write_file("secret_key", "secret");
  write_file("public_key", "public");
  fs::create_directory_symlink("data/local", "link-to-local");
  fs::create_directory("elsewhere");
  fs::create_symlink("../korvane.db", "elsewhere/db-link");
  const auto node = [] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(".")) {
      const std::string path = entry.path().lexically_normal().string();
      if (!path.starts_with("dest") && !path.starts_with(".korvane-restore-")) {
        files[path] = entry.is_regular_file() ? read_file(entry.path()) : "";
      }
    }
    return files;
  };
  const auto before = node();
  const std::string absolute_data = (fs::current_path() / "data").string();
  for (const char* destination :
       {"data", "data/", "data/local", absolute_data.c_str(), "data/local/file.aes",
        "data/local/new/deeper", "trans", "trans/x", "korvane.db", "korvane.db-journal",
        "secret_key", "public_key", ".", "..", "link-to-local", "link-to-local/new",
        "elsewhere/db-link"}) {
    for (const char* item : {"file", "tree"}) {
      for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(std::string(destination) + " " + item + (overwrite ? " --force" : ""));
        expect_refused(item, destination, {"refused destination", "node's own files"},
                       {.overwrite = overwrite});
      }
    }
  }
  EXPECT_EQ(before, node());
  // A name that only begins like one of them is not one.
  restore_owned_data("file", "data-copy");
  EXPECT_EQ("content", read_file("data-copy"));
  restore_owned_data("tree", "trans-like");
  EXPECT_EQ("a", read_file("trans-like/src/a"));
}

// A data file that is not a regular file is refused at once: a FIFO does not stall check or
// restore, and a symbolic link is not followed.
TEST_F(RestoreTest, DataFileMustBeARegularFile) {
  write_file("in/x", "content");
  insert_file_quietly("item", "in", "x");
  fs::rename(testing::data_file("item"), "elsewhere.aes");
  const auto plant = [](bool fifo) {
    fs::remove(testing::data_file("item"));
    if (fifo) {
      ASSERT_EQ(0, ::mkfifo(testing::data_file("item").c_str(), 0600));
    } else {
      fs::create_symlink("../../elsewhere.aes", testing::data_file("item"));
    }
  };
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "symbolic link");
    plant(fifo);
    auto checked = std::async(std::launch::async, [] { return check_owned_data("item"); });
    if (checked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Lets the stalled open go on, so that the test can end.
      const int writer =
          ::open(testing::data_file("item").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      FAIL() << "check stalls on the data file";
    }
    const auto result = checked.get();
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.reason, HasSubstr("not a regular file"));
    expect_refused("item", "dest", {"item", "not a regular file"});
    EXPECT_FALSE(fs::exists("dest"));
  }
}

// Every failure names the item and the destination, writes nothing and checks as not ok.
TEST_F(RestoreTest, BrokenItemsAreRefusedBeforeWriting) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* reason;
  };
  const auto set_column = [](const char* column, Value value) {
    update_rows(std::string("UPDATE data_owned SET ") + column + " = ?", {std::move(value)});
  };
  const Case cases[] = {
      {"key not hex", [&] { set_column("key", "zz"); }, "key"},
      {"key null", [&] { set_column("key", nullptr); }, "key"},
      {"key too short", [&] { set_column("key", "00112233"); }, "bytes"},
      {"counter block long", [&] { set_column("iv", std::string(34, 'a')); }, "counter block"},
      {"missing data file", [] { fs::remove(testing::data_file("item")); }, "missing data file"},
      {"shorter than prefix", [] { write_file(testing::data_file("item"), "1234567"); },
       "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_rows("DELETE FROM data_owned", {});
    write_file("in/x", "content");
    insert_file_quietly("item", "in", "x");
    c.damage();
    expect_refused("item", "dest", {"\"item\"", "dest", c.reason});
    EXPECT_FALSE(fs::exists("dest"));
    const auto result = check_owned_data("item");
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.reason, HasSubstr(c.reason));
  }
  expect_refused("no-such", "dest", {"no-such", "no such owned item"});
  // A row whose name leads out of the data folder (not made by insertion) reads nothing there.
  write_file("data/escape.aes", "not this file");
  update_rows("INSERT INTO data_owned (name, originalfilename, key, iv) VALUES (?, 'x', ?, ?)",
              {"../escape", std::string(64, '0'), std::string(32, '0')});
  expect_refused("../escape", "dest", {"invalid data name"});
  EXPECT_FALSE(check_owned_data("no-such").ok);
  EXPECT_FALSE(testing::has_staging_leftover("."));
}

TEST_F(RestoreTest, DamagedFolderItemIsCaughtAndNothingIsLeft) {
  make_tree();
  insert_folder_quietly("tree", "base", "src");
  const std::string stored = read_file(testing::data_file("tree"));
  struct Case {
    const char* name;
    std::string data;
  };
  const auto flipped = [&](std::size_t at) {
    std::string data = stored;
    data[at] = static_cast<char>(data[at] ^ 0x10);
    return data;
  };
  const Case cases[] = {
      {"bit flipped in the middle", flipped(stored.size() / 2)},
      {"bit flipped in the length", flipped(stored.size() - 2)},
      {"bit flipped in the CRC", flipped(stored.size() - 6)},
      {"last byte cut", stored.substr(0, stored.size() - 1)},
      {"cut in half", stored.substr(0, stored.size() / 2)},
      {"only the prefix", stored.substr(0, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(testing::data_file("tree"), c.data);
    expect_damaged("tree", "archive");
  }
}

// An archive whose compressed stream lost its end (the gzip trailer and a byte more), sealed
// again under the item's own key so that only the gzip layer can tell: the truncation must not
// be lost between the stages, in check or in restore.
TEST_F(RestoreTest, ArchiveCutShortBeforeItsTrailerFails) {
  write_file("base/src/a.txt", "first file");
  write_file("base/src/b.txt", testing::random_text(5000, 2));
  insert_folder_quietly("tree", "base", "src");
  const std::string archive = testing::decrypt_item("tree");
  for (const std::size_t cut : {8u, 9u, 10u, 12u}) {
    SCOPED_TRACE(cut);
    testing::plant_plaintext("tree", archive.substr(0, archive.size() - cut));
    expect_damaged("tree", "archive");
  }
}

// A small file system mounted for one test (root only), unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// A folder restore onto a file system too small for it fails at the first write that fails,
// and leaves nothing there: no folder, no temporary, no file of a wrong size.
TEST_F(RestoreTest, FullDiskFailsTheFolderRestore) {
  write_file("base/src/small.txt", "small");
  write_file("base/src/big.bin", testing::random_text(512 * 1024, 5));
  insert_folder_quietly("tree", "base", "src");
  const SmallFileSystem disk("small", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  fs::create_directory("small/empty");
  expect_refused("tree", "small/dest", {"tree", "small/dest", "big.bin"});
  expect_refused("tree", "small/empty", {"tree", "small/empty", "big.bin"});
  EXPECT_EQ(std::set<std::string>{"empty"}, testing::entries_of("small"));
  EXPECT_TRUE(testing::entries_of("small/empty").empty());
}

// A failed restore removes the folders it made on the way to the destination, and only those.
TEST_F(RestoreTest, FailedRestoreLeavesNoFolderItMade) {
  write_file("base/src/a.txt", "first file");
  insert_folder_quietly("tree", "base", "src");
  const std::string stored = read_file(testing::data_file("tree"));
  write_file(testing::data_file("tree"), stored.substr(0, stored.size() / 2));
  fs::create_directory("old");
  write_file("old/kept.txt", "kept");
  expect_refused("tree", "new1/new2/dst", {"tree", "new1/new2/dst", "archive"});
  EXPECT_FALSE(fs::exists("new1"));
  expect_refused("tree", "old/new2/dst", {"tree", "archive"});
  EXPECT_EQ((std::set<std::string>{"kept.txt"}), testing::entries_of("old"));

  write_file(testing::data_file("tree"), stored);
  restore_owned_data("tree", "new1/new2/dst");
  EXPECT_EQ("first file", read_file("new1/new2/dst/src/a.txt"));
}

// The data file is held against the digest recorded for its version: a single flipped bit, or
// a valid archive of other content sealed under the item's own key, is refused as a damaged
// data file (one that a fetch from the holders would mend), and nothing is written.
TEST_F(RestoreTest, DataFileNotMatchingItsDigestIsRefused) {
  write_file("in/x", testing::random_text(kSeveralBuffers, 8));
  insert_file_quietly("file", "in", "x");
  write_file("base/src/a.txt", "first");
  insert_folder_quietly("tree", "base", "src");
  write_file("other/src/a.txt", "other");
  insert_folder_quietly("other", "other", "src");
  const std::string file_bytes = read_file(testing::data_file("file"));
  const std::string tree_bytes = read_file(testing::data_file("tree"));

  struct Case {
    const char* what;
    const char* name;
    std::function<void()> damage;
    bool raw;
  };
  const auto flip = [](const std::string& name, std::size_t at) {
    std::string bytes = read_file(testing::data_file(name));
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    write_file(testing::data_file(name), bytes);
  };
  const Case cases[] = {
      {"file item, flipped bit", "file", [&] { flip("file", 12); }, false},
      {"file item, flipped last bit", "file", [&] { flip("file", file_bytes.size() - 1); }, false},
      {"folder item, other archive", "tree",
       [] { testing::plant_plaintext("tree", testing::decrypt_item("other"), true); }, false},
      {"folder item written raw, flipped bit", "tree", [&] { flip("tree", 9); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    try {
      restore_owned_data(c.name, "dest", {.raw = c.raw});
      ADD_FAILURE() << "no error";
    } catch (const restore_data::DataFileError& e) {
      EXPECT_THAT(e.what(), HasSubstr("SHA-256"));
      EXPECT_THAT(e.what(), HasSubstr(c.name));
    }
    EXPECT_FALSE(fs::exists("dest"));
    EXPECT_FALSE(testing::has_staging_leftover("."));
    const auto result = check_owned_data(c.name);
    EXPECT_FALSE(result.ok);
    // Check reads a folder item's archive, whose own header check may speak first.
    if (!c.raw) {
      EXPECT_THAT(result.reason, HasSubstr("SHA-256"));
    }
    write_file(testing::data_file("file"), file_bytes);
    write_file(testing::data_file("tree"), tree_bytes);
  }
  EXPECT_TRUE(check_owned_data("file").ok);
  EXPECT_TRUE(check_owned_data("tree").ok);
}

// A missing or cut data file is a DataFileError too, so that the program can point to a fetch.
TEST_F(RestoreTest, MissingOrCutDataFileIsADataFileError) {
  write_file("in/x", "content");
  insert_file_quietly("item", "in", "x");
  const std::string bytes = read_file(testing::data_file("item"));
  for (const std::string& left : {std::string(), bytes.substr(0, 5)}) {
    SCOPED_TRACE(left.size());
    if (left.empty()) {
      fs::remove(testing::data_file("item"));
    } else {
      write_file(testing::data_file("item"), left);
    }
    EXPECT_THROW(restore_owned_data("item", "dest"), restore_data::DataFileError);
    EXPECT_FALSE(fs::exists("dest"));
  }
  // Other refusals are not about the data file.
  write_file(testing::data_file("item"), bytes);
  write_file("dest", "taken");
  try {
    restore_owned_data("item", "dest");
    ADD_FAILURE() << "no error";
  } catch (const restore_data::DataFileError&) {
    ADD_FAILURE() << "a taken destination is no data file error";
  } catch (const RestoreError&) {
  }
}

// An item without a recorded digest (none was taken for a file that was missing when the node
// was upgraded) is read as it is: damage to a file item then goes unnoticed.
TEST_F(RestoreTest, ItemWithoutDigestIsReadAsItIs) {
  write_file("in/x", "0123456789");
  insert_file_quietly("item", "in", "x");
  update_rows("DELETE FROM data_owned_digest", {});
  std::string stored = read_file(testing::data_file("item"));
  stored[12] = static_cast<char>(stored[12] ^ 0x01);
  write_file(testing::data_file("item"), stored);
  restore_owned_data("item", "dest");
  EXPECT_EQ(
      "0123\x35"
      "56789",
      read_file("dest"));
  EXPECT_TRUE(check_owned_data("item").ok);
}

TEST_F(RestoreTest, CheckAllReportsEveryItemByName) {
  write_file("in/x", "content");
  insert_file_quietly("b-file", "in", "x");
  make_tree();
  insert_folder_quietly("a-tree", "base", "src");
  insert_file_quietly("c-gone", "in", "x");
  fs::remove(testing::data_file("c-gone"));

  const auto results = check_all_owned_data();
  ASSERT_EQ(3u, results.size());
  EXPECT_EQ("a-tree", results[0].name);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ("", results[0].reason);
  EXPECT_EQ("b-file", results[1].name);
  EXPECT_TRUE(results[1].ok);
  EXPECT_EQ("c-gone", results[2].name);
  EXPECT_FALSE(results[2].ok);
  EXPECT_THAT(results[2].reason, HasSubstr("missing data file"));
}

TEST_F(RestoreTest, ProgressCountsTheEncryptedFile) {
  const std::string content = testing::random_text(kSeveralBuffers, 1);
  write_file("in/x", content);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inserted;
  testing::capture_stdout([&] {
    insert_data::insert_file("item", "in", "x", 0, {.progress = [&](auto done, auto total) {
                               inserted.emplace_back(done, total);
                             }});
  });
  ASSERT_FALSE(inserted.empty());
  const std::pair<std::uint64_t, std::uint64_t> whole(content.size(), content.size());
  EXPECT_EQ(whole, inserted.back());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> restored;
  restore_owned_data("item", "dest", {.progress = [&](auto done, auto total) {
                       restored.emplace_back(done, total);
                     }});
  const std::uint64_t stored = content.size() + 8;
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(std::make_pair(stored, stored), restored.back());
  for (const auto& [done, total] : restored) EXPECT_LE(done, total);
}

// The folder restore reads its data file on a pipeline thread; the callback still runs on the
// caller's thread, and the figures end with the whole file.
TEST_F(RestoreTest, FolderRestoreReportsOnTheCallersThread) {
  make_tree();
  insert_folder_quietly("tree", "base", "src");
  const std::uint64_t stored = std::filesystem::file_size("data/local/tree.aes");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  bool elsewhere = false;
  const auto caller = std::this_thread::get_id();
  restore_owned_data("tree", "dest", {.progress = [&](auto done, auto total) {
                       calls.emplace_back(done, total);
                       elsewhere = elsewhere || std::this_thread::get_id() != caller;
                     }});
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::make_pair(stored, stored), calls.back());
  EXPECT_FALSE(elsewhere);
}

// Restores on two threads at once, into one folder: each takes temporary names of its own.
TEST_F(RestoreTest, TwoRestoresAtOnceOnDifferentThreadsBothSucceed) {
  make_tree();
  insert_folder_quietly("tree", "base", "src");
  const std::string content = testing::random_text(kSeveralBuffers, 5);
  write_file("in/x", content);
  insert_file_quietly("file", "in", "x");
  fs::create_directory("out");
  constexpr int kRounds = 4;
  const auto restore_rounds = [](const std::string& item) {
    for (int i = 0; i < kRounds; ++i) restore_owned_data(item, "out/" + item + std::to_string(i));
  };
  auto folders = std::async(std::launch::async, restore_rounds, "tree");
  auto files = std::async(std::launch::async, restore_rounds, "file");
  EXPECT_NO_THROW(folders.get());
  EXPECT_NO_THROW(files.get());
  const std::string leaf = read_file("base/src/a b/deeper/still/leaf.bin");
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(content, read_file("out/file" + std::to_string(i)));
    EXPECT_EQ(leaf, read_file("out/tree" + std::to_string(i) + "/src/a b/deeper/still/leaf.bin"));
  }
  EXPECT_FALSE(testing::has_staging_leftover("out"));
}

TEST_F(RestoreTest, FolderInsertionReportsArchivingThenTheTotal) {
  make_tree();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  testing::capture_stdout([&] {
    insert_data::insert_folder(
        "tree", "base", "src", "", true,
        {.progress = [&](auto done, auto total) { calls.emplace_back(done, total); }});
  });
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(0u, calls.front().second) << "the total is unknown while archiving";
  EXPECT_GT(calls.back().second, 0u);
  EXPECT_EQ(calls.back().first, calls.back().second);
}

// ---- a killed restore ----

// Size of the temporary that process `pid` writes in `folder`, or 0.
std::uintmax_t staged_size(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (temporary_owner(entry.path().filename().string()) == pid) {
      const auto size = fs::file_size(entry.path(), ec);
      return ec ? 0 : size;
    }
  }
  return 0;
}

TEST_F(RestoreTest, KilledRestoreLeavesNothingAndItsLeftoverIsCleared) {
  write_file("in/big", testing::random_text(64 * 1024 * 1024, 4));
  insert_file_quietly("big", "in", "big");
  fs::create_directory("out");
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::cout.flush();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static_cast<void>(::nice(19));
      try {
        restore_owned_data("big", "out/big");
      } catch (...) {
      }
      ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (staged_size(child, "out") < 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const bool caught = staged_size(child, "out") >= 1024 * 1024;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!caught || !WIFSIGNALED(status)) {
      fs::remove_all("out");
      fs::create_directory("out");
      continue;  // finished too soon
    }
    EXPECT_FALSE(fs::exists("out/big")) << "nothing at the destination";
    EXPECT_TRUE(testing::has_staging_leftover("out"));

    restore_owned_data("big", "out/big");
    EXPECT_EQ(std::set<std::string>{"big"}, testing::entries_of("out"))
        << "the dead process's leftover is removed";
    EXPECT_EQ(read_file("in/big"), read_file("out/big"));
    return;
  }
  FAIL() << "the child always finished before it could be killed";
}

}  // namespace
}  // namespace korvane
