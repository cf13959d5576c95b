/*
 * Drives services through their public calls and compares the handle's state word, static
 * construction counters and registry contents with what each step should leave behind. Cases that
 * depend on timing are widened with start gates, a slow constructor and a destroy that waits for a
 * signal. The death tests run child processes that exit with a service alive or release too often.
 * Exit time is measured through a stamp file that the child writes and the parent reads and
 * removes.
 */
#include "base/runtime/subsystem.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks/thread.h"
#include "platform/process/process_info.h"

namespace {

using ZVT::Subsystem;
using ZVT::SubsystemHandle;
using ZVT::subsysDetail::kCreated;
using ZVT::subsysDetail::SubsystemRegistry;

// Each test uses its own service types: handle objects live for the whole
// process, one per type.
template <int Tag, bool DestroyOnLastRelease>
struct Service : Subsystem<Service<Tag, DestroyOnLastRelease>, DestroyOnLastRelease> {
  // Static members exist once per Tag and kind, so two tests that shared a Tag would see each
  // other's counts.
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> constructorMillis{0};

  Service() : Subsystem<Service, DestroyOnLastRelease>("TestService") {
    constructed.fetch_add(1);
    if (int millis = constructorMillis.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  }
  ~Service() { destroyed.fetch_add(1); }

  int value = 42;
};

// Before the first startup there is no handle object and the result is 0, the same word a service
// has once its instance is gone and nobody holds it.
template <class S>
uint32_t stateOf() {
  auto* handle = S::getCurrentHandle();
  return handle != nullptr ? handle->stateWord() : 0;
}

TEST(Subsystem, ConcurrentStartupsRunOneFactoryAndCountEveryCaller) {
  using S = Service<1, true>;
  // The winner builds for 50 ms under the handle's spin lock, which gives the other three time to
  // count themselves in and wait for the lock.
  S::constructorMillis = 50;
  std::atomic<bool> go{false};
  std::vector<SubsystemHandle<S>> handles(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) {
      }
      handles[i] = S::startup();
    });
  // Two kernel routines race as well: they spin on the same lock.
  std::vector<TVQ::Thread> routines;
  for (int i = 2; i < 4; ++i)
    routines.emplace_back("SubsystemRace", [&, i] {
      while (!go.load()) {
      }
      handles[i] = S::startup();
    });
  go = true;
  for (auto& t : threads) t.join();
  for (auto& r : routines) r.join();

  EXPECT_EQ(S::constructed.load(), 1);
  // Each caller added one, whether it built the instance or waited for it: the word is 0x80000004.
  EXPECT_EQ(stateOf<S>(), kCreated | 4);
  for (auto& h : handles) EXPECT_EQ(h.get(), handles[0].get());
  EXPECT_EQ(handles[0]->value, 42);
  handles.clear();
  EXPECT_EQ(S::destroyed.load(), 1) << "the last release destroys the service";
  EXPECT_EQ(stateOf<S>(), 0u);
}

TEST(Subsystem, DestroyOnLastReleaseRecreatesOnTheNextStartup) {
  using S = Service<2, true>;
  EXPECT_EQ(S::getCurrentHandle(), nullptr);
  EXPECT_FALSE(S::tryGet()) << "no handle before the first startup";
  EXPECT_EQ(S::constructed.load(), 0);

  SubsystemHandle<S> first = S::get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.getName(), "TestService");
  auto* handle = S::getCurrentHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(SubsystemRegistry::current()->contains(handle));
  {
    SubsystemHandle<S> second = S::tryGet();
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(stateOf<S>(), kCreated | 2);
    SubsystemHandle<S> copy = second;
    EXPECT_EQ(stateOf<S>(), kCreated | 3);
  }
  first.reset();
  EXPECT_EQ(S::destroyed.load(), 1);
  EXPECT_EQ(handle->getName(), "") << "no instance, no name";
  EXPECT_FALSE(S::tryGet());

  SubsystemHandle<S> again = S::startup();
  EXPECT_EQ(S::constructed.load(), 2);
  EXPECT_EQ(S::getCurrentHandle(), handle) << "the same handle object serves the new instance";
  // No registry method takes a handle out again, and registering it for the second instance leaves
  // a single entry.
  EXPECT_TRUE(SubsystemRegistry::current()->contains(handle));
}

TEST(Subsystem, KeptInstanceGoesOnlyOnAnUnreferencedShutdownNotice) {
  using S = Service<3, false>;
  SubsystemHandle<S> h = S::get();
  S* instance = h.get();
  h.reset();
  EXPECT_EQ(S::destroyed.load(), 0) << "the instance outlives its last release";
  // Only the created bit is left, and that exact word is what shutdownInstance expects before it
  // destroys anything.
  EXPECT_EQ(stateOf<S>(), kCreated);
  {
    SubsystemHandle<S> again = S::tryGet();
    EXPECT_EQ(again.get(), instance);
    // The word is now 0x80000001, so the exchange from kCreated fails and the instance stays.
    S::getCurrentHandle()->notifyShutdown();
    EXPECT_EQ(S::destroyed.load(), 0) << "held: the notice does nothing";
  }
  S::getCurrentHandle()->notifyShutdown();
  EXPECT_EQ(S::destroyed.load(), 1);
  EXPECT_EQ(stateOf<S>(), 0u);
  EXPECT_FALSE(S::tryGet());
}

// A destroy that takes long (one that waits for the network, say) runs
// after the handle's lock is released: a startup meanwhile makes the next
// instance at once instead of spinning on the lock, and the handle counts
// the old instance alive until its destroy has ended.
template <class S>
struct SlowDestroyFactory {
  static inline std::atomic<bool> destroyStarted{false};
  static inline std::atomic<bool> releaseDestroy{false};
  static S* create() { return new S(); }
  static void destroy(S* s) {
    destroyStarted = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!releaseDestroy.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete s;
  }
};

TEST(Subsystem, StartupDuringASlowDestroyMakesTheNextInstanceAtOnce) {
  using S = Service<20, true>;
  using F = SlowDestroyFactory<S>;
  SubsystemHandle<S> first = S::startup<F>();
  S* old = first.get();
  auto* handle = S::getCurrentHandle();
  // The last release runs the slow destroy on its calling thread, so it gets a thread of its own
  // here.
  std::thread last([&] { first.reset(); });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!F::destroyStarted.load() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(F::destroyStarted.load());
  EXPECT_EQ(handle->instancePointer(), nullptr) << "the instance left the handle";
  EXPECT_TRUE(handle->instanceAlive()) << "but its destroy has not ended";

  const auto before = std::chrono::steady_clock::now();
  SubsystemHandle<S> next = S::startup<F>();
  // The old destroy waits for releaseDestroy for up to 10 seconds, so a startup that had to wait
  // for it would miss this 2-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
      << "the startup waited for the destroy";
  ASSERT_TRUE(next);
  EXPECT_NE(next.get(), old);
  EXPECT_EQ(S::constructed.load(), 2);
  EXPECT_EQ(S::destroyed.load(), 0) << "the old instance is still being destroyed";
  EXPECT_EQ(handle->getName(), "TestService") << "the handle's lock is free";

  F::releaseDestroy = true;
  last.join();
  EXPECT_EQ(S::destroyed.load(), 1);
  next.reset();
  EXPECT_EQ(S::destroyed.load(), 2);
  EXPECT_FALSE(handle->instanceAlive());
}

// A factory that fails while `failures` is positive.
template <class S>
struct FlakyFactory {
  static inline std::atomic<int> failures{0};
  static S* create() {
    // fetch_sub returns the value before the decrement: with failures at 1 the first call sees 1
    // and throws, the second sees 0 and builds.
    if (failures.fetch_sub(1) > 0) throw std::runtime_error("factory failed");
    return new S();
  }
  static void destroy(S* s) { delete s; }
};

TEST(Subsystem, FailedFactoryGivesItsReferenceBack) {
  using S = Service<4, true>;
  using F = FlakyFactory<S>;
  F::failures = 1;
  EXPECT_THROW(S::startup<F>(), std::runtime_error);
  EXPECT_EQ(stateOf<S>(), 0u) << "no instance, no reference left behind";
  {
    SubsystemHandle<S> h = S::startup<F>();
    EXPECT_TRUE(h);
    EXPECT_EQ(stateOf<S>(), kCreated | 1);
  }
  EXPECT_EQ(S::destroyed.load(), 1) << "its last release still destroys it";
}

// A service whose constructor reaches its own handle's locked operations.
struct SelfNaming : Subsystem<SelfNaming, true> {
  // startup publishes the handle object before it calls acquire, so getCurrentHandle is already
  // set here. The thread holds the spin lock at this point; getName takes it a second time and
  // finds instance_ still null.
  SelfNaming() : Subsystem("SelfNaming") { nameDuringConstruction = getCurrentHandle()->getName(); }
  static inline std::string_view nameDuringConstruction = "unset";
};

TEST(Subsystem, FactoryMayTakeItsHandlesLockAgain) {
  SubsystemHandle<SelfNaming> h = SelfNaming::get();
  EXPECT_EQ(SelfNaming::nameDuringConstruction, "") << "no instance yet while it is built";
  EXPECT_EQ(h.getName(), "SelfNaming");
}

TEST(Subsystem, ScopedRegistryShutsDownItsOwnAndHandsOnTheRest) {
  using Kept = Service<5, false>;
  using Held = Service<6, false>;
  SubsystemRegistry* root = SubsystemRegistry::current();
  SubsystemHandle<Held> held;
  {
    SubsystemRegistry scoped;
    EXPECT_EQ(SubsystemRegistry::current(), &scoped);
    // Creates the instance and lets go, leaving it alive with a count of 0.
    Kept::get().reset();
    held = Held::get();
    EXPECT_TRUE(scoped.contains(Kept::getCurrentHandle()));
    EXPECT_FALSE(root->contains(Kept::getCurrentHandle()));
    EXPECT_EQ(scoped.countReferenced(), 1u);
    EXPECT_TRUE(scoped.anyAlive());
  }
  EXPECT_EQ(SubsystemRegistry::current(), root);
  // The scoped registry's destructor notified both handles, but only the unreferenced instance
  // could go.
  EXPECT_EQ(Kept::destroyed.load(), 1);
  EXPECT_EQ(Held::destroyed.load(), 0);
  EXPECT_FALSE(root->contains(Kept::getCurrentHandle()));
  EXPECT_TRUE(root->contains(Held::getCurrentHandle())) << "a live service moves outwards";
  held.reset();
}

TEST(Subsystem, ShutdownAllReportsTheTimeOutWhileAServiceIsHeld) {
  using S = Service<7, false>;
  SubsystemRegistry scoped;
  SubsystemHandle<S> h = S::get();
  const auto start = std::chrono::steady_clock::now();
  // The time-out becomes 50 ms, and each pass fails to destroy the instance while h keeps the
  // count at 1.
  EXPECT_TRUE(scoped.shutdownAll(0.05f));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(S::destroyed.load(), 0);
  h.reset();
  // A pass notifies before it looks at the clock, so the first one destroys the instance and the
  // result is false.
  EXPECT_FALSE(scoped.shutdownAll(0.05f));
  EXPECT_EQ(S::destroyed.load(), 1);
}

TEST(Subsystem, SpinLockIsRecursiveForItsOwnerOnly) {
  ZVT::subsysDetail::RecursiveSpinLock lock;
  lock.lock();
  EXPECT_TRUE(lock.tryLock());
  bool other = true;
  std::thread([&] { other = lock.tryLock(); }).join();
  EXPECT_FALSE(other);
  // The depth falls from 2 to 1, so owner_ keeps this thread's id.
  lock.unlock();
  std::thread([&] { other = lock.tryLock(); }).join();
  EXPECT_FALSE(other) << "still held once";
  lock.unlock();
  std::thread([&] {
    other = lock.tryLock();
    if (other) lock.unlock();
  }).join();
  EXPECT_TRUE(other);
}

struct Weakly : Subsystem<Weakly, true>, ZVT::SupportsSubsystemWeakPtr<Weakly> {
  Weakly() : Subsystem("Weakly") {}
};

TEST(Subsystem, WeakReferenceSeesTheServiceGo) {
  Weakly stray;  // not the service's instance
  // Nothing has started the service yet, so tryGet gives an empty handle whose null instance
  // differs from this object, and the weak reference comes back empty.
  EXPECT_TRUE(stray.makeWeakPtr().expired());
  Weakly::WeakPtr weak;
  {
    SubsystemHandle<Weakly> h = Weakly::get();
    weak = h->makeWeakPtr();
    EXPECT_EQ(weak.get(), h.get());
  }
  EXPECT_TRUE(weak.expired()) << "the destroyed flag outlives the object";
  EXPECT_EQ(weak.get(), nullptr);
}

// The line on stderr is how the parent learns that the child destroyed the instance, since the
// child's counters are out of its reach.
struct Reporting : Subsystem<Reporting, false> {
  Reporting() : Subsystem("Reporting") {}
  ~Reporting() { std::fputs("Reporting destroyed\n", stderr); }
};

// Seconds on the monotonic clock, which every process on the machine shares.
double monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The child notes when it calls exit, so that the parent times the exit
// alone and not the child's start-up, which a loaded machine can stretch.
std::string exitStampPath(int64_t parent) {
  // Named after the test process: the child passes its parent's id and the parent its own, so both
  // reach the same file.
  return "/tmp/zvt-subsystem-exit-" + std::to_string(parent);
}
void stampExit() {
  if (FILE* f = std::fopen(exitStampPath(ZVT::platform::parentProcessId()).c_str(), "w")) {
    std::fprintf(f, "%.9f", monotonicSeconds());
    std::fclose(f);
  }
}
double secondsSinceExitStamp() {
  const double end = monotonicSeconds();
  // Without a readable stamp, start equals end and the result is 0.
  double start = end;
  if (FILE* f = std::fopen(exitStampPath(ZVT::platform::currentProcessId()).c_str(), "r")) {
    if (std::fscanf(f, "%lf", &start) != 1) start = end;
    std::fclose(f);
  }
  // Removed so that the next child's measurement cannot pick up this stamp.
  std::remove(exitStampPath(ZVT::platform::currentProcessId()).c_str());
  return end - start;
}

TEST(SubsystemDeathTest, ExitShutsDownAndGivesUpAfterOneSecond) {
  // This style runs the test program afresh for each child, so the child has its own static
  // objects and exit handlers instead of a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Reporting::get().reset();
        stampExit();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "Reporting destroyed");
  const double unreferenced = secondsSinceExitStamp();

  // The detached reference keeps the count at 1, so the root registry's passes go on until the
  // one-second time-out. The empty-output pattern shows that the instance was never destroyed.
  EXPECT_EXIT(
      {
        Reporting::get().detach();  // never released
        stampExit();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  const double referenced = secondsSinceExitStamp();
  EXPECT_GE(referenced, 1.0);
  EXPECT_LT(unreferenced, referenced - 0.5) << "no 1 ms passes without a held service";
}

TEST(SubsystemDeathTest, ReleaseWithoutAReferenceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using S = Service<8, false>;
  // The first release brings the count to 0 and keeps the instance; the second finds 0 before its
  // decrement and stops the process.
  EXPECT_DEATH(
      {
        auto* handle = S::get().detach();
        handle->release();
        handle->release();  // one more than was counted
      },
      "ZVTCRASH: HardAssert \\(Reference count corrupt or negative\\)");
  using T = Service<9, true>;
  // Here the first release destroys the instance and the word becomes 0. The handle object itself
  // lives on, so the second release can still read the count and stop.
  EXPECT_DEATH(
      {
        auto* handle = T::get().detach();
        handle->release();  // destroys the instance
        handle->release();  // after shutdown: refused
      },
      "ZVTCRASH: HardAssert \\(Reference count corrupt or negative\\)");
}

}  // namespace
