// The built korvane program's everyday commands beside insert and restore: delete, the folder
// selection of insert (--match, --exclude), the --json reports, failed writes to standard output,
// missing parent folders, and korvane-setup's --help and --version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::ProgramResult;
using testing::read_file;
using testing::write_file;

// Looks at the node from outside the program: exit status and output from run(), database rows
// from rows(), and the files below dir(). Commands run in work(), so relative paths in their
// arguments mean files there.
class KorvaneCommandsTest : public testing::ProgramTest {
 protected:
  fs::path data_file(const std::string& name) { return dir() / "data/local" / (name + ".aes"); }
  fs::path trans_file(const std::string& name, const char* kind) {
    return dir() / "trans" / (name + kind + ".atf");
  }

  // -1 when no item has the name. The name is pasted into the SQL text, so it must not hold a
  // single quote.
  std::int64_t item_id(const std::string& name) {
    const Rows found = rows(("SELECT id FROM data_owned WHERE name = '" + name + "'").c_str());
    return found.empty() ? -1 : found.at(0).at(0).as_int();
  }

  // Inserts a one-file item with a finger on a peer and its two address translation files.
  void make_item(const std::string& name) {
    write_file(work() / (name + ".txt"), "content of " + name);
    // A failed ASSERT returns from make_item but not from the test that called it.
    ASSERT_EQ(0, run("insert " + name + " " + name + ".txt").status);
    rows(("INSERT INTO finger (nodeid, dataid) VALUES (7, " + std::to_string(item_id(name)) + ")")
             .c_str());
    fs::create_directories(dir() / "trans");
    write_file(trans_file(name, "_tr"), "tr");
    write_file(trans_file(name, "_sub"), "sub");
  }

  // What the node keeps of the item: row, fingers, data file, translation files.
  std::vector<bool> kept(const std::string& name) {
    const std::int64_t id = item_id(name);
    const Rows fingers =
        rows(("SELECT count(*) FROM finger WHERE dataid = " + std::to_string(id)).c_str());
    return {id != -1, fingers.at(0).at(0).as_int() != 0, fs::exists(data_file(name)),
            fs::exists(trans_file(name, "_tr")), fs::exists(trans_file(name, "_sub"))};
  }

  // Runs korvane with standard input and error on a terminal, answering `answer` there. With
  // `interrupt`, sends it two Ctrl-C once its progress display shows.
  std::pair<int, std::string> run_answering(const std::vector<std::string>& args,
                                            const std::string& answer, bool interrupt = false) {
    int master = -1;
    int slave = -1;
    // A pseudo-terminal: the child gets the slave end as its terminal, and the test reads and
    // types at the master end.
    EXPECT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(slave, 0);
      ::dup2(slave, 2);
      // Standard output goes to /dev/null, so the returned screen holds what the program writes to
      // standard error and the terminal's echo of the typed answer.
      const int out = ::open("/dev/null", O_WRONLY);
      ::dup2(out, 1);
      if (::chdir(work().c_str()) != 0) ::_exit(127);
      // execv needs a writable-typed array that ends in a null pointer. The pointers refer to the
      // strings in `args`, which outlive the call.
      std::vector<char*> argv{const_cast<char*>("korvane")};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(program().c_str(), argv.data());
      ::_exit(127);
    }
    ::close(slave);
    std::string screen;
    char buffer[4096];
    bool answered = false;
    // Ends when the child has gone: with the parent's copy of the slave end closed, the child's
    // exit closes the last one and read() fails. 60 seconds without any output end it too, so a
    // hanging program cannot block here for good.
    for (;;) {
      pollfd entry{master, POLLIN, 0};
      if (::poll(&entry, 1, 60000) <= 0) break;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
      // The first "%" on the screen is the sign that the progress display is up. Clearing
      // `interrupt` keeps later output from sending the pair of signals again.
      if (interrupt && screen.find('%') != std::string::npos) {
        interrupt = false;
        ::kill(pid, SIGINT);
        ::usleep(300);
        ::kill(pid, SIGINT);
      }
      // Searches all the text so far and not just the last piece, since one read() may end in the
      // middle of the question. `answered` keeps the answer from being typed twice.
      if (!answered && screen.find("[y/N]") != std::string::npos) {
        answered = true;
        EXPECT_EQ(static_cast<ssize_t>(answer.size()),
                  ::write(master, answer.data(), answer.size()));
      }
    }
    ::close(master);
    // The master end is closed before this wait, so a child that is still running after a timeout
    // finds its terminal hung up and does not block on output that nobody reads.
    return {wait_for(pid), screen};
  }

  // The files below `folder`, relative, sorted.
  static std::vector<std::string> files(const fs::path& folder) {
    // Folders themselves are left out, so an empty folder does not show. Sorting is needed because
    // directory iteration has no fixed order.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_directory()) found.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(KorvaneCommandsTest, DeleteRemovesTheItemAndNothingElse) {
  make_item("gone");
  make_item("kept");
  // In the order of kept(): row, fingers, data file and the two translation files.
  const std::vector<bool> all{true, true, true, true, true};
  ASSERT_EQ(all, kept("gone"));

  const ProgramResult result = run("delete gone --yes");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("Deleted gone\n")) << result.out;
  EXPECT_EQ("", result.err);
  EXPECT_EQ(std::vector<bool>(5, false), kept("gone"));
  EXPECT_EQ(all, kept("kept"));
  // The comma operator runs the restore first and then yields the file's content. The restore's
  // status is not looked at; a failure would show as different content.
  EXPECT_EQ("content of kept", (run("restore kept kept.out"), read_file(work() / "kept.out")));

  // The name can be used again for a new item.
  EXPECT_EQ(0, run("insert gone kept.txt").status);

  // A row whose name is no file name (not made by an insert) loses its row only: its name never
  // leads a removal out of the data folder.
  rows("INSERT INTO data_owned (name) VALUES ('../bait')");
  // This is where the name would lead: data/local/../bait.aes is data/bait.aes, one folder above
  // the item data files.
  write_file(dir() / "data/bait.aes", "not the item's");
  EXPECT_EQ(0, run("delete ../bait --yes").status);
  EXPECT_EQ(-1, item_id("../bait"));
  EXPECT_EQ("not the item's", read_file(dir() / "data/bait.aes"));
}

TEST_F(KorvaneCommandsTest, DeleteRefusalsChangeNothing) {
  make_item("item");
  struct Case {
    const char* args;
    int status;
    const char* err;
  };
  // Status 1 is for a request that cannot be met, 2 for wrong usage. Standard input from /dev/null
  // is no terminal, so the program cannot ask and must refuse. A null `err` leaves the message
  // unchecked.
  const Case cases[] = {
      {"delete nothing --yes", 1, "korvane: no owned item named \"nothing\"\n"},
      {"delete item </dev/null", 2,
       "korvane: delete asks for confirmation on a terminal; add --yes to delete \"item\" "
       "without asking\nRun 'korvane delete --help' for usage.\n"},
      {"delete", 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramResult result = run(c.args);
    EXPECT_EQ(c.status, result.status);
    if (c.err != nullptr) {
      EXPECT_EQ(c.err, result.err);
    }
    // Checked after each case, so a refusal that removes something is reported under its own
    // arguments.
    EXPECT_EQ(std::vector<bool>(5, true), kept("item"));
  }
}

TEST_F(KorvaneCommandsTest, DeleteAsksOnATerminal) {
  make_item("item");
  // The refusal message is looked for in `screen` because run_answering puts standard error on the
  // terminal.
  auto [status, screen] = run_answering({"delete", "item"}, "n\n");
  EXPECT_EQ(1, status) << screen;
  EXPECT_NE(std::string::npos, screen.find("korvane: \"item\" was not deleted")) << screen;
  EXPECT_EQ(std::vector<bool>(5, true), kept("item"));

  // Structured bindings cannot be declared again, so std::tie assigns the second run's result to
  // the same two. The full word "yes" must be accepted, not just the "y" that the prompt shows.
  std::tie(status, screen) = run_answering({"delete", "item"}, "yes\n");
  EXPECT_EQ(0, status) << screen;
  EXPECT_EQ(std::vector<bool>(5, false), kept("item"));
}

TEST_F(KorvaneCommandsTest, FolderSelection) {
  const fs::path src = work() / "src";
  fs::create_directories(src / "sub");
  fs::create_directories(src / ".git");
  write_file(src / "a.txt", "a");
  write_file(src / "b.jpg", "b");
  write_file(src / "sub/c.jpg", "c");
  write_file(src / ".git/x", "x");
  struct Case {
    const char* options;
    std::vector<std::string> restored;  // empty: the insert fails
    const char* err;
  };
  const std::string in = " " + src.string();
  // Patterns are searched for in paths that begin with the folder's own name. In the first case
  // --match keeps src/b.jpg and src/sub/c.jpg, then '^src/sub/' drops the second. That is also why
  // "--exclude /" leaves out everything: each path holds at least the slash after "src".
  const Case cases[] = {
      {"--match '\\.jpg$' --exclude '^src/sub/'", {"src/b.jpg"}, ""},
      {"--exclude '/\\.git/' --exclude '\\.txt$'", {"src/b.jpg", "src/sub/c.jpg"}, ""},
      {"--exclude '\\.git' --exclude=txt", {"src/b.jpg", "src/sub/c.jpg"}, ""},
      {"--match '\\.png$'",
       {},
       "korvane: no file in /src matches --match '\\.png$'; nothing was inserted\n"},
      {"--exclude .",
       {},
       "korvane: --exclude leaves out every file in /src; nothing was inserted\n"},
      {"--match jpg --exclude /",
       {},
       "korvane: no file in /src matches --match 'jpg' without being left out by --exclude; "
       "nothing was inserted\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // A fresh name for each case (sel1, sel2 and so on), so that a row or data file found after a
    // failed insert can only come from that insert.
    const std::string name = "sel" + std::to_string(++n);
    const ProgramResult result = run("insert " + name + " src " + c.options);
    if (c.restored.empty()) {
      EXPECT_EQ(1, result.status);
      std::string err = c.err;
      // The table writes the folder as "/src", but the program prints its full path, known only at
      // run time. The first "/src" is replaced, so an expected message must contain it; otherwise
      // replace() throws.
      err.replace(err.find("/src"), 4, src.string());
      EXPECT_EQ(err, result.err);
      EXPECT_EQ("", result.out);  // no "# SKIP:" line for every file
      EXPECT_EQ(-1, item_id(name));
      EXPECT_FALSE(fs::exists(data_file(name)));
      continue;
    }
    ASSERT_EQ(0, result.status) << result.err;
    const fs::path out = work() / ("out" + std::to_string(n));
    ASSERT_EQ(0, run("restore " + name + " " + out.string()).status);
    // The paths start with "src/" because a folder item is restored as a folder of its own name
    // below the target.
    EXPECT_EQ(c.restored, files(out));
  }

  // Usage errors: an invalid pattern, patterns on a file.
  for (const char* args : {"insert bad src --exclude '('", "insert bad src --match '('",
                           "insert bad src/a.txt --exclude a"}) {
    SCOPED_TRACE(args);
    const ProgramResult result = run(args);
    EXPECT_EQ(2, result.status) << result.err;
    EXPECT_EQ(-1, item_id("bad"));
  }
  // An empty folder without patterns is still an (empty) item.
  fs::create_directory(work() / "empty");
  // An insert fails for lack of files when patterns left nothing over, not because the folder had
  // none to begin with.
  EXPECT_EQ(0, run("insert empty empty --quiet").status);
}

TEST_F(KorvaneCommandsTest, JsonDocuments) {
  // A name with a quote, a tab, a control character, a C1 control, an invalid byte and a
  // non-ASCII letter.
  write_file(work() / "f.txt", "12345");
  // The shell's printf turns the octal escapes into bytes: \302\205 is U+0085 in UTF-8, \377 is
  // valid nowhere in UTF-8, and \303\251 is "é". The double quotes around $(...) keep the tab from
  // splitting the name into two arguments.
  const std::string name_arg = "\"$(printf 'q\"t\\tc\\001d\\302\\205e\\377\\303\\251')\"";
  ASSERT_EQ(0, run("insert " + name_arg + " f.txt").status);
  // The same name in JSON: the quote, the tab and both control characters are escaped, the invalid
  // byte becomes U+FFFD, and "é" stays as it is.
  const std::string json_name = R"("q\"t\tc\u0001d\u0085e\ufffdé")";
  // The reported size is that of the encrypted data file, not the 5 bytes of f.txt, so it is read
  // from the disk. The file name holds the raw bytes, including the invalid one.
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(
      dir() / "data/local" / (std::string("q\"t\tc\001d\302\205e\377\303\251") + ".aes")));
  // The new rows get the ids 1 to 3. The first, with 1 failure in 3 tries, is the one that status
  // must list as good. Its long key is needed for the full holder_key and for the shortened form
  // checked further down.
  rows(
      "INSERT INTO node (ip, port, connection_tries, connection_fails, pubkey) "
      "VALUES ('10.0.0.1', 4000, 3, 1, "
      "'30820222300d06092a864886f70d01010105000382020f003082020a0282020100c0ffee0203010001'), "
      "('10.0.0.2', 4000, 2, 2, NULL), ('10.0.0.3', 4000, 0, 0, NULL)");
  // A copy on the first node, and one whose holder is no longer known.
  rows(
      "INSERT INTO finger (nodeid, dataid, data_version, connection_tries, connection_fails) "
      "VALUES (1, 1, 1, 3, 1), (9, 1, 1, 0, 0)");

  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  // Some raw strings use the delimiter x because their text contains )" itself, which would end a
  // plain R"(...)" too early. An unknown item still gives a document from check, with status 1,
  // whereas fingers prints nothing on standard output.
  const Case cases[] = {
      {"status --json", 0,
       R"({"owned":[{"name":)" + json_name + R"(,"version":1,"original_name":"f.txt","size":)" +
           std::to_string(size) +
           R"(,"fingers":2,"wanted_fingers":10,"current_fingers":2,"last_audit":null,)"
           R"x("reason":"not looked at yet (is korvane serve running?)"}],"registry":[],)x"
           R"("shared":{"count":0,"size":0},)"
           R"("nodes":{"good":[{"ip":"10.0.0.1","port":4000,"tries":3,"fails":1}],)"
           R"("new_or_bad":1,"never_connected":1}})"
           "\n"},
      {"check --json", 0,
       R"({"items":[{"name":)" + json_name + R"(,"ok":true}],"failed":0})" + "\n"},
      {"check --json missing", 1,
       R"({"items":[{"name":"missing","ok":false,"reason":"no such owned item"}],)"
       R"("failed":1})"
       "\n"},
      {"fingers --json " + name_arg, 0,
       R"({"name":)" + json_name +
           R"(,"fingers":[{"id":1,"node_id":1,"version":1,"tries":3,"fails":1,)"
           R"("last_connection":0,"holder_key":"30820222300d06092a864886f70d01010105000382020f)"
           R"(003082020a0282020100c0ffee0203010001","ip":"10.0.0.1","port":4000,)"
           R"("last_audit":null},)"
           R"({"id":2,"node_id":9,"version":1,"tries":0,"fails":0,"last_connection":0,)"
           R"("holder_key":null,"ip":null,"port":null,"last_audit":null}],)"
           R"x("reason":"not looked at yet (is korvane serve running?)"})x"
           "\n"},
      {"fingers --json missing", 1, ""},
      {"fingers missing", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramResult result = run(c.args);
    EXPECT_EQ(c.status, result.status) << result.err;
    EXPECT_EQ(c.out, result.out);
    // Every document is valid JSON.
    if (!c.out.empty()) {
      // An independent parser reads the output, so a mistake made both in the program and in the
      // expected text would still be noticed.
      write_file(dir() / "doc.json", result.out);
      EXPECT_EQ(0,
                testing::run_command("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " +
                                     (dir() / "doc.json").string()));
    }
  }

  // The plain form names the holder by the end of its key and its address.
  const ProgramResult plain = run("fingers " + name_arg);
  EXPECT_EQ(0, plain.status) << plain.err;
  // Control characters and bytes that are not UTF-8 shown escaped, as every line shows them.
  const std::string shown_name = "q\"t\tc\\x01d\\xc2\\x85e\\xff\303\251";
  // The percentage is the share of successes, rounded down: 3 tries with 1 failure give 2/3, shown
  // as 66%. Without tries there is no share, hence "---". The holder is the last 20 characters of
  // its key. In the name, the tab and "é" are printed unchanged.
  EXPECT_EQ(
      "name id  holder  address  version   tries/fails [%]   <last successful finger "
      "connection>   <last audit>\n" +
          shown_name +
          " : 1 0100c0ffee0203010001 10.0.0.1:4000 1 3/1 66% 0 last audit: none yet\n" +
          shown_name +
          " : 2 (no such node 9) unknown 1 0/0 --- 0 last audit: none yet\n"
          "why short: not looked at yet (is korvane serve running?)\n",
      plain.out);
  const ProgramResult unknown = run("fingers missing");
  EXPECT_EQ("korvane: no owned item named \"missing\"\n", unknown.err);

  const ProgramResult settings = run("settings --json");
  EXPECT_EQ(0, settings.status);
  // Just the start and one further entry are compared, so other settings can be added without
  // touching this test. A number stands without quotes in the document, a text with them.
  EXPECT_TRUE(
      settings.out.starts_with(R"({"settings":[{"name":"listen_read_bytes","value":10000},)"))
      << settings.out;
  EXPECT_NE(std::string::npos, settings.out.find(R"({"name":"ip","value":"203.0.113.9"})"));
}

TEST_F(KorvaneCommandsTest, FingersWantSetsTheWantedNumber) {
  write_file(work() / "f.txt", "x");
  ASSERT_EQ(0, run("insert item f.txt").status);
  // Reads the column for the whole table; the comparison below expects a single row, which holds
  // because this test inserts one item.
  const auto wanted = [&] { return rows("SELECT wanted_fingers FROM data_owned"); };
  struct Case {
    const char* args;
    int status;
    const char* out;
    std::int64_t wanted;  // afterwards
  };
  // The order matters: the refused cases follow the one that stores 1000, and each must leave that
  // 1000 in place. The accepted limits 0 and 1000 are tested together with their neighbours -1 and
  // 1001.
  const Case cases[] = {
      {"fingers item --want 3", 0, "item wants 3 fingers\n", 3},
      {"fingers item --want 0", 0, "item wants 0 fingers\n", 0},
      {"fingers item --want 1000", 0, "item wants 1000 fingers\n", 1000},
      {"fingers item --want 1001", 2, "", 1000},
      {"fingers item --want -1", 2, "", 1000},
      {"fingers item --want two", 2, "", 1000},
      {"fingers item --want 2.5", 2, "", 1000},
      {"fingers item --want", 2, "", 1000},
      {"fingers item --want 4 --json", 2, "", 1000},
      {"fingers missing --want 4", 1, "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramResult result = run(c.args);
    EXPECT_EQ(c.status, result.status) << result.err;
    EXPECT_EQ(c.out, result.out);
    EXPECT_EQ((Rows{{Value(c.wanted)}}), wanted());
  }
  EXPECT_EQ("korvane: no owned item named \"missing\"\n", run("fingers missing --want 4").err);
  // Without --want the report is as before.
  const ProgramResult report = run("fingers item");
  EXPECT_EQ(0, report.status);
  EXPECT_EQ(std::string::npos, report.out.find("wants"));
}

TEST_F(KorvaneCommandsTest, FailedWriteToStandardOutputIsAFailure) {
  write_file(work() / "f.txt", "x");
  ASSERT_EQ(0, run("insert item f.txt").status);
  // Writing to /dev/full fails with "no space left on device". Output may be buffered, so a
  // command has to notice a failure that appears only at the final flush. Standard error is not
  // redirected and still carries the message.
  for (const char* args : {"status", "status --json", "settings", "pubkey", "check", "fingers item",
                           "-p port 20000"}) {
    SCOPED_TRACE(args);
    const ProgramResult result = run(std::string(args) + " >/dev/full");
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos, result.err.find("korvane: cannot write to standard output"))
        << result.err;
  }
}

TEST_F(KorvaneCommandsTest, MissingParentFoldersAreMade) {
  write_file(work() / "f.txt", "file item");
  fs::create_directories(work() / "folder/inner");
  write_file(work() / "folder/inner/g.txt", "g");
  ASSERT_EQ(0, run("insert file f.txt").status);
  ASSERT_EQ(0, run("insert folder folder").status);

  // The targets lie two missing folders deep, so making just the last folder would not be enough.
  for (const char* args :
       {"restore file new1/deep/f.txt", "restore folder new2/deep",
        "restore folder new3/deep/folder.tar.gz --raw", "backup new4/deep/backup"}) {
    SCOPED_TRACE(args);
    const ProgramResult result = run(args);
    EXPECT_EQ(0, result.status) << result.err;
  }
  EXPECT_EQ("file item", read_file(work() / "new1/deep/f.txt"));
  // Restored normally, the item unfolds into "folder" below the target; with --raw the target is
  // itself the name of the archive file that is written.
  EXPECT_EQ("g", read_file(work() / "new2/deep/folder/inner/g.txt"));
  EXPECT_TRUE(fs::is_regular_file(work() / "new3/deep/folder.tar.gz"));
  EXPECT_TRUE(fs::is_regular_file(work() / "new4/deep/backup/korvane.db"));

  // A failure leaves no folder it made: a data file gone, a backup that cannot be complete.
  fs::remove(data_file("file"));
  fs::remove(data_file("folder"));
  for (const char* args : {"restore file gone1/deep/f.txt", "restore folder gone2/deep",
                           "backup gone3/deep/backup --with-data"}) {
    SCOPED_TRACE(args);
    const ProgramResult result = run(args);
    EXPECT_EQ(1, result.status);
    // "filesystem error" is how the standard library begins the text of its own exception; finding
    // it would mean that the raw text had reached the user.
    EXPECT_EQ(std::string::npos, result.err.find("filesystem error")) << result.err;
  }
  // Checks the topmost folder of each path, so the whole chain must be gone and not just the
  // deepest one.
  for (const char* made : {"gone1", "gone2", "gone3"}) EXPECT_FALSE(fs::exists(work() / made));

  // A parent that is a file is a failure in the user's words.
  const ProgramResult result = run("backup f.txt/backup");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(std::string::npos, result.err.find("filesystem error")) << result.err;
}

// The frames of a progress display: the texts between carriage returns, without the clearing.
std::vector<std::string> frames(const std::string& screen) {
  std::vector<std::string> found;
  std::size_t at = 0;
  // Each carriage return starts a frame, and the one that ends a frame is found again as the start
  // of the next. From "\r10%\r20%\x1b[K" come "10%" and "20%".
  while ((at = screen.find('\r', at)) != std::string::npos) {
    const std::size_t end = screen.find_first_of("\r\x1b", at + 1);
    // When nothing ends the frame, npos is passed as the length and substr takes the rest of the
    // text.
    std::string frame = screen.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    // Drops the empty text before an erase sequence and the runs of spaces that overwrite a line.
    if (frame.find_first_not_of(' ') != std::string::npos) found.push_back(frame);
    at = at + 1;
  }
  return found;
}

TEST_F(KorvaneCommandsTest, FolderInsertShowsProgressOnATerminal) {
  fs::create_directories(work() / "big/sub");
  write_file(work() / "big/sub/zeros", "");
  // Growing an empty file gives it 40 MiB of zeros (40 times 2^20 bytes) without writing them.
  fs::resize_file(work() / "big/sub/zeros", 40u << 20);
  // The pattern "nothing" matches no path here, so selection is in use while the total stays the
  // full 40 MiB.
  auto [status, screen] = run_answering({"insert", "big", "big", "--exclude", "nothing"}, "");
  EXPECT_EQ(0, status) << screen;
  const std::vector<std::string> shown = frames(screen);
  ASSERT_FALSE(shown.empty()) << screen;
  // Percentages of the total found before the archive is built; once the rate shows, every
  // frame is as wide as the others.
  EXPECT_NE(std::string::npos, shown.front().find("% ")) << shown.front();
  EXPECT_NE(std::string::npos, shown.front().find(" of 40 MiB")) << shown.front();
  std::size_t width = 0;
  for (const auto& frame : shown) {
    // Frames drawn before the rate is known may be narrower and are skipped; the first one with a
    // rate sets the width for the rest. Frames of equal width overwrite each other without
    // leftovers.
    if (frame.find("/s") == std::string::npos) continue;
    if (width == 0) width = frame.size();
    EXPECT_EQ(width, frame.size()) << frame;
  }
  // Erased at the end: nothing but clearing after the last frame.
  const std::string tail = screen.substr(screen.rfind(shown.back()) + shown.back().size());
  // The argument is a set of characters, not a sequence: spaces, carriage returns and the
  // characters of the erase sequence may follow in any order.
  EXPECT_EQ(std::string::npos, tail.find_first_not_of(" \r\x1b[K")) << tail;

  // Two Ctrl-C: stopped, the item as it was, and no progress line left on the terminal.
  // (A large input, so that the insert is still running when the Ctrl-C arrive.)
  write_file(work() / "big/more", "");
  // The 64-bit type is needed because 4 times 2^30 is 2^32, one more than 32 bits can hold.
  fs::resize_file(work() / "big/more", std::uint64_t{4} << 30);
  std::tie(status, screen) = run_answering({"insert", "big", "big"}, "", true);
  // 130 is 128 plus 2, the number of SIGINT: the usual status of a program stopped by Ctrl-C.
  EXPECT_EQ(130, status);
  const std::size_t last = screen.find_last_of('%');
  ASSERT_NE(std::string::npos, last) << screen;
  const std::size_t erasing = screen.find('\r', last);
  ASSERT_NE(std::string::npos, erasing) << "the progress line stayed: " << screen;
  const std::string after = screen.substr(erasing);
  // Two ways of erasing are accepted: a carriage return with the terminal's erase sequence, or a
  // carriage return, spaces over the old text and another carriage return.
  const bool cleared =
      after.starts_with("\r\x1b[K") || (after.size() > 2 && after.find_first_not_of(' ', 1) > 1 &&
                                        after[after.find_first_not_of(' ', 1)] == '\r');
  EXPECT_TRUE(cleared) << after;
  // The first insert made version 1; the stopped one must not have replaced it.
  EXPECT_EQ((Rows{{Value(1)}}), rows("SELECT data_version FROM data_owned WHERE name = 'big'"));
}

TEST_F(KorvaneCommandsTest, SetupHelpAndVersionDoNothingElse) {
  const fs::path alone = dir() / "alone";
  fs::create_directory(alone);
  // The program is copied into an empty folder of its own, so anything it creates there shows up
  // in the listing below.
  fs::copy_file(KORVANE_SETUP_EXE, alone / "korvane-setup");
  // The last case checks that --help wins over --generate and that nothing is generated.
  for (const char* args : {"--help", "-h", "--version", "--generate --help"}) {
    SCOPED_TRACE(args);
    std::string out;
    EXPECT_EQ(0, testing::run_command(
                     "cd '" + alone.string() + "' && ./korvane-setup " + args + " 2>&1", &out));
    EXPECT_TRUE(out.starts_with(std::string(args) == "--version" ? "korvane-setup 0."
                                                                 : "Usage: korvane-setup"))
        << out;
    EXPECT_EQ(std::vector<std::string>{"korvane-setup"}, testing::entries(alone));
  }
  // Help text that cannot be written is a failure as well, so the status is 1 rather than 0.
  EXPECT_EQ(
      1, testing::run_command("cd '" + alone.string() + "' && ./korvane-setup --help >/dev/full"));
}

}  // namespace
}  // namespace korvane
