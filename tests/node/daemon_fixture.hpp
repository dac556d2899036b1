// A node with the test keys and a Daemon run in process on a thread of the test, its log kept
// for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane/node/daemon.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/util/logging.hpp"
#include "tests/node/peer_kit.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::node::kit {

class InProcessDaemonTest : public korvane::testing::NodeTest {
 protected:
  // The node (key pair, a free port on 127.0.0.1) with its rounds `scheduler_wait_msec` apart and
  // every wait `timeout_seconds` long; the log from here on is kept.
  void prepare_node(std::int64_t scheduler_wait_msec, std::int64_t timeout_seconds) {
    korvane::testing::test_public_text();
    korvane::testing::peer_keys();
    create_node();
    node_port_ = free_port("127.0.0.1");
    set_int("port", node_port_);
    set_int("scheduler_wait_msec", scheduler_wait_msec);
    set_int("listen_timeout_seconds", timeout_seconds);
    logging::set_sink([this](logging::Level, std::string_view line) {
      const std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    stop_daemon();
    logging::set_sink({});
    NodeTest::TearDown();
  }

  static void set_int(const std::string& name, std::int64_t value) {
    database_connection::update("DELETE FROM configuration_int WHERE name = ?", {Value(name)});
    database_connection::update("INSERT INTO configuration_int (name, value) VALUES (?, ?)",
                                {Value(name), Value(value)});
  }

  void start_daemon() {
    daemon_ =
        std::make_unique<Daemon>(DaemonOptions{"127.0.0.1", std::nullopt, false, std::nullopt});
    thread_ = std::thread([this] { daemon_->run(); });
  }
  void stop_daemon() {
    if (!daemon_) return;
    daemon_->stop();
    thread_.join();
    daemon_.reset();
  }

  // How many log lines hold `text`.
  std::size_t logged(const std::string& text) {
    const std::lock_guard lock(log_mutex_);
    std::size_t n = 0;
    for (const auto& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string log_text() {
    const std::lock_guard lock(log_mutex_);
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }
  void clear_log() {
    const std::lock_guard lock(log_mutex_);
    log_.clear();
  }

  std::uint16_t node_port_ = 0;
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;

 private:
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace korvane::node::kit
