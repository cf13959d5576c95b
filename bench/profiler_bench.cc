// Costs of the profiler's hot paths against what a user would write without
// it: a scope entered and left with its group recording (against reading the
// monotonic clock twice, the least a hand-made timer does), on one thread and
// on eight, with each tick source; a scope of an idle profiler (against an
// empty out-of-line call); a repeated label over 64 texts (against a
// look-up of the same texts in a std::unordered_map); the frame flip of 16
// threads' 10,000 entries each (against one linear pass that pairs the same
// entries and sums their times per timer); and a heap scope's record taken
// from the scope pool and given back (against malloc and free).
//
// The scopes are timed in batches by hand (manual time), so that the frame
// flip that keeps the thread logs from filling, run between batches, is no
// part of the figure; both sides are timed the same way. Every batch ends a
// frame: the threads meet, then thread 0 flips while the others write their
// next batch, so the flip reads logs that are being written, as a frame step
// does, and each frame holds one batch a thread. Without the meeting seven
// writers outran the one flipping thread, their logs filled and dropped
// entries, which is cheaper than writing them; a run whose logs overflow is
// an error.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/tasks/profiler.h"
#include "platform/tick_clock.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"
#include "profiler/scope_pool.h"

namespace {

namespace Profiler = ZVT::Profiler;
using Clock = std::chrono::steady_clock;
using ZVT::platform::TickSource;

// Scopes a batch: enough that the two clock reads around it vanish, few
// enough that eight threads' batches between two flips fit their logs.
constexpr int kBatch = 4096;

double secondsSince(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

MicroProfileTimerToken benchToken() {
  static const MicroProfileTimerToken token = Profiler::getToken("Bench", "scope", -1, 0);
  return token;
}

// Makes exactly `groups` (a mask of group indexes) record, as a switch of
// the on-screen profiler would, and publishes it to the interface at once.
void recordGroups(uint64_t groups) {
  MicroProfileGetState()->forcedGroupMask.store(groups, std::memory_order_relaxed);
  Profiler::publishActiveGroups();
}

// The group bit of "Bench" in the active group mask (a token's group bit
// shifted down by the 14 bits of its timer index).
uint64_t benchGroup() {
  benchToken();
  return Profiler::getGroupMask("Bench") >> 14;
}

// Each benchmark thread has a log of its own: a large one, since a frame's
// space comes back only some flips after it closed. Registering again keeps
// the log a thread has.
void registerThisThread() {
  Profiler::registerThread("ProfilerBench", Profiler::Core::kThreadLogLarge);
}

// Benchmark threads that had no log when their run started (all slots
// taken); thread 0 reads and clears it after the run.
std::atomic<int> gThreadsWithoutLog{0};

// Every run but thread 0's (the main thread) starts new threads: they give
// their logs back when the run ends, or after some dozen runs the slots are
// used up and later runs time scopes that log nothing.
void registerRunThread() {
  registerThisThread();
  if (MicroProfileGetCurrentThreadLog() == nullptr) gThreadsWithoutLog.fetch_add(1);
}

void unregisterRunThread(benchmark::State& state) {
  if (state.thread_index() != 0) {
    Profiler::unregisterThread();
  } else if (gThreadsWithoutLog.exchange(0) != 0) {
    state.SkipWithError("a benchmark thread got no thread log");
  }
}

// One meeting point for each thread count a benchmark runs with, kept for
// the process: every run of that count passes it once a batch on each
// thread.
std::barrier<>& batchBarrier(int threads) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<std::barrier<>>> barriers;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<std::barrier<>>& barrier = barriers[threads];
  if (barrier == nullptr) barrier = std::make_unique<std::barrier<>>(threads);
  return *barrier;
}

// Ends a batch's frame: the threads meet, then thread 0 runs the frame
// flip (the logs are read and their space given back, as the scheduler's
// frame step does) while the others go on.
void endFrame(const benchmark::State& state) {
  batchBarrier(state.threads()).arrive_and_wait();
  if (state.thread_index() == 0) Profiler::frameUpdate();
}

// The reference's batches meet the same way, without a flip.
void endReferenceFrame(const benchmark::State& state) {
  batchBarrier(state.threads()).arrive_and_wait();
}

// Before the timed loop on thread 0 (no thread writes before every thread
// has started the loop).
void clearOverflow(const benchmark::State& state) {
  if (state.thread_index() == 0) MicroProfileGetState()->overflowIndicator.store(0);
}

// After the loop on thread 0 (every thread has finished it): a log that
// filled dropped entries, which the figure would not have paid for.
void failOnOverflow(benchmark::State& state) {
  if (state.thread_index() == 0 && MicroProfileGetState()->overflowIndicator.load() != 0)
    state.SkipWithError("a thread log overflowed: entries were dropped");
}

bool useTickSource(benchmark::State& state, TickSource source) {
  if (!ZVT::platform::forceTickSourceForTest(source)) {
    state.SkipWithError("this machine has no invariant time-stamp counter");
    return false;
  }
  return true;
}

// --- A scope entered and left with its group recording -------------------

void scopeEnterLeave(benchmark::State& state, TickSource source) {
  if (!useTickSource(state, source)) return;
  registerRunThread();
  const MicroProfileTimerToken token = benchToken();
  if (state.thread_index() == 0) recordGroups(benchGroup());
  clearOverflow(state);
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      Profiler::ScopedTimer scope(token);
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(secondsSince(begin));
    endFrame(state);
  }
  failOnOverflow(state);
  unregisterRunThread(state);
  if (state.thread_index() == 0) recordGroups(0);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ScopeOursTsc(benchmark::State& state) { scopeEnterLeave(state, TickSource::kTsc); }
void BM_ScopeOursMonotonicRaw(benchmark::State& state) {
  scopeEnterLeave(state, TickSource::kMonotonicRaw);
}

// A hand-made timer: the clock read at the start and at the end.
void BM_ScopeRefClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      timespec start, end;
      clock_gettime(CLOCK_MONOTONIC, &start);
      benchmark::DoNotOptimize(start);
      benchmark::ClobberMemory();
      clock_gettime(CLOCK_MONOTONIC, &end);
      benchmark::DoNotOptimize(end);
    }
    state.SetIterationTime(secondsSince(begin));
    endReferenceFrame(state);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ScopeOursTsc)
    ->Name("ScopeEnterLeave/ours_tsc")
    ->UseManualTime()
    ->Threads(1)
    ->Threads(8);
BENCHMARK(BM_ScopeOursMonotonicRaw)
    ->Name("ScopeEnterLeave/ours_monotonic_raw")
    ->UseManualTime()
    ->Threads(1)
    ->Threads(8);
BENCHMARK(BM_ScopeRefClockGettime)
    ->Name("ScopeEnterLeave/ref_clock_gettime")
    ->UseManualTime()
    ->Threads(1)
    ->Threads(8);

// --- A scope of an idle profiler ------------------------------------------

// With no group recording the scope links itself into the thread's chain
// and unlinks, and makes no call.
void BM_IdleScopeOurs(benchmark::State& state) {
  recordGroups(0);
  const MicroProfileTimerToken token = benchToken();
  for (auto _ : state) {
    Profiler::ScopedTimer scope(token);
    benchmark::ClobberMemory();
  }
}

// A group of its own idle while another records: the enter goes into the
// profiler and returns at its group test.
void BM_IdleScopeOursOtherGroupActive(benchmark::State& state) {
  registerThisThread();
  const MicroProfileTimerToken token = benchToken();
  Profiler::getToken("BenchOther", "scope", -1, 0);
  recordGroups(Profiler::getGroupMask("BenchOther") >> 14);
  for (auto _ : state) {
    Profiler::ScopedTimer scope(token);
    benchmark::ClobberMemory();
  }
  recordGroups(0);
}

__attribute__((noinline)) void emptyCall() { asm volatile(""); }

void BM_IdleScopeRefEmptyCall(benchmark::State& state) {
  for (auto _ : state) {
    emptyCall();
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_IdleScopeOurs)->Name("IdleScope/ours");
BENCHMARK(BM_IdleScopeOursOtherGroupActive)->Name("IdleScope/ours_other_group_recording");
BENCHMARK(BM_IdleScopeRefEmptyCall)->Name("IdleScope/ref_empty_call");

// --- Repeated labels ------------------------------------------------------

constexpr int kTexts = 64;

const std::vector<std::string>& labelTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kTexts; ++i) out.push_back("asset/texture/" + std::to_string(i * 7919));
    return out;
  }();
  return texts;
}

// Each text labels the recording scope again: after its first time every
// label finds its text in the label cache.
void BM_LabelOurs(benchmark::State& state) {
  registerThisThread();
  const MicroProfileTimerToken token = benchToken();
  recordGroups(benchGroup());
  const std::vector<std::string>& texts = labelTexts();
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) Profiler::label(token, texts[i % kTexts].c_str());
    state.SetIterationTime(secondsSince(begin));
    endFrame(state);
  }
  recordGroups(0);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A user's own text cache: the text's number in a map from text to number.
void BM_LabelRefUnorderedMap(benchmark::State& state) {
  const std::vector<std::string>& texts = labelTexts();
  std::unordered_map<std::string, uint64_t> positions;
  for (int i = 0; i < kTexts; ++i) positions.emplace(texts[i], i * 64);
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto found = positions.find(texts[i % kTexts]);
      benchmark::DoNotOptimize(found->second);
    }
    state.SetIterationTime(secondsSince(begin));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_LabelOurs)->Name("RepeatedLabel/ours")->UseManualTime();
BENCHMARK(BM_LabelRefUnorderedMap)->Name("RepeatedLabel/ref_unordered_map")->UseManualTime();

// --- The frame flip per entry ----------------------------------------------

constexpr int kFlipThreads = 16;
constexpr int kFlipPairs = 5000;  // 10,000 entries a thread and frame

// Sixteen registered threads that each write one frame's scopes when told.
class FrameWriters {
 public:
  FrameWriters() {
    for (int i = 0; i < kFlipThreads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~FrameWriters() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  // Every thread writes kFlipPairs scopes; returns when all have.
  void writeFrame() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++generation_;
    wake_.notify_all();
    done_.wait(lock, [this] { return finished_ == kFlipThreads * generation_; });
  }

 private:
  void run() {
    Profiler::registerThread("FlipWriter", Profiler::Core::kThreadLogNormal);
    const MicroProfileTimerToken token = benchToken();
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) break;
        seen = generation_;
      }
      for (int i = 0; i < kFlipPairs; ++i) Profiler::ScopedTimer scope(token);
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      done_.notify_all();
    }
    Profiler::unregisterThread();
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;  // under mutex_
  uint64_t finished_ = 0;    // under mutex_
  bool stop_ = false;        // under mutex_
  std::vector<std::thread> threads_;
};

// The flip of one frame of the sixteen threads' entries (it aggregates the
// frame three behind, which held as many).
void BM_FlipOurs(benchmark::State& state) {
  recordGroups(benchGroup());
  FrameWriters writers;
  // Fill the three frames of the flip's latency first.
  for (int i = 0; i < 4; ++i) {
    writers.writeFrame();
    Profiler::frameUpdate();
  }
  const uint32_t timer = Profiler::Core::tokenTimerIndex(benchToken());
  for (auto _ : state) {
    state.PauseTiming();
    writers.writeFrame();
    state.ResumeTiming();
    Profiler::frameUpdate();
  }
  const uint32_t counted = Profiler::Core::MicroProfileAggregates().frameCount[timer];
  recordGroups(0);
  if (counted != kFlipThreads * kFlipPairs) {
    state.SkipWithError(("the flip counted " + std::to_string(counted) + " scopes").c_str());
  }
  state.SetItemsProcessed(state.iterations() * kFlipThreads * kFlipPairs * 2);
}

// The same entries laid out as sixteen logs, paired and summed per timer by
// one pass over them.
void BM_FlipRefLinearPass(benchmark::State& state) {
  using namespace Profiler::Core;
  const uint32_t timer = tokenTimerIndex(benchToken());
  std::vector<std::vector<uint64_t>> logs(kFlipThreads);
  uint64_t tick = 1000;
  for (auto& log : logs) {
    for (int i = 0; i < kFlipPairs; ++i) {
      log.push_back(makeLogEntry(kEntryTypeEnter, timer + 1, tick += 7));
      log.push_back(makeLogEntry(kEntryTypeLeave, timer + 1, tick += 5));
    }
  }
  std::vector<uint64_t> total(kMaxTimers), count(kMaxTimers);
  for (auto _ : state) {
    for (const auto& log : logs) {
      uint64_t stack[kFlipStackDepth];
      uint32_t depth = 0;
      for (uint64_t entry : log) {
        const uint64_t type = logEntryType(entry);
        if (type == kEntryTypeEnter) {
          if (depth < kFlipStackDepth) stack[depth++] = logEntryPayload(entry);
        } else if (type == kEntryTypeLeave && depth > 0) {
          const uint32_t index = logEntryIndex(entry) - 1;
          total[index] += (logEntryPayload(entry) - stack[--depth]) & kEntryPayloadMask;
          ++count[index];
        }
      }
    }
    benchmark::DoNotOptimize(total.data());
    benchmark::DoNotOptimize(count.data());
  }
  state.SetItemsProcessed(state.iterations() * kFlipThreads * kFlipPairs * 2);
}

BENCHMARK(BM_FlipOurs)->Name("FlipPerEntry/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlipRefLinearPass)
    ->Name("FlipPerEntry/ref_linear_pass")
    ->Unit(benchmark::kMicrosecond);

// --- The scope pool ---------------------------------------------------------

// A heap scope's record taken and given back.
void BM_PoolOurs(benchmark::State& state) {
  Profiler::ScopeEntryPool& pool = Profiler::scopeEntryPool();
  for (auto _ : state) {
    void* entry = pool.take();
    benchmark::DoNotOptimize(entry);
    if (entry == nullptr) {
      state.SkipWithError("the pool is used up");
      break;
    }
    pool.give(entry);
  }
}

void BM_PoolRefMalloc(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(Profiler::ScopeEntryPool::kEntryBytes);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

BENCHMARK(BM_PoolOurs)->Name("ScopePool/ours")->Threads(1)->Threads(8);
BENCHMARK(BM_PoolRefMalloc)->Name("ScopePool/ref_malloc")->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
