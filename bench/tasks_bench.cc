// Costs of the task kernel against plain OS threads and a bare fiber switch:
// hand-offs between two routines that yield to each other, start and join of
// many short kernel threads, and routines contending on a kernel mutex. The
// kernel runs with two workers throughout.
//
// Work that runs on routines is timed where it happens (manual time), so that
// waking the benchmark's own thread afterwards is not part of the figure.
// Every group also reports the time of one operation as a counter.
#include <benchmark/benchmark.h>

#include <boost/context/detail/fcontext.hpp>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/tasks/kernel.h"
#include "base/tasks/pal.h"
#include "base/tasks/profiler.h"
#include "profiler/core/profiler_state.h"
#include "profiler/profiler.h"

namespace {

namespace ctx = boost::context::detail;
using Api = STM::KernelApi;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 2;
constexpr size_t kStackBytes = 65536;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// "Seconds per operation" for `perIteration` operations in each iteration.
void setPerOperation(benchmark::State& state, const char* name, int perIteration) {
  state.counters[name] =
      benchmark::Counter(static_cast<double>(state.iterations()) * perIteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Starts a kernel thread running `f` without automatic placement: mode 0
// foreground, 1 background; `queue` binds it to a run queue (null: the
// global run queues).
template <typename F>
STM::Handle spawn(const char* name, F&& f, uint8_t mode = 0, void* queue = nullptr) {
  STM::Callable c;
  STM::Callable::make(&c, std::forward<F>(f));
  STM::Handle h = 0;
  STM::Thread::start(&h, name, c, kStackBytes, mode, queue, STM::Thread::kFlagNoAutoPlace);
  return h;
}

// ---------------------------------------------------------------------------
// Yield ping-pong: one iteration is kHandOffs hand-offs of a turn between two
// parties, timed from the first hand-off (both parties running) to the last.
// Hand-off i is made by party i % 2.

constexpr int kHandOffs = 20000;
constexpr int kLastParty = (kHandOffs - 1) % 2;

// Two kernel threads pass the turn through an atomic word; the one without
// the turn yields until it has it. With `scoped`, each party keeps a scope
// of ("Runtime", "PingPong") open around its turns, which the kernel's
// hooks leave and enter again at every switch.
void yieldPingPong(benchmark::State& state, uint8_t mode, void* queue, bool scoped = false) {
  static const MicroProfileTimerToken token = ZVT::Profiler::getToken("Runtime", "PingPong", -1, 0);
  for (auto _ : state) {
    std::atomic<int> turn{0};
    std::atomic<int> ready{0};
    Clock::time_point begin, end;
    auto party = [&](int me) {
      ready.fetch_add(1);
      while (ready.load() != 2) Api::yield(1);
      if (me == 0) begin = Clock::now();
      ZVT::Profiler::Scope scope;
      if (scoped) ZVT::Profiler::Scope::enter(&scope, token, -1, 0, false);
      for (int i = me; i < kHandOffs; i += 2) {
        while (turn.load(std::memory_order_acquire) != me) Api::yield(1);
        turn.store(1 - me, std::memory_order_release);
      }
      if (me == kLastParty) end = Clock::now();
    };
    STM::Handle a = spawn(
        "ping", [&] { party(0); }, mode, queue);
    STM::Handle b = spawn(
        "pong", [&] { party(1); }, mode, queue);
    STM::Thread::join(&a);
    STM::Thread::join(&b);
    state.SetIterationTime(secondsBetween(begin, end));
  }
  setPerOperation(state, "per_handoff", kHandOffs);
}

// Foreground threads on the global run queues, as kernel threads are usually
// started: the two workers share them.
void BM_YieldPingPongZvt(benchmark::State& state) { yieldPingPong(state, 0, nullptr); }

// The same with the profiler's "Runtime" group recording and each party in
// a scope of it: every switch reads the tick and splits the party's scope.
void BM_YieldPingPongZvtRuntimeRecording(benchmark::State& state) {
  MicroProfileForceEnableGroup("Runtime", ZVT::Profiler::Core::kCpu);
  ZVT::Profiler::publishActiveGroups();
  yieldPingPong(state, 0, nullptr, true);
  MicroProfileGetState()->forcedGroupMask.store(0, std::memory_order_relaxed);
  ZVT::Profiler::publishActiveGroups();
}

// Both parties bound to worker 0, so that every hand-off is a switch on one
// OS thread (routine, worker loop, other routine), as in the fiber reference.
// They run in background mode: a yielding foreground routine is re-posted at
// the front of its worker's queue and would run again before its partner.
void BM_YieldPingPongZvtOneWorker(benchmark::State& state) {
  yieldPingPong(state, 1, Api::workerQueue(0));
}

// The same hand-off through one kernel condition per party: the party without
// the turn waits on its condition until it has it.
void BM_YieldPingPongZvtCondition(benchmark::State& state) {
  STM::Handle cv[2] = {};
  STM::Condition::create(&cv[0], "ping");
  STM::Condition::create(&cv[1], "pong");
  for (auto _ : state) {
    std::atomic<int> turn{0};
    std::atomic<int> ready{0};
    Clock::time_point begin, end;
    auto party = [&](int me) {
      ready.fetch_add(1);
      while (ready.load() != 2) Api::yield(1);
      if (me == 0) begin = Clock::now();
      STM::Callable mine;
      STM::Callable::make(&mine, [&turn, me] { return turn.load() == me; });
      for (int i = me; i < kHandOffs; i += 2) {
        STM::Condition::wait(&cv[me], mine);
        turn.store(1 - me);
        STM::Condition::notifyOne(&cv[1 - me]);
      }
      if (me == kLastParty) end = Clock::now();
    };
    STM::Handle a = spawn("ping", [&] { party(0); });
    STM::Handle b = spawn("pong", [&] { party(1); });
    STM::Thread::join(&a);
    STM::Thread::join(&b);
    state.SetIterationTime(secondsBetween(begin, end));
  }
  STM::Condition::destroy(&cv[0]);
  STM::Condition::destroy(&cv[1]);
  setPerOperation(state, "per_handoff", kHandOffs);
}

// A fiber that hands control straight back: every jump is one hand-off.
void boostEcho(ctx::transfer_t t) {
  for (;;) t = ctx::jump_fcontext(t.fctx, t.data);
}

void BM_YieldPingPongBoost(benchmark::State& state) {
  size_t size = kStackBytes;
  char* stack = static_cast<char*>(STM::PAL::mapPages(&size, true));
  if (stack == nullptr) {
    state.SkipWithError("no stack");
    return;
  }
  ctx::fcontext_t fiber = ctx::make_fcontext(stack + kStackBytes, kStackBytes, &boostEcho);
  void* value = nullptr;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kHandOffs; i += 2) {
      ctx::transfer_t t = ctx::jump_fcontext(fiber, value);
      fiber = t.fctx;
      value = t.data;
      benchmark::DoNotOptimize(value);
    }
    state.SetIterationTime(secondsBetween(begin, Clock::now()));
  }
  // The fiber stays suspended; its stack holds nothing that needs destroying.
  size = kStackBytes;
  STM::PAL::unmapPages(stack, &size, true);
  setPerOperation(state, "per_handoff", kHandOffs);
}

// Two OS threads pass the turn under a mutex; the one without the turn waits
// on a shared condition variable.
void BM_YieldPingPongStdThread(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    int turn = 0;
    int ready = 0;
    Clock::time_point begin, end;
    auto party = [&](int me) {
      std::unique_lock<std::mutex> lock(mutex);
      ++ready;
      cv.notify_all();
      cv.wait(lock, [&] { return ready == 2; });
      if (me == 0) begin = Clock::now();
      for (int i = me; i < kHandOffs; i += 2) {
        cv.wait(lock, [&] { return turn == me; });
        turn = 1 - me;
        cv.notify_one();
      }
      if (me == kLastParty) end = Clock::now();
    };
    std::thread a(party, 0);
    std::thread b(party, 1);
    a.join();
    b.join();
    state.SetIterationTime(secondsBetween(begin, end));
  }
  setPerOperation(state, "per_handoff", kHandOffs);
}

// ---------------------------------------------------------------------------
// Start and join: one iteration starts and joins kBatch short threads in
// windows of state.range(0) (start a window, then join it). Within the
// minimum run time the kernel variants get through several hundred thousand
// threads (the serial start from a plain thread, which waits for two OS
// thread wake-ups per thread, a few ten thousand); the OS-thread reference
// a few thousand.

constexpr int kBatch = 1000;
constexpr int kMaxWindow = 50;
static_assert(kBatch % kMaxWindow == 0);

void startJoinKernelBatch(int window, std::atomic<uint64_t>* ran) {
  STM::Handle handles[kMaxWindow];
  for (int done = 0; done < kBatch; done += window) {
    for (int i = 0; i < window; ++i)
      handles[i] = spawn("short", [ran] { ran->fetch_add(1, std::memory_order_relaxed); });
    for (int i = 0; i < window; ++i) STM::Thread::join(&handles[i]);
  }
}

void checkRan(benchmark::State& state, const std::atomic<uint64_t>& ran) {
  if (ran.load() != static_cast<uint64_t>(state.iterations()) * kBatch)
    state.SkipWithError("a thread did not run");
  setPerOperation(state, "per_thread", kBatch);
}

// Each batch runs on a routine of its own, timed there.
void BM_StartJoinFromRoutine(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  std::atomic<uint64_t> ran{0};
  for (auto _ : state) {
    double seconds = 0;
    STM::Handle driver = spawn("starter", [&] {
      const Clock::time_point begin = Clock::now();
      startJoinKernelBatch(window, &ran);
      seconds = secondsBetween(begin, Clock::now());
    });
    STM::Thread::join(&driver);
    state.SetIterationTime(seconds);
  }
  checkRan(state, ran);
}

void BM_StartJoinFromThread(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  std::atomic<uint64_t> ran{0};
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    startJoinKernelBatch(window, &ran);
    state.SetIterationTime(secondsBetween(begin, Clock::now()));
  }
  checkRan(state, ran);
}

void BM_StartJoinStdThread(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  std::atomic<uint64_t> ran{0};
  std::vector<std::thread> threads;
  threads.reserve(window);
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int done = 0; done < kBatch; done += window) {
      for (int i = 0; i < window; ++i)
        threads.emplace_back([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      for (auto& t : threads) t.join();
      threads.clear();
    }
    state.SetIterationTime(secondsBetween(begin, Clock::now()));
  }
  checkRan(state, ran);
}

// ---------------------------------------------------------------------------
// Contended increments: kContenders parties share kIncrements increments of
// one counter under one mutex. Timed from the first start to the last join.
// Two set-ups, one group each, so that only like pairs are compared:
// - ContendedIncrement8Threads: the same eight std::threads on each side,
//   on the kernel mutex and on a std::mutex. (Eight routines on eight
//   workers would match too, but raising the worker count leaves six idle
//   workers behind, and the later benchmarks of this program measured
//   differently with them.)
// - ContendedIncrementRoutinesOnTwoWorkers: the kernel's usual set-up,
//   eight routines on two workers, against the same eight std::threads on
//   all processors and against eight std::threads held to two processors
//   (the same number of parties on the same number of running threads).

constexpr int kContenders = 8;
constexpr int kIncrements = 1000000;
static_assert(kIncrements % kContenders == 0);

// With `bind` routine r goes to worker r % kWorkers, otherwise to the
// global run queues.
void contendedZvt(benchmark::State& state, bool bind) {
  STM::Handle mutex = 0;
  STM::Mutex::create(&mutex, "contended");
  uint64_t counter = 0;
  bool lost = false;
  for (auto _ : state) {
    counter = 0;
    STM::Handle routines[kContenders];
    for (int r = 0; r < kContenders; ++r) {
      void* queue = bind ? Api::workerQueue(r % kWorkers) : nullptr;
      routines[r] = spawn(
          "contender",
          [&] {
            for (int i = 0; i < kIncrements / kContenders; ++i) {
              STM::Mutex::lock(&mutex);
              ++counter;
              STM::Mutex::unlock(&mutex);
            }
          },
          0, queue);
    }
    for (auto& h : routines) STM::Thread::join(&h);
    lost = lost || counter != kIncrements;
  }
  STM::Mutex::destroy(&mutex);
  if (lost) state.SkipWithError("lost increments");
  setPerOperation(state, "per_increment", kIncrements);
}

// Four routines bound to each worker.
void BM_ContendedIncrementZvt(benchmark::State& state) { contendedZvt(state, true); }

// All eight on the global run queues; the workers take them as they come.
void BM_ContendedIncrementZvtUnplaced(benchmark::State& state) { contendedZvt(state, false); }

// The kernel mutex behind the interface std::lock_guard takes.
class KernelMutex {
 public:
  KernelMutex() { STM::Mutex::create(&handle_, "contended"); }
  ~KernelMutex() { STM::Mutex::destroy(&handle_); }
  void lock() { STM::Mutex::lock(&handle_); }
  void unlock() { STM::Mutex::unlock(&handle_); }

 private:
  STM::Handle handle_ = 0;
};

// Eight std::threads on a `Lock`; with `cpus` above 0 each thread is held
// to the first `cpus` processors this process may use.
template <class Lock>
void contendedThreads(benchmark::State& state, int cpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cpus > 0) {
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0) std::abort();
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &allowed);
        ++taken;
      }
  }
  Lock mutex;
  uint64_t counter = 0;
  bool lost = false;
  for (auto _ : state) {
    counter = 0;
    std::vector<std::thread> threads;
    threads.reserve(kContenders);
    for (int r = 0; r < kContenders; ++r) {
      threads.emplace_back([&] {
        if (cpus > 0) pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
        for (int i = 0; i < kIncrements / kContenders; ++i) {
          std::lock_guard<Lock> lock(mutex);
          ++counter;
        }
      });
    }
    for (auto& t : threads) t.join();
    lost = lost || counter != kIncrements;
  }
  if (lost) state.SkipWithError("lost increments");
  setPerOperation(state, "per_increment", kIncrements);
}

// The reference's eight threads with ours' lock.
void BM_ContendedIncrementZvtMutexOnThreads(benchmark::State& state) {
  contendedThreads<KernelMutex>(state, 0);
}
void BM_ContendedIncrementStdMutex(benchmark::State& state) {
  contendedThreads<std::mutex>(state, 0);
}
void BM_ContendedIncrementStdMutexTwoCpus(benchmark::State& state) {
  contendedThreads<std::mutex>(state, kWorkers);
}

BENCHMARK(BM_YieldPingPongZvt)
    ->Name("YieldPingPong/zvt")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YieldPingPongZvtRuntimeRecording)
    ->Name("YieldPingPong/zvt_runtime_recording")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YieldPingPongZvtOneWorker)
    ->Name("YieldPingPong/zvt_one_worker")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YieldPingPongZvtCondition)
    ->Name("YieldPingPong/zvt_condition")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YieldPingPongBoost)
    ->Name("YieldPingPong/ref_boost_fcontext")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YieldPingPongStdThread)
    ->Name("YieldPingPong/ref_std_thread_cv")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_StartJoinFromRoutine)
    ->Name("StartJoin/zvt_from_routine")
    ->Arg(1)
    ->Arg(kMaxWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartJoinFromThread)
    ->Name("StartJoin/zvt_from_thread")
    ->Arg(1)
    ->Arg(kMaxWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartJoinStdThread)
    ->Name("StartJoin/ref_std_thread")
    ->Arg(1)
    ->Arg(kMaxWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ContendedIncrementZvtMutexOnThreads)
    ->Name("ContendedIncrement8Threads/zvt_mutex_8_threads")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContendedIncrementStdMutex)
    ->Name("ContendedIncrement8Threads/ref_std_mutex_8_threads")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContendedIncrementZvt)
    ->Name("ContendedIncrementRoutinesOnTwoWorkers/zvt_8_routines_2_workers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContendedIncrementZvtUnplaced)
    ->Name("ContendedIncrementRoutinesOnTwoWorkers/zvt_8_routines_unplaced_2_workers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContendedIncrementStdMutex)
    ->Name("ContendedIncrementRoutinesOnTwoWorkers/ref_std_mutex_8_threads")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContendedIncrementStdMutexTwoCpus)
    ->Name("ContendedIncrementRoutinesOnTwoWorkers/ref_std_mutex_8_threads_on_2_cpus")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Api::setWorkerCount(kWorkers);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
