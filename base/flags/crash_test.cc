/*
 * Drives the fatal path through to the signal that ends the process, checking both that signal and
 * the text on standard error. Each crash happens inside a gtest death-test child, so hooks, sinks
 * and flags set in the tested statement stay there; the exception is the throwing-hook case, which
 * runs in the test process because control comes back to it. The last two tests throw through a
 * noexcept function, so the terminate handler, not a direct call, starts the crash.
 */
#include "base/flags/crash.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"

namespace {

using ::testing::KilledBySignal;

// Death-test children start as fresh processes, so hooks, sinks and the
// flags-loaded marker set in one never leak into another.
class FatalPath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void lineToStderr(uint64_t, const char* name, const char* line) {
  std::fprintf(stderr, "sink[%s]: %s\n", name, line);
}

TEST_F(FatalPath, ReportsTheKindAndDetailOnStderrAndEndsWithATrap) {
  // The expectations are regular expressions, hence the escaped parentheses. An empty and a null
  // detail must both drop the parentheses, and type 42 is clamped to index 10, so it prints as
  // "InvalidFault".
  const struct {
    ZVT::CrashType type;
    const char* detail;
    const char* expected;
  } cases[] = {
      {ZVT::CrashType::FatalRuntimeError, "broken invariant",
       "ZVTCRASH: FatalRuntimeError \\(broken invariant\\)\n"},
      {ZVT::CrashType::HardAssert, "", "ZVTCRASH: HardAssert\n"},
      {ZVT::CrashType::OutOfMemory, nullptr, "ZVTCRASH: OutOfMemory\n"},
      {static_cast<ZVT::CrashType>(42), "x", "ZVTCRASH: InvalidFault \\(x\\)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EXIT(ZVT::crash(c.type, c.detail), KilledBySignal(SIGTRAP), c.expected);
  }
  // Without a name the detail is dropped too. The anchors make the bare line the whole of standard
  // error.
  EXPECT_EXIT(ZVT::crashWithName("", "ignored"), KilledBySignal(SIGTRAP), "^ZVTCRASH\n$");
  EXPECT_EXIT(ZVT::crashWithName(nullptr, nullptr), KilledBySignal(SIGTRAP), "^ZVTCRASH\n$");
  EXPECT_STREQ(ZVT::crashTypeName(ZVT::CrashType::RenderViewNullGraphics),
               "RenderViewNullGraphics");
  EXPECT_STREQ(ZVT::crashTypeName(static_cast<ZVT::CrashType>(11)), "InvalidFault");
}

TEST_F(FatalPath, TellsTheHookAndLogsBeforeStopping) {
  // Runs in the child, so the hook and sink are installed just before the crash that uses them.
  auto run = [](const char* detail) {
    ZVT::setCrashCallback([](const char* name, const char* d) {
      std::fprintf(stderr, "hook(%s|%s)\n", name, d != nullptr ? d : "null");
    });
    FLog::setLogCallback(&lineToStderr);
    ZVT::crash(ZVT::CrashType::HardAssert, detail);
  };
  // One pattern spans all three outputs and so fixes their order: hook, log sink, then the plain
  // line.
  EXPECT_EXIT(run(""), KilledBySignal(SIGTRAP),
              "hook\\(HardAssert\\|\\)\nsink\\[Unknown\\]: [^ ]+,6 \\[LOGCHANNELS \\+ 1\\] "
              "ZVTCRASH: HardAssert\nZVTCRASH: HardAssert\n");
  EXPECT_EXIT(run("why"), KilledBySignal(SIGTRAP),
              "hook\\(HardAssert\\|why\\)\nsink\\[Unknown\\]: [^ ]+,6 \\[LOGCHANNELS \\+ 1\\] "
              "ZVTCRASH: HardAssert \\(why\\)\nZVTCRASH: HardAssert \\(why\\)\n");
}

TEST_F(FatalPath, WithoutSinksTheCrashLineLandsInRingZero) {
  auto run = [] {
    // The trap is synchronous on this thread: its handler can read the ring.
    std::signal(SIGTRAP, [](int) {
      FLog::replayLogHistory([](uint32_t, const char*, const char* message,
                                double) { std::fprintf(stderr, "ring0: %s\n", message); },
                             0);
      std::fflush(stderr);
      // Ends the child here with a code of its own; returning would resume after the trap and
      // reach abort().
      std::_Exit(3);
    });
    ZVT::crash(ZVT::CrashType::HardAssert, "no sink");
  };
  // The crash line comes first because it is written before the trap whose handler replays the
  // ring. The expected ring text stops after 39 characters, so it lacks the "(no sink)" that
  // standard error shows.
  EXPECT_EXIT(
      run(), ::testing::ExitedWithCode(3),
      "ZVTCRASH: HardAssert \\(no sink\\)\nring0: \\[LOGCHANNELS \\+ 1\\] ZVTCRASH: HardAssert \n");
}

TEST_F(FatalPath, ForceTerminateAbortsOnlyOnceFlagsAreLoaded) {
  auto run = [](bool loaded, bool force) {
    if (loaded) Flag::setFlagsLoaded();
    FFlag::DebugForceTerminateOnZvtCrash.word = force ? 1 : 0;
    ZVT::crash(ZVT::CrashType::FatalRuntimeError, "forced");
  };
  EXPECT_EXIT(run(true, true), KilledBySignal(SIGABRT), "ZVTCRASH: FatalRuntimeError \\(forced\\)");
  // The flag is on but must be ignored: its value is consulted only after the flags count as
  // loaded.
  EXPECT_EXIT(run(false, true), KilledBySignal(SIGTRAP),
              "ZVTCRASH: FatalRuntimeError \\(forced\\)");
  EXPECT_EXIT(run(true, false), KilledBySignal(SIGTRAP),
              "ZVTCRASH: FatalRuntimeError \\(forced\\)");
}

TEST_F(FatalPath, AHookThatThrowsLeavesTheProcessRunningWithItsContextRestored) {
  EXPECT_EQ(ZVT::getCrashContext(), nullptr);
  ZVT::setCrashCallback([](const char* name, const char*) {
    // Throwing here leaves crashWithName before the log line, the standard error line and the
    // trap. The context is non-null at this point, so it can be appended to the string.
    throw std::runtime_error(std::string(name) + "/" + ZVT::getCrashContext());
  });
  std::string seen;
  try {
    ZVT::crashWithContext(ZVT::CrashType::UnhandledException, "NSInvalidArgumentException", "why");
  } catch (const std::runtime_error& e) {
    seen = e.what();
  }
  // Removes the hook from the test process; the non-null result shows it had stayed installed
  // through the throw.
  EXPECT_EQ(ZVT::setCrashCallback(nullptr) != nullptr, true);
  EXPECT_EQ(seen, "UnhandledException/NSInvalidArgumentException");
  EXPECT_EQ(ZVT::getCrashContext(), nullptr);
  EXPECT_EQ(ZVT::getCrashCallback(), nullptr);
}

TEST_F(FatalPath, ACrashInsideTheHookStopsInsteadOfRecursing) {
  auto run = [] {
    ZVT::setCrashCallback([](const char*, const char* detail) {
      ZVT::crash(ZVT::CrashType::HardAssert, (std::string("inner of ") + detail).c_str());
    });
    ZVT::crash(ZVT::CrashType::SoftAssert, "outer");
  };
  // The inner crash runs at depth 2, skips hook and log, and stops the process, so the outer
  // "SoftAssert" line must not appear.
  EXPECT_EXIT(run(), KilledBySignal(SIGTRAP), "^ZVTCRASH: HardAssert \\(inner of outer\\)\n$");
}

struct NotAnException {};

// An exception leaving a noexcept function ends in std::terminate with the
// exception current, as an uncaught one does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
template <typename T>
void throwThroughNoexcept(T value) {
  // Taking the value by copy turns a string literal into const char*, the type the handler
  // catches.
  [&]() noexcept { throw value; }();
}
#pragma GCC diagnostic pop

TEST_F(FatalPath, UncaughtExceptionsEndThroughTheTerminateHandler) {
  EXPECT_EXIT(throwThroughNoexcept(7), KilledBySignal(SIGTRAP),
              "ZVTCRASH: UnhandledException \\(Error code thrown: 7\\)");
  // No exception is current here, which is what selects ExplicitTerminate.
  EXPECT_EXIT(std::terminate(), KilledBySignal(SIGTRAP), "ZVTCRASH: ExplicitTerminate\n");
  EXPECT_EXIT(throwThroughNoexcept(std::runtime_error("disk on fire")), KilledBySignal(SIGTRAP),
              "ZVTCRASH: UnhandledException \\(St13runtime_error disk on fire\\)");
  // bad_alloc is also a std::exception; the expected OutOfMemory holds only while the handler
  // catches it first.
  EXPECT_EXIT(throwThroughNoexcept(std::bad_alloc()), KilledBySignal(SIGTRAP),
              "ZVTCRASH: OutOfMemory \\(St9bad_alloc\\)");
  EXPECT_EXIT(throwThroughNoexcept(std::string("a thrown string")), KilledBySignal(SIGTRAP),
              "ZVTCRASH: UnhandledException \\(a thrown string\\)");
  EXPECT_EXIT(throwThroughNoexcept("a thrown literal"), KilledBySignal(SIGTRAP),
              "ZVTCRASH: UnhandledException \\(a thrown literal\\)");
  EXPECT_EXIT(throwThroughNoexcept(NotAnException{}), KilledBySignal(SIGTRAP),
              "ZVTCRASH: UnhandledException\n");
}

// Not derived from std::exception, so it gets past that handler and reaches the boost::exception
// one.
struct BoostFailure : virtual boost::exception {};
using FailureCode = boost::error_info<struct FailureCodeTag, int>;

TEST_F(FatalPath, BoostExceptionsCarryTheirDiagnosticText) {
  auto run = [] { throwThroughNoexcept(BoostFailure() << FailureCode(31)); };
  EXPECT_EXIT(run(), KilledBySignal(SIGTRAP),
              "ZVTCRASH: UnhandledException \\(.*BoostFailureE .*FailureCodeTag.* = 31");
}

}  // namespace
