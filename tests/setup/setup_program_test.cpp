// The built korvane-setup run as a program in a temporary node directory. The IP responder is
// not reachable from the test machines, so every run records the address its notice shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using testing::split_lines;
using testing::test_private_text;
using testing::test_public_text;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SetupProgramTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // The program directory is the folder of the executable, so the program is copied in.
    std::filesystem::copy_file(KORVANE_SETUP_EXE, dir() / "korvane-setup");
  }

  // Runs ./korvane-setup in the node directory; returns its exit status as the shell sees it.
  // Where the machine allows it, the run gets a network namespace of its own, so that its
  // question to the IP responder never leaves the machine (not even as a name lookup).
  int run(const std::string& args = "") {
    static const bool isolated = std::system("unshare -n true >/dev/null 2>&1") == 0;
    const std::string program = isolated ? "unshare -n ./korvane-setup " : "./korvane-setup ";
    std::string out;
    const int status = testing::run_command(
        "cd '" + dir().string() + "' && " + program + args + " 2>/dev/null", &out);
    lines_ = split_lines(out);
    return status;
  }

  // The address line of the notice must show what was recorded in the `ip` setting.
  void expect_recorded_address() {
    const auto notice = std::find(lines_.begin(), lines_.end(), "IMPORTANT NOTICE!");
    ASSERT_NE(lines_.end(), notice);
    ASSERT_LT(notice + 1, lines_.end());
    const std::string prefix = "Your public ip address was set to: ";
    ASSERT_TRUE(notice[1].starts_with(prefix)) << notice[1];
    EXPECT_EQ(Rows{{Value(notice[1].substr(prefix.size()))}},
              rows("SELECT value FROM configuration_string WHERE name = 'ip'"));
    EXPECT_EQ("Your public port was set to: 46000", notice[2]);
    EXPECT_EQ("./korvane -test", lines_.back());
  }

  Rows rows(std::string_view sql) { return Connection(db_path()).execute(sql); }
  Rows key_rows() { return rows("SELECT privkey, pubkey FROM rsa ORDER BY id"); }

  std::string read_file(const std::string& name) {
    std::ifstream in(dir() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  unsigned mode(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(0, ::stat((dir() / name).c_str(), &info)) << name;
    return info.st_mode & 07777;
  }

  // Both key files and the newest key row hold one usable 4096-bit key pair.
  void expect_generated_pair() {
    const std::string private_text = read_file("secret_key");
    const std::string public_text = read_file("public_key");
    EXPECT_EQ(0600u, mode("secret_key"));
    const auto stored = key_rows();
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(Value(private_text), stored[0][0]);
    EXPECT_EQ(Value(public_text), stored[0][1]);
    EXPECT_EQ(1100u, public_text.size());  // 550 bytes of DER
    EXPECT_TRUE(contains(lines_, "Pubkey= " + public_text));
    const RsaKey private_key = rsa_helper::import_private_key_text(private_text);
    EXPECT_EQ(4096, private_key.bits());
    EXPECT_TRUE(rsa_helper::public_half(private_key) ==
                rsa_helper::import_public_key_text(public_text));
    // Key text is lowercase hex of the DER form, with no line break.
    EXPECT_EQ(public_text, rsa_helper::to_key_text(rsa_helper::public_key_der(
                               rsa_helper::import_public_key_text(public_text))));
    EXPECT_EQ(private_text, rsa_helper::to_key_text(rsa_helper::private_key_der(private_key)));
  }

  std::vector<std::string> lines_;
};

TEST_F(SetupProgramTest, FreshNodeThenSecondRun) {
  ASSERT_EQ(0, run());
  ASSERT_GE(lines_.size(), 12u);
  EXPECT_EQ((std::vector<std::string>{
                "[setup]", "Welcome to the korvane setup!", "setup: generate database",
                "Creating database:", "Creating tables:", "Database created.",
                "Default configuration values inserted, edit with -s.", "setup: generate RSA keys",
                "Generating RSA Key pair, please wait..."}),
            std::vector<std::string>(lines_.begin(), lines_.begin() + 9));
  EXPECT_TRUE(lines_[9].starts_with("Pubkey= ")) << lines_[9];
  EXPECT_EQ(21u, lines_.size() - (lines_[10].starts_with("Could not connect") ? 1 : 0));
  expect_recorded_address();
  expect_generated_pair();
  EXPECT_EQ(0600u, mode("korvane.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "trans"));
  EXPECT_EQ((Rows{{Value(12)}}), rows("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                      "AND name NOT LIKE 'sqlite%'"));
  EXPECT_EQ((Rows{{Value(4), Value(9)}}),
            rows("SELECT (SELECT count(*) FROM configuration_string), "
                 "(SELECT count(*) FROM configuration_int)"));
  EXPECT_EQ((Rows{{Value("GRANT_ALL")}}),
            rows("SELECT value FROM configuration_string WHERE name = 'swicharoo_policy'"));

  const std::string secret = read_file("secret_key");
  ASSERT_EQ(0, run());
  EXPECT_EQ((std::vector<std::string>{"[setup]", "Welcome to the korvane setup!",
                                      "setup: load RSA keys"}),
            std::vector<std::string>(lines_.begin(), lines_.begin() + 3));
  EXPECT_FALSE(contains(lines_, "Generating RSA Key pair, please wait..."));
  expect_recorded_address();
  EXPECT_EQ(1u, key_rows().size());
  EXPECT_EQ(secret, read_file("secret_key"));
}

TEST_F(SetupProgramTest, KeyFilesWithLineBreaksNextToANewDatabase) {
  write_file("secret_key", test_private_text() + "\n");
  write_file("public_key", test_public_text() + "\n");
  ASSERT_EQ(0, run());
  EXPECT_TRUE(contains(lines_, "setup: reuse existing RSA keys"));
  EXPECT_FALSE(contains(lines_, "setup: generate RSA keys"));
  // Stored in canonical form, which the node's own key is recognised by.
  EXPECT_EQ((Rows{{Value(test_private_text()), Value(test_public_text())}}), key_rows());
  EXPECT_TRUE(contains(lines_, "Pubkey= " + test_public_text()));
  expect_recorded_address();

  ASSERT_EQ(0, run());  // the stored texts load as the node's keys
  EXPECT_TRUE(contains(lines_, "setup: load RSA keys"));
  EXPECT_EQ(1u, key_rows().size());
}

TEST_F(SetupProgramTest, OnlySecretKeyPresentGeneratesAndReplacesBothFiles) {
  write_file("secret_key", "old secret");
  ASSERT_EQ(0, ::chmod((dir() / "secret_key").c_str(), 0644));
  // A second name for the old, world-readable file: the new secret must never be written there.
  std::filesystem::create_hard_link(dir() / "secret_key", dir() / "old_secret");
  ASSERT_EQ(0, run());
  EXPECT_TRUE(contains(lines_, "setup: generate RSA keys"));
  expect_generated_pair();
  EXPECT_EQ("old secret", read_file("old_secret"));
  EXPECT_EQ(0644u, mode("old_secret"));
  // No temporary file is left beside the key files.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"korvane-setup", "korvane.db", "old_secret", "public_key",
                                      "secret_key", "trans"}),
            names);
}

TEST_F(SetupProgramTest, EmptyKeyFilesAreRefused) {
  write_file("secret_key", "");
  write_file("public_key", "");
  EXPECT_EQ(1, run());
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ("setup: reuse existing RSA keys", lines_[lines_.size() - 2]);
  EXPECT_EQ(
      "#Error: the key file \"secret_key\" does not hold an RSA private key; nothing was stored",
      lines_.back());
  EXPECT_EQ(Rows{}, key_rows());
  EXPECT_EQ("", read_file("secret_key"));
}

TEST_F(SetupProgramTest, TranslationFolderThatIsAFile) {
  write_file("trans", "x");
  EXPECT_EQ(1, run());
  ASSERT_EQ(3u, lines_.size());
  EXPECT_EQ("Welcome to the korvane setup!", lines_[1]);
  EXPECT_TRUE(lines_[2].starts_with("#Error: ")) << lines_[2];
  EXPECT_FALSE(std::filesystem::exists(dir() / "korvane.db"));
}

TEST_F(SetupProgramTest, GenerateOptionComesBeforeTheWelcome) {
  write_file("secret_key", test_private_text());
  write_file("public_key", test_public_text());
  ASSERT_EQ(0, run("--generate"));
  EXPECT_EQ(
      (std::vector<std::string>{"Creating database:", "Creating tables:", "Database created.",
                                "Default configuration values inserted, edit with -s.", "[setup]",
                                "Welcome to the korvane setup!", "setup: reuse existing RSA keys"}),
      std::vector<std::string>(lines_.begin(), lines_.begin() + 7));
  EXPECT_FALSE(contains(lines_, "setup: generate database"));
  expect_recorded_address();
  EXPECT_EQ(0600u, mode("korvane.db"));
}

TEST_F(SetupProgramTest, UncreatableDatabaseEndsWithStatus254) {
  std::filesystem::create_directory(dir() / "korvane.db");
  EXPECT_EQ(254, run("--generate"));
  EXPECT_EQ("There were errors.", lines_.at(lines_.size() - 2));
  EXPECT_EQ("The database does not exist. Try using generate_database", lines_.back());
}

// A name server that never answers holds setup no longer than its time limit: the lookup is
// dropped then, nothing waits for it at exit. The run has a network namespace of its own whose
// configuration names a silent server on 127.0.0.1 (with time-outs that the system's resolver
// would wait out for 16 s).
TEST_F(SetupProgramTest, SilentNameServerEndsWithinTheLimit) {
  if (std::system("unshare -n -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no namespaces";
  ASSERT_EQ(0, run());  // the key pair is made first, which takes its own time
  write_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:8 attempts:2\n");
  write_file("silent.py",
             "import socket, time\n"
             "udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "udp.bind(('127.0.0.1', 53))\n"
             "tcp = socket.socket()\n"
             "tcp.bind(('127.0.0.1', 53))\n"
             "tcp.listen()\n"
             "open('ready', 'w').close()\n"
             "time.sleep(60)\n");
  write_file("run.sh",
             "ip link set lo up && mount --bind resolv.conf /etc/resolv.conf || exit 90\n"
             "python3 silent.py & server=$!\n"
             "for i in $(seq 100); do [ -e ready ] && break; sleep 0.05; done\n"
             "start=$(date +%s%N)\n"
             "./korvane-setup > out.txt 2>&1; status=$?\n"
             "end=$(date +%s%N)\n"
             "kill $server\n"
             "echo $status $(( (end - start) / 1000000 ))\n");
  std::string result;
  ASSERT_EQ(
      0, testing::run_command("cd '" + dir().string() + "' && unshare -n -m sh run.sh", &result));
  std::istringstream in(result);
  int status = -1;
  long milliseconds = -1;
  in >> status >> milliseconds;
  EXPECT_EQ(0, status) << read_file("out.txt");
  EXPECT_LT(milliseconds, 12000) << read_file("out.txt");
  EXPECT_NE(std::string::npos,
            read_file("out.txt").find("Could not connect to IP responder, please configure your "
                                      "public IP:PORT manually"))
      << read_file("out.txt");
}

}  // namespace
}  // namespace korvane
