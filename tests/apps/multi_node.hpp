// Several nodes on one machine, each a `korvane serve` of the built program on an address of
// its own (127.0.0.<k+1>). Node k is a copy of the test's node database (made by the setup run
// of ProgramTest, so without its network step) with key pair k of node_keys(), its `ip` and
// `port` settings set to where it listens. Every wait polls with a deadline, and every daemon
// still running when the test ends is killed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane/crypto/rsa_helper.hpp"
#include "korvane/store/database_connection.hpp"
#include "tests/support/program_fixture.hpp"

namespace korvane::testing {

// One node of a MultiNodeTest.
struct TestNode {
  std::size_t index = 0;
  std::filesystem::path dir;  // its node directory
  std::string ip;             // 127.0.0.<index + 1>
  std::uint16_t port = 0;
  std::string key_text;  // its public key text, as `korvane pubkey` prints it
  pid_t pid = -1;        // its `korvane serve` while running

  std::filesystem::path log_path() const { return dir / "serve.log"; }  // standard error
  std::filesystem::path out_path() const { return dir / "serve.out"; }  // standard output
  std::string log() const { return read_file(log_path()); }
  std::string out() const { return read_file(out_path()); }
  // The last 20 characters of the key, as logs and `peers` show it.
  std::string key_tail() const { return key_text.substr(key_text.size() - 20); }
};

class MultiNodeTest : public ProgramTest {
 protected:
  static constexpr std::chrono::seconds kWait{30};

  void TearDown() override {
    for (auto& node : nodes_) {
      if (node.pid > 0) kill_node(node.index);
    }
    ProgramTest::TearDown();
  }

  // Makes `count` node directories below the test's folder (nodes 2 and up need key pairs
  // beyond the two every test binary shares: the first run generates them).
  void make_nodes(std::size_t count) {
    for (std::size_t k = nodes_.size(); k < count; ++k) {
      TestNode node;
      node.index = k;
      node.dir = dir() / ("node" + std::to_string(k));
      node.ip = "127.0.0." + std::to_string(k + 1);
      node.port = free_port(node.ip);
      const KeyPair& keys = node_keys(k);
      node.key_text = rsa_helper::to_key_text(rsa_helper::public_key_der(keys.public_key));
      std::filesystem::create_directory(node.dir);
      std::filesystem::copy_file(dir() / "korvane.db", node.dir / "korvane.db");
      nodes_.push_back(node);
      execute(k, "DELETE FROM rsa");
      execute(
          k, "INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
          {rsa_helper::to_key_text(rsa_helper::private_key_der(keys.private_key)), node.key_text});
      execute(k, "UPDATE configuration_string SET value = ? WHERE name = 'ip'", {node.ip});
      execute(k, "UPDATE configuration_int SET value = ? WHERE name = 'port'",
              {static_cast<std::int64_t>(node.port)});
    }
  }

  TestNode& node(std::size_t k) { return nodes_.at(k); }
  std::size_t node_count() const { return nodes_.size(); }

  // Runs "korvane --node <node k> ARGS" (ARGS as the shell splits them) in the work folder.
  ProgramResult run_on(std::size_t k, const std::string& args) {
    return run("--node '" + node(k).dir.string() + "' " + args);
  }

  // Runs one statement on node k's database and commits; the rows it gave.
  Rows execute(std::size_t k, std::string_view sql, const Params& params = {}) {
    Connection connection((node(k).dir / "korvane.db").string());
    Rows result = connection.execute(sql, params);
    connection.commit();
    return result;
  }
  // Reads node k's database without writing to it.
  Rows query(std::size_t k, std::string_view sql, const Params& params = {}) {
    OpenOptions options;
    options.read_only = true;
    Connection connection((node(k).dir / "korvane.db").string(), options);
    return connection.execute(sql, params);
  }

  // The one integer a query of node k's database gives (a count, say).
  std::int64_t count(std::size_t k, std::string_view sql, const Params& params = {}) {
    return query(k, sql, params).at(0).at(0).as_int();
  }

  // Records node `to` as a peer of node `from` with `korvane peer add` (which tries a hello
  // with it at once); the program's result.
  ProgramResult add_peer(std::size_t from, std::size_t to) {
    const TestNode& peer = node(to);
    return run_on(from,
                  "peer add " + peer.ip + " " + std::to_string(peer.port) + " " + peer.key_text);
  }

  // Starts node k's `korvane serve --listen <its ip>` and waits for its listening line. False,
  // with what it logged in `why`, when it ended before.
  bool start_node(std::size_t k, std::string* why = nullptr) {
    TestNode& n = node(k);
    const int err = ::open(n.log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    n.pid = start({"--node", n.dir.string(), "serve", "--listen", n.ip, "--log-level", "debug"},
                  n.out_path(), err);
    ::close(err);
    if (wait_for_log(k, " listening on ")) return true;
    if (why) *why = n.log();
    if (n.pid > 0) kill_node(k);
    return false;
  }

  // Waits until node k's log holds `text`; false when the deadline passed or the daemon ended.
  bool wait_for_log(std::size_t k, const std::string& text,
                    std::chrono::milliseconds limit = kWait) {
    return wait_until(
        k, [&] { return node(k).log().find(text) != std::string::npos; }, limit);
  }

  // Waits until `done` holds while node k's daemon runs; false when the deadline passed or the
  // daemon ended (after one last look).
  template <class Done>
  bool wait_until(std::size_t k, Done done, std::chrono::milliseconds limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (!running(k)) return done();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Whether node k's daemon still runs (reaping it when it ended).
  bool running(std::size_t k) {
    TestNode& n = node(k);
    if (n.pid <= 0) return false;
    int status = 0;
    if (::waitpid(n.pid, &status, WNOHANG) != n.pid) return true;
    n.pid = -1;
    exit_statuses_[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  // Stops node k's daemon with SIGTERM and waits up to `limit` for it: its exit status, or -1
  // when it did not end in time (it is then killed).
  int stop_node(std::size_t k, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    TestNode& n = node(k);
    if (n.pid <= 0) return exit_status(k);
    ::kill(n.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(k)) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill_node(k);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_status(k);
  }

  // Kills node k's daemon with SIGKILL (as a crash or a power cut would end it) and reaps it.
  void kill_node(std::size_t k) {
    TestNode& n = node(k);
    if (n.pid <= 0) return;
    ::kill(n.pid, SIGKILL);
    exit_statuses_[k] = wait_for(n.pid);
    n.pid = -1;
  }

  // The exit status of node k's last daemon (128 + the signal that ended it), -1 when none
  // ended yet.
  int exit_status(std::size_t k) const {
    const auto found = exit_statuses_.find(k);
    return found == exit_statuses_.end() ? -1 : found->second;
  }

  // A TCP port of `ip` that was free a moment ago.
  static std::uint16_t free_port(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no free port on " + ip);
    return ntohs(address.sin_port);
  }

 private:
  std::vector<TestNode> nodes_;
  std::map<std::size_t, int> exit_statuses_;
};

}  // namespace korvane::testing
