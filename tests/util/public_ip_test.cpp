#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane/util/helpers.hpp"
#include "tests/support/fake_responder.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::capture_stdout;
using testing::FakeResponder;

constexpr const char* kFailure =
    "Could not connect to IP responder, please configure your public IP:PORT manually\n";

helpers::IpResponder loopback(std::uint16_t port) {
  return {"127.0.0.1", port, "responder.test", 5s};
}

TEST(PublicIpTest, SendsTheRequestInOnePiece) {
  FakeResponder responder("TALVERO_IP_RESPONDER:198.51.100.4");
  capture_stdout([&] { helpers::get_public_ip(responder.endpoint(5s)); });
  // The responder has to end before its record of the request is compared.
  responder.join();
  const std::string request =
      "GET /ip_responder.php HTTP/1.1\r\nHost: responder.test\r\nAccept: text/html\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(request, responder.request());
  // The first read must already hold the whole request, so a responder that reads only once still
  // sees all of it.
  EXPECT_EQ(request, responder.first_read());
}

TEST(PublicIpTest, ReadsTheAddressAfterASingleMarker) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
    std::string printed;
  };
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  // A missing or repeated marker falls back in silence, while bytes that are not valid UTF-8 also
  // print kFailure. The invalid ones are a lone ff, the surrogate U+D800 written as ed a0 80, and
  // '/' stretched to the two bytes c0 af. Line ends after the address are kept, as the first row
  // shows.
  const Case cases[] = {
      {"marker once keeps the rest unchanged", header + "TALVERO_IP_RESPONDER:203.0.113.9\r\n",
       "203.0.113.9\r\n", ""},
      {"nothing after the marker", header + "TALVERO_IP_RESPONDER:", "", ""},
      {"text after the marker is not checked", "TALVERO_IP_RESPONDER:n\xc3\xa4me <b>x</b>",
       "n\xc3\xa4me <b>x</b>", ""},
      {"marker twice", header + "TALVERO_IP_RESPONDER:1.2.3.4 TALVERO_IP_RESPONDER:5.6.7.8",
       "127.0.0.1", ""},
      {"marker absent", header + "203.0.113.9", "127.0.0.1", ""},
      {"closed without an answer", "", "127.0.0.1", ""},
      {"not UTF-8", header + "TALVERO_IP_RESPONDER:203.0.113.9\xff", "127.0.0.1", kFailure},
      {"UTF-8 surrogate", header + "TALVERO_IP_RESPONDER:\xed\xa0\x80", "127.0.0.1", kFailure},
      {"UTF-8 overlong", header + "TALVERO_IP_RESPONDER:\xc0\xaf", "127.0.0.1", kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponder responder(c.answer);
    std::string address;
    const auto out =
        capture_stdout([&] { address = helpers::get_public_ip(responder.endpoint(5s)); });
    EXPECT_EQ(c.want, address);
    EXPECT_EQ(c.printed, out);
  }
}

TEST(PublicIpTest, ReceivesOnceAtMost4096Bytes) {
  const std::string prefix = "TALVERO_IP_RESPONDER:";
  FakeResponder responder(prefix + std::string(6000, 'x'));
  std::string address;
  capture_stdout([&] { address = helpers::get_public_ip(responder.endpoint(5s)); });
  // The marker takes 21 of the 4096 bytes, so 4075 of the 6000 x's come back.
  EXPECT_EQ(std::string(4096 - prefix.size(), 'x'), address);
}

TEST(PublicIpTest, ReadsAnAnswerThatComesInPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
    std::string want;
  };
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  // A second marker in a later piece still spoils the answer, so reading cannot stop at the first
  // marker. In the 4096-byte row, 4080 x's leave room for 16 bytes of the 21-byte marker, so no
  // whole marker is found.
  const Case cases[] = {
      {"header, then the body", {header, "TALVERO_IP_RESPONDER:203.0.113.9"}, 50ms, "203.0.113.9"},
      {"marker split", {header + "TALVERO_IP_", "RESPONDER:203.0.113.9"}, 50ms, "203.0.113.9"},
      {"second marker later",
       {"TALVERO_IP_RESPONDER:1.2.3.4", " TALVERO_IP_RESPONDER:"},
       50ms,
       "127.0.0.1"},
      {"only the first 4096 bytes count",
       {std::string(4080, 'x'), "TALVERO_IP_RESPONDER:1.2.3.4"},
       50ms,
       "127.0.0.1"},
      // The time limit (500 ms) ends before the responder goes on: what arrived is the answer.
      {"time limit ends first", {"TALVERO_IP_RESPONDER:203.0.113.9", "x"}, 3000ms, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponder responder(c.pieces, c.gap);
    std::string address;
    const auto out =
        capture_stdout([&] { address = helpers::get_public_ip(responder.endpoint(500ms)); });
    EXPECT_EQ(c.want, address);
    // Nothing is printed even when the limit cuts the answer off, because some bytes had arrived
    // by then. Only a wait that brings nothing counts as a failure, as the silent responder below
    // shows.
    EXPECT_EQ("", out);
  }
}

TEST(PublicIpTest, SilentResponderRunsOutOfTime) {
  // An empty optional makes the responder accept the request and send nothing.
  FakeResponder responder(std::nullopt);
  std::string address;
  const auto start = std::chrono::steady_clock::now();
  const auto out =
      capture_stdout([&] { address = helpers::get_public_ip(responder.endpoint(300ms)); });
  // The lower bound lies 10 ms under the limit, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ("127.0.0.1", address);
  EXPECT_EQ(kFailure, out);
  responder.join();
  EXPECT_TRUE(responder.saw_close()) << "the connection must be closed when the call ends";
}

TEST(PublicIpTest, RefusedConnectionFallsBack) {
  // A bound socket that does not listen refuses connections on its port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads it
  // back into the same structure.
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size));
  std::string result;
  // The socket stays open during the call, which keeps the port taken, so no other program can
  // start listening there.
  const auto out =
      capture_stdout([&] { result = helpers::get_public_ip(loopback(ntohs(address.sin_port))); });
  ::close(fd);
  EXPECT_EQ("127.0.0.1", result);
  EXPECT_EQ(kFailure, out);
}

// A name lookup that answers only when the test lets it, as an unresponsive resolver does.
class StuckResolver {
 public:
  helpers::Resolver resolver() {
    // The lambda holds its own copy of the shared future, so a lookup thread can go on waiting on
    // it, and then return, even after this object is gone.
    return [released = released_](const std::string&) {
      released.wait();
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  ~StuckResolver() { release_.set_value(); }  // lets the lookup thread end

 private:
  // Has to be declared before released_, whose initialiser takes its future from this promise.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(PublicIpTest, NameLookupCountsAgainstTheTimeLimit) {
  FakeResponder responder("TALVERO_IP_RESPONDER:198.51.100.5");
  StuckResolver stuck;
  helpers::IpResponder endpoint = responder.endpoint(300ms);
  endpoint.host = "responder.test";
  endpoint.resolve = stuck.resolver();
  std::string address;
  const auto start = std::chrono::steady_clock::now();
  const auto out = capture_stdout([&] { address = helpers::get_public_ip(endpoint); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  // The lookup is still blocked at this point, since stuck releases it only when the test ends.
  // The call must therefore have returned without waiting for the lookup.
  EXPECT_LT(took, 2s);
  EXPECT_EQ("127.0.0.1", address);
  EXPECT_EQ(kFailure, out);
}

TEST(PublicIpTest, TheLimitCoversLookupAndAnswerTogether) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lookup;
    bool resolves;
    std::optional<std::string> answer;
    std::string want_address;
    std::string want_out;
  };
  const Case cases[] = {
      {"quick lookup", 0ms, true, "TALVERO_IP_RESPONDER:198.51.100.6", "198.51.100.6", ""},
      {"slow lookup, then an answer", 250ms, true, "TALVERO_IP_RESPONDER:198.51.100.7",
       "198.51.100.7", ""},
      // The silent responder gets only what the lookup left of the limit.
      {"slow lookup, then silence", 250ms, true, std::nullopt, "127.0.0.1", kFailure},
      {"name that does not resolve", 0ms, false, "TALVERO_IP_RESPONDER:198.51.100.8", "127.0.0.1",
       kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponder responder(c.answer);
    helpers::IpResponder endpoint = responder.endpoint(500ms);
    endpoint.host = "responder.test";
    endpoint.resolve = [delay = c.lookup, resolves = c.resolves](const std::string& host) {
      std::this_thread::sleep_for(delay);
      // An empty list means that the name does not resolve. Any host other than the expected one
      // gets it too, so passing on a wrong name fails the rows that want an address.
      return resolves && host == "responder.test" ? std::vector<std::string>{"127.0.0.1"}
                                                  : std::vector<std::string>{};
    };
    std::string address;
    const auto start = std::chrono::steady_clock::now();
    const auto out = capture_stdout([&] { address = helpers::get_public_ip(endpoint); });
    // A lookup of 250 ms leaves 250 ms of the 500 ms for the answer, so the silent row ends near
    // 500 ms. If the answer had a fresh limit, that row would take about 750 ms and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_EQ(c.want_address, address);
    EXPECT_EQ(c.want_out, out);
  }
}

// A name server on 127.0.0.1 for the lookups of c-ares: it answers every query for
// "responder.test" with 127.0.0.1, or, when silent, reads the queries and never answers. Its
// thread ends when the object goes.
class FakeNameServer {
 public:
  explicit FakeNameServer(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Makes recvfrom return after 50 ms without a query, so that serve() gets to look at stop_.
    // Without it the join in the destructor could wait forever.
    const timeval tick{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    // Started last, because serve() uses the bound socket and depends on its timeout.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNameServer() {
    // The order matters: the flag ends the loop, the join waits for the thread, and only then is
    // the descriptor closed that the thread was reading from.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
      // A timeout gives -1, and a datagram shorter than the 12-byte DNS header cannot be a query.
      // Both lead back to the check of stop_.
      if (n < 12) continue;
      // Counted before the silent check, so a test can tell that a silent server was asked at all.
      ++queries_;
      if (silent_) continue;
      // The header with the answer's flags and counts, the question as asked, one A record.
      std::string reply(reinterpret_cast<const char*>(query), static_cast<std::size_t>(n));
      const std::string question = reply.substr(12);
      // DNS writes a name as labels with their length in front: 9 and "responder", then 4 and
      // "test".
      const bool ours = question.find("\x09responder\x04test") == 0;
      // In a query that ends with its question, the last four bytes are the type and the class.
      // The type bytes 0 and 1 ask for an A record.
      const bool a_record = n >= 16 && query[n - 4] == 0 && query[n - 3] == 1;
      reply[2] = '\x81';
      reply[3] = ours ? '\x80' : '\x83';  // no error, or no such name
      reply[6] = 0;
      // A query of another type for the known name gets no error and no records, which says that
      // the name exists. Answering "no such name" there could make the whole lookup fail.
      reply[7] = ours && a_record ? 1 : 0;
      // Sets the authority and additional counts to zero, as the reply carries no such records.
      reply.replace(8, 4, std::string(4, '\0'));
      if (ours && a_record) {
        // The record starts with a pointer to offset 12, where the question's name stands, and
        // ends with the four address bytes. The explicit length of 16 is needed because the text
        // contains zero bytes, at which a plain C string would end.
        reply +=
            std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the test's thread and read by the server's, hence atomic. The same holds for queries_
  // the other way round.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Linux keeps one entry in /proc/self/task for each thread of the process.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The host name is looked up with c-ares at the name server given: found, it is connected to.
TEST(PublicIpTest, NameIsLookedUpAtTheNameServer) {
  FakeNameServer names(false);
  FakeResponder responder("TALVERO_IP_RESPONDER:198.51.100.9");
  helpers::IpResponder endpoint = responder.endpoint(5s);
  endpoint.host = "responder.test";
  endpoint.name_servers = names.servers();
  std::string address;
  const auto out = capture_stdout([&] { address = helpers::get_public_ip(endpoint); });
  EXPECT_EQ("198.51.100.9", address);
  EXPECT_EQ("", out);
  // Shows that the lookup really went to the server given in name_servers.
  EXPECT_GE(names.queries(), 1);
}

// A name server that never answers holds the lookup only until the time limit, on the calling
// thread: nothing is left running afterwards.
TEST(PublicIpTest, SilentNameServerHoldsNothing) {
  FakeNameServer names(true);
  // Port 80 is never contacted, since the lookup yields no address to connect to.
  helpers::IpResponder endpoint{"responder.test", 80, "responder.test", 700ms};
  endpoint.name_servers = names.servers();
  // Taken after the fake server has started its own thread, so that thread is in both counts and
  // only one left by the call would make a difference.
  const std::size_t threads = thread_count();
  std::string address;
  const auto start = std::chrono::steady_clock::now();
  const auto out = capture_stdout([&] { address = helpers::get_public_ip(endpoint); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ("127.0.0.1", address);
  EXPECT_EQ(kFailure, out);
  EXPECT_GE(names.queries(), 1);
  EXPECT_EQ(threads, thread_count());
}

}  // namespace
}  // namespace korvane
