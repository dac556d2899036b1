// The setup run driven in-process, with a fake IP responder on 127.0.0.1.
#include "korvane/setup/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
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

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kWelcome = {"[setup]", "Welcome to the korvane setup!"};
const std::vector<std::string> kCreation = {
    "Creating database:", "Creating tables:", "Database created.",
    "Default configuration values inserted, edit with -s."};

class SetupTest : public testing::NodeTest {
 protected:
  // Runs the setup program's entry with `args` against a responder that answers `answer`;
  // returns its status and fills `lines` with what it printed.
  int run(const std::vector<std::string>& args, const std::string& answer,
          std::vector<std::string>* lines) {
    FakeResponder responder(answer);
    std::vector<std::string> storage = {"korvane-setup"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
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

TEST_F(SetupTest, NewDatabaseReusesKeyFilesAndRecordsTheAnswer) {
  write_file("secret_key", test_private_text() + "\n");
  write_file("public_key", test_public_text() + "\n");
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({}, "HTTP/1.1 200 OK\r\n\r\nTALVERO_IP_RESPONDER:198.51.100.7", &lines));
  auto want = concat(kWelcome, {"setup: generate database"});
  want = concat(want, kCreation);
  want = concat(want, {"setup: reuse existing RSA keys", "Pubkey= " + test_public_text(), ""});
  EXPECT_EQ(concat(want, notice("198.51.100.7", "46000")), lines);
  EXPECT_EQ((Rows{{Value(test_private_text() + "\n"), Value(test_public_text() + "\n")}}),
            key_rows());
  EXPECT_EQ(Value("198.51.100.7"),
            query_one("SELECT value FROM configuration_string WHERE name = 'ip'"));
  EXPECT_TRUE(std::filesystem::is_directory("trans"));
}

// Key files with no size up front (named pipes) and texts longer than a first read are read
// whole.
TEST_F(SetupTest, KeyFilesArrivingThroughPipesAreReadWhole) {
  ASSERT_EQ(0, ::mkfifo("secret_key", 0600));
  ASSERT_EQ(0, ::mkfifo("public_key", 0600));
  std::thread writer([] {
    for (const auto& [name, text] : {std::pair{"secret_key", test_private_text()},
                                     std::pair{"public_key", test_public_text()}}) {
      int fd = -1;  // waits up to ten seconds for the reader, without blocking for good
      for (int i = 0; i < 1000 && fd < 0; ++i) {
        fd = ::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(10ms);
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      ::close(fd);
      if (!written) return;
    }
  });
  std::vector<std::string> lines;
  const int status = run({}, "HTTP/1.1 200 OK\r\n\r\nTALVERO_IP_RESPONDER:198.51.100.7", &lines);
  writer.join();
  EXPECT_EQ(0, status);
  EXPECT_EQ((Rows{{Value(test_private_text()), Value(test_public_text())}}), key_rows());
}

TEST_F(SetupTest, GenerateOptionCreatesTheDatabaseBeforeTheRun) {
  write_file("secret_key", test_private_text());
  write_file("public_key", test_public_text());
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({"--generate"}, "TALVERO_IP_RESPONDER:198.51.100.8", &lines));
  auto want = concat(kCreation, kWelcome);
  want = concat(want, {"setup: reuse existing RSA keys", "Pubkey= " + test_public_text()});
  EXPECT_EQ(concat(want, notice("198.51.100.8", "46000")), lines);

  // On a prepared node the option does nothing, and other first arguments are ignored.
  for (const char* arg : {"--generate", "-x"}) {
    SCOPED_TRACE(arg);
    ASSERT_EQ(0, run({arg, "--generate"}, "TALVERO_IP_RESPONDER:198.51.100.9", &lines));
    EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys"}), notice("198.51.100.9", "46000")),
              lines);
  }
  EXPECT_EQ(1u, key_rows().size());
}

TEST_F(SetupTest, PreparedNodeLoadsKeysAndOverwritesTheAddress) {
  create_node();
  update("INSERT INTO configuration_string (name, value) VALUES ('ip', 'second row')");
  std::vector<std::string> lines;
  ASSERT_EQ(0, run({}, "TALVERO_IP_RESPONDER:1.1.1.1 TALVERO_IP_RESPONDER:2.2.2.2", &lines));
  EXPECT_EQ(concat(concat(kWelcome, {"setup: load RSA keys"}), notice("127.0.0.1", "46000")),
            lines);
  EXPECT_EQ((Rows{{Value("127.0.0.1")}, {Value("127.0.0.1")}}),
            query_all("SELECT value FROM configuration_string WHERE name = 'ip'"));
  EXPECT_FALSE(std::filesystem::exists("secret_key"));
}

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
  auto rest = notice("", "None");
  want.insert(want.end(), rest.begin() + 2, rest.end());
  EXPECT_EQ(want, lines);
  EXPECT_EQ(Rows{}, query_all("SELECT value FROM configuration_string WHERE name = 'ip'"));
}

TEST_F(SetupTest, KeyFilesThatAreNoKeyPairAreRefusedBeforeAnythingIsStored) {
  const std::string& priv = test_private_text();
  const std::string& pub = test_public_text();
  const std::string other_pub =
      rsa_helper::to_key_text(rsa_helper::public_key_der(testing::peer_keys().public_key));
  struct Case {
    const char* name;
    std::string secret_key;
    std::string public_key;
    std::string error;
  };
  const std::string tail = "; nothing was stored";
  const Case cases[] = {
      {"both empty", "", "",
       "#Error: the key file \"secret_key\" does not hold an RSA private key" + tail},
      {"secret not hex", "zz" + priv, pub,
       "#Error: the key file \"secret_key\" does not hold a key text (pairs of hexadecimal "
       "digits)" +
           tail},
      {"public key in secret_key", pub, pub,
       "#Error: the key file \"secret_key\" does not hold an RSA private key" + tail},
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
  };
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
  capture_stdout([] { database_query::set_rsa_hex_keys("00", test_public_text()); });
  std::vector<std::string> lines;
  EXPECT_EQ(1, run({}, "", &lines));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(kWelcome, std::vector<std::string>(lines.begin(), lines.begin() + 2));
  EXPECT_TRUE(lines[2].starts_with("#Error: not a DER-encoded RSA private key")) << lines[2];
}

TEST_F(SetupTest, UnreadableKeyFileEndsTheRun) {
  create_database();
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
  EXPECT_FALSE(database_connection::database_exists());
}

// Ends the run the way the setup program does in a child process, with its output on stderr.
void run_setup_in_child() {
  testing::redirect_stdout_to_stderr();
  FakeResponder responder("");
  std::string name = "korvane-setup";
  char* argv[] = {name.data(), nullptr};
  setup::main(1, argv, responder.endpoint(5s));
}

TEST_F(SetupTest, UncreatableDatabaseEndsWithStatus254) {
  std::filesystem::create_directory("korvane.db");
  EXPECT_EXIT(run_setup_in_child(), ::testing::ExitedWithCode(254),
              "^\\[setup\\]\nWelcome to the korvane setup!\nsetup: generate database\n"
              "Creating database:\nunable to open database file\nThere were errors.\n"
              "The database does not exist. Try using generate_database\n$");
}

}  // namespace
}  // namespace korvane
