// The setup run driven in-process, with a fake IP responder on 127.0.0.1.
#include "korvane/setup/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/node_files.hpp"
#include "tests/support/damaged_key.hpp"
#include "tests/support/fake_responder.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using database_connection::query_all;
using database_connection::query_one;
using database_connection::update;
using testing::capture_stdout;
using testing::FakeResponder;
using testing::split_lines;
using testing::test_private_text;
using testing::test_public_text;

// The eleven lines that close a successful run, with the address and port filled in. The order
// matters to callers: MissingSettingsShowInTheNotice skips the first two lines and takes the rest
// from here.
std::vector<std::string> notice(const std::string& address, const std::string& port) {
  return {"IMPORTANT NOTICE!",
          "Your public ip address was set to: " + address,
          "Your public port was set to: " + port,
          "You need to verify if this is the ip:port you want to use,",
          "and route the incoming traffic to this local PC!",
          "To change ip or port, use these commands:",
          "./korvane -p ip 123.1.2.3",
          "./korvane -p port 20000",
          "",
          "You can check the routing by starting the listener and run:",
          "./korvane -test"};
}

// Takes `a` by value, so that appending leaves shared lists such as kWelcome and kCreation
// unchanged for the next expectation.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kWelcome = {"[setup]", "Welcome to the korvane setup!"};
// What creating a database prints. It stands apart from kWelcome because the two change places: a
// plain run welcomes first, while --generate creates the database before the welcome.
const std::vector<std::string> kCreation = {
    "Creating database:", "Creating tables:", "Database created.",
    "Default configuration values inserted, edit with -s."};

// Runs setup inside the test process and gives access to what it leaves behind. The file helpers
// and many checks use relative names such as "secret_key" and "trans", so the working directory
// has to be the node's folder while a test runs.
class SetupTest : public testing::NodeTest {
 protected:
  // Runs the setup program's entry with `args` against a responder that answers `answer`;
  // returns its status and fills `lines` with what it printed.
  int run(const std::vector<std::string>& args, const std::string& answer,
          std::vector<std::string>* lines) {
    // Lives until run() returns, so the address lookup made inside setup::main() still finds its
    // listener.
    FakeResponder responder(answer);
    std::vector<std::string> storage = {"korvane-setup"};
    storage.insert(storage.end(), args.begin(), args.end());
    // The pointers refer to the strings in `storage`, so they are taken after the last insert; a
    // later insert could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    // A value no test expects, so a status that was never assigned can't pass for a real result
    // such as 0, 1 or 254.
    int status = -100;
    const auto out = capture_stdout([&] {
      status = setup::main(static_cast<int>(argv.size()), argv.data(), responder.endpoint(5s));
    });
    *lines = split_lines(out);
    return status;
  }

  static void write_file(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  static Rows key_rows() { return query_all("SELECT privkey, pubkey FROM rsa ORDER BY id"); }
};

// Reads in binary mode, so line breaks in key files are compared as they are. A file that doesn't
// exist reads as an empty string, not as an error.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Masks off the file type and keeps the permission, set-id and sticky bits: a regular file with
// st_mode 0100600 gives 0600. stat() follows links, so a link would report its target's mode.
unsigned file_mode(const std::string& name) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(name.c_str(), &info)) << name;
  return info.st_mode & 07777;
}

// directory_iterator promises no order, so the names are sorted to compare equal to a fixed list.
std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The full path of a first run with key files at hand: create the database, take over the pair,
// ask for the address, show the notice. The expected lines fix the order of these steps as well as
// their texts.
TEST_F(SetupTest, NewDatabaseReusesKeyFilesAndRecordsTheAnswer) {
  write_file("secret_key", test_private_text() + "\n");
  write_file("public_key", test_public_text() + "\n");
  std::vector<std::string> lines;
  // The address is what follows the marker in the answer; the HTTP head before it must not end up
  // in the setting.
  ASSERT_EQ(0, run({}, "HTTP/1.1 200 OK\r\n\r\nTALVERO_IP_RESPONDER:198.51.100.7", &lines));
  auto want = concat(kWelcome, {"setup: generate database"});
  want = concat(want, kCreation);
  want = concat(want, {"setup: reuse existing RSA keys", "Pubkey= " + test_public_text()});
  EXPECT_EQ(concat(want, notice("198.51.100.7", "46000")), lines);
  // The files end in a line break and the stored texts don't, so the row can't be a plain copy of
  // the files.
  EXPECT_EQ((Rows{{Value(test_private_text()), Value(test_public_text())}}), key_rows());
  EXPECT_EQ(Value("198.51.100.7"),
            query_one("SELECT value FROM configuration_string WHERE name = 'ip'"));
  EXPECT_TRUE(std::filesystem::is_directory("trans"));
}

// Key files with no size up front (named pipes) and texts longer than a first read are read
// whole.
TEST_F(SetupTest, KeyFilesArrivingThroughPipesAreReadWhole) {
  // A pipe reports size 0, so a reader that sized its buffer from the file's size would get
  // nothing. The content is complete only when the writer closes its end.
  ASSERT_EQ(0, ::mkfifo("secret_key", 0600));
  ASSERT_EQ(0, ::mkfifo("public_key", 0600));
  std::thread writer([] {
    // secret_key is served to its end before public_key is opened. A run that waited for
    // public_key first would find no writer for it, so this order has to match the order in which
    // setup reads the files.
    for (const auto& [name, text] : {std::pair{"secret_key", test_private_text()},
                                     std::pair{"public_key", test_public_text()}}) {
      int fd = -1;  // waits up to ten seconds for the reader, without blocking for good
      for (int i = 0; i < 1000 && fd < 0; ++i) {
        // With O_NONBLOCK, opening a pipe for writing fails as long as nobody has it open for
        // reading, hence the retries: 1000 tries with 10 ms between them. A plain open would hang
        // the thread for good if setup never opened the pipe.
        fd = ::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(10ms);
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      // With O_NONBLOCK cleared again, write() waits for room in the pipe, so the whole text goes
      // through even when it is longer than the pipe's buffer. The close that follows gives the
      // reader its end of file.
      const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      ::close(fd);
      if (!written) return;
    }
  });
  std::vector<std::string> lines;
  // The status is kept and checked after the join. An ASSERT here could return with the thread
  // still joinable, and destroying such a thread ends the whole test program.
  const int status = run({}, "HTTP/1.1 200 OK\r\n\r\nTALVERO_IP_RESPONDER:198.51.100.7", &lines);
  writer.join();
  EXPECT_EQ(0, status);
  EXPECT_EQ((Rows{{Value(test_private_text()), Value(test_public_text())}}), key_rows());
}

TEST_F(SetupTest, GenerateOptionCreatesTheDatabaseBeforeTheRun) {
  write_file("secret_key", test_private_text());
  write_file("public_key", test_public_text());
  ASSERT_EQ(0, ::chmod("secret_key", 0600));  // else later runs narrow it, with a warning
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({"--generate"}, "TALVERO_IP_RESPONDER:198.51.100.8", &lines));
  // Creation comes before the welcome here, and "setup: generate database" is missing, since the
  // run that follows already finds the database.
  auto want = concat(kCreation, kWelcome);
  want = concat(want, {"setup: reuse existing RSA keys", "Pubkey= " + test_public_text()});
  EXPECT_EQ(concat(want, notice("198.51.100.8", "46000")), lines);

  // On a prepared node the option does nothing, and other first arguments are ignored.
  for (const char* arg : {"--generate", "-x"}) {
    SCOPED_TRACE(arg);
    // In the second round "--generate" is the second argument, after "-x", and must have no effect
    // there. On this node both rounds print the same, because the database and the keys already
    // exist.
    ASSERT_EQ(0, run({arg, "--generate"}, "TALVERO_IP_RESPONDER:198.51.100.9", &lines));
    EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys"}), notice("198.51.100.9", "46000")),
              lines);
  }
  // Three runs have passed by now; a second row would mean that a later one had stored the pair
  // again.
  EXPECT_EQ(1u, key_rows().size());
}

// A node with stored keys takes the short path: no database creation and no "Pubkey=" line, just
// the load line and the notice.
TEST_F(SetupTest, PreparedNodeLoadsKeysAndOverwritesTheAddress) {
  create_node();
  // Nothing keeps a name from having two rows. The new address must reach both of them, so that a
  // reader gets the same value whichever row it meets.
  update("INSERT INTO configuration_string (name, value) VALUES ('ip', 'second row')");
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:1.1.1.1", &lines));
  EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys"}), notice("1.1.1.1", "46000")), lines);
  EXPECT_EQ((Rows{{Value("1.1.1.1")}, {Value("1.1.1.1")}}),
            query_all("SELECT value FROM configuration_string WHERE name = 'ip'"));
  // The keys came from the database, and loading them must not write them out as key files.
  EXPECT_FALSE(std::filesystem::exists("secret_key"));
}

// An answer without a usable address, or no answer, is no news about the address: the one the
// node has stays, and only a node whose ip is empty gets 127.0.0.1.
TEST_F(SetupTest, FailedLookupKeepsTheRecordedAddress) {
  create_node();
  update("UPDATE configuration_string SET value = '10.9.8.7' WHERE name = 'ip'");
  const std::string kept =
      "setup: no address from the IP responder; keeping the recorded ip 10.9.8.7";
  std::vector<std::string> lines;
  // Two markers in one answer leave it unclear which address is meant, so neither is taken. Unlike
  // a failed connection, this gives no "Could not connect" line, just the note that the recorded
  // ip stays.
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:1.1.1.1 TALVERO_IP_RESPONDER:2.2.2.2", &lines));
  EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys", kept}), notice("10.9.8.7", "46000")),
            lines);
  EXPECT_EQ((Rows{{Value("10.9.8.7")}}),
            query_all("SELECT value FROM configuration_string WHERE name = 'ip'"));

  // Nobody listens where the responder is asked.
  helpers::IpResponder nobody;
  {
    // The responder lives just long enough to hand out its endpoint. After this block nothing
    // listens there, so the lookups below fail to connect.
    const FakeResponder gone("");
    nobody = gone.endpoint(2s);
  }
  auto out = capture_stdout([&] { setup::setup(nobody); });
  EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys",
                                     "Could not connect to IP responder, please configure your "
                                     "public IP:PORT manually",
                                     kept}),
                   notice("10.9.8.7", "46000")),
            split_lines(out));

  update("UPDATE configuration_string SET value = '' WHERE name = 'ip'");
  out = capture_stdout([&] { setup::setup(nobody); });
  EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys",
                                     "Could not connect to IP responder, please configure your "
                                     "public IP:PORT manually"}),
                   notice("127.0.0.1", "46000")),
            split_lines(out));
  EXPECT_EQ((Rows{{Value("127.0.0.1")}}),
            query_all("SELECT value FROM configuration_string WHERE name = 'ip'"));
}

// Two gaps at once: no `ip` row to write the address to, and a port of 0, which counts as no port.
// The run still ends with status 0.
TEST_F(SetupTest, MissingSettingsShowInTheNotice) {
  create_node();
  update("DELETE FROM configuration_string WHERE name = 'ip'");
  update("UPDATE configuration_int SET value = 0 WHERE name = 'port'");
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:203.0.113.5\n", &lines));
  // The address keeps its line break, so the notice line is followed by an empty one.
  auto want = concat(kWelcome, {"setup: load RSA keys", "IMPORTANT NOTICE!",
                                "Your public ip address was set to: 203.0.113.5", "",
                                "#WARNING, could not find information in config file, uses "
                                "default value[ None ], entry missing= port"});
  // The address lines are written out above, as the line break splits them and the port warning
  // follows. From the notice itself just the part from the port line on is needed, so the first
  // two entries are skipped and the empty address is never compared.
  auto rest = notice("", "None");
  want.insert(want.end(), rest.begin() + 2, rest.end());
  EXPECT_EQ(want, lines);
  // The address is written by updating existing rows, so a missing `ip` row isn't created,
  // although the notice shows the address.
  EXPECT_EQ(Rows{}, query_all("SELECT value FROM configuration_string WHERE name = 'ip'"));
}

// Key texts of a freshly generated pair of `bits` bits, one per size for the whole binary.
const std::pair<std::string, std::string>& weak_pair(int bits) {
  // A std::map keeps its elements in place when others are added, so the references returned for
  // 1024 bits stay valid after the 512-bit pair is made.
  static std::map<int, std::pair<std::string, std::string>> pairs;
  auto& texts = pairs[bits];
  // operator[] adds a pair of empty texts for a new size, so an empty first text means that no key
  // has been generated yet. Later calls for that size skip the slow generation.
  if (texts.first.empty()) {
    KeyPair pair;
    // The generator prints its progress, which is captured here to keep it out of the test's
    // output.
    capture_stdout([&] { pair = rsa_helper::generate_rsa_keypair(bits); });
    texts = {rsa_helper::to_key_text(rsa_helper::private_key_der(pair.private_key)),
             rsa_helper::to_key_text(rsa_helper::public_key_der(pair.public_key))};
  }
  return texts;
}

// Each case must fail with its own message and leave the key table empty. Between them they cover
// the steps of the check: hexadecimal text, a key of the right kind, a sufficient size, and two
// halves that belong together.
TEST_F(SetupTest, KeyFilesThatAreNoKeyPairAreRefusedBeforeAnythingIsStored) {
  const std::string& priv = test_private_text();
  const std::string& pub = test_public_text();
  // A well-formed public key from a different pair, so that case can fail only in the comparison
  // of the two halves.
  const std::string other_pub =
      rsa_helper::to_key_text(rsa_helper::public_key_der(testing::peer_keys().public_key));
  struct Case {
    const char* name;
    std::string secret_key;
    std::string public_key;
    std::string error;
  };
  const std::string tail = "; nothing was stored";
  // Where both files are bad, as in "both empty", the message names secret_key, so that file is
  // judged first. The cases for public_key therefore pair it with a good secret key. "odd public
  // text" adds one digit to a valid text, which leaves half a byte at the end.
  const Case cases[] = {
      {"both empty", "", "",
       "#Error: the key file \"secret_key\" does not hold an RSA private key" + tail},
      {"secret not hex", "zz" + priv, pub,
       "#Error: the key file \"secret_key\" does not hold a key text (pairs of hexadecimal "
       "digits)" +
           tail},
      {"public key in secret_key", pub, pub,
       "#Error: the key file \"secret_key\" does not hold an RSA private key" + tail},
      {"secret key with d and p off by two",
       rsa_helper::to_key_text(
           testing::private_der_with_d_and_p_off_by_two(testing::test_keys().private_key)),
       pub, "#Error: the key file \"secret_key\" does not hold an RSA private key" + tail},
      {"public empty", priv, "",
       "#Error: the key file \"public_key\" does not hold an RSA public key" + tail},
      {"private key in public_key", priv, priv,
       "#Error: the key file \"public_key\" does not hold an RSA public key" + tail},
      {"odd public text", priv, pub + "0",
       "#Error: the key file \"public_key\" does not hold a key text (pairs of hexadecimal "
       "digits)" +
           tail},
      {"public key of another pair", priv, other_pub,
       "#Error: the key file \"public_key\" does not hold the public key of the key in "
       "\"secret_key\"" +
           tail},
      {"1024-bit pair", weak_pair(1024).first, weak_pair(1024).second,
       "#Error: the key file \"secret_key\" holds a key of 1024 bits, fewer than the 4096 of a "
       "node key" +
           tail},
      {"512-bit pair", weak_pair(512).first, weak_pair(512).second,
       "#Error: the key file \"secret_key\" holds a key of 512 bits, fewer than the 4096 of a "
       "node key" +
           tail},
  };
  // One database serves all the cases. That works because a refused pair stores nothing, so the
  // next case again meets a node without keys and reads the files; a stored row would send it down
  // the load path instead.
  create_database();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("secret_key", c.secret_key);
    write_file("public_key", c.public_key);
    std::vector<std::string> lines;
    EXPECT_NE(0, run({}, "TALVERO_IP_RESPONDER:198.51.100.7", &lines));
    EXPECT_EQ(concat(kWelcome, {"setup: reuse existing RSA keys", c.error}), lines);
    EXPECT_EQ(Rows{}, key_rows());
  }
}

TEST_F(SetupTest, StoredKeysThatDoNotImportEndTheRun) {
  create_database();
  // "00" is valid hexadecimal but no DER key, so the text passes the hex step and fails on import.
  capture_stdout([] { database_query::set_rsa_hex_keys("00", test_public_text()); });
  std::vector<std::string> lines;
  EXPECT_EQ(1, run({}, "", &lines));
  // Three lines mean that "setup: load RSA keys" is missing: the import fails before the run
  // reports the keys as loaded.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(kWelcome, std::vector<std::string>(lines.begin(), lines.begin() + 2));
  EXPECT_TRUE(lines[2].starts_with("#Error: not a DER-encoded RSA private key")) << lines[2];
}

TEST_F(SetupTest, UnreadableKeyFileEndsTheRun) {
  create_database();
  // A directory exists but can't be read as a file. The run must stop there and not treat the key
  // as absent, which would lead to generating a new pair.
  std::filesystem::create_directory("secret_key");
  std::vector<std::string> lines;
  EXPECT_EQ(1, run({}, "", &lines));
  EXPECT_EQ(concat(kWelcome, {"#Error: cannot read \"secret_key\": Is a directory"}), lines);
  EXPECT_EQ(Rows{}, key_rows());
}

TEST_F(SetupTest, TranslationFolderThatIsAFileEndsTheRunFirst) {
  write_file("trans", "");
  std::vector<std::string> lines;
  EXPECT_EQ(1, run({}, "", &lines));
  ASSERT_EQ(3u, lines.size());
  EXPECT_TRUE(lines[2].starts_with("#Error: ")) << lines[2];
  // The folder is checked before the database is made, so a run that fails on it leaves no
  // half-prepared node behind.
  EXPECT_FALSE(database_connection::database_exists());
}

// The key text as `xxd -p` writes it: lines of 60 digits, each ending in a line break.
std::string wrapped(const std::string& text) {
  std::string out;
  // substr() stops at the end of the text, so the last line may be shorter: 130 digits give lines
  // of 60, 60 and 10.
  for (std::size_t i = 0; i < text.size(); i += 60) out += text.substr(i, 60) + "\n";
  return out;
}

std::string upper(std::string text) {
  // toupper() is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Different spellings of one key pair must all end up as the same lowercase text without blanks.
// The node recognises its own key by comparing that text, so a stored variant would make it take
// itself for a peer.
TEST_F(SetupTest, ReusedKeyFilesAreStoredInCanonicalForm) {
  const std::string& priv = test_private_text();
  const std::string& pub = test_public_text();
  struct Case {
    const char* name;
    std::string secret_key;
    std::string public_key;
  };
  // The blanks fall after 8 and after 2 digits, so between whole pairs.
  const Case cases[] = {
      {"canonical", priv, pub},
      {"trailing line breaks", priv + "\n", pub + "\r\n"},
      {"xxd -p", wrapped(priv), wrapped(pub)},
      {"upper case", upper(priv), upper(pub)},
      {"blanks around and between pairs", " " + priv.substr(0, 8) + "\t" + priv.substr(8),
       "\n" + pub.substr(0, 2) + " " + pub.substr(2) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find the keys stored by the first, load them and never
    // look at its own files.
    std::filesystem::remove("korvane.db");
    write_file("secret_key", c.secret_key);
    write_file("public_key", c.public_key);
    std::vector<std::string> lines;
    ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:198.51.100.7", &lines));
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Pubkey= " + pub) != lines.end());
    EXPECT_EQ((Rows{{Value(priv), Value(pub)}}), key_rows());
    // The node knows its own key when a peer shows it.
    EXPECT_EQ("local", database_query::get_folder(pub));
    // Announces a peer under the node's own key; the node table must stay empty, as the node is
    // not its own peer.
    capture_stdout([&] { database_query::insert_node("198.51.100.20", 46001, pub); });
    EXPECT_EQ(Rows{}, query_all("SELECT id FROM node"));
    EXPECT_EQ(c.secret_key, read_file("secret_key"));  // the files stay as written
  }
}

// The two ways of being too open are both covered: 0640 lets just the group read secret_key, while
// 0644 lets everyone read the database. Either one is enough for a warning and a change to 0600.
TEST_F(SetupTest, SecretsOpenToOthersOnAnExistingNodeAreNarrowed) {
  create_node();
  write_file("secret_key", test_private_text());
  ASSERT_EQ(0, ::chmod("secret_key", 0640));
  ASSERT_EQ(0, ::chmod(db_path().c_str(), 0644));
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:198.51.100.7", &lines));
  // The keys are loaded first and the warnings follow, the database before secret_key. The
  // warnings don't change the status, which stays 0.
  const auto want =
      concat(concat(kWelcome,
                    {"setup: load RSA keys",
                     "#Warning: " + db_path() +
                         " was open to group or others; it is now readable by its owner only",
                     "#Warning: secret_key was open to group or others; it is now readable by its "
                     "owner only"}),
             notice("198.51.100.7", "46000"));
  EXPECT_EQ(want, lines);
  EXPECT_EQ(0600u, file_mode("secret_key"));
  EXPECT_EQ(0600u, file_mode(db_path()));

  // Owner-only files, and a link named secret_key (its target is not the node's), stay silent.
  std::filesystem::remove("secret_key");
  write_file("elsewhere", "x");
  ASSERT_EQ(0, ::chmod("elsewhere", 0644));
  // Changing the mode through a link would hit the file it points to. The target therefore keeps
  // its 0644, and no warning is printed.
  std::filesystem::create_symlink("elsewhere", "secret_key");
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:198.51.100.7", &lines));
  EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys"}), notice("198.51.100.7", "46000")),
            lines);
  EXPECT_EQ(0644u, file_mode("elsewhere"));
}

// The node's folders and files are its owner's alone, whatever the umask; those of an existing
// node that group or others may use are narrowed, with a warning.
TEST_F(SetupTest, NodeFoldersAreOwnerOnly) {
  // A umask of 0 takes no permission bits away, so the 0700 found below must come from setup
  // itself and not from the environment.
  const mode_t old_mask = ::umask(0);
  std::vector<std::string> lines;
  // The status is checked after the old umask is back; an ASSERT returning early would leave 0 in
  // force for the tests that follow.
  const int status = run({}, "TALVERO_IP_RESPONDER:198.51.100.7", &lines);
  ::umask(old_mask);
  ASSERT_EQ(0, status);
  EXPECT_EQ(0700u, file_mode("trans"));

  const std::string local = node_files::local_data_folder();
  const std::string data = std::filesystem::path(local).parent_path().string();
  std::filesystem::create_directories(local);
  // Two files in this folder and one in trans, to match the "2 files" and "1 files" of the
  // warnings: files are counted per folder, while each folder gets a line of its own.
  write_file(local + "/item.aes", "x");
  write_file(local + "/other.aes", "x");
  write_file("trans/item_tr.atf", "x");
  // The modes below mix access for everyone, for reading alone and for the group alone. They are
  // set after the first run, which generated its own keys, so the second run finds nothing to say
  // about the database or secret_key.
  ASSERT_EQ(0, ::chmod(data.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(local.c_str(), 0755));
  ASSERT_EQ(0, ::chmod((local + "/item.aes").c_str(), 0666));
  ASSERT_EQ(0, ::chmod((local + "/other.aes").c_str(), 0640));
  ASSERT_EQ(0, ::chmod("trans", 0750));
  ASSERT_EQ(0, ::chmod("trans/item_tr.atf", 0644));
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:198.51.100.7", &lines));
  const std::string opened = " was open to group or others; it is now open to its owner only";
  // Folders come before the files in them, and the data folder before the local one inside it.
  // Here the warnings precede the "load RSA keys" line, unlike those for the database and
  // secret_key.
  const auto want = concat(
      concat(kWelcome, {"#Warning: " + data + opened, "#Warning: " + local + opened,
                        "#Warning: 2 files in " + local +
                            " were open to group or others; they are now readable by their "
                            "owner only",
                        "#Warning: trans" + opened,
                        "#Warning: 1 files in trans were open to group or others; they are now "
                        "readable by their owner only",
                        "setup: load RSA keys"}),
      notice("198.51.100.7", "46000"));
  EXPECT_EQ(want, lines);
  for (const std::string& folder : {data, local, std::string("trans")}) {
    EXPECT_EQ(0700u, file_mode(folder)) << folder;
  }
  for (const std::string& file :
       {local + "/item.aes", local + "/other.aes", std::string("trans/item_tr.atf")}) {
    EXPECT_EQ(0600u, file_mode(file)) << file;
  }
  // Once narrowed, a run says nothing more about them.
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:198.51.100.7", &lines));
  EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys"}), notice("198.51.100.7", "46000")),
            lines);
}

// The order files first, database last makes a failed run repeatable. A stored row counts as "keys
// are done", so storing it early would make the next run load the pair and never provide
// public_key.
TEST_F(SetupTest, GeneratedKeysReachBothFilesBeforeTheyAreStored) {
  // public_key cannot be written: the run fails, and no stored pair claims the keys are done.
  std::filesystem::create_directory("public_key");
  std::vector<std::string> lines;
  EXPECT_EQ(1, run({}, "", &lines));
  EXPECT_TRUE(lines.back().starts_with("#Error: cannot replace \"public_key\"")) << lines.back();
  EXPECT_EQ(Rows{}, key_rows());

  // So the next run, once public_key can be written, provides the keys.
  std::filesystem::remove("public_key");
  ASSERT_EQ(0, run({}, "", &lines));
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "setup: generate RSA keys") != lines.end());
  // Compares the row with the files as they are now, so all three must come from the same
  // generated pair and not from the failed attempt.
  EXPECT_EQ((Rows{{Value(read_file("secret_key")), Value(read_file("public_key"))}}), key_rows());
}

TEST_F(SetupTest, PublicKeyLinkIsReplacedNotWrittenThrough) {
  // The run generates a pair and leaves it in both files and the database, and the file the link
  // pointed to keeps its content.
  write_file("target", "someone else's file");
  // With public_key alone and no secret_key there is no pair to reuse, so the run generates one
  // and has to replace the link.
  std::filesystem::create_symlink("target", "public_key");
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({}, "", &lines));
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "setup: generate RSA keys") != lines.end());
  EXPECT_EQ("someone else's file", read_file("target"));
  EXPECT_FALSE(std::filesystem::is_symlink("public_key"));
  EXPECT_EQ((Rows{{Value(read_file("secret_key")), Value(read_file("public_key"))}}), key_rows());
  EXPECT_EQ(0600u, file_mode("secret_key"));
  // The exact listing also shows that no temporary file from replacing the key files was left
  // behind.
  EXPECT_EQ((std::vector<std::string>{"korvane.db", "public_key", "secret_key", "target", "trans"}),
            folder_names("."));
}

// Runs the setup program's entry in `count` child processes started together; returns their
// exit statuses and what each printed.
std::vector<std::pair<int, std::string>> run_together(int count) {
  // The pipe serves as a starting gate. The children block reading it, and when the parent closes
  // its write end they all see the end of file at once, with no byte ever sent.
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe");
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    // Text still in the buffer would be copied into the child by fork() and written a second time,
    // into the child's output file.
    std::cout.flush();
    const pid_t child = ::fork();
    // The child first closes its own copy of the write end. As long as any process holds that end
    // open, the read below can't see the end of file, and the child would wait for itself.
    if (child == 0) {
      ::close(gate[1]);
      const std::string out = "run" + std::to_string(i) + ".out";
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      int status = 0;
      {
        // Stopped before the child exits: a thread still running at _exit is a leak to
        // ThreadSanitizer.
        FakeResponder responder("TALVERO_IP_RESPONDER:198.51.100.7");
        char byte;
        // Returns 0 when the gate opens, and the byte stays unused. The responder is started
        // before this point, so the children are ready to enter setup::main() at nearly the same
        // moment.
        static_cast<void>(::read(gate[0], &byte, 1));  // wait for the start
        std::string name = "korvane-setup";
        char* argv[] = {name.data(), nullptr};
        status = setup::main(1, argv, responder.endpoint(5s));
      }
      // _exit() skips the stdio buffers, so the output is flushed by hand. It also skips the
      // fixture's clean-up and the exit handlers, which belong to the parent; a child that
      // returned would go on running the tests.
      std::fflush(stdout);
      ::_exit(status);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // starts them all
  std::vector<std::pair<int, std::string>> results;
  for (std::size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ::waitpid(children[i], &status, 0);
    const std::string out = "run" + std::to_string(i) + ".out";
    // A child ended by a signal has no exit status and is reported as -1, which can't be mistaken
    // for 0 to 255.
    results.emplace_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out));
    std::filesystem::remove(out);
  }
  return results;
}

// Two runs race to prepare the same empty node. One must create the database and store the pair,
// and the other must wait for it or find the work done, so that both end with status 0.
TEST_F(SetupTest, ConcurrentRunsOnAFreshNodeMakeOneNode) {
  // Which run gets ahead varies, so several rounds give different interleavings a chance to
  // appear.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove("korvane.db");
    write_file("secret_key", test_private_text());
    write_file("public_key", test_public_text());
    const auto results = run_together(2);
    int reused = 0;
    int loaded = 0;
    for (const auto& [status, out] : results) {
      EXPECT_EQ(0, status) << out;
      // Adds 1 if the line is in the output. The line breaks on both sides make it match a whole
      // line and not part of a longer one.
      reused += out.find("\nsetup: reuse existing RSA keys\n") != std::string::npos;
      loaded += out.find("\nsetup: load RSA keys\n") != std::string::npos;
    }
    EXPECT_EQ(1, reused);
    EXPECT_EQ(1, loaded);
    EXPECT_EQ((Rows{{Value(test_private_text()), Value(test_public_text())}}), key_rows());
    // The default settings must have been inserted once; if both runs had inserted them, the
    // counts would be 8 and 18.
    EXPECT_EQ((Rows{{Value(4), Value(9)}}),
              query_all("SELECT (SELECT count(*) FROM configuration_string), "
                        "(SELECT count(*) FROM configuration_int)"));
  }
}

// Ends the run the way the setup program does in a child process, with its output on stderr.
void run_setup_in_child() {
  // EXPECT_EXIT compares its pattern with what the child writes to stderr, while setup prints to
  // stdout.
  testing::redirect_stdout_to_stderr();
  FakeResponder responder("");
  std::string name = "korvane-setup";
  char* argv[] = {name.data(), nullptr};
  // Expected to end the process itself with status 254. If it returned, the death test would fail,
  // as the child would not have exited.
  setup::main(1, argv, responder.endpoint(5s));
}

TEST_F(SetupTest, UncreatableDatabaseEndsWithStatus254) {
  // A directory under the database's name makes opening it fail, whoever runs the test; removed
  // permissions would not stop root.
  std::filesystem::create_directory("korvane.db");
  // The pattern is anchored at both ends, so it covers the entire output: after the failed
  // creation, nothing about keys, the address or the notice may follow.
  EXPECT_EXIT(run_setup_in_child(), ::testing::ExitedWithCode(254),
              "^\\[setup\\]\nWelcome to the korvane setup!\nsetup: generate database\n"
              "Creating database:\nunable to open database file\nThere were errors.\n"
              "The database does not exist. Try using generate_database\n$");
}

}  // namespace
}  // namespace korvane
