// The built korvane program moving items in and out of a node prepared by the setup run:
// insert and restore round trips, check, Ctrl-C, and the progress display on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::ProgramResult;
using testing::read_file;
using testing::some_bytes;
using testing::write_file;

constexpr std::uint64_t kMiB = 1 << 20;

class KorvaneTransferTest : public testing::ProgramTest {
 protected:
  fs::path data_file(const std::string& name) { return dir() / "data/local" / (name + ".aes"); }

  // A file of `size` bytes of zeros that takes no disk space.
  void make_sparse(const fs::path& path, std::uint64_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
  }

  // Builds "src": nested folders, names with blanks and non-ASCII letters, an empty file, a
  // symbolic link, an empty folder.
  void make_tree() {
    const fs::path src = work() / "src";
    fs::create_directories(src / "sub dir/deeper");
    fs::create_directories(src / "meta/emptydir");
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub dir/b.bin", some_bytes(100000, 1));
    write_file(src / "sub dir/deeper/Grüße.txt", "grüße");
    write_file(src / "sub dir/nothing.txt", "");
    fs::create_symlink("a.txt", src / "link");
  }

  // Waits until `path` holds `text`, or the process ended (false).
  bool wait_for_text(const fs::path& path, const std::string& text, pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
      if (read_file(path).find(text) != std::string::npos) return true;
      if (::kill(pid, 0) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Runs korvane with standard error on a terminal; returns (status, what the terminal got).
  std::pair<int, std::string> run_on_terminal(const std::vector<std::string>& args) {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
    const pid_t pid = start(args, dir() / "stdout.txt", slave);
    ::close(slave);
    std::string screen;
    char buffer[4096];
    for (;;) {
      pollfd entry{master, POLLIN, 0};
      if (::poll(&entry, 1, 60000) <= 0) break;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the program has ended and closed the terminal
      screen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    return {wait_for(pid), screen};
  }

  // The terminal output ends by clearing the line: with ESC [ K, or with blanks where the
  // terminal type does not offer it.
  static bool erased(const std::string& screen) {
    return screen.ends_with("\r\x1b[K") ||
           (screen.ends_with(" \r") && screen.find_last_not_of(" \r") < screen.rfind("\r "));
  }

  Rows item(const std::string& name) {
    return rows(
        ("SELECT data_version, originalfilename FROM data_owned WHERE name = '" + name + "'")
            .c_str());
  }
};

TEST_F(KorvaneTransferTest, FileRoundTrips) {
  fs::create_directory(work() / "in");
  fs::create_directory(work() / "out");
  for (std::size_t size : {0u, 1u, 17u, 300000u}) {
    SCOPED_TRACE(size);
    const std::string name = "doc" + std::to_string(size);
    const std::string bytes = some_bytes(size, static_cast<unsigned>(size));
    write_file(work() / "in" / (name + ".bin"), bytes);
    ProgramResult result = run("insert " + name + " in/" + name + ".bin");
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("Insert new/update data:\nName: " + name + "\nFolder: " + (work() / "in").string() +
                  "\nFile: " + name + ".bin\n",
              result.out);
    EXPECT_EQ("", result.err);
    result = run("restore " + name + " out/" + name);
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.out);
    EXPECT_EQ(bytes, read_file(work() / "out" / name));
  }

  // A new version; an existing destination only with --force; a folder as destination takes
  // the file's own name.
  write_file(work() / "in/doc1.bin", "version two");
  ASSERT_EQ(0, run("insert doc1 " + (work() / "in/doc1.bin").string()).status);
  EXPECT_EQ((Rows{{Value(2), Value("doc1.bin")}}), item("doc1"));
  ProgramResult result = run("restore doc1 out/doc1");
  EXPECT_EQ(1, result.status);
  EXPECT_TRUE(result.err.starts_with("korvane: ")) << result.err;
  EXPECT_NE("version two", read_file(work() / "out/doc1"));
  EXPECT_EQ(0, run("restore doc1 out/doc1 --force").status);
  EXPECT_EQ("version two", read_file(work() / "out/doc1"));
  fs::create_directory(work() / "into");
  EXPECT_EQ(0, run("restore doc1 into").status);
  EXPECT_EQ("version two", read_file(work() / "into/doc1.bin"));
}

// A file comes back with the permission bits and modification time it was inserted with.
TEST_F(KorvaneTransferTest, FileKeepsItsModeAndTime) {
  struct Case {
    const char* name;
    unsigned mode;
    std::int64_t mtime;
  };
  const Case cases[] = {
      {"priv", 0600, 1620172800},  // 2021-05-05
      {"tool", 0755, 1000000000},
      {"frozen", 0444, 1700000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = work() / (std::string(c.name) + ".txt");
    write_file(source, c.name);
    ASSERT_EQ(0, ::chmod(source.c_str(), c.mode));
    const timespec times[2] = {{0, UTIME_OMIT}, {c.mtime, 123456789}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, source.c_str(), times, 0));
    ASSERT_EQ(0, run(std::string("insert ") + c.name + " " + source.string()).status);
    const fs::path back = work() / (std::string(c.name) + "2.txt");
    const ProgramResult result = run(std::string("restore ") + c.name + " " + back.string());
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(c.name, read_file(back));
    struct stat st {};
    ASSERT_EQ(0, ::stat(back.c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_EQ(c.mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(123456789, st.st_mtim.tv_nsec);
  }
  // The mode is the version's: a new version with another mode comes back with that one.
  const fs::path source = work() / "priv.txt";
  ASSERT_EQ(0, ::chmod(source.c_str(), 0640));
  ASSERT_EQ(0, run("insert priv " + source.string()).status);
  ASSERT_EQ(0, run("restore priv " + (work() / "priv3.txt").string()).status);
  struct stat st {};
  ASSERT_EQ(0, ::stat((work() / "priv3.txt").c_str(), &st));
  EXPECT_EQ(0640U, st.st_mode & 07777);
  // An item recorded before modes were kept restores as it always did.
  rows("DELETE FROM data_owned_file_mode");
  ASSERT_EQ(0, run("restore priv " + (work() / "priv4.txt").string()).status);
  EXPECT_EQ("priv", read_file(work() / "priv4.txt"));
}

TEST_F(KorvaneTransferTest, FolderRoundTrips) {
  make_tree();
  const auto original = testing::tree(work() / "src");
  // The ways of naming the folder all give it the name "src".
  const std::string paths[] = {"src", "src/", "./src/.", (work() / "src").string()};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::string name = "tree" + std::to_string(i);
    ProgramResult result = run("insert " + name + " " + paths[i] + (i == 0 ? "" : " --quiet"));
    ASSERT_EQ(0, result.status) << result.err;
    if (i == 0) {
      EXPECT_TRUE(result.out.ends_with("Insert new/update data:\nName: " + name + "\nFolder: " +
                                       work().string() + "\nFile: " + name + ".tar.gz\n"))
          << result.out;
    } else {
      EXPECT_EQ("", result.out);
    }
    result = run("restore " + name + " back" + std::to_string(i));
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(original, testing::tree(work() / ("back" + std::to_string(i)) / "src"));
  }
  EXPECT_EQ((Rows{{Value(1), Value("tree0.tar.gz")}}), item("tree0"));

  // --match keeps the matching paths; without --quiet every entry is listed.
  ProgramResult result = run("insert texts src --match '\\.txt$'");
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_TRUE(result.out.starts_with("Insert folder: src\n")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("# ADD: src/a.txt\n"));
  EXPECT_NE(std::string::npos, result.out.find("# SKIP: src/sub dir/b.bin\n"));
  ASSERT_EQ(0, run("restore texts texts").status);
  std::vector<std::string> files;
  for (const auto& [path, kind] : testing::tree(work() / "texts")) {
    if (kind != "dir") files.push_back(path);
  }
  EXPECT_EQ((std::vector<std::string>{"src/a.txt", "src/sub dir/deeper/Grüße.txt",
                                      "src/sub dir/nothing.txt"}),
            files);
  // Nothing is left beside the folder.
  for (const auto& entry : testing::entries(work())) {
    EXPECT_FALSE(entry.ends_with(".tar.gz")) << entry;
  }
}

// A folder on a read-only file system (a snapshot, a read-only mount) is inserted as from a
// writable one: the name's placeholder is held in the node instead of beside the folder.
TEST_F(KorvaneTransferTest, ReadOnlySourceIsInserted) {
  if (testing::run_command("unshare -m true") != 0) GTEST_SKIP() << "no mount namespace";
  make_tree();
  fs::create_directory(work() / "ro");
  fs::rename(work() / "src", work() / "ro/docs");
  const auto original = testing::tree(work() / "ro/docs");
  std::string out;
  const int status = testing::run_command(
      "cd '" + work().string() +
          "' && unshare -m sh -c 'mount --bind ro ro && mount -o remount,bind,ro ro && "
          "{ touch ro/probe 2>/dev/null && exit 99; ../korvane insert docs ro/docs; }' "
          "2>&1",
      &out);
  ASSERT_EQ(0, status) << out;
  EXPECT_TRUE(out.ends_with("Insert new/update data:\nName: docs\nFolder: " +
                            (work() / "ro").string() + "\nFile: docs.tar.gz\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("#Error")) << out;
  EXPECT_EQ((Rows{{Value(1), Value("docs.tar.gz")}}), item("docs"));
  EXPECT_EQ((std::vector<std::string>{"docs.aes"}), testing::entries(dir() / "data/local"));
  ASSERT_EQ(0, run("restore docs back").status);
  EXPECT_EQ(original, testing::tree(work() / "back/docs"));
}

// The selections of a folder insert: --match and --exclude are regular expressions and may be
// given more than once; --glob takes shell patterns beside them; --quiet prints nothing at all.
TEST_F(KorvaneTransferTest, FolderSelectionsAndQuiet) {
  make_tree();
  write_file(work() / "src/photo.jpg", "jpeg");
  write_file(work() / "src/sub dir/deeper/old.JPG", "JPEG");
  const auto files_of = [&](const std::string& name) {
    const fs::path back = work() / ("back-" + name);
    EXPECT_EQ(0, run("restore " + name + " '" + back.string() + "'").status);
    std::vector<std::string> files;
    for (const auto& [path, kind] : testing::tree(back)) {
      if (kind != "dir") files.push_back(path);
    }
    return files;
  };
  struct Case {
    const char* name;
    const char* selection;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"jpegs", "--glob '*.jpg' --glob '*.JPG'", {"src/photo.jpg", "src/sub dir/deeper/old.JPG"}},
      {"two", "--match 'a\\.txt$' --match 'b\\.bin$'", {"src/a.txt", "src/sub dir/b.bin"}},
      {"both",
       "--match '^src/a' --glob 'deeper/*'",
       {"src/a.txt", "src/sub dir/deeper/Grüße.txt", "src/sub dir/deeper/old.JPG"}},
      {"top", "--glob '/src/*.jpg'", {"src/photo.jpg"}},
      {"excluded", "--glob '*.txt' --exclude 'Grüße' --exclude nothing", {"src/a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    const ProgramResult result =
        run(std::string("insert ") + c.name + " src " + c.selection + " --quiet");
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(c.files, files_of(c.name));
  }
  // A shell pattern given as a regular expression is refused with a hint.
  const ProgramResult result = run("insert pics src --match '*.jpg'");
  EXPECT_EQ(2, result.status);
  EXPECT_NE(std::string::npos, result.err.find("(--glob takes shell patterns such as '*.jpg')"))
      << result.err;
  EXPECT_EQ(1, run("insert pics src --glob '*.png'").status);
}

// "-" as the destination writes a file item to standard output, and nothing when its data file
// is damaged; a folder item goes there only with --raw.
TEST_F(KorvaneTransferTest, RestoreToStandardOutput) {
  const std::string bytes = some_bytes(300000, 5);
  write_file(work() / "f.bin", bytes);
  ASSERT_EQ(0, run("insert f f.bin --quiet").status);
  ProgramResult result = run("restore f -");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ(bytes, result.out);
  EXPECT_FALSE(fs::exists(work() / "-"));
  make_tree();
  ASSERT_EQ(0, run("insert tree src --quiet").status);
  result = run("restore tree -");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
  EXPECT_NE(std::string::npos, result.err.find("--raw writes its archive")) << result.err;
  result = run("restore tree - --raw");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_TRUE(result.out.starts_with("\x1f\x8b"));
  // A damaged data file: not a byte out.
  {
    std::fstream file(data_file("f"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(1000);
    const char was = static_cast<char>(file.get());
    file.seekp(1000);
    file.put(static_cast<char>(~was));
  }
  result = run("restore f -");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
}

// --force replaces the item's own path in the destination folder and nothing beside it, and
// never reaches the node's own files, however they are named.
TEST_F(KorvaneTransferTest, ForceReplacesTheItemAndNothingElse) {
  make_tree();
  ASSERT_EQ(0, run("insert notes src --quiet").status);
  fs::create_directories(work() / "home/Documents");
  fs::create_directories(work() / "home/src");
  write_file(work() / "home/Documents/thesis.txt", "thesis");
  write_file(work() / "home/src/stale.txt", "stale");
  ProgramResult result = run("restore notes home --force");
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("thesis", read_file(work() / "home/Documents/thesis.txt"));
  EXPECT_EQ(testing::tree(work() / "src"), testing::tree(work() / "home/src"));

  fs::create_directory_symlink(dir() / "data", work() / "node-data");
  std::vector<std::string> destinations = {(work() / "node-data/local").string()};
  for (const char* place : {"data", "data/local", "trans", "korvane.db", "secret_key", "."}) {
    destinations.push_back((dir() / place).string());
  }
  for (const std::string& destination : destinations) {
    SCOPED_TRACE(destination);
    result = run("restore notes " + destination + " --force");
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos, result.err.find("node's own files")) << result.err;
  }
  result = run("check");
  EXPECT_EQ(0, result.status) << result.out << result.err;
}

TEST_F(KorvaneTransferTest, RefusalsAreFailures) {
  make_tree();
  write_file(work() / "taken.tar.gz", "mine");
  ASSERT_EQ(0, ::mkfifo((work() / "pipe").c_str(), 0600));
  struct Case {
    const char* args;
    const char* err;  // the whole of standard error, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"insert x missing", "korvane: cannot insert WORK/missing: no such file or folder\n"},
      {"insert x pipe", "korvane: cannot insert WORK/pipe: neither a file nor a folder\n"},
      // A usage error, before anything is printed.
      {"insert bad/name src/a.txt", "korvane: \"bad/name\" cannot name an item: ..."},
      {"insert bad/name src", "korvane: \"bad/name\" cannot name an item: ..."},
      {"insert taken src", "korvane: insert of \"taken\" failed; the item is as it was\n"},
      {"insert x src/a.txt --match a", "korvane: --match applies to folders only\n..."},
      {"insert x /", "korvane: the root folder cannot be inserted as an item\n"},
      {"restore nothing out", "korvane: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramResult result = run(c.args);
    std::string expected = c.err;
    if (const auto at = expected.find("WORK"); at != std::string::npos) {
      expected.replace(at, 4, work().string());
    }
    if (expected.ends_with("...")) {
      EXPECT_TRUE(result.err.starts_with(expected.substr(0, expected.size() - 3))) << result.err;
    } else {
      EXPECT_EQ(expected, result.err);
    }
    const std::string args = c.args;
    const bool usage = args.find("--match") != std::string::npos || args.find("bad/") == 7;
    EXPECT_EQ(usage ? 2 : 1, result.status);
    if (usage) {
      EXPECT_EQ("", result.out);
    }
  }
  EXPECT_EQ("mine", read_file(work() / "taken.tar.gz"));
  EXPECT_EQ(Rows{}, rows("SELECT name FROM data_owned"));
  EXPECT_FALSE(fs::exists(work() / "out"));
}

TEST_F(KorvaneTransferTest, CheckFindsABitFlippedFolderItem) {
  make_tree();
  ASSERT_EQ(0, run("insert tree src --quiet").status);
  ASSERT_EQ(0, run("insert doc src/a.txt").status);
  ProgramResult result = run("check");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("ok doc\nok tree\n", result.out);

  std::string bytes = read_file(data_file("tree"));
  bytes[bytes.size() / 2] ^= 0x10;
  write_file(data_file("tree"), bytes);
  result = run("check");
  EXPECT_EQ(1, result.status);
  const auto lines = testing::split_lines(result.out);
  ASSERT_EQ(2u, lines.size()) << result.out;
  EXPECT_EQ("ok doc", lines[0]);
  EXPECT_TRUE(lines[1].starts_with("FAILED tree: ")) << lines[1];
  EXPECT_EQ("korvane: 1 of 2 items failed the check\n", result.err);
  EXPECT_EQ(0, run("check doc").status);
  EXPECT_EQ(1, run("check tree doc").status);
  result = run("check nothing");
  EXPECT_EQ(1, result.status);
  EXPECT_TRUE(result.out.starts_with("FAILED nothing: ")) << result.out;
  // The damaged item is not restored.
  EXPECT_EQ(1, run("restore tree back").status);
  EXPECT_FALSE(fs::exists(work() / "back"));
}

// A file item's data file is held against the digest recorded when it was written: check
// reports a flipped byte, and restore refuses it, or a missing data file, pointing to the fetch
// from the holders.
TEST_F(KorvaneTransferTest, DamagedOrMissingDataFileFailsAndNamesTheFetch) {
  make_tree();
  ASSERT_EQ(0, run("insert doc src/a.txt").status);
  const std::string bytes = read_file(data_file("doc"));
  std::string flipped = bytes;
  flipped[flipped.size() - 1] ^= 0x01;
  write_file(data_file("doc"), flipped);
  ProgramResult result = run("check");
  EXPECT_EQ(1, result.status);
  EXPECT_TRUE(result.out.starts_with("FAILED doc: damaged data file ")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("SHA-256")) << result.out;

  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing);
    if (missing) fs::remove(data_file("doc"));
    result = run("restore doc back");
    EXPECT_EQ(1, result.status);
    EXPECT_TRUE(result.err.starts_with("korvane: cannot restore \"doc\" to ")) << result.err;
    EXPECT_NE(std::string::npos,
              result.err.find(missing ? "missing data file" : "damaged data file"))
        << result.err;
    EXPECT_TRUE(
        result.err.ends_with("; restore --from-peers fetches it from the nodes that hold copies\n"))
        << result.err;
    EXPECT_FALSE(fs::exists(work() / "back"));
  }
  write_file(data_file("doc"), bytes);
  EXPECT_EQ(0, run("check").status);
  EXPECT_EQ(0, run("restore doc back").status);
}

// Ctrl-C while the data is being encrypted or decrypted: status 130, the item, its row and the
// destination as they were, no temporary left.
TEST_F(KorvaneTransferTest, InterruptedTransfersChangeNothing) {
  write_file(work() / "big", "version one");
  ASSERT_EQ(0, run("insert big big").status);
  const std::string stored = read_file(data_file("big"));
  make_sparse(work() / "big", 1024 * kMiB);

  const fs::path out = dir() / "stdout.txt";
  pid_t pid = start({"insert", "big", "big"}, out);
  ASSERT_TRUE(wait_for_text(out, "File: big\n", pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, ::kill(pid, SIGINT));
  EXPECT_EQ(130, wait_for(pid));
  EXPECT_EQ((Rows{{Value(1), Value("big")}}), item("big"));
  EXPECT_EQ(stored, read_file(data_file("big")));
  EXPECT_EQ(std::vector<std::string>{"big.aes"}, testing::entries(dir() / "data/local"));

  // A folder interrupted while its archive is built: no item, no archive left beside it.
  fs::create_directory(work() / "folder");
  make_sparse(work() / "folder/zeros", 1024 * kMiB);
  pid = start({"insert", "folder", "folder"}, out);
  ASSERT_TRUE(wait_for_text(out, "# ADD: folder/zeros\n", pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, ::kill(pid, SIGINT));
  EXPECT_EQ(130, wait_for(pid));
  EXPECT_EQ(Rows{}, item("folder"));
  EXPECT_EQ((std::vector<std::string>{"big", "folder"}), testing::entries(work()));
  fs::remove_all(work() / "folder");

  // A large item restored and interrupted leaves no destination.
  make_sparse(work() / "huge", 1024 * kMiB);
  ASSERT_EQ(0, run("insert huge huge --quiet").status);
  fs::remove(work() / "huge");
  const auto before = testing::entries(work());
  pid = start({"restore", "huge", "copy"}, out);
  bool started = false;
  for (int i = 0; i < 6000 && !started; ++i) {
    for (const auto& name : testing::entries(work())) started |= name.starts_with(".korvane");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, ::kill(pid, SIGINT));
  EXPECT_EQ(130, wait_for(pid));
  EXPECT_EQ(before, testing::entries(work()));
}

TEST_F(KorvaneTransferTest, ProgressDisplayOnATerminalOnly) {
  make_sparse(work() / "large", 40 * kMiB);
  write_file(work() / "small", some_bytes(kMiB, 2));
  auto [status, screen] = run_on_terminal({"insert", "large", "large"});
  EXPECT_EQ(0, status);
  // Redrawn in place with "\r", showing the size text of the total, and erased at the end.
  EXPECT_TRUE(screen.starts_with("\r")) << screen;
  EXPECT_NE(std::string::npos, screen.find("% ")) << screen;
  EXPECT_NE(std::string::npos, screen.find(" of 40 MiB")) << screen;
  EXPECT_TRUE(erased(screen)) << screen;

  std::tie(status, screen) = run_on_terminal({"restore", "large", "copy"});
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, screen.find(" of 40 MiB")) << screen;
  EXPECT_TRUE(erased(screen)) << screen;

  // Nothing with --quiet, nothing for 32 MiB or less, nothing when not on a terminal.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"insert", "large", "large", "--quiet"},
                                             {"restore", "large", "copy2", "--quiet"},
                                             {"insert", "small", "small"}}) {
    std::tie(status, screen) = run_on_terminal(args);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", screen) << args[0];
  }
  const ProgramResult result = run("restore large copy3");
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.err);
}

TEST_F(KorvaneTransferTest, NoCommandPrintsThePrivateKey) {
  make_tree();
  std::string everything;
  for (const char* args :
       {"settings", "status", "pubkey", "insert doc src/a.txt", "insert tree src", "fingers doc",
        "check", "restore doc out", "backup saved --with-data", "--help", "-p ip 1.2.3.4"}) {
    const ProgramResult result = run(args);
    EXPECT_EQ(0, result.status) << args << ": " << result.err;
    everything += result.out + result.err;
  }
  EXPECT_NE(std::string::npos, everything.find(testing::test_public_text()));
  EXPECT_EQ(std::string::npos, everything.find(testing::test_private_text()));
  // A piece of the private exponent and primes, which the public key text does not hold.
  const std::string& secret = testing::test_private_text();
  EXPECT_EQ(std::string::npos, everything.find(secret.substr(secret.size() / 2, 64)));
}

}  // namespace
}  // namespace korvane
