#include "platform/gui/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/gui.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the loop on this thread until `done` or the bound passes; whether
// `done` came.
bool runLoopUntil(const std::atomic<bool>& done, milliseconds bound) {
  const auto end = steady_clock::now() + bound;
  while (!done.load() && steady_clock::now() < end) ZVT::gui::processPendingEvents();
  return done.load();
}

TEST(MainQueueTest, AsyncWorkRunsOnTheLoopInTheOrderQueued) {
  ZVT::gui::markMainThread();
  std::vector<int> order;
  std::atomic<bool> done{false};
  for (int i = 0; i < 5; ++i) ZVT::gui::dispatchAsyncMain([&order, i] { order.push_back(i); });
  ZVT::gui::dispatchAsyncMain([&] { done.store(true); });
  // Queued work never runs inside the caller, even on the main thread.
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(runLoopUntil(done, milliseconds(5000)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainQueueTest, SyncWorkFromAnotherThreadRunsOnTheMainThreadAndWaits) {
  ZVT::gui::markMainThread();
  const std::thread::id main = std::this_thread::get_id();
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> waiterSeen{false};
  std::thread other([&] {
    EXPECT_FALSE(ZVT::gui::onMainThread());
    const std::thread::id self = std::this_thread::get_id();
    ZVT::gui::dispatchSyncMain([&] {
      ranOnMain.store(std::this_thread::get_id() == main && ZVT::gui::onMainThread());
      // While its work runs, the caller is known to wait on the main queue.
      waiterSeen.store(ZVT::gui::waitsOnMainQueue(self) &&
                       !ZVT::gui::waitsOnMainQueue(std::this_thread::get_id()));
    });
    // The work has run by the time the call returns.
    EXPECT_TRUE(ranOnMain.load());
    EXPECT_FALSE(ZVT::gui::waitsOnMainQueue(self));
    returned.store(true);
  });
  EXPECT_TRUE(runLoopUntil(returned, milliseconds(5000)));
  other.join();
  EXPECT_TRUE(ranOnMain.load());
  EXPECT_TRUE(waiterSeen.load());
}

TEST(MainQueueTest, SyncWorkOnTheMainThreadRunsAtOnce) {
  ZVT::gui::markMainThread();
  bool ran = false;
  ZVT::gui::dispatchSyncMain([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MainQueueTest, AWatchedSignalRunsItsHandlerFromTheLoopInsteadOfEndingTheProcess) {
  ZVT::gui::markMainThread();
  std::atomic<int> calls{0};
  std::atomic<bool> seen{false};
  ZVT::gui::watchSignal(SIGUSR2, [&] {
    calls.fetch_add(1);
    seen.store(true);
  });
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(runLoopUntil(seen, milliseconds(5000)));
  seen.store(false);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(runLoopUntil(seen, milliseconds(5000)));
  EXPECT_EQ(calls.load(), 2);
}

TEST(MainQueueTest, ASignalWatchedOnItsOwnThreadIsHandledWhileTheLoopDoesNotRun) {
  ZVT::gui::markMainThread();
  std::atomic<bool> seen{false};
  std::atomic<bool> offMain{false};
  ZVT::gui::watchSignalOnOwnThread(SIGHUP, [&] {
    offMain.store(!ZVT::gui::onMainThread());
    seen.store(true);
  });
  ASSERT_EQ(::raise(SIGHUP), 0);
  // The main thread only waits: it never runs the loop.
  const auto end = steady_clock::now() + milliseconds(5000);
  while (!seen.load() && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(seen.load());
  EXPECT_TRUE(offMain.load());
}

}  // namespace
