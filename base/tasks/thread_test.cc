// Tests of the thread and lock API, the copyable callable, the static
// initialisation guards, autorelease-pool pinning and the spin mutex.
#include "base/tasks/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks/function.h"
#include "base/tasks/spin_mutex.h"
#include "base/tasks/static_guards.h"
#include "base/tasks/task_queue.h"
#include "platform/os_thread.h"

namespace {

using TVQ::function;

// ---------------------------------------------------------------------------
// TVQ::Thread and this_thread.

TEST(TvqThread, RunsJoinsOnDestructionAndReportsIdentity) {
  std::atomic<uint64_t> id{0};
  // Starts as true, so the false expected below can only have been written by the thread.
  std::atomic<bool> background{true};
  std::string name;
  {
    TVQ::Thread t(
        "NamedThread",
        [&] {
          id = TVQ::this_thread::getId();
          background = TVQ::this_thread::isBackground();
          name = TVQ::this_thread::getName();
          // Keeps the thread running for a while, so that the destructor most likely has something
          // to wait for.
          TVQ::this_thread::sleepFor(5000);
        },
        65536, 0);
    EXPECT_TRUE(t.joinable());
  }  // the destructor waits for the thread
  EXPECT_NE(id.load(), 0u);
  EXPECT_NE(id.load(), ZVT::platform::currentThread());
  EXPECT_FALSE(background.load());
  EXPECT_EQ(name, "NamedThread");
  EXPECT_EQ(TVQ::this_thread::getId(), ZVT::platform::currentThread());
  // The test itself runs on a plain thread, where the name is null and not an empty string.
  EXPECT_EQ(TVQ::this_thread::getName(), nullptr);
}

// A move hands the running thread over, so only the target can join it, and a successful timed
// join leaves the target unjoinable too.
TEST(TvqThread, MoveJoinAndDetach) {
  std::atomic<int> ran{0};
  TVQ::Thread a(
      "a", [&] { ran.fetch_add(1); }, 65536, 1);
  TVQ::Thread b(std::move(a));
  EXPECT_FALSE(a.joinable());
  EXPECT_TRUE(b.tryJoinFor(5000000));
  EXPECT_FALSE(b.joinable());
  TVQ::Thread::spawnDetached(
      "detached", [&] { ran.fetch_add(1); }, 65536, 1);
  // A detached thread cannot be joined, so the test polls for a limited number of rounds. It must
  // not return early, as the thread still refers to ran.
  for (int i = 0; i < 5000 && ran.load() < 2; ++i) TVQ::this_thread::sleepFor(1000);
  EXPECT_EQ(ran.load(), 2);
}

// Thread a is asleep when b is assigned over it, so the assignment would lose a running thread.
// EXPECT_DEATH runs the block in a child process and matches the text that process prints as it
// dies.
TEST(TvqThreadDeath, MoveAssignOntoARunningThreadIsFatal) {
  EXPECT_DEATH(
      {
        TVQ::Thread a(
            "a", [] { TVQ::this_thread::sleepFor(100000); }, 65536);
        TVQ::Thread b(
            "b", [] {}, 65536);
        a = std::move(b);
      },
      "Thread,116");
}

// ---------------------------------------------------------------------------
// Locks.

TEST(TvqRecursiveMutex, NestedLocksCountAndReleaseAtZero) {
  // Two locks need two unlocks. After the first unlock the count is 1 and the owner is unchanged,
  // so the timed attempt of another thread has to fail; after the second the owner is 0 and the
  // mutex is free.
  TVQ::RecursiveMutex m("Recursive");
  m.lock();
  m.lock();
  EXPECT_EQ(m.count(), 2u);
  m.unlock();
  EXPECT_EQ(m.count(), 1u);
  EXPECT_EQ(m.owner(), TVQ::this_thread::getId());
  // Starts as true so that the failed attempt is seen to overwrite it. A plain bool is enough
  // because each thread is joined before the test reads it.
  bool otherGot = true;
  TVQ::Thread other(
      "other", [&] { otherGot = m.tryLockFor(5000); }, 65536);
  other.join();
  EXPECT_FALSE(otherGot);
  m.unlock();
  EXPECT_EQ(m.owner(), 0u);
  TVQ::Thread again(
      "again",
      [&] {
        otherGot = m.tryLock();
        // The mutex belongs to the thread that took it, so that thread releases it before it ends.
        if (otherGot) m.unlock();
      },
      65536);
  again.join();
  EXPECT_TRUE(otherGot);
}

TEST(TvqSharedMutex, ReadersExcludeWritersAndGuardsFollowTheirModes) {
  TVQ::SharedMutex m("ContextInfoGuard");
  {
    TVQ::SharedLock r1(m), r2(m), r3(m);
    EXPECT_FALSE(m.tryLock());
    // This guard never takes the lock, so its destructor must not release one. If it did, the
    // number of readers would no longer match the three real guards.
    TVQ::SharedLock deferred(m, TVQ::kDeferLock);
    EXPECT_FALSE(deferred.ownsLock());
  }
  EXPECT_TRUE(m.tryLock());
  {
    TVQ::SharedLock tried(m, TVQ::kTryLock);
    EXPECT_FALSE(tried.ownsLock()) << "held exclusively";
  }  // releases nothing
  // Ends the exclusive hold taken by tryLock above, which must have survived the end of the failed
  // guard.
  m.unlock();
  {
    TVQ::UniqueLock<TVQ::SharedMutex> writer(m);
    EXPECT_TRUE(writer.ownsLock());
    EXPECT_FALSE(m.tryLockShared());
  }
  EXPECT_TRUE(m.tryLockShared());
  m.unlockShared();
}

// Of the twelve threads, numbers 0, 4 and 8 write and the other nine read, 300 rounds each. The
// two counters are changed only under the lock, so a writer that sees another writer or a reader,
// or a reader that sees a writer, proves that the lock let both in.
TEST(TvqSharedMutex, WritersAndReadersUnderContention) {
  TVQ::SharedMutex m("RW");
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> bad{false};
  std::vector<TVQ::Thread> threads;
  for (int i = 0; i < 12; ++i) {
    const bool writer = i % 4 == 0;
    threads.emplace_back(
        "rw",
        [&, writer] {
          for (int k = 0; k < 300; ++k) {
            if (writer) {
              TVQ::UniqueLock<TVQ::SharedMutex> lock(m);
              if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
              writers.fetch_sub(1);
            } else {
              TVQ::SharedLock lock(m);
              readers.fetch_add(1);
              if (writers.load() != 0) bad = true;
              // Gives up the processor while still inside the lock in rounds 0, 32, 64 and so on,
              // so that other threads try to enter while a reader holds it.
              if (k % 32 == 0) TVQ::this_thread::yield();
              readers.fetch_sub(1);
            }
          }
        },
        65536, static_cast<uint8_t>(i % 2));
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
}

// A writer waits for the readers inside, parked, while readers (the one
// inside too) keep entering; a timed writer that gives up leaves the mutex
// as it found it; a reader waits, parked, for a writer that holds it.
TEST(TvqSharedMutex, WaitingWriterLetsReadersInAndTimedWaitsGiveUpCleanly) {
  TVQ::SharedMutex m("RWWait");
  m.lockShared();
  EXPECT_FALSE(m.tryLockFor(20000)) << "a reader is inside";
  EXPECT_TRUE(m.tryLockShared()) << "the timed-out writer left no mark behind";
  m.unlockShared();

  std::atomic<bool> writing{false};
  TVQ::Thread writer(
      "writer",
      [&] {
        TVQ::UniqueLock<TVQ::SharedMutex> lock(m);
        writing = true;
        // Holds the lock long enough for the timed reader below to find it taken. The flag is
        // cleared before the guard releases the lock, so whoever enters next must see false.
        TVQ::this_thread::sleepFor(20000);
        writing = false;
      },
      65536);
  // Gives the writer time to reach its wait, since a check made before it had started would prove
  // nothing.
  TVQ::this_thread::sleepFor(20000);
  EXPECT_FALSE(writing.load()) << "the writer waits for the reader inside";
  EXPECT_TRUE(m.tryLockShared()) << "the reader inside takes the lock again";
  m.unlockShared();
  // Two shared holds are open at this point, the first lockShared and the tryLockShared just
  // above. This second release lets the writer in.
  m.unlockShared();
  // The writer gets in once the last reader is out; a reader then waits
  // for it, and a timed one gives up first.
  for (int i = 0; i < 2000 && !writing.load(); ++i) TVQ::this_thread::sleepFor(1000);
  ASSERT_TRUE(writing.load());
  EXPECT_FALSE(m.tryLockSharedFor(1000));
  {
    // Blocks until the writer's guard is gone, which also makes the check of the flag below
    // reliable.
    TVQ::SharedLock reader(m);
    EXPECT_FALSE(writing.load()) << "the reader came in after the writer left";
  }
  writer.join();
  EXPECT_TRUE(m.tryLock());
  m.unlock();
}

// Takes upgrade access, adds a reader beside it, and turns the upgrade into exclusive access,
// which has to wait until that reader has left. When the exclusive lock ends, the upgrade access
// is still held.
TEST(TvqUpgradeMutex, UpgradeWaitsForReadersAndReturnsToUpgradeAccess) {
  TVQ::UpgradeMutex m("Upgrade");
  TVQ::UpgradeLock upgrade(m);
  EXPECT_TRUE(upgrade.ownsLock());
  // This shared hold stays open on purpose; the reader thread below releases it.
  EXPECT_TRUE(m.tryLockShared()) << "upgrade access coexists with readers";
  EXPECT_FALSE(m.tryLockUpgrade()) << "but excludes other upgraders";
  std::atomic<bool> upgraded{false};
  TVQ::Thread reader(
      "reader",
      [&] {
        // Lets the main thread reach the upgrade and wait there. The flag must still be false
        // afterwards, because the shared hold has not been released yet.
        TVQ::this_thread::sleepFor(10000);
        EXPECT_FALSE(upgraded.load());
        m.unlockShared();
      },
      65536);
  {
    // Built from the upgrade guard, not from the mutex, so its end goes back to upgrade access
    // instead of freeing the mutex.
    TVQ::UniqueLock<TVQ::UpgradeMutex> exclusive(upgrade);
    upgraded = true;
    EXPECT_TRUE(exclusive.ownsLock());
    EXPECT_FALSE(m.tryLockShared());
  }
  reader.join();
  EXPECT_TRUE(upgrade.ownsLock());
  EXPECT_TRUE(m.tryLockShared()) << "readers come back once the unique lock is gone";
  m.unlockShared();
  // The exclusive attempt that follows can succeed only after the upgrade access is given up.
  upgrade.unlock();
  EXPECT_TRUE(m.tryLock());
  m.unlock();
}

// ---------------------------------------------------------------------------
// Routine-local storage.

struct Tracked {
  // Counts the live objects, so the tests can tell when a local value is built and when it is
  // destroyed.
  static std::atomic<int> alive;
  int value = 7;
  Tracked() { alive.fetch_add(1); }
  ~Tracked() { alive.fetch_sub(1); }
};
std::atomic<int> Tracked::alive{0};
TVQ::LocalValue<Tracked> g_tracked;

// Each of eight routines stores its own number, yields, and must read the same number back, even
// if other routines ran on its OS thread in between. The second half checks getScoped, which
// builds one value per OS thread and destroys it with the thread.
TEST(TvqLocalSlot, PerRoutineValuesAndACachedThreadScope) {
  std::atomic<int> seen{0};
  {
    std::vector<TVQ::Thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back(
          "local",
          [&, i] {
            Tracked& t = g_tracked.get();
            EXPECT_EQ(t.value, 7);
            t.value = i;
            TVQ::this_thread::yield();
            EXPECT_EQ(g_tracked.get().value, i) << "each routine keeps its own value";
            seen.fetch_add(1);
          },
          65536, static_cast<uint8_t>(i % 2));
    }
  }
  EXPECT_EQ(seen.load(), 8);
  // Taken as a baseline, so that the checks below count only what getScoped builds.
  const int aliveAfterRoutines = Tracked::alive.load();
  Tracked* a = &g_tracked.getScoped(0);
  Tracked* b = &g_tracked.getScoped(0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Tracked::alive.load(), aliveAfterRoutines + 1) << "constructed once per thread";
  // The new thread builds its own value and destroys it on exit, so after the join the count is
  // back to what it was before.
  std::thread plain([] { g_tracked.getScoped(0); });
  plain.join();
  EXPECT_EQ(Tracked::alive.load(), aliveAfterRoutines + 1) << "the thread's value went with it";
}

// ---------------------------------------------------------------------------
// TVQ::function.

TEST(TvqFunction, EmptyCopiesAndInvokingThrows) {
  // Copying an empty function gives another empty one; calling it throws and does not crash.
  function<int()> empty;
  function<int()> copy(empty);
  EXPECT_FALSE(copy);
  EXPECT_THROW(copy(), std::bad_function_call);
}

// The lambda captures a single int and fits inside the function object. Big has 40 bytes of
// padding and an int, and goes into a heap block.
TEST(TvqFunction, SmallCallablesLiveInPlaceLargeOnesGetTheirOwnBlock) {
  int base = 5;
  function<int(int)> small = [base](int x) { return base + x; };
  EXPECT_TRUE(small.storedInPlace());
  EXPECT_EQ(small(2), 7);

  struct Big {
    char pad[40] = {};
    int value = 9;
    int operator()(int x) const { return value * x; }
  };
  function<int(int)> big = Big{};
  EXPECT_FALSE(big.storedInPlace());
  function<int(int)> copy = big;
  EXPECT_NE(copy.heapBlock(), big.heapBlock()) << "a copy owns a different block";
  // Empties the original to show that the copy does not depend on it: 9 * 3 is still 27.
  big = nullptr;
  EXPECT_EQ(copy(3), 27);

  // The move leaves its source empty, so calling the source throws, while the target gives 9 * 2 =
  // 18.
  function<int(int)> moved(std::move(copy));
  EXPECT_FALSE(copy);
  EXPECT_THROW(copy(1), std::bad_function_call);
  EXPECT_EQ(moved(2), 18);
  moved = std::move(moved);
  EXPECT_EQ(moved(1), 9) << "self-move leaves it unchanged";
}

TEST(TvqFunction, NonTrivialCallablesAreCopiedAndDestroyedThroughTheirTable) {
  auto counter = std::make_shared<int>(0);
  {
    function<void()> f = [counter] { ++*counter; };
    function<void()> g = f;
    // The owners are counter, f and g. Moving f into h keeps the number at 3, because f gives up
    // its share; a move that copied would make it 4.
    EXPECT_EQ(counter.use_count(), 3);
    function<void()> h = std::move(f);
    EXPECT_EQ(counter.use_count(), 3);
    g();
    h();
  }
  // One call through g and one through h. The use count of 1 afterwards shows that every captured
  // pointer was destroyed exactly once.
  EXPECT_EQ(*counter, 2);
  EXPECT_EQ(counter.use_count(), 1);
}

// Globals, because the member functions of a class local to a test cannot use that test's local
// variables.
bool g_failCopy = false;
int g_liveThrowers = 0;

TEST(TvqFunction, AThrowingCopyLeavesNothingAllocated) {
  struct Throws {
    char pad[48] = {};
    Throws() { ++g_liveThrowers; }
    // Throws before it counts, so a failed copy does not change the number of live objects.
    Throws(const Throws&) {
      if (g_failCopy) throw std::runtime_error("copy");
      ++g_liveThrowers;
    }
    Throws(Throws&&) noexcept { ++g_liveThrowers; }
    ~Throws() { --g_liveThrowers; }
    void operator()() const {}
  };
  {
    function<void()> f = Throws{};
    EXPECT_FALSE(f.storedInPlace());
    EXPECT_EQ(g_liveThrowers, 1);
    g_failCopy = true;
    // The callable is too large to be stored in place, so the copy needs a block of its own before
    // the constructor throws, and that block has to be freed again.
    EXPECT_THROW({ function<void()> g = f; }, std::runtime_error);
    g_failCopy = false;
    EXPECT_EQ(g_liveThrowers, 1);
    // The leak checker of the sanitizer build catches a block left behind.
  }
  EXPECT_EQ(g_liveThrowers, 0);
}

// ---------------------------------------------------------------------------
// Static-initialisation guards.

std::atomic<int> g_initRuns{0};
std::atomic<bool> g_releaseInit{false};

// The first caller runs the initialiser, which lasts until the test sets the flag. Later callers
// wait in the compiler's guard for the static, and that is the wait under test.
int slowStatic() {
  static int value = [] {
    g_initRuns.fetch_add(1);
    while (!g_releaseInit.load()) TVQ::this_thread::sleepFor(1000);
    return 42;
  }();
  return value;
}

TEST(StaticGuards, RoutinesWaitingOnAStaticParkWhileOthersRun) {
  std::atomic<int> done{0};
  std::atomic<int> others{0};
  std::vector<TVQ::Thread> waiters;
  for (int i = 0; i < 100; ++i)
    waiters.emplace_back(
        "static",
        [&] {
          EXPECT_EQ(slowStatic(), 42);
          done.fetch_add(1);
        },
        65536, static_cast<uint8_t>(i % 2));
  // While the initialiser runs and 99 routines wait on it, the two workers
  // keep running other routines.
  for (int i = 0; i < 20; ++i) {
    TVQ::Thread other(
        "other", [&] { others.fetch_add(1); }, 65536, 1);
    // Returns only if a worker is free to run the new routine. If waiting on the static blocked
    // the OS threads, the test would hang here.
    other.join();
  }
  EXPECT_EQ(others.load(), 20);
  // No routine can have passed the static, since its initialiser is still held.
  EXPECT_EQ(done.load(), 0);
  g_releaseInit = true;
  for (auto& w : waiters) w.join();
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(g_initRuns.load(), 1);
}

// Calls the guard functions directly. An acquire result of 1 means that the caller has to
// initialise, 0 that it is done. The second byte reads 2 while initialisation runs, 0 after an
// abort and 1 after a release, which also sets the first byte to 1.
TEST(StaticGuards, AbortLetsTheNextCallerInitialise) {
  long long guard = 0;  // the type the compiler declares these functions with
  auto* bytes = reinterpret_cast<unsigned char*>(&guard);
  EXPECT_EQ(__cxa_guard_acquire(&guard), 1);
  EXPECT_EQ(bytes[1], 2);
  __cxa_guard_abort(&guard);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(__cxa_guard_acquire(&guard), 1);
  __cxa_guard_release(&guard);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(__cxa_guard_acquire(&guard), 0);

  int attempts = 0;
  // An exception that leaves the initialiser makes the compiler's code abort the guard, so the
  // second call runs it again: attempts goes from 1 to 2 and the value becomes 1.
  auto throwingInit = [&] {
    static int v = [&] {
      if (++attempts == 1) throw std::runtime_error("first");
      return 1;
    }();
    return v;
  };
  EXPECT_THROW(throwingInit(), std::runtime_error);
  EXPECT_EQ(throwingInit(), 1);
  EXPECT_EQ(attempts, 2);
}

// The routine stays pinned until the outermost scope ends; the end of the inner scope must not
// release it while the outer one is open.
TEST(AutoreleasePool, NestedPoolsPinTheRoutineOnce) {
  TVQ::Thread t(
      "pool",
      [] {
        EXPECT_FALSE(STM::KernelApi::isLockedToThread());
        {
          STM::AutoreleasePoolScope outer;
          EXPECT_TRUE(STM::KernelApi::isLockedToThread());
          {
            STM::AutoreleasePoolScope inner;
            EXPECT_TRUE(STM::KernelApi::isLockedToThread());
          }
          EXPECT_TRUE(STM::KernelApi::isLockedToThread());
        }
        EXPECT_FALSE(STM::KernelApi::isLockedToThread());
      },
      65536);
  t.join();
  STM::AutoreleasePoolScope onPlainThread;
  EXPECT_FALSE(STM::KernelApi::isLockedToThread()) << "plain threads are not pinned";
}

// ---------------------------------------------------------------------------
// Spin mutex.

TEST(SpinMutex, ExcludesRoutinesAndThreads) {
  ZVT::SpinMutex m;
  // Deliberately not atomic: if two threads were ever inside the lock together, increments could
  // be lost and the final sum would fall short.
  uint64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 5000; ++i) {
      m.lock();
      ++counter;
      m.unlock();
    }
  };
  {
    std::vector<TVQ::Thread> routines;
    for (int i = 0; i < 8; ++i)
      routines.emplace_back("spin", work, 65536, static_cast<uint8_t>(i % 2));
    std::thread a(work), b(work);
    a.join();
    b.join();
  }
  // Eight routines and two system threads add 5000 each, 50000 in total. The block above ends only
  // after all ten are joined, so the plain read is in order.
  EXPECT_EQ(counter, 10u * 5000);
  EXPECT_TRUE(m.tryLock());
  // The mutex is not recursive: a second attempt fails even on the thread that holds it.
  EXPECT_FALSE(m.tryLock());
  m.unlock();
}

TEST(CurrentThreadTest, YieldAndThreadId) {
  ZVT::yieldIfNotInRoutine();
  EXPECT_EQ(ZVT::getCurrentThreadId(), ZVT::getCurrentThreadId());
  uint64_t other = 0;
  // The main thread is still alive while the other one reads its id, so the two ids cannot be the
  // same one reused.
  std::thread([&] { other = ZVT::getCurrentThreadId(); }).join();
  EXPECT_NE(other, ZVT::getCurrentThreadId());
  // On a routine the kernel is asked first.
  bool inRoutine = false;
  uint64_t routineId = 0;
  {
    // The destructor joins the thread at the end of the block, so the plain variables it writes
    // can be read afterwards.
    TVQ::Thread thread("CurrentYield", [&] {
      inRoutine = TVQ::this_thread::isRoutine();
      ZVT::yieldIfNotInRoutine();
      routineId = ZVT::getCurrentThreadId();
    });
  }
  EXPECT_TRUE(inRoutine);
  EXPECT_NE(routineId, 0u);
  EXPECT_NE(routineId, ZVT::getCurrentThreadId());
}

}  // namespace
