/*
 * Checks that macro-defined flags are registered and hold their compiled-in values, that a log
 * line is built only for an open channel, and that string flags stay readable during process exit.
 * The first test looks up registration records by name and compares them with the flag variables.
 * The second installs a log callback that collects lines in a shared vector. The third runs in a
 * child process, where a detached thread keeps reading string flags while the exit proceeds.
 */
#include "base/flags/fast_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/flags/zvt_assert.h"

ZVT_DECLARE_DFFLAG(FastLogZeroSargBuffer)

ZVT_FFLAG(TestBoolOn, true)
ZVT_DFINT(TestIntNegative, -1)
ZVT_DFSTRING(TestStringDefault, "compiled-in text")
ZVT_FSTRING(TestStringReadAtExit, "read while the process exits")
ZVT_FSTRING(TestEmptyStringReadAtExit, "")
ZVT_FLOG(TestChannelOn, 6, 3)
ZVT_DFLOG(TestChannelOff, 0, 3)

namespace {

const FLog::FlagRegistrationRecord* find(const std::string& name) {
  // Null entries in the record range are skipped before the name is read.
  for (auto p = FLog::registrationRecordsBegin(); p != FLog::registrationRecordsEnd(); ++p)
    if (*p != nullptr && name == (*p)->name) return *p;
  return nullptr;
}

TEST(FastFlags, RecordsLandInTheLinkerSection) {
  struct Case {
    const char* name;
    uint32_t scope;
    uint8_t type;
    const void* storage;
  };
  const Case cases[] = {
      {"TestBoolOn", FLog::F, FLog::kStorageFFlag, &FFlag::TestBoolOn},
      {"TestIntNegative", FLog::DF, FLog::kStorageFInt, &DFInt::TestIntNegative},
      {"TestChannelOn", FLog::F, FLog::kStorageFLog, &FLog::TestChannelOn},
      {"TestChannelOff", FLog::DF, FLog::kStorageFLog, &DFLog::TestChannelOff},
      {"TestStringDefault", FLog::DF, FLog::kStorageFString, &DFString::TestStringDefault},
      // The flags of the log core and the fatal path.
      {"DisabledAsserts", FLog::F, FLog::kStorageFString, &FString::DisabledAsserts},
      {"DebugForceTerminateOnZvtCrash", FLog::F, FLog::kStorageFFlag,
       &FFlag::DebugForceTerminateOnZvtCrash},
      {"FastLogZeroSargBuffer", FLog::DF, FLog::kStorageFFlag, &DFFlag::FastLogZeroSargBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FLog::FlagRegistrationRecord* r = find(c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nameLength, std::string(c.name).size());
    EXPECT_EQ(r->scope, c.scope);
    EXPECT_EQ(r->storageType, c.type);
    // Equal addresses show that the record refers to the flag variable itself and not to a copy.
    EXPECT_EQ(r->storage, c.storage);
  }
  EXPECT_TRUE(FFlag::TestBoolOn.get());
  EXPECT_EQ(static_cast<int32_t>(DFInt::TestIntNegative), -1);
  EXPECT_EQ(DFInt::TestIntNegative.zero, 0u);
  // The level sits in the low byte and the severity limit in the next one: 6 and 3 give 0x0306.
  EXPECT_EQ(FLog::TestChannelOn.value, 0x0306u);
  EXPECT_EQ(DFString::TestStringDefault.value(), "compiled-in text");
  EXPECT_EQ(FString::DisabledAsserts.value(), "");
  EXPECT_FALSE(FFlag::DebugForceTerminateOnZvtCrash.get());
  EXPECT_FALSE(DFFlag::FastLogZeroSargBuffer.get());
}

// Lives at namespace scope so that the log callback, a lambda without captures, can reach it.
std::vector<std::string> g_lines;

TEST(FastLog, LinesReachTheCallbackOnlyForOpenChannels) {
  FLog::setLogCallback([](uint64_t, const char*, const char* line) { g_lines.push_back(line); });
  g_lines.clear();  // the legal notice
  int evaluated = 0;
  // Counts how often an argument is computed, which is how the test sees that a closed channel
  // skips it.
  auto arg = [&] { return ++evaluated; };
  FLOG_FMT(DFLog::TestChannelOff, FLog::LogSeverity::Error, "[DFLog::TestChannelOff] {}", arg());
  FLOG_FMT(FLog::TestChannelOn, FLog::LogSeverity::Info, "[FLog::TestChannelOn] {}",
           arg());  // above threshold
  EXPECT_EQ(evaluated, 0) << "a closed channel builds no argument";
  FLOG_FMT(FLog::TestChannelOn, FLog::LogSeverity::Warning, "[FLog::TestChannelOn] value {}", 42);
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the callback installed.
  FLog::setLogCallback(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find(",6,Warning [FLog::TestChannelOn] value 42"), std::string::npos)
      << g_lines[0];
}

// A frame loop or a worker may still read flags while the process exits
// and static destructors run: a string flag's text (and the shared empty
// text) must still be there. Under AddressSanitizer a freed text is a
// use-after-free report and a failed exit; a watchdog bounds the child.
TEST(FastFlagsDeathTest, StringFlagsStayReadableWhileTheProcessExits) {
  const auto exitWhileReading = [] {
    // The watchdog starts first. Its exit code 3 differs from the expected 0, so a hang fails the
    // test.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      std::_Exit(3);
    }).detach();
    std::atomic<bool> reading{false};
    // Capturing the local by reference works because std::exit does not unwind the stack, so the
    // object is not destroyed under the reader.
    std::thread([&reading] {
      size_t total = 0;
      for (;;) {
        total += FString::TestStringReadAtExit.value().size();
        total += FString::TestEmptyStringReadAtExit.value().size();
        // Set after both texts were read, so the exit starts only with the reader already at work.
        reading.store(true, std::memory_order_release);
        if (total == 0) std::_Exit(4);
      }
    }).detach();
    while (!reading.load(std::memory_order_acquire)) std::this_thread::yield();
    std::exit(0);
  };
  EXPECT_EXIT(exitWhileReading(), testing::ExitedWithCode(0), "");
}

}  // namespace
