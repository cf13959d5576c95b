#include "platform/futex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ZVT::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Futex, DifferentValueReturnsAtOnce) {
  std::atomic<uint32_t> word{5};
  for (uint64_t timeout : {kFutexNoTimeout, uint64_t{10'000'000}})
    EXPECT_EQ(futexWait(&word, 4, timeout), FutexResult::kValueChanged) << timeout;
}

TEST(Futex, TimeoutRunsOut) {
  std::atomic<uint32_t> word{0};
  const auto start = Clock::now();
  FutexResult result = futexWait(&word, 0, 3000);
  // A spurious wake-up is allowed by the contract; retrying once suffices.
  if (result == FutexResult::kWoken) result = futexWait(&word, 0, 3000);
  EXPECT_EQ(result, FutexResult::kTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(3000));
}

TEST(Futex, WakeReportsWhomItWoke) {
  std::atomic<uint32_t> word{0};
  EXPECT_EQ(futexWakeOne(&word), 0);
  EXPECT_EQ(futexWakeAll(&word), 0);

  for (int waiters : {1, 3}) {
    std::vector<FutexResult> results(waiters, FutexResult::kTimedOut);
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
      threads.emplace_back([&, i] { results[i] = futexWait(&word, 0, 20'000'000); });
    // Each wake that reports a woken thread ended a real wait; keep going
    // until every waiter was woken that way.
    int woken = 0;
    while (woken < waiters) {
      const int n = waiters == 1 ? futexWakeOne(&word) : futexWakeAll(&word);
      EXPECT_LE(n, waiters - woken);
      if (waiters == 1) {
        EXPECT_LE(n, 1);
      }
      woken += n;
      std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    for (FutexResult r : results) EXPECT_EQ(r, FutexResult::kWoken);
  }
}

TEST(Futex, WakeOneWakesOnlyOne) {
  std::atomic<uint32_t> word{0};
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      futexWait(&word, 0, 20'000'000);
      returned.fetch_add(1);
    });
  while (futexWakeOne(&word) == 0) std::this_thread::yield();
  while (returned.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The other waiter is still blocked (or not even waiting yet).
  EXPECT_EQ(returned.load(), 1);
  while (returned.load() < 2) {
    futexWakeOne(&word);
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
}

void ignoreSignal(int) {}

TEST(Futex, SignalInterruptsAWait) {
  struct sigaction action = {};
  action.sa_handler = &ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait must come back
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<uint32_t> word{0};
  std::atomic<bool> finished{false};
  FutexResult result = FutexResult::kWoken;
  std::thread thread([&] {
    result = futexWait(&word, 0, 20'000'000);
    finished.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A signal that lands before the wait begins is lost on the handler; keep
  // sending until the wait has ended.
  while (!finished.load()) {
    pthread_kill(thread.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread.join();
  EXPECT_EQ(result, FutexResult::kInterrupted);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace ZVT::platform
