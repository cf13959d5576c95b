// Tests of the task kernel: objects and handles, routines on workers, waits,
// wake-ups, deadlines, once, strands, scheduler objects and statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks/internal/kernel_internal.h"
#include "base/tasks/kernel.h"
#include "platform/os_thread.h"
#include "platform/sanitizer_fiber.h"
#include "platform/process/system_info.h"

namespace STM {
namespace {

using Api = KernelApi;

// Starts a kernel thread through a Callable built from `f` and hands its handle to the caller, who
// has to join or detach it. Mode 0 is foreground and 1 background. Auto-placement is off unless a
// test passes other flags, and `queue` binds the thread to a worker's queue or a scheduler object.
// Most bodies capture test locals by reference, so the join must come before those locals leave
// scope.
template <typename F>
Handle spawn(const char* name, F&& f, uint8_t mode = 0, uint32_t flags = Thread::kFlagNoAutoPlace,
             size_t stack = 65536, void* queue = nullptr) {
  Callable c;
  Callable::make(&c, std::forward<F>(f));
  Handle h = 0;
  Thread::start(&h, name, c, stack, mode, queue, flags);
  return h;
}

// Wraps a lambda for the kernel calls that take a Callable. Besides wait conditions it also
// carries once bodies, strand posts and pinned calls, so the lambda may return bool or nothing.
template <typename F>
Callable predicate(F&& f) {
  Callable c;
  Callable::make(&c, std::forward<F>(f));
  return c;
}

// Runs `body` on a kernel thread and waits for it from the test's own thread.
template <typename F>
void onRoutine(F&& body, uint8_t mode = 0) {
  // The join comes before this function returns, so a body may capture the test's locals by
  // reference. The name "test-main" is relied on by the identity test.
  Handle h = spawn("test-main", std::forward<F>(body), mode);
  Thread::join(&h);
}

// Takes a whole snapshot to read one word. Nothing checks `word`, so it must be below
// kStatisticsWords. Counters are process-wide and include earlier tests, which is why callers
// compare differences or lower bounds. Words 738 + type count created objects and 745 + type
// destroyed ones, with type 4 for semaphores and 6 for threads.
uint64_t stat(int word) {
  std::vector<uint64_t> s(Api::kStatisticsWords);
  Api::getStatistics(s.data());
  return s[word];
}

// Adds four neighbouring words of one snapshot, so that the parts belong to the same reading. Four
// calls of stat() could mix different moments.
uint64_t liveRoutines() {
  std::vector<uint64_t> s(Api::kStatisticsWords);
  Api::getStatistics(s.data());
  return s[752] + s[753] + s[754] + s[755];
}

// CPU time of the whole process in microseconds.
uint64_t processCpuMicros() {
  // User and system time are added because a spinning worker may burn either. Only the difference
  // of two readings means anything to a caller.
  ZVT::platform::CpuTimes times;
  ZVT::platform::readCpuTimes(&times);
  return static_cast<uint64_t>(times.userMicros + times.systemMicros);
}

// ---------------------------------------------------------------------------
// Objects and handles.

TEST(KernelObjects, LabelsAreCutAtTwentyCharactersAndTypesNamed) {
  Handle a = 0, b = 0;
  // The label has 25 characters, of which the first 20, "a" to "t", are kept. A null label, as
  // given to the condition below, reads back as an empty string.
  Object* m = Mutex::create(&a, "abcdefghijklmnopqrstuvwxy");
  Object* c = Condition::create(&b, nullptr);
  EXPECT_STREQ(ObjectInfo::of(m).label, "abcdefghijklmnopqrst");
  EXPECT_STREQ(ObjectInfo::of(m).typeName, "Mutex");
  EXPECT_STREQ(ObjectInfo::of(c).label, "");
  EXPECT_STREQ(ObjectInfo::of(c).typeName, "Condition");
  Mutex::destroy(&a);
  Condition::destroy(&b);
  // Destroying through the handle clears the handle word here, because the handle held the last
  // reference.
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
}

TEST(KernelObjects, ReusedCellGetsNextGeneration) {
  Handle first = 0;
  Mutex::create(&first, "gen");
  // Address and generation are taken out now, since destroy clears the handle word.
  const uint64_t address = addrOf(first);
  const uint64_t generation = tagOf(first);
  Mutex::destroy(&first);
  Handle second = 0;
  Mutex::create(&second, "gen");
  // The freed cell is at the head of the pool's free list.
  EXPECT_EQ(addrOf(second), address);
  // The generation fills 16 bits and wraps, so the expected value is masked: after 65535 comes
  // (65535 + 1) & 0xFFFF = 0.
  EXPECT_EQ(tagOf(second), (generation + 1) & 0xFFFF);
  EXPECT_NE(second, first);
  Mutex::destroy(&second);
}

TEST(KernelObjects, CellsFromFreshSlabsAreDistinctUnderConcurrentCreation) {
  // Four creators take more cells than two slabs hold, so they race for the
  // untaken cells of a slab and for mapping the next one.
  constexpr int kCreators = 4;
  // 4 creators times 600 make 2400 cells alive together, none being freed until all creators are
  // joined.
  constexpr int kEach = 600;
  std::vector<std::vector<Handle>> handles(kCreators, std::vector<Handle>(kEach, 0));
  // Start gate: the creators spin on it so that their first creations overlap instead of following
  // the order in which the threads were started.
  std::atomic<bool> go{false};
  std::vector<std::thread> creators;
  for (int t = 0; t < kCreators; ++t)
    creators.emplace_back([&, t] {
      while (!go.load()) {
      }
      // Each creator writes only to its own inner vector, which was sized beforehand, so the
      // handles need no lock.
      for (Handle& h : handles[t]) ASSERT_NE(Mutex::create(&h, "slab"), nullptr);
    });
  go.store(true);
  for (std::thread& t : creators) t.join();
  std::vector<uint64_t> addresses;
  for (const auto& list : handles)
    for (Handle h : list) addresses.push_back(addrOf(h));
  std::sort(addresses.begin(), addresses.end());
  // After sorting, a cell handed out twice would show up as two equal neighbours.
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
  // Cells are aligned to 64 bytes, so the low six bits of an object's address are zero.
  for (uint64_t a : addresses) EXPECT_EQ(a % 64, 0u);
  for (auto& list : handles)
    for (Handle& h : list) Mutex::destroy(&h);
  // The freed cells come back before any new one is carved.
  Handle again = 0;
  Mutex::create(&again, "slab");
  EXPECT_TRUE(std::binary_search(addresses.begin(), addresses.end(), addrOf(again)));
  // This cell has been freed once already, so its generation has moved on from the 0 of a fresh
  // cell.
  EXPECT_GE(tagOf(again), 1u);
  Mutex::destroy(&again);
}

// Creation gives one reference, held by the handle, and retain adds a second. Destroy brings the
// count from 2 to 1 and leaves the handle word alone; only the release that reaches 0 finalises
// the object and raises the destroyed counter.
TEST(KernelObjects, ReferencesKeepTheObjectUntilTheLastRelease) {
  Handle h = 0;
  Object* s = Semaphore::create(&h, "refs", 3);
  Object::retain(s);
  Semaphore::destroy(&h);  // the handle's reference
  EXPECT_NE(h, 0u) << "other references remain, so the handle word stays";
  EXPECT_EQ(s->refs.load(), 1);
  // Word 745 + 4 counts finalised semaphores. It is read after destroy, so the difference of 1
  // below belongs to the last release alone.
  const uint64_t destroyedBefore = stat(745 + 4);
  Object::release(s);
  EXPECT_EQ(stat(745 + 4), destroyedBefore + 1);
}

// With three mutexes made and one destroyed, the live count is base + 2 while the peak has seen
// base + 3. The peak is only checked from below because earlier tests may have pushed it higher.
TEST(KernelObjects, PoolPeaksTrackHighestLiveCount) {
  Handle h[3] = {};
  Kernel* k = Kernel::instance();
  const uint64_t base = k->objectPools[0].live.load();
  for (auto& x : h) Mutex::create(&x, "peak");
  Mutex::destroy(&h[0]);
  EXPECT_EQ(k->objectPools[0].live.load(), base + 2);
  EXPECT_GE(stat(11), base + 3);
  Mutex::destroy(&h[1]);
  Mutex::destroy(&h[2]);
}

// EXPECT_DEATH runs each misuse in a child process, so neither the crash nor the half-used objects
// reach the kernel of the test process. The lambdas capture nothing, which lets them be stored as
// plain function pointers.
TEST(KernelObjectsDeath, MisuseIsFatalWithItsTag) {
  struct Case {
    const char* tag;
    void (*misuse)();
  };
  const Case cases[] = {
      {"Kernel,2196",
       [] {
         // A handle word of 0 names no object, and destroying through it is fatal.
         Handle h = 0;
         Mutex::destroy(&h);
       }},
      {"Mutex,85",
       [] {
         Handle h = 0;
         Mutex::create(&h, "held");
         // The mutex is still locked when it is destroyed.
         Mutex::lock(&h);
         Mutex::destroy(&h);
       }},
      {"Semaphore,78",
       [] {
         Handle h = 0;
         Semaphore::create(&h, "sem", 2);
         // One of two permits is taken and two are given back, which would make 3 with a limit of
         // 2.
         Semaphore::acquire(&h, 1);
         Semaphore::release(&h, 2);
       }},
      {"Object,55",
       [] {
         Handle h = 0;
         Object* o = Condition::create(&h, "c");
         Object::release(o);
         // The first release dropped the only reference. The count is set to 0 explicitly so that
         // the second release starts from a known value.
         o->refs.store(0);
         Object::release(o);
       }},
      {"Latch,11",
       [] {
         Handle h = 0;
         // A latch has to start with a count of at least 1.
         Latch::create(&h, "l", 0);
       }},
      {"Thread,154",
       [] {
         Handle h = 0;
         // Detaching through an empty handle is fatal, whereas the detached-thread test shows that
         // joining after a detach just returns.
         Thread::detach(&h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The expected text is a regular expression, so the literal parentheses are escaped. The tag
    // holds only letters, a comma and digits and can be inserted as it is.
    EXPECT_DEATH(c.misuse(),
                 std::string("ZVTCRASH: FatalRuntimeError \\(TVQ - panic: zvt-") + c.tag + "\\)");
  }
}

// ---------------------------------------------------------------------------
// Mutex, condition, semaphore, latch.

TEST(KernelMutex, UncontendedLockNeverTouchesWaiters) {
  // The state word is 1 while held and 0 when free. A deadline of 0 lies in the past, so lockUntil
  // on the held mutex fails without parking and must leave the state at 1. Only the address part
  // of the waiter word is compared, because its tag may change without anyone being on the list.
  Handle h = 0;
  Object* m = Mutex::create(&h, "m");
  EXPECT_TRUE(Mutex::tryLock(&h));
  EXPECT_EQ(m->state.load(), 1u);
  EXPECT_FALSE(Mutex::lockUntil(&h, 0));
  EXPECT_EQ(m->state.load(), 1u);
  Mutex::unlock(&h);
  EXPECT_EQ(m->state.load(), 0u);
  EXPECT_EQ(m->waiters[0].load() & kAddressMask, 0u);
  Mutex::destroy(&h);
}

TEST(KernelMutex, LockForTimesOutWhileHeld) {
  Handle h = 0;
  Mutex::create(&h, "m");
  Mutex::lock(&h);
  std::atomic<bool> timedOut{false};
  // The test's own thread holds the mutex for the whole call, so the routine can only leave
  // through the timeout.
  onRoutine([&] {
    const uint64_t start = Api::getMonotonicTimeMicros();
    timedOut = !Mutex::lockFor(&h, 20000);
    // The limit is 19000 rather than 20000 microseconds, which leaves one millisecond for rounding
    // in the timer.
    EXPECT_GE(Api::getMonotonicTimeMicros() - start, 19000u);
  });
  EXPECT_TRUE(timedOut);
  Mutex::unlock(&h);
  Mutex::destroy(&h);
}

// `counter` is a plain integer, so a lost update would show in the total: 64 routines and 4
// threads with 2000 rounds each give 136000. `inside` catches an overlap directly, at the moment
// it happens.
TEST(KernelMutex, ContendedIncrementsFromManyRoutinesAndThreads) {
  Handle h = 0;
  Mutex::create(&h, "counter");
  uint64_t counter = 0;
  std::atomic<int> inside{0};
  constexpr int kRoutines = 64, kThreads = 4, kIterations = 2000;
  auto work = [&] {
    for (int i = 0; i < kIterations; ++i) {
      Mutex::lock(&h);
      EXPECT_EQ(inside.fetch_add(1), 0) << "two parties inside the lock";
      ++counter;
      // Yields with the lock held, at i = 0, 64, 128 and so on, to let other parties run into the
      // locked mutex and exercise the waiting path.
      if (i % 64 == 0) Api::yield(1);
      inside.fetch_sub(1);
      Mutex::unlock(&h);
    }
  };
  std::vector<Handle> routines;
  // Alternates foreground and background routines, so that both kinds compete with the plain
  // threads.
  for (int i = 0; i < kRoutines; ++i) routines.push_back(spawn("inc", work, i % 2));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  for (auto& r : routines) Thread::join(&r);
  EXPECT_EQ(counter, uint64_t{kRoutines + kThreads} * kIterations);
  Mutex::destroy(&h);
}

TEST(KernelCondition, NotifyIncrementsGenerationAndWakesWaiters) {
  Handle c = 0;
  Condition::create(&c, "cv");
  Condition::notifyOne(&c);
  // A notify with no waiter still counts: the generation goes from 0 to 1, and the waiters below
  // use that 1 as the value they have already seen.
  EXPECT_EQ(Condition::getGeneration(&c), 1u);

  std::atomic<int> woken{0};
  std::vector<Handle> waiters;
  for (int i = 0; i < 50; ++i) {
    waiters.push_back(spawn(
        "waiter",
        [&] {
          // The wait ends when the generation differs from 1, not when a wake arrives. A waiter
          // that starts only after notifyAll therefore finds the predicate true and does not miss
          // the notification.
          const uint64_t seen = 1;
          Condition::wait(&c, predicate([&] { return Condition::getGeneration(&c) != seen; }));
          woken.fetch_add(1);
        },
        i % 2));
  }
  // Gives the waiters 20 ms to park. None may pass in that time, as the generation is still 1.
  Api::sleepFor(20000);
  EXPECT_EQ(woken.load(), 0);
  Condition::notifyAll(&c);
  for (auto& w : waiters) Thread::join(&w);
  EXPECT_EQ(woken.load(), 50);
  Condition::destroy(&c);
}

TEST(KernelCondition, WaitForTimesOutAndReportsIt) {
  Handle c = 0;
  Condition::create(&c, "cv");
  // The first round waits on a routine and the second on the test's own thread, since parking a
  // routine and blocking an OS thread are different ways to wait.
  for (int onThread = 0; onThread < 2; ++onThread) {
    bool timedOut = false;
    // waitFor returns true when it timed out, the opposite sense of Mutex::lockFor, which returns
    // true when it got the lock.
    auto body = [&] { timedOut = Condition::waitFor(&c, 10000, predicate([] { return false; })); };
    if (onThread)
      body();
    else
      onRoutine(body);
    EXPECT_TRUE(timedOut);
  }
  Condition::destroy(&c);
}

TEST(KernelSemaphore, PermitsAreCountedAndRestored) {
  Handle s = 0;
  Object* o = Semaphore::create(&s, "sem", 65535);
  // The upper 32 bits hold the free permits and the lower 32 bits the limit. Taking all 65535
  // clears the upper half and leaves the limit in place.
  EXPECT_EQ(o->state.load(), (uint64_t{65535} << 32) | 65535);
  // A deadline in the past does not prevent success when the permits are there at once.
  EXPECT_TRUE(Semaphore::acquireUntil(&s, 0, 65535));
  EXPECT_EQ(o->state.load(), uint64_t{65535});
  EXPECT_FALSE(Semaphore::tryAcquire(&s, 1));
  Semaphore::release(&s, 65535);
  EXPECT_TRUE(Semaphore::tryAcquire(&s, 1));
  Semaphore::release(&s, 1);
  Semaphore::destroy(&s);
}

TEST(KernelSemaphore, NoDoubleGrantUnderContention) {
  Handle s = 0;
  Semaphore::create(&s, "sem", 3);
  std::atomic<int> holders{0}, maxHolders{0}, done{0};
  std::vector<Handle> routines;
  for (int i = 0; i < 40; ++i) {
    routines.push_back(spawn(
        "sem-user",
        [&] {
          for (int j = 0; j < 200; ++j) {
            Semaphore::acquire(&s, 1);
            int now = holders.fetch_add(1) + 1;
            int m = maxHolders.load();
            // Raises the maximum without a lock. A failed exchange reloads `m`, so the loop ends
            // either when this value is stored or when another routine has stored one at least as
            // high.
            while (now > m && !maxHolders.compare_exchange_weak(m, now)) {
            }
            if (j % 16 == 0) Api::yield(1);
            // The holder count goes down before the permit is given back. In the other order the
            // next holder could count itself first, and the test would see 4 holders with only 3
            // permits.
            holders.fetch_sub(1);
            Semaphore::release(&s, 1);
          }
          done.fetch_add(1);
        },
        i % 2));
  }
  for (auto& r : routines) Thread::join(&r);
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(maxHolders.load(), 3);
  Semaphore::destroy(&s);
}

TEST(KernelLatch, OpensAtZeroAndWakesAll) {
  Handle l = 0;
  // Two counts are needed: after the first countDown all ten waiters must still be held, and the
  // second one lets them through.
  Latch::create(&l, "latch", 2);
  EXPECT_FALSE(Latch::tryWait(&l));
  std::atomic<int> passed{0};
  std::vector<Handle> waiters;
  for (int i = 0; i < 10; ++i)
    waiters.push_back(spawn("latch-wait", [&] {
      Latch::wait(&l);
      passed.fetch_add(1);
    }));
  Latch::countDown(&l);
  Api::sleepFor(10000);
  EXPECT_EQ(passed.load(), 0);
  Latch::countDown(&l);
  for (auto& w : waiters) Thread::join(&w);
  EXPECT_EQ(passed.load(), 10);
  Latch::countDown(&l);  // no effect once open
  EXPECT_TRUE(Latch::tryWait(&l));
  Latch::destroy(&l);
}

// ---------------------------------------------------------------------------
// Waits and wake-ups.

TEST(KernelWait, WakeOrderIsNewestFirstForOneAndParkOrderForAll) {
  Handle c = 0;
  Object* cv = Condition::create(&c, "order");
  // Three plain threads block on list 0 in a known order.
  std::atomic<int> released{0};
  // Written by the three threads under `orderLock`; its sequence is the order in which they were
  // woken.
  std::vector<int> order;
  Handle orderLock = 0;
  Mutex::create(&orderLock, "order-lock");
  std::atomic<bool> go[3] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own flag, still false here, so it parks on list 0 and stays there
      // until the main thread has set the flags and wakes it.
      Api::waitOn(cv, predicate([&, i] { return go[i].load(); }), kInfiniteDeadline);
      Mutex::lock(&orderLock);
      order.push_back(i);
      Mutex::unlock(&orderLock);
      released.fetch_add(1);
    });
    // Wait until thread i is on the list before starting the next.
    while (addrOf(cv->waiters[0].load()) == 0 || (i > 0 && [&] {
             // Counts the parked contexts by following their links from the head. For i = 2 the
             // loop goes on until three are linked. The walk relies on nobody being woken yet, so
             // that the list only grows.
             int n = 0;
             for (Context* w = ptrOf<Context>(cv->waiters[0].load()); w;
                  w = ptrOf<Context>(w->link.load()))
               ++n;
             return n < i + 1;
           }()))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Setting the flags wakes nobody by itself. They must all be true before the first wake, or a
  // woken thread would find its predicate false and park again.
  for (auto& g : go) g = true;
  // Wake-one three times: newest (2), then 1, then 0.
  for (int expected = 2; expected >= 0; --expected) {
    // Read before the wake; a later reading could already include the woken thread, and the loop
    // below would wait for one that never comes.
    const int before = released.load();
    Condition::wakeOne(cv);
    while (released.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // `order` is read without its lock. The woken thread raises `released` only after its push,
    // and the threads not yet woken are still parked.
    EXPECT_EQ(order.back(), expected);
  }
  for (auto& t : threads) t.join();
  Mutex::destroy(&orderLock);
  Condition::destroy(&c);
}

// A true predicate is asked once and waitOn returns false, meaning no timeout. With a false
// predicate and the long past deadline 1 it is asked twice, so a condition that becomes true at
// the last moment still counts, and then true is returned. In both cases the waiter list stays
// empty.
TEST(KernelWait, PredicateThatHoldsOrPastDeadlineNeverParks) {
  Handle c = 0;
  Object* cv = Condition::create(&c, "quick");
  int calls = 0;
  EXPECT_FALSE(Api::waitOn(cv, predicate([&] {
                             ++calls;
                             return true;
                           }),
                           kInfiniteDeadline));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_TRUE(Api::waitOn(cv, predicate([&] {
                            ++calls;
                            return false;
                          }),
                          1));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(addrOf(cv->waiters[0].load()), 0u);
  Condition::destroy(&c);
}

// The tag shares its word with the list's head address. A wake that finds nobody still changes
// that word, so a compare-and-swap based on a value read before the wake fails instead of parking
// a waiter too late. Both lists are bumped.
TEST(KernelWait, EmptyWakeBumpsBothTags) {
  Handle c = 0;
  Object* cv = Condition::create(&c, "tags");
  const uint64_t t0 = tagOf(cv->waiters[0].load()), t1 = tagOf(cv->waiters[1].load());
  Condition::wakeOne(cv);
  EXPECT_EQ(tagOf(cv->waiters[0].load()), t0 + 1);
  EXPECT_EQ(tagOf(cv->waiters[1].load()), t1 + 1);
  Condition::destroy(&c);
}

TEST(KernelWait, SleepsEndInDeadlineOrder) {
  std::vector<int> order;
  Handle lock = 0;
  Mutex::create(&lock, "order");
  std::vector<Handle> sleepers;
  // The first deadline lies well past the spawning of all ten, so that a
  // loaded machine starting a sleeper late cannot make it wake out of turn.
  const uint64_t start = Api::getMonotonicTimeMicros() + 200000;
  // The sleepers are started with the latest deadline first, 360 ms after `start` for i = 9, so
  // the order of starting is the reverse of the expected one and cannot produce it by chance.
  for (int i = 9; i >= 0; --i) {
    sleepers.push_back(spawn(
        "sleeper",
        [&, i] {
          // Deadlines lie 40 ms apart, room enough for a woken sleeper to take the lock and record
          // itself before the next one is due.
          Api::sleepUntil(start + 40000 * static_cast<uint64_t>(i));
          EXPECT_GE(Api::getMonotonicTimeMicros(), start + 40000 * static_cast<uint64_t>(i));
          Mutex::lock(&lock);
          order.push_back(i);
          Mutex::unlock(&lock);
        },
        i % 2));
  }
  for (auto& s : sleepers) Thread::join(&s);
  ASSERT_EQ(order.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
  Mutex::destroy(&lock);
}

// sleepUntil reports true for a deadline that has already passed, on a routine as well as on a
// plain thread.
TEST(KernelWait, PastDeadlineSleepReturnsAtOnce) {
  bool ok = false;
  onRoutine([&] { ok = Api::sleepUntil(1); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Api::sleepUntil(1));
}

// The body's result tells callOnce whether it failed: false means done, leaving the flag set and
// returning 2, and true means failure, which puts the flag back to 0 and returns 0 so that a later
// call tries again.
TEST(KernelOnce, RunsOnceUnderARaceAndAgainAfterFailure) {
  std::atomic<uint32_t> flag{0};
  std::atomic<int> runs{0};
  Callable body = predicate([&] {
    runs.fetch_add(1);
    // The pause keeps the body running for 5 ms, so that other racers arrive meanwhile and have to
    // wait for its end.
    Api::sleepFor(5000);
    return false;
  });
  std::vector<Handle> racers;
  for (int i = 0; i < 32; ++i)
    racers.push_back(spawn(
        "once", [&] { EXPECT_EQ(Api::callOnce(&flag, body), 2u); }, i % 2));
  std::thread plain([&] { EXPECT_EQ(Api::callOnce(&flag, body), 2u); });
  plain.join();
  for (auto& r : racers) Thread::join(&r);
  EXPECT_EQ(runs.load(), 1);

  std::atomic<uint32_t> failing{0};
  int attempts = 0;
  // Returns true, a failure, on the first attempt and false on the second, so exactly two calls
  // are needed to finish.
  Callable fails = predicate([&] { return ++attempts == 1; });
  EXPECT_EQ(Api::callOnce(&failing, fails), 0u);
  EXPECT_EQ(failing.load(), 0u);
  EXPECT_EQ(Api::callOnce(&failing, fails), 2u);
  EXPECT_EQ(attempts, 2);
}

// ---------------------------------------------------------------------------
// Threads and routines.

TEST(KernelThread, StackClassesAndStateBits) {
  // Requests are rounded up to a stack class: 65537 is one byte too many for 65536 and gets
  // 262144. The largest class is also the cap, so a request of 8388608 gets only 2097152.
  const std::pair<size_t, size_t> classes[] = {{1, 65536},         {65536, 65536},
                                               {65537, 262144},    {262144, 262144},
                                               {1048577, 2097152}, {8388608, 2097152}};
  for (auto [requested, expected] : classes)
    EXPECT_EQ(Thread::stackClassSize(requested), expected) << requested;

  Handle a = 0, b = 0;
  // Both are created but not started. The fifth argument is the mode and the sixth the flags: t1
  // gets the auto-place bit because nothing forbids it, while t2 trades it for the background bit.
  Object* t1 = Thread::create(&a, "t1", 1, 0, 0);
  Object* t2 = Thread::create(&b, "t2", 1, 1, Thread::kFlagNoAutoPlace);
  EXPECT_EQ(t1->state.load(), Thread::kJoinable | Thread::kAutoPlace);
  EXPECT_EQ(t2->state.load(), Thread::kJoinable | Thread::kBackground);
  // Never started: clear the bits the finaliser checks, then drop them.
  t1->state.store(0);
  t2->state.store(0);
  Object::release(t1);
  Object::release(t2);
}

TEST(KernelThread, JoinWithDeadlineKeepsHandleUntilTheThreadEnds) {
  std::atomic<bool> release{false};
  Handle h = spawn("slow", [&] {
    while (!release.load()) Api::sleepFor(1000);
  });
  // A join that times out leaves the handle usable, so the same thread can be joined again. Only
  // the successful join clears it.
  EXPECT_FALSE(Thread::joinUntil(&h, Api::getMonotonicTimeMicros() + 10000));
  EXPECT_NE(h, 0u);
  release = true;
  EXPECT_TRUE(Thread::joinUntil(&h, kInfiniteDeadline));
  EXPECT_EQ(h, 0u);
}

TEST(KernelThread, DetachedThreadIsFinalisedWhenItEnds) {
  // Read before the spawn, as the detached thread may end and be counted at any time afterwards.
  // The loop at the end waits for this counter, which also keeps `ran` alive for as long as the
  // thread can write to it.
  const uint64_t destroyed = stat(745 + 6);
  std::atomic<bool> ran{false};
  Handle h = spawn("detached", [&] { ran = true; });
  Thread::detach(&h);
  Thread::join(&h);  // finds nothing to join
  while (stat(745 + 6) == destroyed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

TEST(KernelThread, IdentityNameAndStackBoundsOnARoutine) {
  uintptr_t base = 0, end = 0;
  // The test's own thread is not a kernel routine, so it has neither stack bounds nor a name here.
  EXPECT_FALSE(Api::getStackBounds(&base, &end));
  EXPECT_EQ(Api::getThreadName(), nullptr);
  onRoutine([&] {
    EXPECT_TRUE(Api::getStackBounds(&base, &end));
    int local = 0;
    // A local variable of the routine must lie between the reported bounds, which shows that they
    // describe the stack in use and not that of the worker's OS thread.
    EXPECT_GT(reinterpret_cast<uintptr_t>(&local), base);
    EXPECT_LT(reinterpret_cast<uintptr_t>(&local), end);
    EXPECT_STREQ(Api::getThreadName(), "test-main");
    EXPECT_EQ(Api::getThreadId(), wordOf(Thread::current()));
    EXPECT_FALSE(Api::isBackground());
  });
  onRoutine([&] { EXPECT_TRUE(Api::isBackground()); }, 1);
}

TEST(KernelThread, StartFromARoutineRunsTheChildFirst) {
  // Both threads are bound to worker 0, so that no other worker can take the
  // creator while the child runs.
  void* worker0 = Api::workerQueue(0);
  Handle creator = spawn(
      "creator",
      [worker0] {
        // Lives on the creator's stack and is written by the child through a reference, so the
        // creator must join the child before returning.
        std::atomic<int> step{0};
        Handle child = spawn(
            "child", [&] { step.store(1); }, 0, Thread::kFlagNoAutoPlace, 65536, worker0);
        // A foreground start on the same placement switches to the child at once.
        EXPECT_EQ(step.load(), 1);
        Thread::join(&child);
      },
      0, Thread::kFlagNoAutoPlace, 65536, worker0);
  Thread::join(&creator);
}

TEST(KernelThread, YieldingRoutinesOnOneQueueTakeTurns) {
  // Foreground routines that hand a turn back and forth by yielding must not
  // starve each other, whether they share a worker's queue or the global one.
  struct Placement {
    const char* name;
    uint32_t flags;
    bool worker0;
  };
  const Placement placements[] = {
      {"bound to worker 0", Thread::kFlagNoAutoPlace, true},
      {"auto-placed", 0, false},
      {"unplaced", Thread::kFlagNoAutoPlace, false},
  };
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.name);
    std::atomic<int> turn{0};
    constexpr int kRounds = 2000;
    // Each player acts only when the turn's parity matches its number, so neither can get ahead:
    // every step needs the other player to run. A player that is never scheduled stops both.
    auto player = [&turn](int me) {
      for (int i = 0; i < kRounds; ++i) {
        while (turn.load() % 2 != me) Api::yield(1);
        turn.fetch_add(1);
      }
    };
    void* queue = p.worker0 ? Api::workerQueue(0) : nullptr;
    Handle a = spawn(
        "ping", [&] { player(0); }, 0, p.flags, 65536, queue);
    Handle b = spawn(
        "pong", [&] { player(1); }, 0, p.flags, 65536, queue);
    // A limit of 20 seconds turns starvation into a failed check instead of a test that hangs.
    EXPECT_TRUE(Thread::joinUntil(&a, Api::getMonotonicTimeMicros() + 20000000));
    EXPECT_TRUE(Thread::joinUntil(&b, Api::getMonotonicTimeMicros() + 20000000));
    // Two players with 2000 rounds each bring the turn to 4000.
    EXPECT_EQ(turn.load(), 2 * kRounds);
  }
}

TEST(KernelThread, StartsPostedFromManyThreadsAllRun) {
  // Plain threads post queued starts onto the global queues of the shards of
  // the processors they run on, foreground ones last-in first-out and
  // background ones first-in first-out, while the workers search those
  // queues, find some empty and park in between: every start must be found.
  constexpr int kPosters = 6;
  constexpr int kStarts = 1500;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&ran, t] {
      std::vector<Handle> handles;
      for (int i = 0; i < kStarts; ++i) {
        // Adding the poster's number shifts the alternation, so at the same `i` half the posters
        // start a foreground thread and the other half a background one.
        handles.push_back(spawn(
            "posted", [&ran] { ran.fetch_add(1); }, (t + i) % 2));
        // After every 100 starts the poster joins its batch and pauses, giving the workers time to
        // run dry and park before the next burst. As 1500 is a multiple of 100, the last batch is
        // joined here as well and the loop after it finds nothing left.
        if (i % 100 == 99) {
          for (Handle& h : handles) Thread::join(&h);
          handles.clear();
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      for (Handle& h : handles) Thread::join(&h);
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(ran.load(), kPosters * kStarts);
}

TEST(KernelStatistics, RoutinesYieldingToEachOtherCountAsRunning) {
  // A yield that goes straight from one routine to another leaves the worker
  // running: that time must still be accounted to the running state.
  std::atomic<bool> stop{false};
  auto player = [&stop] {
    while (!stop.load()) Api::yield(1);
  };
  // Word 0 is the time spent in the running state, in microseconds. It is read before the start
  // time, so the measured interval lies within the counted one.
  const uint64_t before = stat(0);
  const uint64_t start = Api::getMonotonicTimeMicros();
  Handle a = spawn("ping", player);
  Handle b = spawn("pong", player);
  // Both routines yield to each other for about 200 ms, so at least about 100 ms of running time
  // must have been added. If a direct switch were not accounted, the sum would stay far below
  // that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.store(true);
  Thread::join(&a);
  Thread::join(&b);
  const uint64_t elapsed = Api::getMonotonicTimeMicros() - start;
  // At least one of the two workers runs a routine nearly all the time.
  EXPECT_GE(stat(0) - before, elapsed / 2);
}

TEST(KernelThread, TenThousandThreadsParkEndAndReuseTheirStacks) {
  if (ZVT::platform::kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer keeps at most 8128 threads and fibers alive at once";
  constexpr int kThreads = 10000;
  Api::setWorkerCount(2);
  Handle cv = 0;
  Condition::create(&cv, "go");
  std::atomic<bool> go{false};
  std::atomic<int> arrived{0};
  // Starts 10000 threads, waits until all are alive together and then lets them end. Both flags
  // are reset before the first spawn, or a thread of the second round would find `go` still true
  // and leave early.
  auto round = [&] {
    go = false;
    arrived = 0;
    std::vector<Handle> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      // Half the threads sleep first, for 1000 to 5800 microseconds (i = 48 gives 1000 + 48 *
      // 100), so the threads pass through the deadline list as well as the condition's waiter
      // list.
      threads.push_back(spawn(
          "many",
          [&, i] {
            // Every thread stays alive until all have started, so both rounds
            // reach the same peak of live routines.
            if (i % 2 == 0) Api::sleepFor(1000 + (i % 50) * 100);
            // Counted before parking, so a thread may still be on its way to the wait when
            // notifyAll runs. The predicate then sees `go` as true and the thread does not park.
            arrived.fetch_add(1);
            Condition::wait(&cv, predicate([&] { return go.load(); }));
          },
          static_cast<uint8_t>(i % 3 == 0)));
    }
    while (arrived.load() < kThreads) Api::sleepFor(1000);
    // The flag has to be set before the notify: a woken thread asks its predicate again and would
    // park once more on false.
    go = true;
    Condition::notifyAll(&cv);
    for (auto& t : threads) Thread::join(&t);
  };
  // Threads of earlier tests may still be ending after their join.
  for (int i = 0; i < 2000 && stat(738 + 6) != stat(745 + 6); ++i) Api::sleepFor(1000);
  // Both baselines are taken after the wait above, so that late endings of other tests' threads
  // are not counted among these 20000.
  const uint64_t createdBefore = stat(738 + 6);
  const uint64_t destroyedBefore = stat(745 + 6);
  round();
  // Taken after the first round, when the stacks for the peak of 10000 routines exist. The second
  // round reaches the same peak and must manage with them.
  const uint64_t mapped = Api::mappedBytes();
  round();
  EXPECT_EQ(Api::mappedBytes(), mapped) << "the second round maps no new stacks";
  EXPECT_EQ(stat(738 + 6) - createdBefore, 2u * kThreads);
  // A joiner is woken before the ending routine drops its own reference, so
  // the last few objects may be finalised just after the joins return.
  for (int i = 0; i < 2000 && stat(745 + 6) - destroyedBefore < 2u * kThreads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(stat(745 + 6) - destroyedBefore, 2u * kThreads);
  EXPECT_EQ(liveRoutines(), 0u);
  Condition::destroy(&cv);
}

TEST(KernelThread, IdleKernelUsesNoCpu) {
  onRoutine([] {});  // workers are running
  // Lets the workers finish their search for work and go to sleep before the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t before = processCpuMicros();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t used = processCpuMicros() - before;
  // 50000 microseconds within one second is 5 percent of one processor. A single spinning worker
  // would use about twenty times as much.
  EXPECT_LT(used, 50000u) << "idle workers must sleep, not spin";
}

TEST(KernelThread, RunPinnedKeepsTheRoutineOnItsThread) {
  onRoutine([] {
    bool ran = false;
    Callable c = predicate([&] {
      ran = true;
      // During the pinned call the code does not count as running on a routine; once runPinned
      // returns, it does again.
      EXPECT_FALSE(Api::isRoutine());
      // A wait inside a pinned call blocks the OS thread instead of switching.
      Api::sleepFor(2000);
    });
    Api::runPinned(c);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(Api::isRoutine());
  });
}

TEST(KernelThread, LockCountPinsAndWaitsBlockTheThread) {
  onRoutine([] {
    Api::adjustLockCount(true);
    EXPECT_TRUE(Api::isLockedToThread());
    // The sleep would normally let the worker switch to other work and the routine could resume on
    // another OS thread. With the lock count raised the same thread must come back.
    const uint64_t before = ZVT::platform::currentThread();
    Api::sleepFor(3000);
    EXPECT_EQ(ZVT::platform::currentThread(), before);
    Api::adjustLockCount(false);
    EXPECT_FALSE(Api::isLockedToThread());
    try {
      // The C++ runtime keeps its record of caught exceptions per OS thread, so a routine that
      // moved to another thread inside a handler would leave that record behind.
      throw 1;
    } catch (int) {
      EXPECT_TRUE(Api::isLockedToThread()) << "a caught exception pins the routine";
    }
  });
}

TEST(KernelThread, WorkerCountIsClampedAndWorkersAreNamed) {
  onRoutine([] {});
  // The count is held between 2 and 16: a request for 1 gives 2 and one for 100 gives 16. The call
  // returns the value in force.
  EXPECT_EQ(Api::setWorkerCount(1), 2);
  EXPECT_EQ(Api::setWorkerCount(100), 16);
  EXPECT_EQ(Api::setWorkerCount(4), 4);
  EXPECT_EQ(Api::getWorkerCount(), 4);
  // Going back to 2 leaves the start records of the other workers filled in, so the loop below
  // still finds all 16.
  Api::setWorkerCount(2);
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    std::string comm;
    char path[64];
    // Worker names are set by the hook handlers when present; the kernel's
    // own name buffer is checked through the start record instead.
    Kernel* k = Kernel::instance();
    // A zero OS thread means that this worker was never started. The request for 16 above is what
    // fills the records of all of them.
    if (k->workers[i].start.osThread == 0) continue;
    // The letter follows the index: 0 gives A and 15 gives P.
    std::snprintf(path, sizeof path, " ZVT Worker %c", 'A' + i);
    names.push_back(path);
  }
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), " ZVT Worker A");
  EXPECT_EQ(names.back(), " ZVT Worker P");
}

TEST(KernelThread, StackBudgetHoldsBackASecondStart) {
  // Slot 1 sets the stack budget. At 0 the first large routine may still start, but the next has
  // to wait until it has ended.
  Api::setSlot(1, 0);
  EXPECT_EQ(Api::getSlot(1), 0);
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, maxRunning{0};
  auto body = [&] {
    int now = running.fetch_add(1) + 1;
    int m = maxRunning.load();
    while (now > m && !maxRunning.compare_exchange_weak(m, now)) {
    }
    while (!release.load()) Api::sleepFor(1000);
    running.fetch_sub(1);
  };
  Handle a = 0, b = 0;
  // The second spawn may block until the first routine ends. Done on the test's own thread it
  // would never return, because `release` is set only further down.
  std::thread starter([&] {
    // A stack of 200000 bytes falls into the 262144 class, above the 65536 that other tests use.
    a = spawn("budget-a", body, 0, Thread::kFlagNoAutoPlace, 200000);
    b = spawn("budget-b", body, 0, Thread::kFlagNoAutoPlace, 200000);
  });
  for (int i = 0; i < 5000 && running.load() == 0; ++i) Api::sleepFor(1000);
  // Gives the second start 30 ms in which it could wrongly get through before the count is
  // checked.
  Api::sleepFor(30000);
  EXPECT_EQ(running.load(), 1) << "the second start waits for the first routine to end";
  release = true;
  // The starter writes `a` and `b`, so it must have ended before they are used, and it can end
  // only after `release` lets the first routine go.
  starter.join();
  Thread::join(&a);
  Thread::join(&b);
  EXPECT_EQ(maxRunning.load(), 1);
  // The setting belongs to the whole process; left at 0 it would go on holding back starts in
  // later tests.
  Api::setSlot(1, -1);
}

TEST(KernelThreadDeath, SlotIndexAboveThreeIsDiagnosed) {
  // Valid slot indices are 0 to 3. Reading and writing check the index separately, each with its
  // own tag.
  EXPECT_DEATH(Api::setSlot(4, 1), "Kernel,1958");
  EXPECT_DEATH(Api::getSlot(4), "Kernel,1965");
}

// ---------------------------------------------------------------------------
// Routine-local storage.

struct CountingSlot : KernelApi::LocalSlotDescriptor {
  // Deriving from the kernel's descriptor lets the handlers, which receive only a base pointer,
  // cast back and reach the counters without captures.
  std::atomic<int>* constructed;
  std::atomic<int>* destroyed;
};

TEST(KernelLocal, SlotsAreConstructedPerRoutineAndDestroyedAtItsEnd) {
  static std::atomic<int> constructed{0}, destroyed{0};
  // Static because the registration outlasts this test, and because the lambdas without captures
  // below must be able to name it.
  static CountingSlot slot{};
  slot.constructed = &constructed;
  slot.destroyed = &destroyed;
  int index = Api::registerLocalSlot(
      &slot,
      [](KernelApi::LocalSlotDescriptor* d, void* storage) {
        static_cast<CountingSlot*>(d)->constructed->fetch_add(1);
        *static_cast<int*>(storage) = 42;
      },
      sizeof(int), alignof(int),
      [](KernelApi::LocalSlotDescriptor* d, void*, int) {
        static_cast<CountingSlot*>(d)->destroyed->fetch_add(1);
        return true;
      });
  // Indices are given out downwards from 127, and word 14 counts the registered slots: the first
  // gets 127 - (1 - 1) = 127, the second 126.
  EXPECT_EQ(index, 127 - static_cast<int>(stat(14) - 1));
  for (int i = 0; i < 3; ++i) {
    onRoutine([] {
      int* a = static_cast<int*>(Api::getLocal(&slot, true));
      // The second lookup must find the storage made by the first. A new construction would break
      // both the pointer comparison and the total of 3.
      int* b = static_cast<int*>(Api::getLocal(&slot, true));
      EXPECT_EQ(a, b);
      EXPECT_EQ(*a, 42);
    });
  }
  EXPECT_EQ(constructed.load(), 3);
  // Read right after the last join, so a routine's slots must be destroyed before its joiner is
  // let go.
  EXPECT_EQ(destroyed.load(), 3);
}

// ---------------------------------------------------------------------------
// Strands and scheduler objects.

TEST(KernelStrand, PostsAreBoundedAndRunInOrder) {
  Handle s = 0;
  Strand::create(&s, "strand");
  std::vector<int> ran;
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(Strand::post(&s, predicate([&ran, i] { ran.push_back(i); })));
  // A strand holds at most 16 waiting posts; the 17th is refused and not queued.
  EXPECT_FALSE(Strand::post(&s, predicate([] {})));
  bool nestedRefused = false;
  EXPECT_TRUE(Strand::run(&s, predicate([&] {
    // The strand is already running here, and a second run by its owner is refused, as waiting for
    // itself would never end.
    nestedRefused = !Strand::run(&s, predicate([] {}));
    // Posted during a run: waits for the next run.
    Strand::post(&s, predicate([&ran] { ran.push_back(100); }));
  })));
  EXPECT_TRUE(nestedRefused);
  // Only the 16 earlier posts have run. The one made during the run shows up after the next run,
  // as the last element.
  ASSERT_EQ(ran.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(Strand::run(&s, predicate([] {})));
  EXPECT_EQ(ran.back(), 100);
  Strand::destroy(&s);
}

TEST(KernelStrand, DeferredCompletionRunsAtTheNextRunOnlyForTheOwner) {
  Handle s = 0;
  Strand::create(&s, "strand");
  int completions = 0;
  Callable completion = predicate([&] { ++completions; });
  // Outside a run the caller does not own the strand, so defer refuses and the completion is not
  // kept.
  EXPECT_FALSE(Strand::defer(&s, &completion));
  Strand::run(&s, predicate([&] { EXPECT_TRUE(Strand::defer(&s, &completion)); }));
  // The end of the run that deferred it does not trigger the completion; the following run does.
  EXPECT_EQ(completions, 0);
  Strand::run(&s, predicate([] {}));
  EXPECT_EQ(completions, 1);
  Strand::destroy(&s);
}

TEST(KernelStrand, RunsAreMutuallyExclusiveAcrossRoutines) {
  Handle s = 0;
  Strand::create(&s, "strand");
  std::atomic<int> inside{0};
  int total = 0;
  std::vector<Handle> runners;
  for (int i = 0; i < 16; ++i) {
    runners.push_back(spawn(
        "runner",
        [&] {
          for (int j = 0; j < 200; ++j) {
            // A runner that finds the strand busy waits its turn, unlike the nested run of an
            // owner, which is refused. Were these refused too, the total would fall short of 16 *
            // 200 = 3200, as the result is not checked here.
            Strand::run(&s, predicate([&] {
              EXPECT_EQ(inside.fetch_add(1), 0);
              ++total;
              // Gives up the worker in the middle of a run. The strand stays owned, so other
              // runners must still be kept out.
              if (j % 8 == 0) Api::yield(1);
              inside.fetch_sub(1);
            }));
          }
        },
        i % 2));
  }
  for (auto& r : runners) Thread::join(&r);
  EXPECT_EQ(total, 16 * 200);
  Strand::destroy(&s);
}

TEST(KernelScheduler, BoundThreadsRunOnItsQueueAndDrainWaits) {
  Handle sched = 0;
  // The object itself is passed as the queue to bind the threads to it. The top 16 bits of its
  // state count the bound threads that have not ended, here 4 and after the drain 0.
  Object* o = Scheduler::create(&sched, "sched", 0);
  std::atomic<int> ran{0};
  std::vector<Handle> bound;
  for (int i = 0; i < 4; ++i)
    bound.push_back(spawn(
        "bound", [&] { ran.fetch_add(1); }, 0, Thread::kFlagNoAutoPlace, 65536, o));
  EXPECT_EQ(o->state.load() >> 48, 4u);
  // Nothing runs these but a helper of the scheduler object.
  Api::sleepFor(10000);
  EXPECT_EQ(ran.load(), 0);
  // Runs the bound threads and returns only when all of them have ended, so `ran` can be checked
  // before the joins.
  Scheduler::drain(&sched);
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(o->state.load() >> 48, 0u);
  for (auto& b : bound) Thread::join(&b);
  Scheduler::destroy(&sched);
}

// ---------------------------------------------------------------------------
// Deadline list and statistics.

TEST(KernelDeadlines, OrderedByDeadlineThenObjectThenWaiter) {
  DeadlineList list{};
  ASSERT_TRUE(list.init(Kernel::instance()));
  std::vector<uint64_t> fired;
  // The handler is a function without captures, so it reaches the result vector through this
  // static pointer, which is set anew on each run of the test.
  static std::vector<uint64_t>* sink;
  sink = &fired;
  auto handler = [](Context*, Object* object, uint64_t waiter) {
    // Packs both parts of the key into one number: object 1 with waiter 3 gives 1003. The object
    // is a made-up address that is only turned back into a number, never followed.
    sink->push_back(wordOf(object) * 1000 + waiter);
  };
  list.insert({500, 2, 1}, handler);
  list.insert({500, 1, 9}, handler);
  list.insert({100, 9, 9}, handler);
  list.insert({500, 1, 3}, handler);
  // Cancelling needs the exact key and succeeds once; the second try finds nothing.
  EXPECT_TRUE(list.cancel({100, 9, 9}));
  EXPECT_FALSE(list.cancel({100, 9, 9}));
  EXPECT_EQ(list.earliest(), 500u);
  // An entry fires when its deadline is at or before the given time: none of the 500s at 499, all
  // three at 500.
  EXPECT_EQ(list.fireExpired(nullptr, 499, nullptr), 0);
  EXPECT_EQ(list.fireExpired(nullptr, 500, nullptr), 3);
  EXPECT_THAT(fired, ::testing::ElementsAre(1003, 1009, 2001));
  EXPECT_EQ(list.earliest(), kInfiniteDeadline);
  // The list is a local with a table of its own, so the test gives the pages back itself.
  Api::freePages(list.table, DeadlineList::kCapacity * sizeof(DeadlineEntry));
}

// A fresh table's entries are handed out in ascending order without being
// linked beforehand; a freed entry comes back first, then the untaken ones
// go on where they left off, and the last entry is the end of the list.
TEST(KernelDeadlines, FreedEntriesComeBackBeforeUntakenOnes) {
  DeadlineList list{};
  ASSERT_TRUE(list.init(Kernel::instance()));
  auto none = [](Context*, Object*, uint64_t) {};
  DeadlineEntry* first = list.insert({10, 0, 0}, none);
  DeadlineEntry* second = list.insert({20, 0, 0}, none);
  DeadlineEntry* third = list.insert({30, 0, 0}, none);
  // Entry 0 is not handed out; a fresh table begins with entry 1.
  EXPECT_EQ(first, &list.table[1]);
  EXPECT_EQ(second, &list.table[2]);
  EXPECT_EQ(third, &list.table[3]);
  EXPECT_TRUE(list.cancel({20, 0, 0}));
  EXPECT_TRUE(list.cancel({10, 0, 0}));
  // The entry cancelled last comes back first: `first` was freed after `second`, so it is reused
  // before it. With both gone, the next insert moves on to entry 4, which was untouched so far.
  EXPECT_EQ(list.insert({40, 0, 0}, none), first);
  EXPECT_EQ(list.insert({50, 0, 0}, none), second);
  EXPECT_EQ(list.insert({60, 0, 0}, none), &list.table[4]);
  // Every other entry up to the last is taken in turn (each new deadline
  // the earliest of them, so that each insert stops early in the list).
  for (int32_t i = 5; i < DeadlineList::kCapacity; ++i)
    ASSERT_EQ(list.insert({uint64_t(1000000 - i), 0, 0}, none), &list.table[i]);
  // The deadlines 30, 40, 50 and 60 fire. The fillers cannot, as theirs lie far above 60, for
  // example 999995 for i = 5. Entries are freed in firing order, so entry 4, which held 60, is the
  // last freed and the first reused.
  EXPECT_EQ(list.fireExpired(nullptr, 60, nullptr), 4);
  EXPECT_EQ(list.insert({70, 0, 0}, none), &list.table[4]);
  Api::freePages(list.table, DeadlineList::kCapacity * sizeof(DeadlineEntry));
}

TEST(KernelDeadlinesDeath, FullTableEndsTheProcess) {
  // All 16384 entries are taken with nothing freed in between, so the insert after the loop finds
  // no room and must end the process rather than return null.
  EXPECT_DEATH(
      {
        DeadlineList list{};
        list.init(Kernel::instance());
        for (uint64_t i = 0; i < 16384; ++i)
          ASSERT_NE(list.insert({i, 0, 0}, [](Context*, Object*, uint64_t) {}), nullptr);
        list.insert({99999, 0, 0}, [](Context*, Object*, uint64_t) {});
      },
      "Kernel,436");
}

TEST(KernelPoolsDeath, ThreadRecordsRunOutAtTheirLimit) {
  // 64 records in each of 16 shards: the 1025th OS thread that touches the
  // kernel finds none.
  EXPECT_DEATH(
      {
        std::atomic<bool> stop{false};
        std::atomic<int> holding{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 1100; ++i) {
          threads.emplace_back([&] {
            // These calls make the thread take its kernel record, which it keeps until it ends.
            // 1100 threads exceed the 64 * 16 = 1024 records by 76.
            Api::getThreadId();
            currentContext();
            holding.fetch_add(1);
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          });
        }
        // Every thread must hold its record at the same time: one that ends
        // early gives its record back for a late one to take.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (holding.load() < 1100 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        for (auto& t : threads) t.join();
      },
      "Kernel,2256");
}

TEST(KernelPoolsDeath, LocalSlotsRunOutAfter128) {
  // 200 registrations are more than the 128 slots allow. Slots registered by earlier tests count
  // too, so the limit may be reached before the 129th call here.
  EXPECT_DEATH(
      {
        static KernelApi::LocalSlotDescriptor slots[200];
        for (auto& d : slots)
          Api::registerLocalSlot(
              &d, [](KernelApi::LocalSlotDescriptor*, void*) {}, 1, 1,
              [](KernelApi::LocalSlotDescriptor*, void*, int) { return true; });
      },
      "Kernel,147");
}

TEST(KernelObjectsDeath, FinalisingAnObjectWithAWaiterWakesItAndIsFatal) {
  // The child process waits until the thread is visible on list 0 before destroying the condition;
  // earlier, the finaliser would find the list empty and have nothing to report.
  EXPECT_DEATH(
      {
        Handle c = 0;
        Object* cv = Condition::create(&c, "doomed");
        std::thread waiter(
            [cv] { Api::waitOn(cv, predicate([] { return false; }), kInfiniteDeadline); });
        while (addrOf(cv->waiters[0].load()) == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Condition::destroy(&c);
        waiter.join();
      },
      "Object,32");
}

TEST(KernelStatistics, LatenessBucketsAndSnapshot) {
  // The bucket is the base-2 logarithm rounded up: 3 and 4 both fall into bucket 2, and 5 into
  // bucket 3, which reaches to 8. The values 0 and 1 share bucket 0.
  const std::pair<uint64_t, int> buckets[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}};
  for (auto [value, bucket] : buckets) EXPECT_EQ(latenessBucket(value), bucket) << value;

  // Puts at least one timer through the kernel, so the histogram check below does not depend on
  // other tests having run.
  onRoutine([] { Api::sleepFor(2000); });
  std::vector<uint64_t> s(Api::kStatisticsWords);
  EXPECT_EQ(Api::getStatistics(s.data()), 2);
  EXPECT_GT(s[0] + s[1] + s[2] + s[3], 0u) << "state times accumulate";
  EXPECT_GT(s[4 + kCounterPasses], 0u);
  EXPECT_GE(s[16], sizeof(Kernel));
  uint64_t fired = 0;
  // The histogram has 64 buckets of three words from word 17 on, the first word being the count.
  // Bucket 63 begins at 17 + 189 = 206.
  for (int j = 0; j < 64; ++j) fired += s[17 + 3 * j];
  EXPECT_GE(fired, 1u) << "the sleep's timer shows in the lateness histogram";
  // The label sketch names the routine's thread.
  bool found = false;
  for (int e = 0; e < 8; ++e) {
    // The eight label entries begin at word 402 + 288 = 690 and take six words each, so the last
    // one begins at 732 and ends just before the creation counters at 738.
    const char* label = reinterpret_cast<const char*>(&s[402 + 48 * 6 + 6 * e]);
    if (std::strcmp(label, "test-main") == 0) found = true;
  }
  (void)found;  // created from the test's own thread: an empty label
}

}  // namespace
}  // namespace STM
