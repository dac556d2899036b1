/*
 * Checks insertion of files as encrypted data items: the row in data_owned, the encrypted file
 * under data/local and the lines printed. A test typically writes an input file, inserts it, then
 * compares row and file through stored_item() and the content through decrypt_item(). A second
 * insertion under the same name updates the item with its old key and counter block. After a
 * refusal, a failed write, a locked database or a killed process, row and file must still belong
 * together.
 */
#include "korvane/insert/insert_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "korvane/util/error.hpp"
#include "korvane/util/stale_files.hpp"
#include "tests/insert/insert_support.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using database_connection::query_one;
using insert_data::insert_file;
using insert_data::insert_our_data;
using testing::capture_stdout;
using testing::decrypt_item;
using testing::read_file;
using testing::stored_item;
using testing::write_file;

class InsertDataTest : public testing::InsertTest {
 protected:
  // insert_our_data with its output captured.
  static bool insert(const std::string& name, const std::string& folder, const std::string& file,
                     std::string* out = nullptr) {
    // Passes "owner" and 0 as the last two arguments; tests that are about those call
    // insert_our_data() themselves.
    bool result = false;
    const std::string printed =
        capture_stdout([&] { result = insert_our_data(name, folder, file, "owner", 0); });
    if (out != nullptr) *out = printed;
    return result;
  }

  static std::string header(const std::string& name, const std::string& folder,
                            const std::string& file) {
    // The arguments are put in as they are, so a test passes the escaped form when it expects one.
    return "Insert new/update data:\nName: " + name + "\nFolder: " + folder + "\nFile: " + file +
           "\n";
  }

  static fs::path data_file(const std::string& name) {
    return fs::path("data/local") / (name + ".aes");
  }

  // The file's SHA-256 as the sha256sum tool computes it.
  static std::string sha256sum(const fs::path& file) {
    std::string out;
    // The quotes keep blanks in the path together; a path that itself holds a single quote would
    // end them early.
    EXPECT_EQ(0, testing::run_command("sha256sum '" + file.string() + "'", &out));
    return out.substr(0, 64);
  }

  // Files in data/local, to find leftovers.
  static std::vector<std::string> local_files() {
    std::vector<std::string> names;
    if (!fs::exists("data/local")) return names;
    for (const auto& entry : fs::directory_iterator("data/local")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// ---- names and small helpers ----

TEST(InsertDataNames, DataNameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // A name becomes part of a path, so separators, NUL and the names . and .. are refused, while
  // dots elsewhere are fine. The backslash counts as a separator because insertion reads it as a
  // slash. A string with a NUL needs its length given, or it would end there.
  const Case cases[] = {
      {"photos", true}, {"it's", true},      {"..x", true},   {"a.b", true},
      {"", false},      {".", false},        {"..", false},   {"a/b", false},
      {"/abs", false},  {"..\\up", false},   {"a\\b", false}, {std::string("a\0b", 3), false},
      {"../up", false}, {"sub/../x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, insert_data::is_valid_data_name(c.name));
  }
  // The six bytes a, backslash, b, NUL, quote and line feed come out as a\\b\x00\"\x0a: backslash
  // and quote get a backslash, control characters become \x and two digits.
  EXPECT_EQ("#Error: invalid data name: \"a\\\\b\\x00\\\"\\x0a\"\n",
            capture_stdout([] { insert_data::check_data_name(std::string("a\\b\0\"\n", 6)); }));
}

TEST(InsertDataNames, Chomp) {
  // One line break at most is taken off, and \r\n counts as one: "abc\n\n" keeps its first \n, and
  // "abc\n\r" loses only the \r.
  const std::pair<std::string, std::string> cases[] = {
      {"abc\r\n", "abc"},   {"abc\n", "abc"}, {"abc\r", "abc"}, {"abc\n\n", "abc\n"},
      {"abc\n\r", "abc\n"}, {"abc", "abc"},   {"", ""},         {"\r\n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, insert_data::chomp(in)) << in;
}

// ---- inserting ----

TEST_F(InsertDataTest, NewItemsDecryptToTheirInput) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"hundred", std::string(100, 'h')},
      {"empty", ""},
      {"mebibytes", testing::random_text(3 * 1024 * 1024 + 5, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(std::string("in/") + c.name, c.content);
    capture_stdout([&] { insert_file(c.name, "in", c.name); });
    const auto item = stored_item(c.name);
    // The stored file begins with 8 random bytes, so the empty input gives 8 bytes.
    EXPECT_EQ(c.content.size() + 8, item.file.size());
    EXPECT_EQ(c.content, decrypt_item(c.name));
    // 64 digits are the 32-byte AES-256 key; the 32 digits of the next column are the 16-byte
    // counter block.
    EXPECT_THAT(item.row.at(0).as_text(), ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(item.row.at(1).as_text(), ::testing::MatchesRegex("[0-9a-f]{32}"));
    // The remaining columns are version, input file name, owner key and a number kept as text.
    EXPECT_EQ((Row{Value(1), Value(c.name), Value(testing::kOwnPublicKey), Value("0")}),
              Row(item.row.begin() + 2, item.row.end()));
  }
  EXPECT_NE(stored_item("hundred").row.at(0), stored_item("empty").row.at(0))
      << "every new item draws its own key";
}

TEST_F(InsertDataTest, OpensslDecryptsTheStoredForm) {
  const std::string content = testing::random_text(100000, 3);
  write_file("in.bin", content);
  ASSERT_TRUE(insert("x", "", "in.bin"));
  const auto item = stored_item("x");
  std::string plain;
  // Nothing of the project is needed to read the stored form: it is AES-256-CTR with the row's key
  // and counter block, and tail -c +9 starts at byte 9, behind the random prefix.
  ASSERT_EQ(
      0, testing::run_command("openssl enc -d -aes-256-ctr -K " + item.row[0].as_text() + " -iv " +
                                  item.row[1].as_text() + " -in data/local/x.aes | tail -c +9",
                              &plain));
  EXPECT_EQ(content, plain);
}

TEST_F(InsertDataTest, MessagesAndOwnerArgument) {
  write_file("f/a.txt", "a");
  std::string out;
  bool result = false;
  out = capture_stdout([&] { result = insert_our_data("n", "f", "a.txt"); });
  EXPECT_TRUE(result);
  EXPECT_EQ(header("n", "f", "a.txt"), out);
  EXPECT_EQ(Value(), stored_item("n").row.at(4)) << "no owner key given: null";
  capture_stdout([&] { insert_our_data("kind", "f", "a.txt", "k", 2); });
  const Row kind_row = stored_item("kind").row;
  EXPECT_EQ((Row{Value("k"), Value("2")}), Row(kind_row.begin() + 4, kind_row.end()));
}

TEST_F(InsertDataTest, UpdateKeepsKeyAndCounterBlock) {
  write_file("one.txt", "first version");
  write_file("two.txt", "second, longer version");
  ASSERT_TRUE(insert("doc", "", "one.txt"));
  const auto first = stored_item("doc");
  ASSERT_TRUE(insert("doc", ".", "two.txt"));
  const auto second = stored_item("doc");
  EXPECT_EQ(first.row[0], second.row[0]);
  EXPECT_EQ(first.row[1], second.row[1]);
  EXPECT_EQ(Value(2), second.row[2]);
  EXPECT_EQ(Value("two.txt"), second.row[3]);
  EXPECT_EQ(first.row[4], second.row[4]) << "owner stays";
  EXPECT_EQ("second, longer version", decrypt_item("doc"));
  // Same keystream, so past the random prefix the two versions differ only where the texts do.
  EXPECT_EQ(first.file[8] ^ 'f', second.file[8] ^ 's');
}

// Each version's row change carries the SHA-256 of the data file it put in place.
TEST_F(InsertDataTest, EachVersionRecordsTheDigestOfItsDataFile) {
  write_file("one.txt", "first version");
  // Several read buffers, so that the digest follows the pipeline's threads.
  write_file("two.txt", testing::random_text(3 * (1 << 20) + 17, 4));
  ASSERT_TRUE(insert("doc", "", "one.txt"));
  // Taken before the update, which puts another file in this place.
  const std::string first = sha256sum(data_file("doc"));
  ASSERT_TRUE(insert("doc", "", "two.txt"));
  const std::int64_t id = *database_query::get_link_dataid_by_name("doc");
  // The digest of version 1 stays on record after version 2 replaced the file; a version that was
  // not written gives std::nullopt.
  EXPECT_EQ(first, database_query::get_owned_data_digest(id, 1));
  EXPECT_EQ(sha256sum(data_file("doc")), database_query::get_owned_data_digest(id, 2));
  EXPECT_EQ(std::nullopt, database_query::get_owned_data_digest(id, 3));
}

// A data file fetched back goes in place only for the item's current version and with the
// digest recorded for it; otherwise the data file stays as it was and the fetched file is left
// to the caller.
TEST_F(InsertDataTest, PutBackDataFileTakesOnlyTheRecordedVersion) {
  write_file("one.txt", "first version");
  write_file("two.txt", "second version");
  ASSERT_TRUE(insert("doc", "", "one.txt"));
  const std::string v1 = read_file(data_file("doc"));
  ASSERT_TRUE(insert("doc", "", "two.txt"));
  const std::string v2 = read_file(data_file("doc"));
  std::string flipped = v2;
  // Flips one bit behind the prefix. Name, version and length stay right, so the digest alone can
  // tell.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  // put_back_data_file() takes a file under data/local with a name from temporary_name(); the last
  // refusal below has the right bytes in a file elsewhere.
  const fs::path fetched = fs::path("data/local") / temporary_name("fetched");

  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::int64_t version;
    const char* reason;
  };
  const Case cases[] = {
      {"older version", "doc", v1, 1, "version 2 now"},
      {"flipped byte", "doc", flipped, 2, "SHA-256"},
      {"unknown item", "other", v2, 2, "no such owned item"},
      {"invalid name", "../doc", v2, 2, "invalid data name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(fetched, c.bytes);
    try {
      insert_data::put_back_data_file(c.name, c.version, fetched);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
    }
    EXPECT_EQ(v2, read_file(data_file("doc")));
    EXPECT_EQ(c.bytes, read_file(fetched));
  }
  write_file("elsewhere.tmp", v2);
  EXPECT_THROW(insert_data::put_back_data_file("doc", 2, "elsewhere.tmp"), Error);

  // The lost data file comes back whole, and the fetched name is gone.
  fs::remove(data_file("doc"));
  write_file(fetched, v2);
  insert_data::put_back_data_file("doc", 2, fetched);
  EXPECT_FALSE(fs::exists(fetched));
  EXPECT_EQ(v2, read_file(data_file("doc")));
  EXPECT_EQ("second version", decrypt_item("doc"));
  EXPECT_EQ(std::vector<std::string>{"doc.aes"}, local_files());
}

TEST_F(InsertDataTest, StoredKeyWithTrailingLineBreakIsUsed) {
  write_file("a.txt", "abc");
  for (const char* line_break : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(line_break));
    ASSERT_TRUE(insert("item", "", "a.txt"));
    const auto before = stored_item("item");
    // Gives key and counter block a trailing line break, which the next insertion has to take off
    // before it decodes them.
    database_connection::update("UPDATE data_owned SET key = key || ?, iv = iv || ?",
                                {line_break, line_break});
    write_file("a.txt", "updated");
    ASSERT_TRUE(insert("item", "", "a.txt"));
    // The clean values go back so that decrypt_item() can tell whether the update used this very
    // key and counter block.
    database_connection::update("UPDATE data_owned SET key = ?, iv = ?",
                                {before.row[0], before.row[1]});
    EXPECT_EQ("updated", decrypt_item("item"));
    // Without its row the item counts as new in the next round, and the file left in data/local is
    // replaced.
    database_connection::update("DELETE FROM data_owned");
    write_file("a.txt", "abc");
  }
}

TEST_F(InsertDataTest, BackslashesReadAsSlashes) {
  write_file("sub/dir/x/y.txt", "deep");
  std::string out;
  ASSERT_TRUE(insert("deep", "sub\\dir", "x\\y.txt", &out));
  EXPECT_EQ(header("deep", "sub\\dir", "x\\y.txt"), out) << "arguments shown as passed";
  EXPECT_EQ(Value("x/y.txt"), stored_item("deep").row[3]);
  EXPECT_EQ("deep", decrypt_item("deep"));
}

TEST_F(InsertDataTest, AbsoluteFileNameStandsAlone) {
  const std::string absolute = (dir() / "abs.txt").string();
  write_file(absolute, "absolute");
  // The folder does not exist, and that does not matter: an absolute file name is used without it.
  ASSERT_TRUE(insert("abs", "no-such-folder", absolute));
  EXPECT_EQ(Value(absolute), stored_item("abs").row[3]);
  EXPECT_EQ("absolute", decrypt_item("abs"));
}

TEST_F(InsertDataTest, NamesWithQuoteAndLetterCase) {
  write_file("a.txt", "lower");
  write_file("b.txt", "upper");
  ASSERT_TRUE(insert("it's", "", "a.txt"));
  ASSERT_TRUE(insert("It's", "", "b.txt"));
  EXPECT_TRUE(insert_data::data_exists("it's"));
  // Letter case counts when names are compared, so two items may differ by it alone and have their
  // own keys and files.
  EXPECT_FALSE(insert_data::data_exists("IT'S"));
  EXPECT_EQ(Value(1), stored_item("It's").row[2]) << "a new item, not a version";
  EXPECT_NE(stored_item("it's").row[0], stored_item("It's").row[0]);
  EXPECT_EQ("lower", decrypt_item("it's"));
  EXPECT_EQ("upper", decrypt_item("It's"));
}

TEST_F(InsertDataTest, ControlCharactersOfANameAreShownEscaped) {
  // A valid name that would otherwise break the "Name:" line and clear the terminal.
  const std::string name = "bad\nName: forged\x1b[2J";
  const std::string shown = "bad\\x0aName: forged\\x1b[2J";
  write_file("a.txt", "a");
  std::string out;
  ASSERT_TRUE(insert(name, "", "a.txt", &out));
  EXPECT_EQ(header(shown, "", "a.txt"), out);
  EXPECT_EQ("a", decrypt_item(name));  // stored under the name itself

  // Error lines and error texts that carry the name.
  EXPECT_FALSE(insert("other", "in\r", name + ".txt", &out));
  EXPECT_EQ(header("other", "in\\x0d", shown + ".txt") + "#Error: cannot find file in\\x0d/" +
                shown + ".txt\n",
            out);
  database_connection::update("UPDATE data_owned SET key = 'zz' WHERE name = ?", {name});
  try {
    insert(name, "", "a.txt");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(("stored key of data " + shown + " is not hexadecimal text").c_str(), e.what());
  }
  // Takes the name insert_folder() wants for its archive; it refuses to overwrite and names the
  // file in its error.
  write_file(name + ".tar.gz", "taken");
  fs::create_directory("folder");
  EXPECT_EQ("Insert folder: folder\n#Error: the folder archive name is taken, left as it is: ./" +
                shown + ".tar.gz\n",
            capture_stdout([&] { insert_data::insert_folder(name, ".", "folder", ".*"); }));
}

// ---- refusals and failures: file and row as before ----

TEST_F(InsertDataTest, MissingInputIsRefused) {
  // A symbolic link whose target is absent counts as a missing file.
  fs::create_symlink("nowhere", "dangling");
  for (const char* file : {"absent.txt", "dangling"}) {
    SCOPED_TRACE(file);
    std::string out;
    EXPECT_FALSE(insert("gone", ".", file, &out));
    EXPECT_EQ(header("gone", ".", file) + "#Error: cannot find file ./" + file + "\n", out);
  }
  EXPECT_EQ(testing::StoredItem{}, stored_item("gone"));
  // Refused before data is created, so a mistyped name leaves no trace on disk.
  EXPECT_FALSE(fs::exists("data"));
}

TEST_F(InsertDataTest, InvalidDataNameIsRefusedBeforeAnything) {
  write_file("a.txt", "a");
  for (const std::string name : {"", ".", "..", "../escape", "a/b", "..\\x", "x\\y"}) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_FALSE(insert(name, "", "a.txt", &out));
    EXPECT_THAT(out, ::testing::EndsWith("\"\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("\n#Error: invalid data name: \""));
  }
  EXPECT_FALSE(insert(std::string("nul\0x", 5), "", "a.txt"));
  EXPECT_EQ(Value(0), query_one("SELECT COUNT(*) FROM data_owned"));
  EXPECT_FALSE(fs::exists("data"));
  EXPECT_FALSE(fs::exists("escape.aes"));
}

TEST_F(InsertDataTest, FolderAsInputFailsWithoutWriting) {
  fs::create_directories("folder");
  // A folder passes the check for existence and fails when it is read, so this is an exception and
  // not a false result.
  EXPECT_THROW(insert("f", "", "folder"), fs::filesystem_error);
  EXPECT_EQ(testing::StoredItem{}, stored_item("f"));
}

TEST_F(InsertDataTest, BadStoredKeyOrCounterBlockFailsBeforeWriting) {
  write_file("a.txt", "original");
  ASSERT_TRUE(insert("item", "", "a.txt"));
  const auto good = stored_item("item");
  write_file("a.txt", "replacement");
  struct Case {
    const char* name;
    const char* column;
    Value value;
  };
  // A key needs 64 digits and a counter block 32. The key of 62 digits plus "zz" has the right
  // length, so it is refused for its characters alone.
  const Case cases[] = {
      {"empty key", "key", Value("")},
      {"null key", "key", Value()},
      {"short key", "key", Value(std::string(62, 'a'))},
      {"odd key", "key", Value(std::string(63, 'a'))},
      {"not hex", "key", Value(std::string(62, 'a') + "zz")},
      {"empty counter block", "iv", Value("")},
      {"short counter block", "iv", Value(std::string(30, '0'))},
      {"long counter block", "iv", Value(std::string(34, '0'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    database_connection::update(std::string("UPDATE data_owned SET ") + c.column + " = ?",
                                {c.value});
    // Taken after the row was altered: the failed update must leave even the bad value as it found
    // it.
    auto before = stored_item("item");
    EXPECT_THROW(insert("item", "", "a.txt"), Error);
    EXPECT_EQ(before, stored_item("item"));
    // Puts the good values back, so that the next case has one bad column.
    database_connection::update("UPDATE data_owned SET key = ?, iv = ?",
                                {good.row[0], good.row[1]});
  }
  EXPECT_EQ("original", decrypt_item("item"));
  EXPECT_EQ(std::vector<std::string>{"item.aes"}, local_files());
}

TEST_F(InsertDataTest, WriteFailureLeavesOldVersion) {
  write_file("a.txt", "small");
  ASSERT_TRUE(insert("item", "", "a.txt"));
  const auto before = stored_item("item");
  write_file("big.txt", testing::random_text(2 * 1024 * 1024, 1));
  {
    // Files may grow to 1 MiB while 2 MiB are to be written, so writing fails part-way. The scope
    // ends the limit before the checks.
    const testing::FileSizeLimit limit(1024 * 1024);
    EXPECT_THROW(insert("item", "", "big.txt"), fs::filesystem_error);
    EXPECT_THROW(insert("new", "", "big.txt"), fs::filesystem_error);
  }
  EXPECT_EQ(before, stored_item("item"));
  EXPECT_EQ(testing::StoredItem{}, stored_item("new"));
  EXPECT_EQ(std::vector<std::string>{"item.aes"}, local_files());
}

// A reader holding its lock makes the commit time out after the new file is in place.
class LockedCommitTest : public InsertDataTest {
 protected:
  void hold_read_lock() {
    reader_.emplace(db_path());
    // In SQLite a plain BEGIN takes no lock; the SELECT after it takes the shared lock, which
    // stays until the transaction ends.
    reader_->execute("BEGIN");
    reader_->execute("SELECT COUNT(*) FROM data_owned");
  }
  // Optional, so that a test can close the connection with reset() and free the lock before it
  // looks at the row.
  std::optional<Connection> reader_;
};

TEST_F(LockedCommitTest, UpdateRestoresThePreviousFile) {
  write_file("a.txt", "old");
  ASSERT_TRUE(insert("item", "", "a.txt"));
  const auto before = stored_item("item");
  write_file("a.txt", "new content");
  hold_read_lock();
  try {
    insert("item", "", "a.txt");
    ADD_FAILURE() << "the commit should have failed";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ("database is locked", e.what());
  }
  reader_.reset();
  EXPECT_EQ(before, stored_item("item"));
  EXPECT_EQ(std::vector<std::string>{"item.aes"}, local_files());
}

TEST_F(LockedCommitTest, NewItemLeavesNoFile) {
  write_file("a.txt", "content");
  fs::create_directories("data/local");
  hold_read_lock();
  EXPECT_THROW(insert("item", "", "a.txt"), DatabaseError);
  reader_.reset();
  EXPECT_EQ(testing::StoredItem{}, stored_item("item"));
  EXPECT_EQ(std::vector<std::string>{}, local_files());
}

// ---- a killed insertion ----

// Path of the file the process `pid` has open in data/local and is writing, if any.
std::optional<fs::path> file_being_written(pid_t pid, const fs::path& local) {
  std::error_code ec;
  // If the process is gone, ec is set and the loop has nothing to visit.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    // Returns the link under /proc, not its target: following it reaches the open file even after
    // a rename or without a name in the folder.
    if (!ec && target.string().starts_with(local.string() + "/")) return fd.path();
  }
  return std::nullopt;
}

// Starts a child that updates item `name` from `file` and kills it once it has written at least
// `bytes` of the new encrypted file. False when the child finished first.
bool kill_while_writing(const std::string& name, const std::string& file, std::uintmax_t bytes) {
  // Text still in the buffer would be copied by fork() and could be printed twice.
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    static_cast<void>(::nice(19));  // let the watching parent keep up on a busy machine
    // The child then leaves through _exit(), so the fixture's teardown and the exit handlers do
    // not run a second time in it.
    capture_stdout([&] { insert_our_data(name, "", file); });
    ::_exit(0);
  }
  // The links under /proc give absolute resolved paths, so the folder has to be compared in that
  // form.
  const fs::path local = fs::canonical("data/local");
  std::uintmax_t written = 0;
  // Ends the wait if the child finishes before it has written enough or never starts writing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (written < bytes && std::chrono::steady_clock::now() < deadline) {
    if (const auto open_file = file_being_written(child, local)) {
      std::error_code ec;
      const auto size = fs::file_size(*open_file, ec);
      if (!ec) written = size;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that finished by itself was not signalled and gives false; so does one killed before
  // it wrote enough. Until waitpid() its pid stays taken, so kill() cannot have hit another
  // process.
  return WIFSIGNALED(status) && written >= bytes;
}

TEST_F(InsertDataTest, KilledInsertionKeepsTheOldVersion) {
  const std::string large = testing::random_text(64 * 1024 * 1024, 9);
  for (int attempt = 0; attempt < 3; ++attempt) {
    write_file("data.bin", "the old version");
    ASSERT_TRUE(insert("big", "", "data.bin"));
    const auto before = stored_item("big");
    write_file("data.bin", large);
    if (!kill_while_writing("big", "data.bin", 1024 * 1024)) continue;  // finished too soon

    EXPECT_EQ(before, stored_item("big"));
    EXPECT_EQ("the old version", decrypt_item("big"));
    EXPECT_EQ(std::vector<std::string>{"big.aes"}, local_files()) << "nothing left behind";
    return;
  }
  FAIL() << "the child always finished before it could be killed";
}

TEST_F(InsertDataTest, KillAtAnyInstantLeavesOneWholeVersion) {
  const std::string versions[] = {"old version", testing::random_text(4 * 1024 * 1024, 5)};
  write_file("v.bin", versions[0]);
  ASSERT_TRUE(insert("v", "", "v.bin"));
  write_file("v.bin", versions[1]);
  // The delays double from 1 to 64 ms after a first kill at once, so that kills can fall before,
  // during and after the writing, depending on the machine.
  for (int delay_ms : {0, 1, 2, 4, 8, 16, 32, 64}) {
    SCOPED_TRACE(delay_ms);
    std::cout.flush();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      capture_stdout([] { insert_our_data("v", "", "v.bin"); });
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // A killed child may have got through, so later rounds can start from either version; what may
    // not appear is a mixture or a file that its row cannot decrypt.
    EXPECT_THAT(decrypt_item("v"), ::testing::AnyOf(versions[0], versions[1]));
  }
}

// The node's data is its owner's alone, whatever the umask.
TEST_F(InsertDataTest, DataFolderAndFilesAreOwnerOnlyWhateverTheUmask) {
  write_file("in.txt", "content");
  // A mask of 0 takes no bits away, so the modes seen below are those the code asked for.
  const mode_t old_mask = ::umask(0);
  const bool inserted = insert("item", "", "in.txt");
  ::umask(old_mask);
  // Asserted after the umask is back, since a failing ASSERT leaves the test at once.
  ASSERT_TRUE(inserted);
  for (const auto& [path, mode] : {std::pair<std::string, unsigned>{"data", 0700},
                                   {"data/local", 0700},
                                   {"data/local/item.aes", 0600}}) {
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info)) << path;
    EXPECT_EQ(mode, info.st_mode & 07777) << path;
  }
}

}  // namespace
}  // namespace korvane
