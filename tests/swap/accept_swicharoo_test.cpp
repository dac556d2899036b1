// The swap acceptance rules.
#include "korvane/swap/accept_swicharoo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "korvane/store/database_connection.hpp"
#include "korvane/store/generate_database.hpp"
#include "korvane/util/logging.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/swap/swap_support.hpp"

namespace korvane {
namespace {

namespace db = database_connection;
using namespace accept_swicharoo;
using testing::capture_stdout;
using testing::SwapTest;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The refusal lines as take_log returns them; an accepted offer is expected to log nothing.
const std::string kFull = "INFO Listener: Swicharoo denied because we are full";
const std::string kTooBig = "INFO Listener: Swicharoo denied because their file is too big";
const std::string kTwice =
    "INFO Listener: Swicharoo denied because their file is more than twice ours";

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
  // The default file limit in bytes: 65536 KiB is 67108864. The cases leave that setting alone.
  const std::uint64_t max_file = 65536 * 1024;
  // Limits are inclusive. With 1 MiB of space and 1000 bytes shared, an offer of 1047576 fits
  // exactly and 1047577 is refused. The double rule starts above 65536 bytes: an offer of 65537
  // passes against 32769 (twice is 65538) but not against 32768 (twice is 65536). Space is judged
  // before file size, so an offer that breaks both limits logs the full line. The last case hands
  // over 2^64 - 1.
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
    // Written for each case, so a limit of 1 from the case before does not carry over.
    set_int("max_storage_space_other_mb", c.storage_mb != 0 ? c.storage_mb : 16384);
    // Clears the data folder between cases, so a shared size of 0 does not inherit earlier files.
    std::filesystem::remove_all("data");
    if (c.shared != 0) set_shared_size(c.shared);
    EXPECT_EQ(c.want, do_accept_swicharoo(c.own, c.peer));
    const auto want_log =
        c.want_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_log};
    EXPECT_EQ(want_log, take_log());
    // With false as third argument the decision must be the same, but without a log line.
    EXPECT_EQ(c.want, do_accept_swicharoo(c.own, c.peer, false));
    EXPECT_TRUE(take_log().empty());
  }
}

TEST_F(SwapTest, RuleHelpers) {
  set_int("max_storage_space_other_mb", 1);
  set_shared_size(kMiB - 10);
  EXPECT_TRUE(storage_space_enough_for_swicharoo(10));
  EXPECT_FALSE(storage_space_enough_for_swicharoo(11));
  // No policy has been set yet, so the default one lets this through although it is past the
  // small-file size.
  EXPECT_TRUE(auto_accept_small_file_for_swicharoo(100000));
  set_policy("MAX_DOUBLE");
  EXPECT_TRUE(auto_accept_small_file_for_swicharoo(65536));
  EXPECT_FALSE(auto_accept_small_file_for_swicharoo(65537));
  // Case matters: this text is not taken as GRANT_ALL, which leaves only the size limit, and 65537
  // is past it.
  set_policy("grant_all");
  EXPECT_FALSE(auto_accept_small_file_for_swicharoo(65537));
  EXPECT_TRUE(take_log().empty());
}

// Offers that arrive at once: each accepted one holds its space until its copy is kept or
// dropped, so the next is judged against what is left (2 MiB allowed, 0.92 MB kept, offers of
// 1.1 MB: one fits, not two).
TEST_F(SwapTest, ReservedSpaceCountsAsUsedUntilReleased) {
  set_int("max_storage_space_other_mb", 2);
  set_shared_size(920'000);
  const std::uint64_t offer = 1'100'000;
  ASSERT_TRUE(do_accept_swicharoo(1, offer));
  SpaceReservation first(offer);
  EXPECT_EQ(offer, reserved_bytes());
  // 920000 + 1100000 = 2020000 is within the 2097152 bytes allowed; a second offer would make it
  // 3120000.
  EXPECT_FALSE(do_accept_swicharoo(1, offer));
  EXPECT_FALSE(storage_space_enough_for_swicharoo(offer));
  {
    // A moved reservation is counted once and given back once.
    SpaceReservation moved(std::move(first));
    // The move leaves first holding 0 bytes, so its destructor at the end of the test gives
    // nothing back again.
    EXPECT_EQ(0u, first.bytes());
    EXPECT_EQ(offer, reserved_bytes());
  }
  EXPECT_EQ(0u, reserved_bytes());
  EXPECT_TRUE(do_accept_swicharoo(1, offer));
  SpaceReservation second(offer);
  second.release();
  // Releasing twice must change nothing; taking the bytes off again would carry the count below
  // zero.
  second.release();
  EXPECT_EQ(0u, reserved_bytes());
  take_log();
}

TEST_F(SwapTest, SettingsAreReadAtEveryCall) {
  EXPECT_TRUE(do_accept_swicharoo(1, 2 * kMiB));
  set_int("swicharoo_file_maxsize_kb", 1024);
  EXPECT_FALSE(do_accept_swicharoo(1, 2 * kMiB));
  // 4096 KiB admits the 2 MiB offer again, so the refusal below comes from the double rule against
  // an own file of 1 byte.
  set_int("swicharoo_file_maxsize_kb", 4096);
  set_policy("MAX_DOUBLE");
  EXPECT_FALSE(do_accept_swicharoo(1, 2 * kMiB));
  // This setting is in bytes, unlike the one in KiB above, and an offer exactly at the limit still
  // counts as small.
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
  // A limit of zero still admits an empty file, as 0 is not past 0, while a single byte is
  // refused. Under GRANT_ALL the small-file size plays no part, so losing it changes nothing
  // there.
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
    // Puts back the setting the case before deleted or zeroed, so that each case lacks just one.
    capture_stdout([] { generate_database::set_database_default_values(); });
    set_policy(c.policy);
    if (c.remove_row) {
      db::update("DELETE FROM configuration_int WHERE name = ?", {c.setting});
    } else {
      set_int(c.setting, 0);
    }
    // Starts as the wrong answer, so the check below fails unless the call stored its result.
    bool accepted = !c.want;
    const std::string out = capture_stdout([&] { accepted = do_accept_swicharoo(c.own, c.peer); });
    EXPECT_EQ(c.want, accepted);
    // A stored 0 is reported as missing just like an absent row.
    EXPECT_THAT(out, ::testing::HasSubstr(std::string("entry missing= ") + c.setting));
    const auto want_log =
        c.want_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_log};
    EXPECT_EQ(want_log, take_log());
  }
}

TEST_F(SwapTest, SizesNearTheTopOfTheRangeDoNotWrap) {
  set_policy("MAX_DOUBLE");
  // Turned into bytes, this limit no longer fits 64 bits; it must still act as a huge limit.
  set_int("max_storage_space_other_mb", std::numeric_limits<std::int64_t>::max());
  // (2^53 + 1) * 1024 is 2^63 + 1024, just above the offer of 2^63 + 5 but beyond a signed 64-bit
  // integer.
  set_int("swicharoo_file_maxsize_kb", (std::int64_t{1} << 53) + 1);
  const std::uint64_t own = std::uint64_t{1} << 63;
  // Twice 2^63 is 2^64, which would wrap to 0 and refuse this offer. A quarter of own doubles to
  // 2^62, so the refusal below is a true one.
  EXPECT_TRUE(do_accept_swicharoo(own, own + 5));
  EXPECT_FALSE(do_accept_swicharoo(own / 4, own + 5));
}

TEST_F(SwapTest, DefaultLogSinkWritesInformationLinesToStandardError) {
  // An empty sink selects the default one, whose lines have a colon after INFO, unlike those from
  // take_log.
  logging::set_sink({});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(do_accept_swicharoo(1, std::uint64_t{65536} * 1024 + 1));
  EXPECT_EQ("INFO: Listener: Swicharoo denied because their file is too big\n",
            ::testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace korvane
