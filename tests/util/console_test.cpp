/*
 * Checks what reaches the terminal and the log: control characters come out as visible \x escapes,
 * and lines stay whole when several threads write at once. The thread tests give each line a known
 * shape, so a torn, lost or misdirected one shows in the counts. Console tests read captured
 * stdout or stderr, while the sink test counts in its own sinks.
 */
#include "korvane/util/console.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/util/logging.hpp"

namespace korvane {
namespace {

TEST(TerminalSafeTest, EscapesControlCharactersOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL case states its length, 4, as a string made from the bare literal would end after "a".
  // The CSI literals are split before "2J" because a hex escape would take the 2 as a further
  // digit.
  const Case cases[] = {
      {"plain text", "notes/2026 december.txt", "notes/2026 december.txt"},
      {"newline and carriage return", "a\nb\rc", "a\\x0ab\\x0dc"},
      {"escape sequence", "\x1b[2Jname", "\\x1b[2Jname"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"tab stays (reports use it)", "a\tb", "a\tb"},
      {"backslash stays", "a\\x1b", "a\\x1b"},
      {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81"},
      {"C1 control (CSI) in UTF-8",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J"},
      {"lone 8-bit CSI byte",
       "a\x9b"
       "2J",
       "a\\x9b2J"},
      {"cut UTF-8 sequence", "a\xe2\x82", "a\\xe2\\x82"},
      {"bad continuation", "\xc3(", "\\xc3("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, terminal_safe(c.in));
  }
}

TEST(ConsoleTest, PiecesFromOutsideCannotSplitTheLine) {
  testing::internal::CaptureStdout();
  say("ok", std::string("evil\nFAILED other: forged"));
  EXPECT_EQ("ok evil\\x0aFAILED other: forged\n", testing::internal::GetCapturedStdout());
  // A text that ends in a line break (as the responder's answer may) only adds an empty line.
  testing::internal::CaptureStdout();
  // Just the final \n passes unescaped; the \r before it becomes \x0d, and say adds its own \n.
  say("address:", "203.0.113.5\r\n");
  EXPECT_EQ("address: 203.0.113.5\\x0d\n\n", testing::internal::GetCapturedStdout());
}

TEST(ConsoleTest, LinesFromSeveralThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  testing::internal::CaptureStdout();
  {
    // The jthreads join at the end of this block, so the captured output is complete when it is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // One letter per thread, 200 times over, makes a mix of two threads' output match no
        // expected line.
        const std::string long_piece(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) say("thread", t, long_piece, i);
      });
    }
  }
  std::istringstream out(testing::internal::GetCapturedStdout());
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert("thread " + std::to_string(t) + " " +
                      std::string(200, static_cast<char>('a' + t)) + " " + std::to_string(i));
    }
  }
  std::set<std::string> seen;
  for (std::string line; std::getline(out, line);) {
    EXPECT_EQ(1u, expected.count(line)) << "torn line: " << line.substr(0, 60);
    seen.insert(line);
  }
  // All 8 * 300 = 2400 expected lines differ, so a lost line leaves the set smaller.
  EXPECT_EQ(expected.size(), seen.size());
}

// Sinks are swapped while threads log: every line reaches exactly one sink whole, and once
// set_sink has returned the replaced sink is never called again.
TEST(LoggingTest, SinkMayBeReplacedWhileThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  struct Counter {
    std::atomic<int> lines{0};
    std::atomic<bool> retired{false};
    std::atomic<int> calls_after_retirement{0};
    std::atomic<int> torn{0};
  };
  // The sinks hold references to the counters, which therefore live on the heap and outlast every
  // sink.
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 0; i < 50; ++i) counters.push_back(std::make_unique<Counter>());
  auto sink_for = [](Counter& counter) {
    return [&counter](logging::Level, std::string_view line) {
      if (counter.retired) ++counter.calls_after_retirement;
      // "line " and seven digits make 12 characters; any other length or start counts as torn.
      if (!line.starts_with("line ") || line.size() != 12) ++counter.torn;
      ++counter.lines;
    };
  };
  logging::set_sink(sink_for(*counters[0]));
  std::atomic<int> done{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&done] {
        char line[16];
        for (int i = 0; i < kLines; ++i) {
          std::snprintf(line, sizeof line, "line %07d", i);
          logging::info(line);
        }
        ++done;
      });
    }
    // Ends early once all threads are done; counters never used as a sink add 0 to the total.
    for (std::size_t i = 1; i < counters.size() && done < kThreads; ++i) {
      logging::set_sink(sink_for(*counters[i]));
      // Set only after set_sink has returned, so a call that sees it came too late.
      counters[i - 1]->retired = true;
      std::this_thread::yield();
    }
  }
  // Removes the last sink before the counter it refers to is destroyed.
  logging::set_sink({});
  int total = 0;
  for (const auto& counter : counters) {
    total += counter->lines;
    EXPECT_EQ(0, counter->calls_after_retirement);
    EXPECT_EQ(0, counter->torn);
  }
  // 4 * 2000 = 8000 lines over all sinks: fewer means a line was lost in a swap, more that one was
  // delivered twice.
  EXPECT_EQ(kThreads * kLines, total);
}

// Needs the default sink in place, so a test that sets its own must remove it again.
TEST(LoggingTest, DefaultSinkEscapesControlCharacters) {
  testing::internal::CaptureStderr();
  logging::info("Listener: peer said \x1b]0;owned\x07");
  EXPECT_EQ("INFO: Listener: peer said \\x1b]0;owned\\x07\n",
            testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace korvane
