// `korvane serve --metrics ADDRESS:PORT` as the operator runs it: what the option takes, the
// log line that names the page, the page itself, and an endpoint already in use.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "korvane/store/database_connection.hpp"
#include "tests/support/program_fixture.hpp"
#include "tests/support/served_node.hpp"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::free_port;
using testing::http_get;
using testing::ProgramResult;
using testing::Served;

class KorvaneMetricsTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    node_port_ = free_port();
    // An UPDATE that matches no row changes nothing and reports no error, so this relies on the
    // fixture's node already having its ip and port rows.
    Connection connection((dir() / "korvane.db").string());
    connection.execute("UPDATE configuration_string SET value = '127.0.0.1' WHERE name = 'ip'");
    connection.execute("UPDATE configuration_int SET value = ? WHERE name = 'port'",
                       {static_cast<std::int64_t>(node_port_)});
    // The daemon is another process with its own connection: uncommitted changes would be
    // invisible to it.
    connection.commit();
  }

  // Starts `korvane serve --listen 127.0.0.1 ARGS...`; `*served` waits for its listening line.
  std::unique_ptr<Served> serve(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const fs::path err = dir() / "serve.log";
    // O_TRUNC empties the log of an earlier start in the same directory, so a line found there
    // belongs to this daemon.
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = start(args, dir() / "serve.out", fd);
    ::close(fd);
    return std::make_unique<Served>(pid, err);
  }

  std::uint16_t node_port_ = 0;
};

TEST_F(KorvaneMetricsTest, MalformedEndpointsAreUsageErrorsBeforeAnythingStarts) {
  // The inner quotes are for the shell: they keep the trailing space in the argument and make ''
  // an empty one. Ports 0 and 65536 lie just outside 1 to 65535; an IPv6 address needs brackets
  // and an IPv4 address may not have them.
  const char* cases[] = {
      "localhost:9100",    "127.0.0.1", "127.0.0.1:0",
      "127.0.0.1:65536",   "::1:9100",  "[127.0.0.1]:9100",
      "'127.0.0.1:9100 '", "''",        "http://127.0.0.1:9100/metrics",
  };
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    // Not even the node is looked at: a missing one would be status 1.
    const ProgramResult result = run(std::string("--node /nonexistent serve --metrics ") + value);
    EXPECT_EQ(2, result.status) << result.err;
    EXPECT_NE(result.err.find("--metrics"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("ADDRESS:PORT"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Run 'korvane serve --help' for usage."), std::string::npos)
        << result.err;
    EXPECT_EQ("", result.out);
  }
  const ProgramResult help = run("serve --help");
  EXPECT_EQ(0, help.status);
  EXPECT_NE(help.out.find("--metrics ADDRESS:PORT"), std::string::npos) << help.out;
}

TEST_F(KorvaneMetricsTest, ServesThePageAtTheNamedEndpointAndStops) {
  const std::uint16_t port = free_port();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const auto served = serve({"--metrics", where});
  ASSERT_TRUE(served->listening()) << served->log();
  // The closing newline pins the page's address as the last thing on its log line.
  EXPECT_NE(served->log().find(", metrics at http://" + where + "/metrics\n"), std::string::npos)
      << served->log();
  const std::string page = http_get(port, "/metrics");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  // The blank line ends the HTTP headers, so this also shows that the body begins with the help
  // line of korvane_up.
  EXPECT_NE(page.find("\r\n\r\n# HELP korvane_up "), std::string::npos) << page;
  // A class without peers is still reported, with 0. The newlines on both sides make it a whole
  // line.
  EXPECT_NE(page.find("\nkorvane_peers{class=\"untried\"} 0\n"), std::string::npos) << page;
  EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.1 200 OK\r\n"));
  // The node's database has this very name, and the endpoint must not hand it out.
  EXPECT_TRUE(http_get(port, "/korvane.db").starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(0, served->stop(SIGTERM, std::chrono::seconds(5)));
}

TEST_F(KorvaneMetricsTest, WithoutTheOptionNothingIsServedAndAnEndpointInUseIsAFailure) {
  // The metrics port is taken by another program.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed
  // and holds the port until the test ends.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  const ProgramResult result =
      run("serve --listen 127.0.0.1 --metrics 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(1, result.status);
  EXPECT_NE(
      result.err.find("korvane: cannot serve metrics on 127.0.0.1:" + std::to_string(port) + ": "),
      std::string::npos)
      << result.err;

  // Starting on the same node also shows that the failed start left nothing behind that keeps a
  // daemon out.
  const auto served = serve({});
  ASSERT_TRUE(served->listening()) << served->log();
  EXPECT_EQ(served->log().find("metrics"), std::string::npos) << served->log();
  EXPECT_EQ(0, served->stop(SIGTERM, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace korvane
