// The words that say why an item is short of copies, and their classes on the metrics page.
#include "korvane/node/internal/shortfall.hpp"

#include <gtest/gtest.h>

namespace korvane::node::internal {
namespace {

// Each row feeds its facts to shortfall_reason, while shortfall_class gets the row's expected text
// rather than the computed one, so a wording mismatch cannot also upset the class check.
TEST(ShortfallTest, ReasonsInWordsAndTheirClasses) {
  // 14:05 UTC on a day.
  constexpr std::int64_t kAt1405 = 1'766'066'700;
  // The value is 50,700 s past a UTC midnight, 14 h and 5 min; the assertion ends the test early
  // because rows below embed this text.
  ASSERT_EQ(utc_clock(kAt1405), "14:05 UTC");
  struct Case {
    const char* name;
    ShortfallFacts facts;
    std::string reason;
    std::string label;
  };
  const auto facts = [](std::int64_t wanted, std::int64_t fingers, std::int64_t unreachable,
                        std::optional<std::int64_t> grace_until, std::int64_t candidates,
                        std::map<std::string, std::size_t> refusals = {}) {
    ShortfallFacts f;
    f.wanted = wanted;
    f.fingers = fingers;
    f.unreachable = unreachable;
    f.grace_until = grace_until;
    f.candidates = candidates;
    f.refusals = std::move(refusals);
    return f;
  };
  // A row expects no reason once fingers minus unreachable reaches wanted: 3 - 1 = 2 meets 2 even
  // with a grace time set, while 2 - 1 = 1 falls short. The refusals sit in a std::map, so "no
  // credit left" sorts before "policy" whatever order they are listed in.
  const Case cases[] = {
      {"all copies reachable", facts(2, 2, 0, std::nullopt, 0), "", "none"},
      {"more than wanted", facts(2, 3, 1, kAt1405, 0), "", "none"},
      {"a holder away", facts(2, 2, 1, kAt1405, 1),
       "holder unreachable, within grace until 14:05 UTC", "unreachable_holder"},
      {"two away and no peer left", facts(3, 3, 2, kAt1405, 0),
       "2 holders unreachable, within grace until 14:05 UTC; no reachable peer without a copy",
       "unreachable_holder"},
      {"no peer without a copy", facts(2, 1, 0, std::nullopt, 0),
       "no reachable peer without a copy", "no_peer"},
      {"peers refuse", facts(2, 1, 0, std::nullopt, 3, {{"policy", 2}, {"no credit left", 1}}),
       "peers refuse: no credit left (1), policy (2)", "refused"},
      {"nothing in the way", facts(2, 0, 0, std::nullopt, 5), "placing a copy", "placing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortfall_reason(c.facts), c.reason);
    EXPECT_STREQ(shortfall_class(c.reason), c.label.c_str());
  }
}

}  // namespace
}  // namespace korvane::node::internal
