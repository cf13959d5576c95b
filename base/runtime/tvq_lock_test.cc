/*
 * Checks the mutex, its holder, the condition and the once-call from kernel routines, and in
 * places from ordinary threads competing with them. The routines capture the test's locals by
 * reference, so every spawned handle is joined before those locals go out of scope, and a result
 * is read after that join unless it is atomic. Ordering is forced through the mutex word, atomics
 * or the lock itself; sleeps widen a window or pace a polling loop. Times are in microseconds, and
 * the waits that are expected to succeed have deadlines far beyond the time they need.
 */
#include "base/runtime/tvq_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/tasks/kernel.h"

namespace {

// Starts a routine running `f` and returns its handle. The caller has to join the handle, because
// the callables passed here refer to the caller's stack.
template <typename F>
STM::Handle spawn(F&& f, uint8_t mode = 0) {
  STM::Callable c;
  STM::Callable::make(&c, std::forward<F>(f));
  STM::Handle h = 0;
  STM::Thread::start(&h, "tvq-test", c, 65536, mode, nullptr, STM::Thread::kFlagNoAutoPlace);
  return h;
}

TEST(TvqMutex, UncontendedUseKeepsOneWordAndNoKernelObject) {
  TVQ::Mutex m("Test");
  EXPECT_EQ(m.word(), 1u);
  m.lock();
  EXPECT_EQ(m.word(), 3u);
  EXPECT_FALSE(m.tryLock()) << "a held word of 3 answers false at once";
  m.unlock();
  EXPECT_EQ(m.word(), 1u);
  EXPECT_TRUE(m.tryLock());
  m.unlock();
  EXPECT_EQ(m.word(), 1u);
}

TEST(TvqMutex, ContentionInstallsAKernelObjectThatStays) {
  TVQ::Mutex m("Test");
  m.lock();
  std::atomic<bool> got{false};
  STM::Handle waiter = spawn([&] {
    m.lock();
    got = true;
    m.unlock();
  });
  while (m.word() == 3) STM::KernelApi::sleepFor(500);
  // The loop above ends once the waiter has replaced 3. This routine still owns the lock, so the
  // waiter cannot have entered and `got` must be false.
  const uint64_t handle = m.word();
  EXPECT_EQ(handle & 1, 0u) << "a waiter turned the word into a kernel handle";
  EXPECT_FALSE(got.load());
  m.unlock();
  STM::Thread::join(&waiter);
  EXPECT_TRUE(got.load());
  EXPECT_EQ(m.word(), handle) << "the handle stays until the mutex is destroyed";
  EXPECT_TRUE(m.tryLock());
  m.unlock();
}

TEST(TvqMutex, TimedLockOnAHeldMutexTimesOut) {
  TVQ::Mutex m("Test");
  m.lock();
  bool took = true;
  // Waits 10 ms on a mutex that is held throughout. `took` starts as true so that a routine that
  // never wrote it would fail the check, and the join makes reading the plain bool sound.
  STM::Handle h = spawn([&] { took = m.tryLockFor(10000); });
  STM::Thread::join(&h);
  EXPECT_FALSE(took);
  m.unlock();
  EXPECT_TRUE(m.tryLockFor(1000));
  m.unlock();
}

TEST(TvqMutex, ExclusionUnderContentionOfRoutinesAndThreads) {
  TVQ::Mutex m("Test");
  // Deliberately not atomic: if two holders ever overlapped, lost increments would leave the total
  // short.
  uint64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 3000; ++i) {
      TVQ::UniqueLock<TVQ::Mutex> lock(m);
      ++counter;
    }
  };
  std::vector<STM::Handle> routines;
  // Half the routines run in mode 0 and half in mode 1, so both kinds meet the two threads on one
  // mutex.
  for (int i = 0; i < 16; ++i) routines.push_back(spawn(work, i % 2));
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  for (auto& r : routines) STM::Thread::join(&r);
  // 16 routines and 2 threads make 18 workers, so the total is 18 * 3000 = 54000.
  EXPECT_EQ(counter, 18u * 3000);
}

TEST(TvqUniqueLock, ModesAndRelease) {
  TVQ::Mutex m("Test");
  {
    TVQ::UniqueLock<TVQ::Mutex> deferred(m, 2);
    EXPECT_FALSE(deferred.owns());
    EXPECT_TRUE(deferred.tryLock());
    // `deferred` holds the mutex by now, so the try mode fails and leaves a holder that owns
    // nothing and unlocks nothing.
    TVQ::UniqueLock<TVQ::Mutex> tried(m, 3);
    EXPECT_FALSE(tried.owns());
    TVQ::UniqueLock<TVQ::Mutex> moved(std::move(deferred));
    EXPECT_TRUE(moved.owns());
    // Reading the moved-from holder is defined here: the move constructor exchanges its word for
    // 0.
    EXPECT_FALSE(deferred.owns());
    TVQ::Mutex* released = moved.release();
    EXPECT_EQ(released, &m);
    EXPECT_EQ(m.word(), 3u) << "release does not unlock";
    // Takes over the lock that release() left held. At the end of the scope this is the one holder
    // with the owned bit set, so the mutex is unlocked once and the word returns to 1.
    TVQ::UniqueLock<TVQ::Mutex> adopted(m, 1);
    EXPECT_TRUE(adopted.owns());
  }
  EXPECT_EQ(m.word(), 1u);
}

// Each statement runs in a child process, whose standard error must match the pattern; the
// parentheses are escaped because the pattern is a regular expression.
TEST(TvqUniqueLockDeath, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        TVQ::Mutex m("Test");
        TVQ::UniqueLock<TVQ::Mutex> l(m, 2);
        l.unlock();
      },
      "TVQ PANIC: Condition failed: s.owned\\(\\)");
  EXPECT_DEATH(
      {
        TVQ::Mutex m("Test");
        TVQ::UniqueLock<TVQ::Mutex> l(m);
        l.lock();
      },
      "TVQ PANIC: Condition failed: s.ptr\\(\\) && !s.owned\\(\\)");
  EXPECT_DEATH(
      {
        TVQ::UniqueLock<TVQ::Mutex> empty;
        empty.lock();
      },
      "Condition failed: s.ptr\\(\\) && !s.owned\\(\\)");
}

TEST(TvqCondition, GenerationDetectsANotifyBeforeParking) {
  TVQ::Condition cv("TestWake");
  TVQ::Mutex m("Test");
  bool ready = false;
  STM::Handle waiter = spawn([&] {
    TVQ::UniqueLock<TVQ::Mutex> lock(m);
    while (!ready) {
      // Read while the lock is held and before it is released. A notify that arrives between the
      // unlock and the wait changes the generation, so the predicate already holds and the wake-up
      // is not lost.
      const uint64_t seen = cv.getGeneration();
      lock.unlock();
      cv.wait([&] { return cv.getGeneration() != seen; });
      lock.lock();
    }
  });
  STM::KernelApi::sleepFor(5000);
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(m);
    // Set under the lock and before the notify, so a waiter that re-takes the lock after waking
    // sees true.
    ready = true;
  }
  cv.notifyAll();
  STM::Thread::join(&waiter);
  EXPECT_GE(cv.getGeneration(), 1u);
  EXPECT_TRUE(cv.waitFor(2000, [] { return false; })) << "times out";
  EXPECT_FALSE(cv.waitFor(2000, [] { return true; }));
}

// The predicate wait under a held lock, as the profiler's and the HTTP
// client's waiters use it. How the other side changes the state decides
// what the wait sees; every wait has a deadline of its own.
TEST(TvqCondition, PredicateWaitUnderALock) {
  enum class Other { kNothing, kSetsAndNotifies, kSetsWithoutNotifying };
  struct Case {
    const char* what;
    bool holdsAtOnce;
    Other other;
    uint64_t deadlineMicros;
    bool result;
    bool reachesDeadline;
  };
  const Case cases[] = {
      {"holds at once: no wait", true, Other::kNothing, 5'000'000, true, false},
      {"never holds: false at the deadline", false, Other::kNothing, 20'000, false, true},
      {"set and notified: true before the deadline", false, Other::kSetsAndNotifies, 5'000'000,
       true, false},
      {"set unnotified: seen when the deadline passes", false, Other::kSetsWithoutNotifying,
       100'000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVQ::Condition cv("TestWake");
    TVQ::Mutex m("Test");
    bool ready = c.holdsAtOnce;
    int checks = 0;
    bool lockHeldAtEveryCheck = true;
    // Raised while the waiter holds the lock. The other routine can then take the lock no earlier
    // than the waiter's release of it inside the wait.
    std::atomic<bool> waiting{false};
    STM::Handle other = 0;
    if (c.other != Other::kNothing) {
      other = spawn([&] {
        while (!waiting.load()) STM::KernelApi::sleepFor(200);
        STM::KernelApi::sleepFor(5000);
        TVQ::UniqueLock<TVQ::Mutex> lock(m);  // taken only while the waiter parks
        ready = true;
        lock.unlock();
        if (c.other == Other::kSetsAndNotifies) cv.notifyAll();
      });
    }
    const uint64_t start = TVQ::getMonotonicTimeMicros();
    const uint64_t deadline = start + c.deadlineMicros;
    bool result = false;
    {
      TVQ::UniqueLock<TVQ::Mutex> lock(m);
      waiting.store(true);
      result = cv.waitUntilLocked(lock, deadline, [&] {
        ++checks;
        lockHeldAtEveryCheck = lockHeldAtEveryCheck && lock.owns();
        return ready;
      });
      EXPECT_TRUE(lock.owns());
    }
    const uint64_t end = TVQ::getMonotonicTimeMicros();
    if (other != 0) STM::Thread::join(&other);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(lockHeldAtEveryCheck);
    if (c.holdsAtOnce) {
      // The predicate is called before any parking, so a condition that already holds costs
      // exactly one check.
      EXPECT_EQ(checks, 1);
    }
    if (c.reachesDeadline) {
      // In the unnotified case `ready` turns true after about 5 ms, but nothing wakes the waiter
      // until 100 ms; the last predicate call then makes the result true despite the timeout.
      EXPECT_GE(end, deadline);
    } else {
      EXPECT_LT(end, deadline);
    }
  }
}

// The plain form waits once: a notify ends it with false, a deadline with
// true, and the lock is held again on return either way.
TEST(TvqCondition, OneWaitUnderALock) {
  TVQ::Condition cv("TestWake");
  TVQ::Mutex m("Test");
  TVQ::UniqueLock<TVQ::Mutex> lock(m);
  const uint64_t start = TVQ::getMonotonicTimeMicros();
  EXPECT_TRUE(cv.waitUntilWithLock(lock, start + 10'000));
  EXPECT_GE(TVQ::getMonotonicTimeMicros(), start + 10'000);
  EXPECT_TRUE(lock.owns());

  STM::Handle notifier = spawn([&] {
    // The lock is free only once the waiter has read the generation and
    // released it, so this notify can only come after that read.
    TVQ::UniqueLock<TVQ::Mutex> inner(m);
    inner.unlock();
    cv.notifyOne();
  });
  EXPECT_FALSE(cv.waitUntilWithLock(lock, TVQ::getMonotonicTimeMicros() + 5'000'000));
  EXPECT_TRUE(lock.owns());
  lock.unlock();
  STM::Thread::join(&notifier);
}

TEST(TvqCallOnce, RunsOnceAndAgainAfterAThrow) {
  TVQ::OnceFlag flag{0};
  std::atomic<int> runs{0};
  std::vector<STM::Handle> racers;
  for (int i = 0; i < 16; ++i)
    racers.push_back(spawn(
        [&] {
          TVQ::callOnce(flag, [&] {
            runs.fetch_add(1);
            // Keeps the first run going for 3 ms so that other racers arrive while the flag says
            // running and have to park.
            STM::KernelApi::sleepFor(3000);
          });
        },
        i % 2));
  for (auto& r : racers) STM::Thread::join(&r);
  EXPECT_EQ(runs.load(), 1);

  TVQ::OnceFlag throwing{0};
  int attempts = 0;
  auto body = [&] {
    if (++attempts == 1) throw std::runtime_error("first run fails");
  };
  EXPECT_THROW(TVQ::callOnce(throwing, body), std::runtime_error);
  // The throw put the flag back to 0, so the second call runs the body (attempts 2) and the third
  // finds the flag done and skips it.
  EXPECT_EQ(throwing.load(), 0u);
  TVQ::callOnce(throwing, body);
  EXPECT_EQ(attempts, 2);
  TVQ::callOnce(throwing, body);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
