// The swap acceptance rules and the choice of the owned item to offer a peer.
#include "korvane/swap/accept_swicharoo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/database_query.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/swap/swap_candidate.hpp"
#include "korvane/util/logging.hpp"
#include "tests/support/node_fixture.hpp"

namespace korvane {
namespace {

namespace db = database_connection;
using namespace accept_swicharoo;
using database_query::get_valid_dataid_needing_finger_for_swicharoo;
using testing::capture_stdout;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kFull = "INFO Listener: Swicharoo denied because we are full";
const std::string kTooBig = "INFO Listener: Swicharoo denied because their file is too big";
const std::string kTwice =
    "INFO Listener: Swicharoo denied because their file is more than twice ours";

class SwapTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    create_database();
    logging::set_sink([this](logging::Level level, std::string_view line) {
      log_.push_back(std::string(logging::level_name(level)) + " " + std::string(line));
    });
  }
  void TearDown() override {
    logging::set_sink({});
    NodeTest::TearDown();
  }

  static void set_int(const char* name, std::int64_t value) {
    db::update("UPDATE configuration_int SET value = ? WHERE name = ?", {Value(value), name});
  }
  static void set_policy(const char* policy) {
    db::update("UPDATE configuration_string SET value = ? WHERE name = 'swicharoo_policy'",
               {policy});
  }
  static void write_file(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
  }
  static void set_shared_size(std::uint64_t size) { write_file("data/3/shared", size); }

  std::vector<std::string> take_log() { return std::exchange(log_, {}); }

  std::vector<std::string> log_;
};

TEST_F(SwapTest, RulesAtAndPastEachLimit) {
  struct Case {
    const char* name;
    const char* policy;
    std::int64_t storage_mb;  // 0: keep the default
    std::uint64_t shared;
    std::uint64_t own;
    std::uint64_t peer;
    bool want;
    std::string want_log;
  };
  const std::uint64_t max_file = 65536 * 1024;
  const Case cases[] = {
      {"largest file", "GRANT_ALL", 0, 0, 1, max_file, true, ""},
      {"one byte too big", "GRANT_ALL", 0, 0, 1, max_file + 1, false, kTooBig},
      {"largest file, double", "MAX_DOUBLE", 0, 0, max_file / 2, max_file, true, ""},
      {"one byte too big, double", "MAX_DOUBLE", 0, 0, max_file, max_file + 1, false, kTooBig},
      {"small file against 1 byte", "MAX_DOUBLE", 0, 0, 1, 65536, true, ""},
      {"past small, exactly twice", "MAX_DOUBLE", 0, 0, 32769, 65537, true, ""},
      {"past small, past twice", "MAX_DOUBLE", 0, 0, 32768, 65537, false, kTwice},
      {"past small, any size", "GRANT_ALL", 0, 0, 1, 65537, true, ""},
      {"space exactly filled", "GRANT_ALL", 1, 1000, 1, kMiB - 1000, true, ""},
      {"one byte past the space", "GRANT_ALL", 1, 1000, 1, kMiB - 999, false, kFull},
      {"full before too big", "MAX_DOUBLE", 1, 0, 1, max_file + 1, false, kFull},
      {"shared equals the space, empty file", "GRANT_ALL", 1, kMiB, 1, 0, true, ""},
      {"shared equals the space, one byte", "GRANT_ALL", 1, kMiB, 1, 1, false, kFull},
      {"shared beyond the space", "GRANT_ALL", 1, kMiB + 1, 1, 0, false, kFull},
      {"shared beyond the space, double", "MAX_DOUBLE", 1, kMiB + 1, 1 << 20, 1, false, kFull},
      {"policy text is exact", "max_double", 0, 0, 1, 100000, true, ""},
      {"unknown policy", "GRANT_NONE", 0, 0, 1, 100000, true, ""},
      {"negative size handed over", "GRANT_ALL", 0, 0, 1, std::uint64_t(-1), false, kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(c.policy);
    set_int("max_storage_space_other_mb", c.storage_mb != 0 ? c.storage_mb : 16384);
    std::filesystem::remove_all("data");
    if (c.shared != 0) set_shared_size(c.shared);
    EXPECT_EQ(c.want, do_accept_swicharoo(c.own, c.peer));
    const auto want_log =
        c.want_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_log};
    EXPECT_EQ(want_log, take_log());
    EXPECT_EQ(c.want, do_accept_swicharoo(c.own, c.peer, false));
    EXPECT_TRUE(take_log().empty());
  }
}

TEST_F(SwapTest, RuleHelpers) {
  set_int("max_storage_space_other_mb", 1);
  set_shared_size(kMiB - 10);
  EXPECT_TRUE(storage_space_enough_for_swicharoo(10));
  EXPECT_FALSE(storage_space_enough_for_swicharoo(11));
  EXPECT_TRUE(auto_accept_small_file_for_swicharoo(100000));
  set_policy("MAX_DOUBLE");
  EXPECT_TRUE(auto_accept_small_file_for_swicharoo(65536));
  EXPECT_FALSE(auto_accept_small_file_for_swicharoo(65537));
  set_policy("grant_all");
  EXPECT_FALSE(auto_accept_small_file_for_swicharoo(65537));
  EXPECT_TRUE(take_log().empty());
}

TEST_F(SwapTest, SettingsAreReadAtEveryCall) {
  EXPECT_TRUE(do_accept_swicharoo(1, 2 * kMiB));
  set_int("swicharoo_file_maxsize_kb", 1024);
  EXPECT_FALSE(do_accept_swicharoo(1, 2 * kMiB));
  set_int("swicharoo_file_maxsize_kb", 4096);
  set_policy("MAX_DOUBLE");
  EXPECT_FALSE(do_accept_swicharoo(1, 2 * kMiB));
  set_int("swicharoo_minsize_accept_all", 2 * kMiB);
  EXPECT_TRUE(do_accept_swicharoo(1, 2 * kMiB));
}

TEST_F(SwapTest, MissingOrZeroNumericSettingsCountAsZeroBytes) {
  struct Case {
    const char* name;
    const char* setting;
    bool remove_row;  // else set to 0
    const char* policy;
    std::uint64_t own;
    std::uint64_t peer;
    bool want;
    std::string want_log;
  };
  const Case cases[] = {
      {"no storage space, empty file", "max_storage_space_other_mb", true, "GRANT_ALL", 1, 0, true,
       ""},
      {"no storage space", "max_storage_space_other_mb", false, "GRANT_ALL", 1, 1, false, kFull},
      {"no file size, empty file", "swicharoo_file_maxsize_kb", false, "GRANT_ALL", 1, 0, true, ""},
      {"no file size", "swicharoo_file_maxsize_kb", true, "GRANT_ALL", 1, 1, false, kTooBig},
      {"no small-file size, grant all", "swicharoo_minsize_accept_all", true, "GRANT_ALL", 0, 1,
       true, ""},
      {"no small-file size, double", "swicharoo_minsize_accept_all", false, "MAX_DOUBLE", 0, 1,
       false, kTwice},
      {"no small-file size, empty file", "swicharoo_minsize_accept_all", false, "MAX_DOUBLE", 0, 0,
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_stdout([] { generate_database::set_database_default_values(); });
    set_policy(c.policy);
    if (c.remove_row) {
      db::update("DELETE FROM configuration_int WHERE name = ?", {c.setting});
    } else {
      set_int(c.setting, 0);
    }
    bool accepted = !c.want;
    const std::string out = capture_stdout([&] { accepted = do_accept_swicharoo(c.own, c.peer); });
    EXPECT_EQ(c.want, accepted);
    EXPECT_THAT(out, ::testing::HasSubstr(std::string("entry missing= ") + c.setting));
    const auto want_log =
        c.want_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_log};
    EXPECT_EQ(want_log, take_log());
  }
}

TEST_F(SwapTest, SizesNearTheTopOfTheRangeDoNotWrap) {
  set_policy("MAX_DOUBLE");
  set_int("max_storage_space_other_mb", std::numeric_limits<std::int64_t>::max());
  set_int("swicharoo_file_maxsize_kb", (std::int64_t{1} << 53) + 1);
  const std::uint64_t own = std::uint64_t{1} << 63;
  EXPECT_TRUE(do_accept_swicharoo(own, own + 5));
  EXPECT_FALSE(do_accept_swicharoo(own / 4, own + 5));
}

TEST_F(SwapTest, DefaultLogSinkWritesInformationLinesToStandardError) {
  logging::set_sink({});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(do_accept_swicharoo(1, std::uint64_t{65536} * 1024 + 1));
  EXPECT_EQ("INFO: Listener: Swicharoo denied because their file is too big\n",
            ::testing::internal::GetCapturedStderr());
}

class SwapCandidateTest : public SwapTest {
 protected:
  void SetUp() override {
    SwapTest::SetUp();
    peer_ = add_peer("peer-key");
    other_ = add_peer("other-key");
  }

  static std::int64_t add_peer(const std::string& key) {
    db::update("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', ?)", {Value(key)});
    return db::query_one("SELECT MAX(id) FROM node")->as_int();
  }

  // An owned item with an encrypted data file of `size` bytes below the program directory.
  static std::int64_t add_item(const std::string& name, std::uint64_t size,
                               std::int64_t wanted = 10) {
    db::update("INSERT INTO data_owned (name, wanted_fingers) VALUES (?, ?)",
               {Value(name), Value(wanted)});
    write_file("data/local/" + name + ".aes", size);
    return db::query_one("SELECT MAX(id) FROM data_owned")->as_int();
  }

  static void add_fingers(std::int64_t node, std::int64_t item, std::vector<int> versions) {
    for (int version : versions) {
      db::update("INSERT INTO finger (nodeid, dataid, data_version) VALUES (?, ?, ?)",
                 {Value(node), Value(item), Value(version)});
    }
  }

  // The ids chosen over `calls` choices.
  static std::set<std::int64_t> choices(std::uint64_t peer_size, const std::string& key,
                                        int calls = 30) {
    std::set<std::int64_t> chosen;
    for (int i = 0; i < calls; ++i) {
      chosen.insert(get_valid_dataid_needing_finger_for_swicharoo(peer_size, key));
    }
    return chosen;
  }

  std::int64_t peer_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(SwapCandidateTest, NoOwnedDataGivesZero) {
  EXPECT_EQ(0, get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key"));
}

TEST_F(SwapCandidateTest, ItemsWithEnoughFingersAreNeverOffered) {
  const std::int64_t full = add_item("full", 10, 2);
  add_fingers(other_, full, {1, 1});
  EXPECT_EQ((std::set<std::int64_t>{0}), choices(100, "peer-key", 5));
  // Only fingers at the current finger version count.
  const std::int64_t behind = add_item("behind", 10, 2);
  add_fingers(other_, behind, {1, 2});
  EXPECT_EQ((std::set<std::int64_t>{behind}), choices(100, "peer-key"));
}

TEST_F(SwapCandidateTest, ItemHeldByThePeerIsNeverOffered) {
  const std::int64_t held = add_item("held", 10);
  const std::int64_t free = add_item("free", 10);
  add_fingers(peer_, held, {1});
  add_fingers(other_, free, {1});
  EXPECT_EQ((std::set<std::int64_t>{free}), choices(100, "peer-key"));
  // A peer without a node row holds nothing.
  EXPECT_EQ((std::set<std::int64_t>{held, free}), choices(100, "stranger-key", 60));
}

TEST_F(SwapCandidateTest, OwnFileSizeIsPutToTheSwapRules) {
  set_policy("MAX_DOUBLE");
  add_item("small", 50000);
  const std::int64_t fitting = add_item("fitting", 100000);
  EXPECT_EQ((std::set<std::int64_t>{fitting}), choices(200000, "peer-key"));
  EXPECT_EQ(0, get_valid_dataid_needing_finger_for_swicharoo(300000, "peer-key"));
  EXPECT_TRUE(take_log().empty());  // refusals of the candidate choice are not logged
}

TEST_F(SwapCandidateTest, DataFilesLieBelowTheProgramDirectory) {
  const std::int64_t item = add_item("photos", 10);
  std::filesystem::create_directory("elsewhere");
  std::filesystem::current_path("elsewhere");
  EXPECT_EQ(item, get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key"));
}

TEST_F(SwapCandidateTest, MissingDataFileIsAnError) {
  add_item("photos", 10);
  std::filesystem::remove("data/local/photos.aes");
  EXPECT_THROW(get_valid_dataid_needing_finger_for_swicharoo(100, "peer-key"),
               std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace korvane
