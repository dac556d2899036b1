// The built korvane program on a node prepared by the setup run: settings, reports, the public
// key, backups, and the statuses of usage errors and missing nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "tests/support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::ProgramResult;
using Listing = std::vector<std::pair<std::string, std::string>>;
using testing::read_file;
using testing::write_file;

// Adds three readers to the program fixture. The tests start the built program through run() and
// then look at the node through rows() or the file system, so that what a command says and what it
// did are checked apart.
class KorvaneProgramTest : public testing::ProgramTest {
 protected:
  // Merges both configuration tables into one list that can be compared as a whole. The first
  // column tells the table, so a setting that moved from one table to the other would show as a
  // change too.
  Rows settings() {
    return rows(
        "SELECT 'int', name, value FROM configuration_int UNION ALL "
        "SELECT 'text', name, value FROM configuration_string ORDER BY 1, 2");
  }
  // A backup folder as a listing: its entries and the content of every file but the SQLite
  // files, whose copies count their own writes, with their check and their rows instead.
  Listing backup_listing(const fs::path& folder) {
    // Entries come as pairs of a name relative to the folder and a text. Names that do not end in
    // .db or .atf keep the text that tree() gave them.
    Listing listing = testing::tree(folder);
    for (auto& [name, what] : listing) {
      if (!name.ends_with(".db") && !name.ends_with(".atf")) continue;
      std::string out;
      // The output holds the verdict of quick_check followed by the SQL dump, so damage and
      // changed rows both alter the text that is hashed below.
      EXPECT_EQ(0,
                testing::run_command(
                    "sqlite3 '" + (folder / name).string() + "' 'PRAGMA quick_check' .dump", &out));
      // std::hash promises equal results for equal texts only within one run of a program. That is
      // enough here, because the listings that are compared are built in the same test; the
      // numbers must not be written into the test as constants.
      what = "database " + std::to_string(std::hash<std::string>{}(out));
    }
    return listing;
  }
  // The mask 07777 drops the file type and keeps the permission bits together with setuid, setgid
  // and sticky, so a comparison with 0700 also fails on a stray special bit. If stat fails, the
  // zeroed struct gives 0 and the message names the path.
  unsigned mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
    return info.st_mode & 07777;
  }
};

TEST_F(KorvaneProgramTest, NoticeCommandsChangeTheSettings) {
  // The starting value is checked first, so that the new value found further down can only come
  // from the command.
  EXPECT_EQ((Rows{{Value(kSetupAddress)}}),
            rows("SELECT value FROM configuration_string WHERE name = 'ip'"));
  ProgramResult result = run("-p ip 123.1.2.3");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("ip is now 123.1.2.3\n", result.out);
  EXPECT_EQ("", result.err);
  result = run("-p port 20000");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("port is now 20000\n", result.out);
  EXPECT_EQ((Rows{{Value("123.1.2.3")}}),
            rows("SELECT value FROM configuration_string WHERE name = 'ip'"));
  // The port is stored as an integer in configuration_int, while ip went to configuration_string:
  // -p takes the same form for both tables.
  EXPECT_EQ((Rows{{Value(20000)}}),
            rows("SELECT value FROM configuration_int WHERE name = 'port'"));

  // Any other setting of either table, and the whole list afterwards.
  EXPECT_EQ(0, run("-p unsecure_nick_name 'Bob Smith'").status);
  // Commands run in the work folder, which lies directly inside the node's folder, so ".." names
  // the same node that is used without the option.
  EXPECT_EQ(0, run("--node .. -p listen_timeout_seconds 7").status);
  result = run("settings");
  EXPECT_EQ(0, result.status);
  // The list is compared as a whole: first the integer settings by name, then the text settings by
  // name, with the three values changed above and the nick name with its space intact.
  EXPECT_EQ(
      "listen_read_bytes 10000\nlisten_timeout_seconds 7\nmax_simultaneous_connections 5\n"
      "max_storage_space_other_mb 16384\nport 20000\nscheduler_wait_msec 1000\n"
      "server_send_package_size 32768\nswicharoo_file_maxsize_kb 65536\n"
      "swicharoo_minsize_accept_all 65536\nexclude_ip_list nothing\nip 123.1.2.3\n"
      "swicharoo_policy GRANT_ALL\nunsecure_nick_name Bob Smith\n",
      result.out);
}

TEST_F(KorvaneProgramTest, RefusedSettingsChangeNothing) {
  const Rows before = settings();
  struct Case {
    const char* args;
    const char* message;
  };
  // The numbers sit just outside their ranges (0 and 65536 for 1 to 65535, 36501 for 1 to 36500)
  // or are forms that a lenient parser would take in part, such as "+1", "2000x" and "1.5". The
  // twenty nines do not fit into 64 bits, so overflow must be refused as well. The arguments are
  // shell text: the printf case passes a real newline inside the nick name.
  const Case cases[] = {
      {"-p port 0", "korvane: port must be a whole number from 1 to 65535, not \"0\""},
      {"-p port 65536", "korvane: port must be a whole number from 1 to 65535, not \"65536\""},
      {"-p port 99999999999999999999",
       "korvane: port must be a whole number from 1 to 65535, not \"99999999999999999999\""},
      {"-p port +1", "korvane: port must be a whole number from 1 to 65535, not \"+1\""},
      {"-p port 2000x", "korvane: port must be a whole number from 1 to 65535, not \"2000x\""},
      {"-p port ''", "korvane: port must be a whole number from 1 to 65535, not \"\""},
      {"-p listen_timeout_seconds 1.5",
       "korvane: listen_timeout_seconds must be a whole number from 1 to 600, not \"1.5\""},
      {"-p listen_timeout_seconds 0",
       "korvane: listen_timeout_seconds must be a whole number from 1 to 600, not \"0\""},
      {"-p scheduler_wait_msec 0",
       "korvane: scheduler_wait_msec must be a whole number from 10 to 3600000, not \"0\""},
      {"-p shared_keep_days 36501",
       "korvane: shared_keep_days must be a whole number from 1 to 36500, not \"36501\""},
      {"-p max_storage_space_other_mb -1",
       "korvane: max_storage_space_other_mb must be a whole number from 0, not \"-1\""},
      {"-p ip ''", "korvane: ip cannot be set to an empty text"},
      {"-p ip '1.2.3.4 5'",
       "korvane: ip must be an IPv4 or IPv6 address (123.1.2.3, 2001:db8::7), not \"1.2.3.4 5\""},
      {"-p ip notanip",
       "korvane: ip must be an IPv4 or IPv6 address (123.1.2.3, 2001:db8::7), not \"notanip\""},
      {"-p swicharoo_policy WHATEVER",
       "korvane: swicharoo_policy must be GRANT_ALL or MAX_DOUBLE, not \"WHATEVER\""},
      {"-p exclude_ip_list 'garbage;;'",
       "korvane: exclude_ip_list must be regular expressions separated by \";\", none empty "
       "(\"^10\\.;^192\\.168\\.\"; \"nothing\" excludes nobody): an empty pattern would "
       "exclude every address"},
      {"-p exclude_ip_list '^10\\.;(1'",
       "korvane: exclude_ip_list must be regular expressions separated by \";\", none empty "
       "(\"^10\\.;^192\\.168\\.\"; \"nothing\" excludes nobody): \"(1\" is not valid: "
       "missing ): (1"},
      {"-p unsecure_nick_name \"$(printf 'a\\nb')\"",
       "korvane: unsecure_nick_name must be at most 64 bytes of UTF-8 without control "
       "characters"},
      {"-p nick Bob",
       "korvane: unknown setting \"nick\"; the settings are: audit_period_seconds, "
       "exclude_ip_list, "
       "finger_drop_after_failures, hello_retry_seconds, holder_grace_minutes, ip, "
       "listen_read_bytes, listen_timeout_seconds, max_simultaneous_connections, "
       "max_storage_space_other_mb, max_unreached_peers, peer_forget_days, port, "
       "scheduler_wait_msec, server_send_package_size, "
       "shared_keep_days, swap_credit_mb, swicharoo_file_maxsize_kb, swicharoo_minsize_accept_all, "
       "swicharoo_policy, "
       "unsecure_nick_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramResult result = run(c.args);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ("", result.out);
    // Standard error is compared in full, so a second message or a missing usage line fails the
    // case too.
    EXPECT_EQ(std::string(c.message) + "\nRun 'korvane --help' for usage.\n", result.err);
  }
  // One comparison after the loop covers the whole table of cases: no case is expected to succeed,
  // so a value that one of them wrote would still be there.
  EXPECT_EQ(before, settings());
}

// The exclude list is a list of rows: -p replaces them all with one row per pattern.
TEST_F(KorvaneProgramTest, ExcludeListIsSetAsAList) {
  // Puts a second row beside the one from the setup, so that the command has more than one row to
  // replace.
  rows("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '^10\\.')");
  ProgramResult result = run("-p exclude_ip_list '^192\\.168\\.;^172\\.16\\.'");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("exclude_ip_list is now ^192\\.168\\.;^172\\.16\\.\n", result.out);
  // Ordering by rowid shows that the patterns are stored in the order in which they were given.
  EXPECT_EQ((Rows{{Value("^192\\.168\\.")}, {Value("^172\\.16\\.")}}),
            rows("SELECT value FROM configuration_string WHERE name = 'exclude_ip_list' "
                 "ORDER BY rowid"));
  // Goes from two rows back to one: the word "nothing" is stored as an ordinary row, and both
  // patterns must be gone.
  result = run("-p exclude_ip_list nothing");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ((Rows{{Value("nothing")}}),
            rows("SELECT value FROM configuration_string WHERE name = 'exclude_ip_list'"));
}

TEST_F(KorvaneProgramTest, UsageErrorsAndHelp) {
  struct Case {
    const char* args;
    int status;
    const char* hint;  // the usage hint on standard error; empty when the output is help
  };
  // The hint names the command that was recognised, even when the faulty option stands before it:
  // "--frobnicate status" points to the help of status. Without a known command the hint is the
  // general one, as for "-p ip 1 -p port 2". For "peer add" with its last argument left out, the
  // hint carries both words.
  const Case cases[] = {
      {"", 2, "korvane --help"},
      {"frobnicate", 2, "korvane --help"},
      {"--frobnicate status", 2, "korvane status --help"},
      {"-p ip", 2, "korvane --help"},
      {"-p ip 1.2.3.4 status", 2, "korvane status --help"},
      {"-p ip 1 -p port 2", 2, "korvane --help"},
      {"fingers", 2, "korvane fingers --help"},
      {"insert onlyname", 2, "korvane insert --help"},
      {"restore x", 2, "korvane restore --help"},
      {"backup", 2, "korvane backup --help"},
      {"status extra", 2, "korvane status --help"},
      {"insert --nope a b", 2, "korvane insert --help"},
      {"peer", 2, "korvane peer --help"},
      {"peer add 1.2.3.4 46000", 2, "korvane peer add --help"},
      {"serve --listen", 2, "korvane serve --help"},
      {"serve --log-level loud", 2, "korvane serve --help"},
      {"stauts", 2, "korvane --help"},
      {"insert a/b f.txt", 2, "korvane insert --help"},
      {"--help", 0, ""},
      {"insert --help", 0, ""},
      {"backup -h", 0, ""},
      {"--version", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramResult result = run(c.args);
    EXPECT_EQ(c.status, result.status);
    if (c.status == 0) {
      // Help that was asked for is a result: it goes to standard output with status 0 and leaves
      // standard error empty. Errors do the reverse, as the other branch checks.
      EXPECT_EQ("", result.err);
      EXPECT_NE("", result.out);
    } else {
      EXPECT_EQ("", result.out);
      EXPECT_TRUE(result.err.starts_with("korvane: ")) << result.err;
      // Checking the end of the text, not just its presence, makes the hint the last line of the
      // error.
      EXPECT_TRUE(result.err.ends_with("\nRun '" + std::string(c.hint) + "' for usage.\n"))
          << result.err;
    }
  }
  EXPECT_EQ("korvane 0.1.0\n", run("--version").out);
  const std::string help = run("--help").out;
  for (const char* command :
       {"settings", "status", "fingers", "insert", "restore", "check", "backup", "pubkey", "serve",
        "peer", "peers", "-p SETTING VALUE", "-s [SETTING VALUE]", "-test", "--node DIR"}) {
    EXPECT_NE(std::string::npos, help.find(command)) << command;
  }
  EXPECT_NE(std::string::npos, run("insert --help").out.find("--match"));
  // A slip of one letter gets a suggestion; a name no item can have is refused before any line.
  EXPECT_NE(std::string::npos, run("stauts").err.find("; did you mean 'status'?"))
      << run("stauts").err;
  EXPECT_EQ(std::string::npos, run("frobnicate").err.find("did you mean"));
  EXPECT_EQ(
      "korvane: \"a/b\" cannot name an item: a name is not empty, not \".\" or \"..\", and holds "
      "no \"/\" or \"\\\"\nRun 'korvane insert --help' for usage.\n",
      run("insert a/b f.txt").err);
}

// Every option that --help shows, of the program and of each command, is in the manual page and
// in the bash completion (for a command, in that command's list).
TEST_F(KorvaneProgramTest, ManualAndCompletionFollowTheHelp) {
  // Both files are read from the source tree, so the check needs no installed copy.
  const std::string manual = read_file(fs::path(KORVANE_SOURCE_DIR) / "share/man/man1/korvane.1");
  const std::string completion =
      read_file(fs::path(KORVANE_SOURCE_DIR) / "share/bash-completion/completions/korvane");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(completion.empty());
  // Collects the long options from a help text. The pattern wants the start, a space or a comma
  // before the two dashes, so dashes inside a longer word do not count; group 2 is the option
  // without that character. The set folds repeated mentions into one, and --help itself is left
  // out.
  const auto options_of = [&](const std::string& command) {
    const ProgramResult help = run(command + " --help");
    EXPECT_EQ(0, help.status) << command;
    std::set<std::string> options;
    const std::regex option("(^|[ ,])(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
         it != std::sregex_iterator(); ++it) {
      if ((*it)[2] != "--help") options.insert((*it)[2]);
    }
    return options;
  };
  // The manual page source writes a hyphen as "\-", so the text is converted before the search:
  // "--with-data" is looked up as "\-\-with\-data". Command names without a hyphen pass through
  // unchanged.
  const auto in_manual = [&](const std::string& text) {
    return manual.find(std::regex_replace(text, std::regex("-"), "\\-")) != std::string::npos;
  };
  for (const std::string& option : options_of("")) {
    SCOPED_TRACE(option);
    EXPECT_TRUE(in_manual(option));
    // Two spellings count as present in the completion: the option itself, or the same word with
    // one dash after a space, so "--node" is also satisfied by " -node".
    EXPECT_TRUE(completion.find(option) != std::string::npos ||
                completion.find(" " + option.substr(1)) != std::string::npos);
  }
  for (const std::string command : {"settings", "status", "fingers", "insert", "restore", "check",
                                    "delete", "backup", "pubkey", "serve", "peers"}) {
    std::smatch listed;
    // Finds the line of the completion's case statement that names the command as a whole word and
    // captures the quoted text after options=. Excluding newlines keeps the match on one line, so
    // the list of another command further down is not taken by mistake.
    const bool found = std::regex_search(
        completion, listed, std::regex("\\b" + command + "\\b[^\\n]*\\) options=\"([^\"]*)\""));
    for (const std::string& option : options_of(command)) {
      SCOPED_TRACE(command + " " + option);
      EXPECT_TRUE(in_manual(option));
      // Asserted inside the loop, so a command whose help shows no option besides --help needs no
      // list in the completion.
      ASSERT_TRUE(found);
      // The spaces around both texts make this a whole-word search: "--match" would not be found
      // in a list that had just "--match-all".
      EXPECT_NE(std::string::npos, (" " + listed[1].str() + " ").find(" " + option + " "));
    }
    EXPECT_TRUE(in_manual(command)) << command;
  }
}

// The completion offers the node's items and settings where a command takes them.
TEST_F(KorvaneProgramTest, CompletionOffersItemsAndSettings) {
  const fs::path library = "/usr/share/bash-completion/bash_completion";
  if (!fs::exists(library)) GTEST_SKIP() << "bash-completion is not installed";
  write_file(work() / "a.txt", "a");
  ASSERT_EQ(0, run("insert notes a.txt").status);
  ASSERT_EQ(0, run("insert photos a.txt").status);
  // Runs the completion function without a terminal. A script sets the COMP_ variables that bash
  // would set at the Tab key, calls _korvane and prints the replies one to a line. It runs in the
  // work folder, so that "../korvane" leads to the node.
  const auto complete = [&](const std::string& line) {
    const fs::path script = dir() / "complete.sh";
    // Splitting the line with read drops an empty last word, so a line that ends in a space gets
    // '' appended, which stands for the word about to be typed. "../korvane restore " becomes
    // three words with COMP_CWORD 2 and an empty prefix; "../korvane fingers ph" also gives index
    // 2, with the prefix "ph".
    write_file(script, "source " + library.string() + "\nsource '" + KORVANE_SOURCE_DIR +
                           "/share/bash-completion/completions/korvane'\n"
                           "COMP_LINE='" +
                           line +
                           "'\nCOMP_POINT=${#COMP_LINE}\n"
                           "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                           "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                           "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                           "_korvane\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    std::string out;
    EXPECT_EQ(
        0, testing::run_command("cd '" + work().string() + "' && bash " + script.string(), &out));
    return out;
  };
  EXPECT_EQ("notes\nphotos\n", complete("../korvane restore "));
  EXPECT_EQ("photos\n", complete("../korvane fingers ph"));
  // An item that is already on the line is offered again.
  EXPECT_EQ("notes\nphotos\n", complete("../korvane check notes "));
  EXPECT_EQ("scheduler_wait_msec\n", complete("../korvane -p sc"));
  // The options before -s must be skipped correctly for the setting name to be recognised as such.
  EXPECT_EQ("shared_keep_days\n", complete("../korvane --node .. -s sh"));
  EXPECT_EQ("GRANT_ALL\nMAX_DOUBLE\n", complete("../korvane -p swicharoo_policy "));
  EXPECT_EQ("--from-peers\n", complete("../korvane restore notes x --fr"));
  EXPECT_EQ("debug\n", complete("../korvane serve --log-level d"));
}

TEST_F(KorvaneProgramTest, MissingNodeDatabaseCreatesNothing) {
  // The folder exists but holds no database, which is a different failure from a folder that
  // cannot be found.
  const fs::path empty = dir() / "empty";
  fs::create_directory(empty);
  const std::string expected =
      "korvane: no node database in " + empty.string() + "; run korvane-setup there first\n";
  // The arguments are well formed, and insert names a file that exists, so the missing database is
  // the one reason left to fail. The status is therefore 1 and not the 2 of a usage error.
  for (const char* args :
       {"status", "settings", "-p ip 1.2.3.4", "-p port 1", "fingers x", "insert x ../korvane",
        "restore x y", "check", "backup b", "pubkey", "-s", "-s port 1", "serve", "peers",
        "peer add 127.0.0.1 1 ab", "-test"}) {
    SCOPED_TRACE(args);
    // The path is given relative and with a trailing slash, while the expected message has the
    // plain absolute folder.
    const ProgramResult result = run("--node ../empty/ " + std::string(args));
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(expected, result.err);
  }
  // Without --node the node is the program's own folder.
  fs::copy_file(program(), empty / "korvane");
  std::string out;
  // Starting from the root folder keeps the current folder from being mistaken for the node: the
  // copy has to find its own location.
  EXPECT_EQ(
      1, testing::run_command("cd / && " + (empty / "korvane").string() + " settings 2>&1", &out));
  EXPECT_EQ(expected, out);
  // SQLite creates a missing database file when it is opened in its default mode. The copied
  // program being the sole entry shows that no command left such a file behind.
  EXPECT_EQ(std::vector<std::string>{"korvane"}, testing::entries(empty));
  EXPECT_EQ(std::vector<std::string>{}, testing::entries(work()));
}

TEST_F(KorvaneProgramTest, StatusIsTheThreeReports) {
  // Three tries with one failure give 2 / 3, which the report cuts to 66.66 and does not round to
  // 66.67. The second node has no tries at all, so the report also meets a zero count.
  rows(
      "INSERT INTO node (ip, port, pubkey, connection_tries, connection_fails) VALUES "
      "('198.51.100.7', '46000', 'aa', 3, 1), ('198.51.100.8', '46001', 'bb', 0, 0)");
  // The registry item is inserted before the user's item, so the order checked below cannot be
  // mere insertion order.
  rows(
      "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES "
      "('gone_tr', 'gone_tr', '00', '00', NULL), ('gone', 'gone.txt', '00', '00', 'cc')");
  // The expected text comes from the report functions themselves, called in this process in the
  // order in which status must print them. This proves that the program prints the same, not that
  // the text is right; the fixed strings below check parts of the content.
  const std::string expected = testing::capture_stdout([] {
    database_query::flush_owned_data_apart();
    database_query::flush_shared_data();
    database_query::flush_known_nodes();
  });
  const ProgramResult result = run("status");
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(expected, result.out);
  EXPECT_NE(std::string::npos, result.out.find("[66.66% success]"));
  // The user's item first, the registry item apart after it.
  EXPECT_LT(result.out.find("[gone]"), result.out.find("Registry items: 1"));
  EXPECT_LT(result.out.find("Registry items: 1"), result.out.find("[gone_tr]"));

  // The holders by key and address (korvane_commands_test has them); an unknown item is one line
  // on standard error and nothing on standard output.
  const ProgramResult fingers = run("fingers gone");
  EXPECT_EQ(0, fingers.status);
  // An item without holders still gets the heading, and then a line that says why it is short of
  // them.
  EXPECT_EQ(
      "name id  holder  address  version   tries/fails [%]   <last successful finger connection>"
      "   <last audit>\n"
      "why short: not looked at yet (is korvane serve running?)\n",
      fingers.out);
  const ProgramResult unknown = run("fingers nothing");
  EXPECT_EQ(1, unknown.status);
  EXPECT_EQ("", unknown.out);
  EXPECT_EQ("korvane: no owned item named \"nothing\"\n", unknown.err);
}

TEST_F(KorvaneProgramTest, PublicKeyAndNeverThePrivateOne) {
  ProgramResult result = run("pubkey");
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(testing::test_public_text() + "\n", result.out);

  // The key file texts were stored as read; a private key in the public column is not shown.
  rows(("INSERT INTO rsa (privkey, pubkey) VALUES ('" + testing::test_private_text() + "', '" +
        testing::test_private_text() + "')")
           .c_str());
  result = run("pubkey");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("", result.out);
  // Since the error is compared in full and standard output is empty, no part of the private text
  // can have slipped into either stream.
  EXPECT_EQ("korvane: the node's stored public key text does not hold an RSA public key\n",
            result.err);

  rows("DELETE FROM rsa");
  result = run("pubkey");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("korvane: the node has no key pair; run korvane-setup there first\n", result.err);
  // The file to insert exists, so the failure comes from the missing key pair; insert and pubkey
  // give the same message.
  result = run("insert x ../korvane");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("korvane: the node has no key pair; run korvane-setup there first\n", result.err);
}

TEST_F(KorvaneProgramTest, BackupIsPrivateAndReplacesNothing) {
  write_file(work() / "a.txt", "content a");
  // An item named like a temporary is an item: its data file is in the backup.
  for (const char* name : {"a", ".korvane-4000000"}) {
    ASSERT_EQ(0, run(std::string("insert ") + name + " a.txt").status) << name;
  }
  // Neither a temporary nor a file without a row is any row's data file.
  write_file(dir() / "data/local/.korvane-1-2-3.tmp", "half written");
  write_file(dir() / "data/local/stray.aes", "no row names it");
  ASSERT_EQ(0, testing::run_command("sqlite3 '" + (dir() / "trans/x_tr.atf").string() +
                                    "' 'CREATE TABLE address (id, pubkey, ip, port)' "
                                    "\"INSERT INTO address VALUES (1, 'k', '1.2.3.4', 5)\""));
  ProgramResult result = run("backup saved --with-data");
  EXPECT_EQ(0, result.status) << result.err;
  const fs::path saved = work() / "saved";
  // The count of 2 stands for a.aes and .korvane-4000000.aes. The .tmp file and stray.aes are left
  // out, and the file under trans is copied without being counted.
  EXPECT_EQ("Backup written to " + saved.string() +
                ": korvane.db, secret_key, public_key, 2 data files\n",
            result.out);
  EXPECT_EQ((std::vector<std::string>{"data", "korvane.db", "public_key", "secret_key", "trans"}),
            testing::entries(saved));
  EXPECT_EQ((std::vector<std::string>{".korvane-4000000.aes", "a.aes"}),
            testing::entries(saved / "data/local"));
  EXPECT_EQ(std::vector<std::string>{"x_tr.atf"}, testing::entries(saved / "trans"));
  // The empty name stands for the backup folder itself.
  for (const char* name : {"", "data", "data/local", "trans"}) EXPECT_EQ(0700u, mode(saved / name));
  for (const char* name :
       {"korvane.db", "secret_key", "public_key", "data/local/a.aes", "trans/x_tr.atf"}) {
    EXPECT_EQ(0600u, mode(saved / name)) << name;
  }
  EXPECT_EQ(testing::test_private_text(), read_file(saved / "secret_key"));
  EXPECT_EQ(read_file(dir() / "data/local/a.aes"), read_file(saved / "data/local/a.aes"));
  // The copy is opened as a database and queried, because its bytes may differ from the original
  // while its rows must not.
  EXPECT_EQ(
      rows("SELECT * FROM configuration_string"),
      Connection((saved / "korvane.db").string()).execute("SELECT * FROM configuration_string"));
  EXPECT_EQ((Rows{{Value(1), Value("1.2.3.4")}}),
            Connection((saved / "trans/x_tr.atf").string()).execute("SELECT id, ip FROM address"));

  // A second backup into the same folder, and one into a folder that holds a file, replace
  // nothing; an empty folder is taken.
  const auto before = testing::tree(saved);
  result = run("backup saved");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("korvane: " + saved.string() + " exists and is not empty; a backup replaces no file\n",
            result.err);
  EXPECT_EQ(before, testing::tree(saved));
  fs::create_directory(work() / "other");
  // The file has a name that the backup itself would write, so a backup that went ahead would
  // destroy it; its text is read again afterwards.
  write_file(work() / "other/public_key", "mine");
  EXPECT_EQ(1, run("backup other").status);
  EXPECT_EQ(std::vector<std::string>{"public_key"}, testing::entries(work() / "other"));
  EXPECT_EQ("mine", read_file(work() / "other/public_key"));
  write_file(work() / "plain", "x");
  result = run("backup plain");
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("korvane: " + (work() / "plain").string() + " exists and is not a folder\n",
            result.err);
  fs::create_directory(work() / "empty");
  EXPECT_EQ(0, run("backup empty").status);
  // The folder was created with the default mode, so the backup must narrow the rights of a folder
  // that it did not create.
  EXPECT_EQ(0700u, mode(work() / "empty"));
  // The exact list also shows that neither the refused backups nor the successful ones left a
  // temporary folder beside their targets.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "empty", "other", "plain", "saved"}),
            testing::entries(work()));
}

// A backup whose copied database fails SQLite's check fails and leaves nothing.
TEST_F(KorvaneProgramTest, BackupOfADamagedDatabaseFails) {
  // The root page is the first page of the table's b-tree. Damaging it breaks this one table and
  // leaves the file's header and schema readable.
  const Rows root = rows("SELECT rootpage FROM sqlite_master WHERE name = 'data_shared'");
  ASSERT_EQ(1u, root.size());
  const std::int64_t page = root[0][0].as_int();
  const std::int64_t size = rows("PRAGMA page_size")[0][0].as_int();
  {
    // A page type that no b-tree page has; nothing that the program reads on its way lies there.
    std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers its pages from 1, hence the subtraction: root page 5 with pages of 4096 bytes
    // starts at offset 16384. The first byte there is the page type.
    file.seekp((page - 1) * size);
    file.put('\x01');
  }
  const ProgramResult result = run("backup saved --with-data");
  EXPECT_EQ(1, result.status);
  EXPECT_TRUE(result.err.starts_with("korvane: the copy of the node database fails its check: "))
      << result.err;
  // SQLite's check can report several lines of problems; the program's message must still be a
  // single line.
  EXPECT_EQ(1u, testing::split_lines(result.err).size()) << result.err;
  EXPECT_EQ("", result.out);
  EXPECT_EQ(std::vector<std::string>{}, testing::entries(work()));
}

// A second process inserts items one after another while backups are taken: each backup opens
// with sqlite3, passes its integrity check and holds every item committed before it began, as
// one consistent state (items 1 to k, none missing in between).
TEST_F(KorvaneProgramTest, BackupWhileAnotherProcessInserts) {
  constexpr int kItems = 30;
  write_file(work() / "small.txt", "a small file");
  const fs::path committed = dir() / "committed";
  // A number is appended after its insert has exited with status 0, so a line in the file means
  // that the item is committed. A failed insert ends the loop with status 1.
  const std::string loop = "cd '" + work().string() + "' && for i in $(seq 1 " +
                           std::to_string(kItems) +
                           "); do ../korvane insert item$i small.txt >/dev/null 2>&1 || exit 1; "
                           "echo $i >> '" +
                           committed.string() + "'; done";
  // Lets the waiting loop below end when the inserter stops early; otherwise it would wait forever
  // for a count that is not reached.
  std::atomic<bool> finished = false;
  std::thread inserter([&] {
    EXPECT_EQ(0, testing::run_command(loop));
    finished = true;
  });
  auto count_committed = [&] { return testing::split_lines(read_file(committed)).size(); };
  std::vector<std::pair<std::size_t, fs::path>> backups;
  for (std::size_t wanted : {3u, 10u, 20u}) {
    while (count_committed() < wanted && !finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Counted before the backup starts, which makes it a lower bound: items committed while the
    // backup runs may be in it or not.
    const std::size_t done_before = count_committed();
    const std::string name = "b" + std::to_string(wanted);
    const ProgramResult result = run("backup " + name);
    EXPECT_EQ(0, result.status) << result.err;
    backups.emplace_back(done_before, work() / name);
  }
  // The join comes before the first ASSERT: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable would terminate the whole test program.
  inserter.join();
  // The first backup was taken while the inserts went on.
  ASSERT_EQ(3u, backups.size());
  for (const auto& [done_before, folder] : backups) {
    SCOPED_TRACE(folder);
    std::string out;
    // substr counts from 1, so position 5 turns "item12" into "12". The cast sorts by number,
    // since as text "10" would come before "2".
    ASSERT_EQ(0, testing::run_command("sqlite3 '" + (folder / "korvane.db").string() +
                                          "' 'PRAGMA integrity_check' "
                                          "'SELECT substr(name, 5) FROM data_owned "
                                          "ORDER BY CAST(substr(name, 5) AS INTEGER)'",
                                      &out));
    const auto lines = testing::split_lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("ok", lines[0]);
    EXPECT_GE(lines.size() - 1, done_before);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(std::to_string(i), lines[i]);
    // Fewer than 30 items in the first backup prove that it ran alongside the inserts; otherwise
    // the test would have checked nothing but a node at rest.
    if (folder == backups.front().second) {
      EXPECT_LT(lines.size() - 1, std::size_t{kItems});
    }
  }
}

// Items are inserted and updated while backups are taken. Each backup holds, for each of its
// rows, the data file with that row's version, and no other: the backups are slowed down by
// strace (which delays the first folder creation and the first file link, the steps between
// which an older backup listed and copied data files) so that inserts fall in between.
TEST_F(KorvaneProgramTest, BackupRowsHaveTheirDataFiles) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  write_file(work() / "u", "upd v1");
  ASSERT_EQ(0, run("insert upd u").status);
  const fs::path stop = dir() / "stop";
  // A round gives upd a new version and adds one new item, so both a changed data file and an
  // additional one can fall into a running backup. The loop looks for the stop file at the start
  // of a round.
  const std::string loop = "cd '" + work().string() + "' && for i in $(seq 2 60); do [ -e '" +
                           stop.string() +
                           "' ] && break; echo \"upd v$i\" > u; ../korvane insert upd u >/dev/null "
                           "|| exit 1; echo \"new$i v1\" > n; ../korvane insert new$i n >/dev/null "
                           "|| exit 1; done";
  std::thread inserter([&] { EXPECT_EQ(0, testing::run_command(loop)); });
  for (int b = 1; b <= 3; ++b) {
    const std::string name = "b" + std::to_string(b);
    // strace takes the delay in microseconds, so the first mkdir and the first link are held back
    // by 0.7 seconds each.
    EXPECT_EQ(0, traced("-e trace=mkdir,link -e inject=mkdir:delay_enter=700000:when=1 "
                        "-e inject=link:delay_enter=700000:when=1",
                        "backup " + name + " --with-data"))
        << traced_err();
  }
  // Must come before the join, which would otherwise wait for the remaining rounds.
  write_file(stop, "");
  inserter.join();
  for (int b = 1; b <= 3; ++b) {
    const fs::path folder = work() / ("b" + std::to_string(b));
    SCOPED_TRACE(folder);
    const Rows items = Connection((folder / "korvane.db").string())
                           .execute("SELECT name, data_version FROM data_owned ORDER BY name");
    std::vector<std::string> expected;
    for (const auto& item : items) expected.push_back(item[0].as_text() + ".aes");
    // Sorted again as file names, to match the order of the folder listing it is compared with.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, testing::entries(folder / "data/local"));
    // Each item restored from the backup is the version its row names.
    for (const auto& item : items) {
      const std::string name = item[0].as_text();
      const fs::path out = work() / ("out-" + name);
      // The backup folder itself serves as the node here, so its database, its keys and its data
      // files have to fit together without the original.
      ASSERT_EQ(
          0, run("--node " + folder.string() + " restore " + name + " " + out.string() + " --quiet")
                 .status)
          << name;
      const std::string version = std::to_string(item[1].as_int());
      // Round i writes "upd v" and i as the item's i-th version, so a row with data_version 3 must
      // restore to "upd v3". The new items are inserted once and stay at v1.
      EXPECT_EQ(name == "upd" ? "upd v" + version + "\n" : name + " v1\n", read_file(out));
      // The same item turns up in the later backups too, so the name is freed for the next
      // restore.
      fs::remove(out);
    }
  }
}

// A backup killed at each step of its writing leaves either no backup folder or a whole backup
// (and at most its own hidden folder beside it); the next backup removes what it left and
// succeeds.
TEST_F(KorvaneProgramTest, KilledBackupLeavesNothingOrAWholeBackup) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  write_file(work() / "big", testing::some_bytes(1500000, 1));
  write_file(work() / "small", "small");
  ASSERT_EQ(0, run("insert big big").status);
  ASSERT_EQ(0, run("insert small small").status);
  ASSERT_EQ(0, testing::run_command("sqlite3 '" + (dir() / "trans/x_tr.atf").string() +
                                    "' 'CREATE TABLE address (id, pubkey, ip, port)'"));
  // The reference backup lies outside the work folder, so it does not appear in the listings of
  // that folder below.
  fs::create_directory(dir() / "reference");
  ASSERT_EQ(0, run("backup ../reference/whole --with-data").status);
  const Listing whole = backup_listing(dir() / "reference/whole");
  const fs::path folder = work() / "saved";
  // What the work folder must hold after a successful run: its present files and the backup, with
  // no hidden folder left over.
  auto with_backup = testing::entries(work());
  with_backup.push_back("saved");
  std::sort(with_backup.begin(), with_backup.end());
  // Different C libraries and SQLite builds reach the same step through different system calls, so
  // the variants are listed side by side. A call that the program does not make finishes at n = 1
  // with status 0.
  for (const char* call : {"mkdir", "chmod", "write", "pwrite64", "fsync", "fdatasync", "unlink",
                           "ftruncate", "rename", "renameat", "renameat2"}) {
    // Kills the run at its n-th such call and raises n until a run makes fewer than n calls and
    // completes. The limit of 200 turns a loop without end into a failure.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(n));
      ASSERT_LT(n, 200);
      // For write and n = 3 this gives "-e trace=write -e inject=write:signal=SIGKILL:when=3".
      const std::string kill = std::string("-e trace=") + call + " -e inject=" + call +
                               ":signal=SIGKILL:when=" + std::to_string(n);
      const int status = traced(kill, "backup saved --with-data");
      if (status == 0) {
        // No n-th call: the run completed, and removed what the killed ones left.
        EXPECT_EQ(whole, backup_listing(folder));
        EXPECT_EQ(with_backup, testing::entries(work()));
        // Removed so that the next system call starts without a backup in place.
        fs::remove_all(folder);
        break;
      }
      // 137 is 128 + 9, the shell's status for a process ended by SIGKILL. Another status means
      // that the program failed by itself.
      ASSERT_EQ(137, status) << traced_err();
      // The folder can be there when the kill came after it got its final name; it must then equal
      // the reference, not be a part of it.
      if (fs::exists(folder)) {
        EXPECT_EQ(whole, backup_listing(folder));
        fs::remove_all(folder);
      }
      // Leftovers are checked by name but not deleted, so the next run starts with them in place
      // and has to cope with them.
      for (const auto& name : testing::entries(work())) {
        EXPECT_TRUE(std::count(with_backup.begin(), with_backup.end(), name) == 1 ||
                    (name.starts_with(".korvane-backup-") && name.ends_with(".partial")))
            << name;
      }
    }
  }
}

// Ctrl-C during a backup, at each kind of step: status 130 and nothing left.
TEST_F(KorvaneProgramTest, InterruptedBackupLeavesNothing) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  write_file(work() / "big", testing::some_bytes(2500000, 1));
  ASSERT_EQ(0, run("insert big big").status);
  const auto before = testing::entries(work());
  for (const char* step : {"mkdir:when=1", "mkdir:when=3", "pwrite64:when=1", "write:when=1",
                           "write:when=3", "fsync:when=1"}) {
    SCOPED_TRACE(step);
    // Splits a step at the colon and puts the signal in between: "mkdir:when=3" becomes
    // "mkdir:signal=SIGINT:when=3".
    const std::string call = std::string(step).substr(0, std::string(step).find(':'));
    const std::string interrupt = "-e trace=" + call + " -e inject=" + call +
                                  ":signal=SIGINT:" + (std::string(step).substr(call.size() + 1));
    // 130 is 128 + 2, the usual status after SIGINT. Unlike SIGKILL, this signal lets the program
    // clean up, so not even the hidden folder may remain.
    EXPECT_EQ(130, traced(interrupt, "backup saved --with-data")) << traced_err();
    EXPECT_EQ(before, testing::entries(work()));
  }
}

}  // namespace
}  // namespace korvane
