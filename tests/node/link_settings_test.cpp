// The link's settings: values as stored, and the built-in default (with one log line, not one
// per read) for a value that is missing or unusable.
#include <gtest/gtest.h>

#include <mutex>

#include "korvane/node/internal/settings.hpp"
#include "korvane/store/database_connection.hpp"
#include "korvane/util/error.hpp"
#include "korvane/util/logging.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane::node::internal {
namespace {

using namespace std::chrono_literals;

class LinkSettingsTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
    logging::set_sink([this](logging::Level, std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    logging::set_sink({});
    NodeTest::TearDown();
  }
  static void store(const std::string& table, const std::string& name, const Value& value) {
    database_connection::update("DELETE FROM " + table + " WHERE name = ?", {Value(name)});
    database_connection::update("INSERT INTO " + table + " (name, value) VALUES (?, ?)",
                                {Value(name), value});
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LinkSettingsTest, FreshNodeReadsItsDefaultsSilently) {
  const LinkSettings s = read_link_settings();
  EXPECT_EQ(s.scheduler_wait, 1000ms);
  EXPECT_EQ(s.timeout, 5s);
  EXPECT_EQ(s.max_exchanges, 5);
  EXPECT_EQ(s.read_bytes, 10000U);
  EXPECT_EQ(s.send_chunk_bytes, 32768U);
  EXPECT_EQ(s.nick_name, "Alice");
  EXPECT_EQ(s.hello_retry, 600s);  // not among a fresh node's settings: no line for it
  EXPECT_TRUE(lines().empty());

  store("configuration_int", "hello_retry_seconds", Value(30));
  store("configuration_string", "unsecure_nick_name", Value("Zoë"));
  EXPECT_EQ(read_link_settings().hello_retry, 30s);
  EXPECT_EQ(read_link_settings().nick_name, "Zoë");
}

TEST_F(LinkSettingsTest, UnusableValuesFallBackWithOneLogLine) {
  struct Case {
    const char* table;
    const char* name;
    Value value;
    std::function<bool(const LinkSettings&)> is_default;
  };
  const Case cases[] = {
      {"configuration_int", "listen_timeout_seconds", Value(-3),
       [](const LinkSettings& s) { return s.timeout == 5s; }},
      {"configuration_int", "listen_read_bytes", Value("lots"),
       [](const LinkSettings& s) { return s.read_bytes == 10000; }},
      {"configuration_int", "server_send_package_size", Value(1LL << 40),
       [](const LinkSettings& s) { return s.send_chunk_bytes == 32768; }},
      {"configuration_string", "unsecure_nick_name", Value("bell\a"),
       [](const LinkSettings& s) { return s.nick_name == "Alice"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.table, c.name, c.value);
    const std::size_t before = lines().size();
    EXPECT_TRUE(c.is_default(read_link_settings()));
    EXPECT_TRUE(c.is_default(read_link_settings()));
    ASSERT_EQ(lines().size(), before + 1);
    EXPECT_NE(lines().back().find(c.name), std::string::npos) << lines().back();
  }
}

// A stored 0 is a value out of range, and the line says so rather than calling it missing.
TEST_F(LinkSettingsTest, ZeroIsOutOfRangeNotMissing) {
  store("configuration_int", "scheduler_wait_msec", Value(0));
  EXPECT_EQ(read_link_settings().scheduler_wait, 1000ms);
  ASSERT_EQ(lines().size(), 1U);
  EXPECT_EQ(lines().back(),
            "Settings: scheduler_wait_msec is not a whole number from 10 to 3600000; using 1000");
}

TEST_F(LinkSettingsTest, OwnAddressMustBeUsable) {
  EXPECT_EQ(read_own_address().ip, "127.0.0.1");
  EXPECT_EQ(read_own_address().port, "46000");
  store("configuration_string", "ip", Value("not an address"));
  EXPECT_THROW(read_own_address(), Error);
}

}  // namespace
}  // namespace korvane::node::internal
