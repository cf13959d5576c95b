/*
 * Exercises the assert path end to end: the hash, the crash text, the ignore list, the hook,
 * nested asserts, channel logging and the return value under a tracer. Cases that end the process
 * run as death tests, so flags loaded or hooks set inside them change only the child. The fixture
 * clears the hook and the ignore list around its tests, as both are process-wide. The tracer case
 * is a pair: one test starts this same binary under strace to run the other, disabled one.
 */
#include "base/flags/zvt_assert.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/flags/crash.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/process_util.h"

namespace {

using ::testing::KilledBySignal;

class Asserts : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style starts the binary afresh for each death test and runs the test up to the dying
    // statement, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZVT::setAssertCallback(nullptr);
    FString::DisabledAsserts.set("");
  }
  void TearDown() override {
    ZVT::setAssertCallback(nullptr);
    FString::DisabledAsserts.set("");
  }
};

TEST_F(Asserts, HashFollowsTheCombineFormulaOverFileFunctionAndExpression) {
  // Reference values computed independently from the formula.
  const struct {
    const char* file;
    const char* function;
    const char* expression;
    uint64_t hash;
  } cases[] = {
      {"", "", "", 11093822414574u},
      {"crash_test.cc", "TestBody", "1 == 2", 8897346973252691088u},
      {"/build/src/crash_test.cc", "TestBody", "1 == 2", 8897346973252691088u},
      {"a.cc", "f", "x", 3005397498593976577u},
      {"dir/\xc3\xa9.cc", "f", "x", 6806928511856751591u},  // bytes above 127 count as negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ZVT::assertionHash(c.file, c.function, c.expression), c.hash);
  }
  // Only the last path component counts, while swapping function and expression changes the hash.
  EXPECT_EQ(ZVT::assertionHash("/a/b/x.cc", "f", "e"), ZVT::assertionHash("/c/x.cc", "f", "e"));
  EXPECT_NE(ZVT::assertionHash("x.cc", "f", "e"), ZVT::assertionHash("x.cc", "e", "f"));
  EXPECT_EQ(ZVT::assertionHash(nullptr, nullptr, nullptr), ZVT::assertionHash("<nullptr>", "", ""));
}

// Must stay on the line directly above failAnAssert: the expected crash text uses this number, so
// anything put between the two, even a comment, makes the test fail.
constexpr int kFailingLine = __LINE__ + 1;
void failAnAssert() { ZVTASSERT(1 == 2); }

TEST_F(Asserts, AFailedAssertCrashesWithItsRecord) {
  const uint64_t hash = ZVT::assertionHash(__FILE__, "failAnAssert", "1 == 2");
  // The expected text is a regular expression, hence the escaped parentheses. Flags read as not
  // loaded because the setFlagsLoaded calls in these tests run only in death-test children.
  const std::string expected =
      "ZVTCRASH: SoftAssert \\(Assert: file: zvt_assert_test.cc:" + std::to_string(kFailingLine) +
      ", expression: 1 == 2, function: failAnAssert, hash: " + std::to_string(hash) +
      ", Flag::areFlagsLoaded\\(\\): false -- \\)\n";
  EXPECT_EXIT(failAnAssert(), KilledBySignal(SIGTRAP), expected);

  // Runs in the child: the text then reports loaded flags, and the terminate flag turns the
  // SIGTRAP into SIGABRT.
  auto forced = [] {
    Flag::setFlagsLoaded();
    FFlag::DebugForceTerminateOnZvtCrash.word = 1;
    failAnAssert();
  };
  EXPECT_EXIT(forced(), KilledBySignal(SIGABRT), "Flag::areFlagsLoaded\\(\\): true -- \\)\n");
  // Called directly because assertionFailed passes an empty message. A null file prints as a
  // placeholder, a null function as nothing.
  EXPECT_EXIT(ZVT::handleAssertion("e", nullptr, 5, nullptr, "the message"),
              KilledBySignal(SIGTRAP),
              "Assert: file: <nullptr>:5, expression: e, function: , hash: [0-9]+, "
              "Flag::areFlagsLoaded\\(\\): false -- the message\\)");
}

TEST_F(Asserts, IgnoreListMatchesExactTokensOnceFlagsAreLoaded) {
  const uint64_t hash = ZVT::assertionHash(__FILE__, "failAnAssert", "1 == 2");
  const std::string decimal = std::to_string(hash);
  // Exit code 0 is reached only when failAnAssert returns, which tells an ignored assert from one
  // that ended in SIGTRAP.
  auto runWith = [](const std::string& list, bool loaded) {
    if (loaded) Flag::setFlagsLoaded();
    FString::DisabledAsserts.set(list);
    failAnAssert();
    std::fprintf(stderr, "survived\n");
    std::exit(0);
  };
  const struct {
    std::string list;
    bool loaded;
    bool ignored;
  } cases[] = {
      {"1," + decimal + ",2", true, true},
      {decimal, true, true},
      {"1,2,", true, false},
      {"1, " + decimal, true, false},  // a leading blank is part of the token
      {decimal + " ", true, false},
      {decimal, false, false},  // not consulted before flags are loaded
      {"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + (c.loaded ? " loaded" : " not loaded"));
    if (c.ignored)
      EXPECT_EXIT(runWith(c.list, c.loaded), ::testing::ExitedWithCode(0), "survived");
    else
      EXPECT_EXIT(runWith(c.list, c.loaded), KilledBySignal(SIGTRAP), "ZVTCRASH: SoftAssert");
  }
}

// These are globals because a hook is a plain function pointer, so its lambda cannot capture.
int g_hookCalls = 0;
// Starts true, so that the false expected later can only come from the nested call.
bool g_innerResult = true;

TEST_F(Asserts, HookSuppressesAndNestedAssertsAreIgnored) {
  ZVT::setAssertCallback(
      [](const char* expression, const char* file, uint32_t line, const char* function) {
        ++g_hookCalls;
        EXPECT_STREQ(expression, "ready");
        EXPECT_STREQ(file, "/src/unit.cc");
        EXPECT_EQ(line, 17u);
        EXPECT_STREQ(function, "work");
        // An assert failing while this one is handled returns at once.
        g_innerResult = ZVT::assertionFailed("inner", "x.cc", 1, "hook");
        return true;
      });
  EXPECT_FALSE(ZVT::assertionFailed("ready", "/src/unit.cc", 17, "work"));
  EXPECT_EQ(g_hookCalls, 1);
  EXPECT_FALSE(g_innerResult);
  // The in-progress mark is cleared afterwards: the hook runs again.
  EXPECT_FALSE(ZVT::assertionFailed("ready", "/src/unit.cc", 17, "work"));
  EXPECT_EQ(g_hookCalls, 2);
  ZVTASSERT(g_hookCalls == 2);  // passes: nothing is consulted
  EXPECT_EQ(g_hookCalls, 2);
  ZVT::setAssertCallback([](const char*, const char*, uint32_t, const char*) {
    ++g_hookCalls;
    return true;
  });
  ZVTASSERT(g_hookCalls == 0);  // fails, suppressed by the hook: no trap
  EXPECT_EQ(g_hookCalls, 3);

  // A hook that returns false lets the failure go on to the crash. It is installed in the child,
  // so the parent keeps its own.
  auto refusingHook = [] {
    ZVT::setAssertCallback([](const char*, const char*, uint32_t, const char*) { return false; });
    ZVT::assertionFailed("refused", "f.cc", 2, "g");
  };
  EXPECT_EXIT(refusingHook(), KilledBySignal(SIGTRAP), "expression: refused");
}

TEST_F(Asserts, AssertionFailedLogsOnOpenChannelsOnly) {
  // Static so that the captureless callback can reach it, and cleared first because it outlives a
  // repeated run.
  static std::vector<std::string> lines;
  lines.clear();
  FLog::setLogCallback([](uint64_t, const char*, const char* line) { lines.push_back(line); });
  lines.clear();
  // The level sits in the low byte and the threshold in the next, so the first call (6, 1) and the
  // last (7, 3) log and the middle two do not.
  ZVT::logAssertionFailed(6 | (1 << 8), "TestChannel", "index out of range");
  ZVT::logAssertionFailed(6 | (0 << 8), "TestChannel", "threshold zero");
  ZVT::logAssertionFailed(5 | (3 << 8), "TestChannel", "level five");
  ZVT::logAssertionFailed(7 | (3 << 8), "TestChannel", nullptr);
  FLog::setLogCallback(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(",6,Critical [TestChannel] ASSERTION FAILED: index out of range"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(",7,Critical [TestChannel] ASSERTION FAILED: "), std::string::npos)
      << lines[1];
}

// Runs in a child under strace (see below): a traced process's failed assert
// returns the break value instead of crashing.
TEST(AssertUnderTracer, DISABLED_ReturnsTheBreakValue) {
  // Holds only under a tracer, so the DISABLED_ prefix keeps this test out of ordinary runs.
  ASSERT_TRUE(ZVT::isDebuggerAttached());
  EXPECT_TRUE(ZVT::assertionFailed("traced", "t.cc", 3, "f"));
}

TEST(AssertUnderTracer, AFailedAssertUnderADebuggerReturnsTrue) {
  EXPECT_FALSE(ZVT::isDebuggerAttached());
  const std::filesystem::path strace = "/usr/bin/strace";
  if (!std::filesystem::exists(strace)) GTEST_SKIP() << "strace is not installed";
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string output = std::string(ZVT_BINARY_DIR) + "/zvt_assert_test_tracer.out";
  // LeakSanitizer refuses to run under a tracer.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 " + strace.string() +
                              " -f -o /dev/null -- '" + self.string() +
                              "' --gtest_filter=AssertUnderTracer.DISABLED_ReturnsTheBreakValue "
                              "--gtest_also_run_disabled_tests >'" +
                              output + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before the check, so a failing check leaves no file behind.
  std::filesystem::remove(output);
  // Exit code 0 would also fit a filter that matched no test, so the child's own OK line is looked
  // for.
  EXPECT_NE(text.find("[       OK ] AssertUnderTracer.DISABLED_ReturnsTheBreakValue"),
            std::string::npos)
      << text;
}

}  // namespace
