// The built korvane program's commands for the node on the network: peer add, peers, -s, serve
// and -test. The cases that need a running daemon start `korvane serve` on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <utility>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/store/peer_health.hpp"
#include "korvane/store/peer_nick_names.hpp"
#include "korvane/store/peers.hpp"
#include "tests/support/program_fixture.hpp"
#include "tests/support/served_node.hpp"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::free_port;
using testing::ProgramResult;
using testing::Served;

// Runs the node commands as child processes and checks what they print, their exit status and the
// rows they leave in the node's database. That database is what the test and the programs share,
// so a change has to be committed before the next command starts. Cases with a daemon write its
// address first, start it through serve(), and skip when its log says that it is not built. For a
// hello between two nodes, make_peer_node copies the fixture's database into a second node and
// gives it another key pair and port.
std::string public_text(const KeyPair& pair) {
  return rsa_helper::to_key_text(rsa_helper::public_key_der(pair.public_key));
}

// The last 20 characters, the short form by which the program's output names a key. The key must
// have at least 20: with fewer, the subtraction wraps around and substr throws.
std::string tail(const std::string& key) { return key.substr(key.size() - 20); }

// rows(), count() and node_rows() look at the fixture's own node, while change() and set_address()
// take a node directory and so work for the peer node as well.
class KorvaneNodeCommandsTest : public testing::ProgramTest {
 protected:
  // Takes the first cell of the first row. A query that finds no row makes at() throw, so a
  // missing setting ends the test instead of passing for 0.
  std::int64_t count(const char* sql) { return rows(sql).at(0).at(0).as_int(); }
  std::int64_t node_rows() { return count("SELECT count(*) FROM node"); }

  // Runs one statement on the database of another node directory and commits.
  static void change(const fs::path& node, std::string_view sql, const Params& params = {}) {
    // The connection lives for this one call, so it holds no lock when a child process opens the
    // database next.
    Connection connection((node / "korvane.db").string());
    connection.execute(sql, params);
    connection.commit();
  }

  // Sets this node's ip and port (setting and key pair untouched).
  static void set_address(const fs::path& node, std::uint16_t port) {
    change(node, "UPDATE configuration_string SET value = '127.0.0.1' WHERE name = 'ip'");
    change(node, "UPDATE configuration_int SET value = ? WHERE name = 'port'",
           {static_cast<std::int64_t>(port)});
  }

  // A second node in "peer": this node's database (and so its settings) with the peer key pair.
  fs::path make_peer_node(std::uint16_t port) {
    const fs::path peer = dir() / "peer";
    fs::create_directory(peer);
    // Copies the database as it stands: peers recorded earlier would come along, so the peer node
    // has to be made before the first peer add.
    fs::copy_file(dir() / "korvane.db", peer / "korvane.db");
    // The pair is replaced, not added to. With the copied one the two nodes would have the same
    // key, and peer add refuses a node's own key.
    change(peer, "DELETE FROM rsa");
    change(peer, "INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
           {rsa_helper::to_key_text(rsa_helper::private_key_der(testing::peer_keys().private_key)),
            public_text(testing::peer_keys())});
    // Has to follow the copy, which brought this node's own port along.
    set_address(peer, port);
    return peer;
  }

  // Starts `korvane --node NODE serve --listen 127.0.0.1` and waits for its listening line.
  // Absent, with the process's standard error in `why`, when it ended before.
  std::unique_ptr<Served> serve(const fs::path& node, const std::string& name, std::string* why) {
    const fs::path err = dir() / (name + ".log");
    // The log is emptied at each start. A case that starts the daemon twice under one name would
    // otherwise find the listening and stopped lines of the first run.
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = start({"--node", node.string(), "serve", "--listen", "127.0.0.1"},
                            dir() / (name + ".out"), fd);
    ::close(fd);
    auto served = std::make_unique<Served>(pid, err);
    // When the daemon ended early, its log is copied out before `served` is destroyed: `why` is
    // all the caller has left to decide between skipping and failing.
    if (served->listening()) return served;
    *why = served->log();
    return nullptr;
  }
};

// Until the daemon is built into the library, the cases that need it have nothing to run.
#define SKIP_WITHOUT_DAEMON(text)                                       \
  if ((text).find("not built yet") != std::string::npos) {              \
    GTEST_SKIP() << "the daemon is not built in this tree: " << (text); \
  }

TEST_F(KorvaneNodeCommandsTest, PeerAddUsageErrorsRecordNothing) {
  const std::string key = public_text(testing::peer_keys());
  std::string upper = key;
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  KeyPair small;
  // A well-formed public key of 2048 bits, which peer add must still refuse. Capturing standard
  // output keeps what the generation prints out of the test's own output.
  testing::capture_stdout([&] { small = rsa_helper::generate_rsa_keypair(2048); });
  // Each entry has one bad or missing argument and is otherwise valid, so a refusal can only come
  // from that one. The inner quotes are for the shell: they carry an empty address, a trailing
  // space and a space inside the key to the program as single arguments. 046000 and +1 are forms
  // that a lenient number parser would accept.
  const std::string cases[] = {
      // addresses
      "1.2.3 46000 " + key,
      "'' 46000 " + key,
      "'1.2.3.4 ' 46000 " + key,
      "'[::1]' 46000 " + key,
      "host_name.example 46000 " + key,
      // ports
      "1.2.3.4 0 " + key,
      "1.2.3.4 65536 " + key,
      "1.2.3.4 046000 " + key,
      "1.2.3.4 +1 " + key,
      "1.2.3.4 port " + key,
      // key texts
      "1.2.3.4 46000 abc",
      "1.2.3.4 46000 " + upper,
      "1.2.3.4 46000 " + key + "00",
      "1.2.3.4 46000 '" + key.substr(0, 100) + " " + key.substr(100) + "'",
      "1.2.3.4 46000 " + public_text(small),
      "1.2.3.4 46000 " + testing::test_private_text(),
      // arguments
      "1.2.3.4 46000",
  };
  for (const auto& args : cases) {
    // Key texts are long; 60 characters are enough to tell the cases apart.
    SCOPED_TRACE(args.substr(0, 60));
    const ProgramResult result = run("peer add " + args);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_TRUE(result.err.starts_with("korvane: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nRun 'korvane peer add --help' for usage.\n")) << result.err;
  }
  // Counted once after the loop: a row recorded by any of the cases would still be there.
  EXPECT_EQ(0, node_rows());
}

TEST_F(KorvaneNodeCommandsTest, PeerAddRefusesWhatTheNodeWouldPassOver) {
  const std::string own = testing::test_public_text();
  const std::string peer = public_text(testing::peer_keys());
  rows("INSERT INTO configuration_string (name, value) VALUES ('exclude_ip_list', '^10\\.')");
  struct Case {
    std::string args;
    std::string message;
  };
  // The first case gives the node's own key at port 46001, the second its own address with another
  // node's key: one match is enough for a refusal.
  const Case cases[] = {
      {"127.0.0.1 46001 " + own, tail(own) + " is this node's own key; nothing was recorded"},
      {std::string(kSetupAddress) + " 46000 " + peer,
       std::string(kSetupAddress) + ":46000 is this node's own address; nothing was recorded"},
      {"10.1.2.3 46000 " + peer,
       "10.1.2.3 is on this node's exclude list (exclude_ip_list); nothing was recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgramResult result = run("peer add " + c.args);
    // Status 1 and not 2: the arguments are well formed, and it is the state of this node that
    // speaks against them.
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    // The whole error output is compared, so no usage hint may follow the message.
    EXPECT_EQ("korvane: " + c.message + "\n", result.err);
  }
  EXPECT_EQ(0, node_rows());
}

TEST_F(KorvaneNodeCommandsTest, PeersListsEveryRow) {
  ProgramResult result = run("peers");
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("No peers known yet; add one with: korvane peer add ADDRESS PORT KEYTEXT\n",
            result.out);
  // With --json an empty list stands in place of the hint, so the output stays parseable.
  EXPECT_EQ("{\"peers\":[]}\n", run("peers --json").out);

  // Keys of 60 characters whose last 20 differ, to tell the short form from the full one. Eve's
  // row goes in first and is expected first, although bob's key sorts before hers.
  const std::string bob = std::string(40, 'a') + "0123456789abcdefghij";
  const std::string eve = std::string(40, 'b') + "klmnopqrstuvwxyz0123";
  // This row leaves the counters, the last connection and our address at their defaults, which the
  // listings must turn into 0, never and unknown. The port is written as text, yet --json must
  // print it as a number.
  rows(("INSERT INTO node (ip, port, pubkey, rem) VALUES ('127.0.0.2', '46001', '" + eve +
        "', 'added by operator')")
           .c_str());
  rows(("INSERT INTO node (ip, port, pubkey, connection_tries, connection_fails, "
        "last_connection_unixtime, our_ip, our_port) VALUES ('::1', '46002', '" +
        bob + "', 3, 1, '2026-12-15 18:40:02', '127.0.0.1', '46000')")
           .c_str());
  // A peer's claim may hold anything.
  database_query::record_peer_nick_name(bob, "Bob\x1b[2J");

  result = run("peers");
  EXPECT_EQ(0, result.status) << result.err;
  // Bob's claimed nick holds the terminal sequence that clears the screen. The listing prints its
  // escape byte as the visible characters \x1b, so the claim cannot act on the operator's
  // terminal. The IPv6 address gets brackets to keep its colons apart from the port's.
  EXPECT_EQ(
      "klmnopqrstuvwxyz0123 at 127.0.0.2:46001, tries 0, fails 0, last connection never, never "
      "reached, sees us at unknown, remark \"added by operator\"\n"
      "0123456789abcdefghij at [::1]:46002, tries 3, fails 1, last connection 2026-12-15 "
      "18:40:02, reached recently, sees us at 127.0.0.1:46000, nick \"Bob\\x1b[2J\" (their "
      "claim)\n",
      result.out);
  result = run("peers --full-keys");
  EXPECT_TRUE(result.out.starts_with(eve + " at 127.0.0.2:46001, ")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("\n" + bob + " at [::1]:46002, "));

  result = run("peers --json");
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("{\"peers\":[{\"key\":\"" + eve +
                "\",\"ip\":\"127.0.0.2\",\"port\":46001,\"tries\":0,\"fails\":0,"
                "\"last_connection\":0,\"our_ip\":\"unknown\",\"our_port\":null,"
                "\"remark\":\"added by operator\",\"claimed_nick_name\":null,"
                "\"state\":\"never_reached\",\"unreachable_since\":null},"
                "{\"key\":\"" +
                bob +
                "\",\"ip\":\"::1\",\"port\":46002,\"tries\":3,\"fails\":1,"
                "\"last_connection\":\"2026-12-15 18:40:02\",\"our_ip\":\"127.0.0.1\","
                "\"our_port\":46000,\"remark\":null,"
                "\"claimed_nick_name\":\"Bob\\u001b[2J\",\"state\":\"reached_recently\","
                "\"unreachable_since\":null}]}\n",
            result.out);

  // A failed try after its last success: unreachable since then.
  database_query::record_peer_unreachable(database_query::get_nodeid(bob), 1'800'000'000, 600);
  // Unix time 1800000000 is 2027-01-15 08:00:00 UTC, which is later than bob's last connection, so
  // he no longer counts as reached recently.
  EXPECT_NE(std::string::npos,
            run("peers").out.find("last connection 2026-12-15 18:40:02, unreachable since "
                                  "2027-01-15 08:00:00 UTC, sees us at"));
  EXPECT_NE(
      std::string::npos,
      run("peers --json")
          .out.find("\"state\":\"unreachable\",\"unreachable_since\":\"2027-01-15 08:00:00\""));
}

TEST_F(KorvaneNodeCommandsTest, SettingsThroughDashS) {
  // Taken before any change, as the reference for -s without arguments, which must print the same
  // listing.
  const std::string listed = run("settings").out;
  ProgramResult result = run("-s");
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(listed, result.out);
  EXPECT_EQ(std::string::npos, listed.find("hello_retry_seconds")) << "not a default";

  result = run("-s port 20000");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("port is now 20000\n", result.out);
  EXPECT_EQ(20000, count("SELECT value FROM configuration_int WHERE name = 'port'"));

  struct Case {
    const char* args;
    const char* hint;
  };
  // The hint depends on whether the line names a command: status and settings lead to their own
  // help, the others to the general one. Two entries try hello_retry_seconds with values out of
  // range, one through -s and one through -p.
  for (const Case& c :
       {Case{"-s port", "korvane --help"}, Case{"-s status", "korvane status --help"},
        Case{"-s port 1 settings", "korvane settings --help"},
        Case{"-s -p port 1", "korvane --help"}, Case{"-s hello_retry_seconds 0", "korvane --help"},
        Case{"-p hello_retry_seconds 31622401", "korvane --help"},
        Case{"-test -s", "korvane --help"}}) {
    SCOPED_TRACE(c.args);
    result = run(c.args);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_TRUE(result.err.ends_with("\nRun '" + std::string(c.hint) + "' for usage.\n"))
        << result.err;
  }
  // Two of the refused lines contain a complete "port 1" next to something that does not belong
  // there. The port is still 20000, so a line is refused as a whole before anything is stored.
  EXPECT_EQ(20000, count("SELECT value FROM configuration_int WHERE name = 'port'"));
  EXPECT_EQ(0, count("SELECT count(*) FROM configuration_int WHERE name = 'hello_retry_seconds'"));

  // The one setting a node may lack: -p and -s add it, once.
  result = run("-p hello_retry_seconds 30");
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("hello_retry_seconds is now 30\n", result.out);
  result = run("-s hello_retry_seconds 45");
  EXPECT_EQ(0, result.status) << result.err;
  // The full result is compared: one row with 45 means that the second command changed the row the
  // first had added.
  EXPECT_EQ((Rows{{Value(45)}}),
            rows("SELECT value FROM configuration_int WHERE name = 'hello_retry_seconds'"));
  EXPECT_TRUE(run("settings").out.starts_with("hello_retry_seconds 45\n"));
}

// The credit of one-way copies and the grace of unreachable holders: known to -p, added with
// their whole range (a credit of 0 too), not among a fresh node's settings.
TEST_F(KorvaneNodeCommandsTest, CreditAndGraceSettingsAreAddedWithinTheirRanges) {
  const std::string listed = run("settings").out;
  EXPECT_EQ(std::string::npos, listed.find("swap_credit_mb")) << "not a default";
  EXPECT_EQ(std::string::npos, listed.find("holder_grace_minutes")) << "not a default";
  struct Case {
    const char* args;
    int status;
  };
  // Status 2 is a refusal, 0 means stored. The refused values come first, so they meet a node that
  // has neither setting. 1000001 and -1 are out of range for the credit while 0 is allowed; for
  // the grace 0 and 10081 are out and 10080, seven days in minutes, is the last one allowed.
  for (const Case& c :
       {Case{"-p swap_credit_mb 1000001", 2}, Case{"-p swap_credit_mb -1", 2},
        Case{"-p holder_grace_minutes 0", 2}, Case{"-p holder_grace_minutes 10081", 2},
        Case{"-p swap_credit_mb 0", 0}, Case{"-p holder_grace_minutes 10080", 0}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(c.status, run(c.args).status);
  }
  // The order is fixed by name because Rows are compared in sequence. The credit of 0 has to be
  // there as a row of its own, not be treated as unset.
  EXPECT_EQ(
      (Rows{{Value("holder_grace_minutes"), Value(10080)}, {Value("swap_credit_mb"), Value(0)}}),
      rows("SELECT name, value FROM configuration_int WHERE name IN "
           "('swap_credit_mb', 'holder_grace_minutes') ORDER BY name"));
}

// The audit period: known to -p, a minute to 30 days, not among a fresh node's settings.
TEST_F(KorvaneNodeCommandsTest, AuditPeriodIsAddedWithinItsRange) {
  EXPECT_EQ(std::string::npos, run("settings").out.find("audit_period_seconds")) << "not a default";
  // 30 days are 30 * 86400 = 2592000 seconds, so 59 and 2592001 miss the range by one at either
  // end, and both ends themselves are accepted.
  for (const auto& [args, status] :
       {std::pair{"-p audit_period_seconds 59", 2}, std::pair{"-p audit_period_seconds 2592001", 2},
        std::pair{"-p audit_period_seconds 2592000", 0},
        std::pair{"-p audit_period_seconds 60", 0}}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(status, run(args).status);
  }
  // The last accepted value replaced the 2592000 stored just before it, so a single row is left.
  EXPECT_EQ((Rows{{Value(60)}}),
            rows("SELECT value FROM configuration_int WHERE name = 'audit_period_seconds'"));
}

// How long unreachable peers are kept and how many never-reached ones peer exchange may bring:
// known to -p, added within their ranges, not among a fresh node's settings.
TEST_F(KorvaneNodeCommandsTest, PeerBoundSettingsAreAddedWithinTheirRanges) {
  const std::string listed = run("settings").out;
  EXPECT_EQ(std::string::npos, listed.find("peer_forget_days")) << "not a default";
  EXPECT_EQ(std::string::npos, listed.find("max_unreached_peers")) << "not a default";
  struct Case {
    const char* args;
    int status;
  };
  // The refused values lie one outside a bound: 0 and 3651 for peer_forget_days, 9 and 1000001 for
  // max_unreached_peers. Of the accepted values, 3650 is the upper bound of the first and 10 the
  // lower bound of the second.
  for (const Case& c :
       {Case{"-p peer_forget_days 0", 2}, Case{"-p peer_forget_days 3651", 2},
        Case{"-p max_unreached_peers 9", 2}, Case{"-p max_unreached_peers 1000001", 2},
        Case{"-p peer_forget_days 3650", 0}, Case{"-p max_unreached_peers 10", 0}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(c.status, run(c.args).status);
  }
  EXPECT_EQ(
      (Rows{{Value("max_unreached_peers"), Value(10)}, {Value("peer_forget_days"), Value(3650)}}),
      rows("SELECT name, value FROM configuration_int WHERE name IN "
           "('peer_forget_days', 'max_unreached_peers') ORDER BY name"));
}

TEST_F(KorvaneNodeCommandsTest, NetworkCommandsNeedTheKeyPair) {
  // Runs while the key pair is still there: a host name is not accepted as listen address and
  // gives the usage status 2, unlike the status 1 expected below.
  EXPECT_EQ(2, run("serve --listen localhost").status);
  rows("DELETE FROM rsa");
  const std::string peer = public_text(testing::peer_keys());
  const std::string cases[] = {"serve", "serve --listen 127.0.0.1",
                               "peer add 127.0.0.1 46001 " + peer, "-test"};
  for (const std::string& args : cases) {
    SCOPED_TRACE(args.substr(0, 40));
    const ProgramResult result = run(args);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("korvane: the node has no key pair; run korvane-setup there first\n", result.err);
  }
  // The key pair is checked before peer add records anything.
  EXPECT_EQ(0, node_rows());
}

TEST_F(KorvaneNodeCommandsTest, ServeLogsAndStopsOnSignals) {
  const std::uint16_t port = free_port();
  set_address(dir(), port);
  // Both rounds use the same node and port, so the second start also shows that the first daemon
  // gave up the port and its claim on the node.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::string why;
    auto served = serve(dir(), "serve", &why);
    // Has to stand before the assertion: `served` is null in this case too, and the test would
    // fail instead of being skipped.
    SKIP_WITHOUT_DAEMON(why);
    ASSERT_TRUE(served) << why;
    // The daemon may log before it: settings it falls back on, say.
    const std::regex listening(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z INFO listening on 127\\.0\\.0\\.1:" +
        std::to_string(port) + " as " + tail(testing::test_public_text()));
    const auto lines = testing::split_lines(served->log());
    // regex_match needs the whole line to fit, so nothing may follow the tail of the key.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_match(line, listening);
    })) << served->log();

    // A second daemon on the same node is refused, on any address.
    const ProgramResult second = run("serve");
    EXPECT_EQ(1, second.status);
    EXPECT_TRUE(second.err.ends_with("korvane: another korvane serve is running on this node\n"))
        << second.err;

    // Either signal must lead to an orderly end: status 0 within five seconds, with the stopped
    // line as the last one in the log.
    EXPECT_EQ(0, served->stop(signal, std::chrono::seconds(5)));
    EXPECT_TRUE(served->log().ends_with("stopped\n")) << served->log();
  }
}

TEST_F(KorvaneNodeCommandsTest, PeerAddAndTestAgainstAServedNode) {
  const std::uint16_t port = free_port();
  // This node is never served here, so its port only has to be one where nobody answers; the
  // failing -test at the end relies on that.
  set_address(dir(), free_port());
  const fs::path peer_node = make_peer_node(port);
  const std::string peer = public_text(testing::peer_keys());

  // Nobody listens yet: recorded, counted as a failed attempt, status 1.
  ProgramResult result = run("peer add 127.0.0.1 " + std::to_string(port) + " " + peer);
  SKIP_WITHOUT_DAEMON(result.err);
  EXPECT_EQ(1, result.status);
  const std::string where = tail(peer) + " at 127.0.0.1:" + std::to_string(port);
  // The program's line has two spaces before the address, and it must be the first line printed.
  EXPECT_EQ("Got new node, insert it: INSERT new node:  127.0.0.1 " + std::to_string(port) + " " +
                tail(peer),
            testing::split_lines(result.out).at(0));
  // Only the part up to the colon is compared, since the reason after it is left open.
  EXPECT_TRUE(result.out.find("\nnot reached " + where + ": ") != std::string::npos) << result.out;
  // One try and one failure: a peer that cannot be reached stays recorded although the command
  // ends with status 1.
  EXPECT_EQ((Rows{{Value("added by operator"), Value(1), Value(1)}}),
            rows("SELECT rem, connection_tries, connection_fails FROM node"));

  std::string why;
  auto served = serve(peer_node, "peer", &why);
  SKIP_WITHOUT_DAEMON(why);
  ASSERT_TRUE(served) << why;

  // Known now: tried again, reached, and the row is the same one.
  result = run("peer add 127.0.0.1 " + std::to_string(port) + " " + peer);
  EXPECT_EQ(0, result.status) << result.out << result.err;
  EXPECT_TRUE(result.out.ends_with("reached " + where + "\n")) << result.out;
  // The second try raised the tries from 1 to 2 and left the fails at 1. The query has no
  // condition, so the single row also shows that no second one was added for the same peer.
  EXPECT_EQ((Rows{{Value(2), Value(1)}}),
            rows("SELECT connection_tries, connection_fails FROM node"));
  EXPECT_NE(std::string::npos, run("peers").out.find(where + ", tries 2, fails 1, "));

  // The served node reaches itself at its recorded address; this one, not serving, does not.
  // The check lines follow what the library printed on the way.
  const auto first_check = [](const std::string& out) {
    // Returns the first line that carries a check's outcome. Without one the result is empty,
    // which the comparisons below report as a failure along with the whole output.
    for (const auto& line : testing::split_lines(out)) {
      if (line.starts_with("ok ") || line.starts_with("failed ")) return line;
    }
    return std::string();
  };
  const std::string self = "hello with this node at 127.0.0.1:";
  // The path is relative to the directory run() starts the program in, from where the peer node
  // made above is one level up.
  result = run("--node ../peer -test");
  EXPECT_EQ(0, result.status) << result.out << result.err;
  EXPECT_EQ("ok " + self + std::to_string(port), first_check(result.out)) << result.out;
  result = run("-test");
  EXPECT_EQ(1, result.status) << result.out;
  // Only the beginning is compared, because this node's port was passed straight to set_address
  // and is not known here.
  EXPECT_TRUE(first_check(result.out).starts_with("failed " + self)) << result.out;
  // The outcome of the check goes to standard output, the summary for the operator to standard
  // error.
  EXPECT_EQ("korvane: this node is not reachable at its recorded address\n", result.err);

  EXPECT_EQ(0, served->stop(SIGTERM, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace korvane
