/*
 * Exercises adding, removing and notifying, each test in a child process, because the observer
 * list, the loaded state of the flags and the flag word are process-wide and would leak from one
 * test to the next. Each child body sets up the flags, registers observers, checks what the
 * notifications did, and leaves through `_Exit(0)`, the code that the parent expects.
 */
#include "base/flags/native_log_observers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/log_test_util.h"

namespace ZVT::Log {
namespace {

class NativeLogObserversProcess : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // fork, so the child starts with no lock, no list and flags not loaded.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const FLog::Channel kChannel{6 | (3 << 8), "Observed"};

TEST_F(NativeLogObserversProcess, ReachObserversOnlyWhileTheFlagIsOnAndInOrder) {
  EXPECT_EXIT(
      {
        std::vector<std::string> seen;
        // Nothing was ever added: no list, no lock.
        ZVT_CHILD_CHECK(!notifyNativeLogObservers(kChannel, 4, "before"));
        auto first = addNativeLogObserver([&](FLog::Channel c, uint8_t s, const char* line) {
          seen.push_back(std::string("1:") + c.name + ":" + std::to_string(s) + ":" + line);
        });
        auto second = addNativeLogObserver([&](FLog::Channel, uint8_t, const char* line) {
          // The prefixes tell the observers apart and show the calling order, which is the order
          // of adding: `1:` must come before `2:`.
          seen.push_back(std::string("2:") + line);
        });
        // Flags not loaded, then loaded with the flag off.
        ZVT_CHILD_CHECK(!notifyNativeLogObservers(kChannel, 4, "x"));
        Flag::setFlagsLoaded();
        ZVT_CHILD_CHECK(!notifyNativeLogObservers(kChannel, 4, "x"));
        ZVT_CHILD_CHECK(seen.empty());
        FFlag::DebugKZBundlerNativeLogs.word = 1;
        ZVT_CHILD_CHECK(notifyNativeLogObservers(kChannel, 4, "line"));
        ZVT_CHILD_CHECK(seen.size() == 2 && seen[0] == "1:Observed:4:line" && seen[1] == "2:line");

        // A handle that is not in the list changes nothing.
        removeNativeLogObserver(std::make_shared<const NativeLogObserver>());
        seen.clear();
        ZVT_CHILD_CHECK(notifyNativeLogObservers(kChannel, 4, "again"));
        ZVT_CHILD_CHECK(seen.size() == 2);

        removeNativeLogObserver(first);
        seen.clear();
        ZVT_CHILD_CHECK(notifyNativeLogObservers(kChannel, 4, "one"));
        ZVT_CHILD_CHECK(seen.size() == 1 && seen[0] == "2:one");
        // Removing the only observer leaves no list.
        removeNativeLogObserver(second);
        seen.clear();
        ZVT_CHILD_CHECK(!notifyNativeLogObservers(kChannel, 4, "none"));
        ZVT_CHILD_CHECK(seen.empty());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeLogObserversProcess, AnObserversOwnLineDoesNotComeBack) {
  EXPECT_EXIT(
      {
        Flag::setFlagsLoaded();
        FFlag::DebugKZBundlerNativeLogs.word = 1;
        int calls = 0;
        bool nested = true;
        auto handle = addNativeLogObserver([&](FLog::Channel c, uint8_t s, const char*) {
          // The nested call finds the mark set by the outer one and returns false before it
          // reaches the list, so `calls` rises by one per outer line instead of recursing.
          ++calls;
          // `nested` starts as true, so the later check also fails if this assignment never ran.
          nested = notifyNativeLogObservers(c, s, "from the observer");
        });
        ZVT_CHILD_CHECK(notifyNativeLogObservers(kChannel, 4, "outer"));
        ZVT_CHILD_CHECK(calls == 1 && !nested);
        // The flag is clear again after the notification.
        ZVT_CHILD_CHECK(notifyNativeLogObservers(kChannel, 4, "outer"));
        ZVT_CHILD_CHECK(calls == 2);
        removeNativeLogObserver(std::move(handle));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Three threads notify without pause while the main thread makes 2000 add and remove pairs, so
// list copies race with list swaps. The result of a notification is ignored there, since its
// try-lock may fail at any time.
TEST_F(NativeLogObserversProcess, AddingAndRemovingWhileOtherThreadsNotifyIsSafe) {
  EXPECT_EXIT(
      {
        Flag::setFlagsLoaded();
        FFlag::DebugKZBundlerNativeLogs.word = 1;
        std::atomic<int> calls{0};
        std::atomic<bool> stop{false};
        auto keep = addNativeLogObserver([&](FLog::Channel, uint8_t, const char*) { ++calls; });
        std::vector<std::thread> notifiers;
        for (int t = 0; t < 3; ++t)
          notifiers.emplace_back([&] {
            while (!stop.load()) notifyNativeLogObservers(kChannel, 4, "busy");
          });
        // The notifiers are running before the observers come and go; on a
        // loaded machine they may start only after a short loop is over.
        for (int wait = 0; wait < 10000 && calls.load() == 0; ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 2000; ++i) {
          // A notifier may still call this observer after the removal, from a list it copied
          // earlier; `calls` is therefore atomic and outlives the joins.
          auto handle = addNativeLogObserver([&](FLog::Channel, uint8_t, const char*) { ++calls; });
          removeNativeLogObserver(std::move(handle));
        }
        stop.store(true);
        for (auto& t : notifiers) t.join();
        ZVT_CHILD_CHECK(calls.load() > 0);
        removeNativeLogObserver(std::move(keep));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZVT::Log
