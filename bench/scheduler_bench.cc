// Frame timing of the task scheduler and throughput of the thread pools.
//
// FrameLatenessMean / FrameLatenessP99: 64 jobs stepped at 60 Hz for two
// seconds; a frame's lateness is when its first job ran, measured against a
// 60 Hz grid phased at the earliest frame of the run (so the figure is the
// spread of lateness, not an offset). The reference is a plain thread that
// sleeps until each deadline and calls 64 functions. Each iteration is one
// such run; its manual time is the mean or the 99th percentile.
//
// PoolThroughput: 10^6 empty tasks through a pool of two threads, from the
// first schedule until the pool is destroyed (all tasks ran), against two
// std::threads taking from a std::deque under a std::mutex and a
// std::condition_variable.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/time.h"
#include "base/tasks/jobs.h"
#include "base/tasks/thread_pool.h"

ZVT_DECLARE_FFLAG(BaseThreadPoolUseRuntime)

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPeriod = 1.0 / 60;
constexpr int kJobs = 64;
constexpr int kFrames = 120;

struct Lateness {
  double mean;
  double p99;
};

// Lateness of each start against the grid through the earliest start.
Lateness measure(const std::vector<double>& starts) {
  std::vector<double> late;
  const double t0 = starts.front();
  for (double t : starts) {
    const double k = std::round((t - t0) / kPeriod);
    late.push_back(t - (t0 + k * kPeriod));
  }
  const double floor = *std::min_element(late.begin(), late.end());
  for (double& l : late) l -= floor;
  std::sort(late.begin(), late.end());
  double sum = 0;
  for (double l : late) sum += l;
  return {sum / late.size(), late[static_cast<size_t>(0.99 * (late.size() - 1))]};
}

class BenchJob : public ZVT::TaskScheduler::Job {
 public:
  BenchJob(bool first, std::vector<double>* starts, std::atomic<int>* frames)
      : Job("BenchJob", nullptr,
            first ? ZVT::TaskScheduler::FrameStart : ZVT::TaskScheduler::Default),
        first_(first),
        starts_(starts),
        frames_(frames) {}
  bool step(StepInfo&) override {
    if (first_ && frames_->load() < kFrames) {
      starts_->push_back(ZVT::Time::now());
      frames_->fetch_add(1);
    }
    benchmark::DoNotOptimize(this);
    return true;
  }

 private:
  bool first_;
  std::vector<double>* starts_;
  std::atomic<int>* frames_;
};

Lateness runScheduler() {
  Flag::setFlagsLoaded();
  std::vector<double> starts;
  starts.reserve(kFrames);
  std::atomic<int> frames{0};
  std::vector<std::shared_ptr<BenchJob>> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(std::make_shared<BenchJob>(i == 0, &starts, &frames));
  for (auto& j : jobs) ZVT::TaskScheduler::addJob(j);
  while (frames.load() < kFrames) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& j : jobs) ZVT::TaskScheduler::removeJobAndWait(j);
  return measure(starts);
}

Lateness runSleepLoop() {
  std::vector<double> starts;
  starts.reserve(kFrames);
  std::vector<std::function<void()>> jobs(kJobs, [] { benchmark::ClobberMemory(); });
  std::thread loop([&] {
    auto deadline = Clock::now();
    for (int f = 0; f < kFrames; ++f) {
      deadline += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(deadline);
      starts.push_back(ZVT::Time::now());
      for (auto& j : jobs) j();
    }
  });
  loop.join();
  return measure(starts);
}

void FrameLatenessMean_ours(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(runScheduler().mean);
}
void FrameLatenessMean_ref(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(runSleepLoop().mean);
}
void FrameLatenessP99_ours(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(runScheduler().p99);
}
void FrameLatenessP99_ref(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(runSleepLoop().p99);
}

BENCHMARK(FrameLatenessMean_ours)
    ->Name("FrameLatenessMean/scheduler")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameLatenessMean_ref)
    ->Name("FrameLatenessMean/ref_sleep_loop")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameLatenessP99_ours)
    ->Name("FrameLatenessP99/scheduler")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameLatenessP99_ref)
    ->Name("FrameLatenessP99/ref_sleep_loop")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Pool throughput.

constexpr int kTasks = 1000000;
constexpr int kPoolThreads = 2;

void poolThroughput(benchmark::State& state, bool runtime) {
  Flag::setFlagsLoaded();
  FFlag::BaseThreadPoolUseRuntime.word = runtime ? 1 : 0;
  std::atomic<int> ran{0};
  TVQ::function<void()> task = [&ran] { ran.fetch_add(1, std::memory_order_relaxed); };
  for (auto _ : state) {
    ran = 0;
    {
      ZVT::ThreadPool pool("BenchPool", kPoolThreads, 0);
      for (int i = 0; i < kTasks; ++i) pool.schedule(task);
    }
    if (ran.load() != kTasks) state.SkipWithError("tasks lost");
  }
  FFlag::BaseThreadPoolUseRuntime.word = 0;
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void PoolThroughput_system(benchmark::State& state) { poolThroughput(state, false); }
void PoolThroughput_runtime(benchmark::State& state) { poolThroughput(state, true); }

void PoolThroughput_ref(benchmark::State& state) {
  std::atomic<int> ran{0};
  for (auto _ : state) {
    ran = 0;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kPoolThreads; ++t)
      threads.emplace_back([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
          while (!queue.empty()) {
            std::function<void()> f = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            f();
            lock.lock();
          }
          if (stop) return;
          cv.wait(lock);
        }
      });
    for (int i = 0; i < kTasks; ++i) {
      std::lock_guard<std::mutex> lock(m);
      queue.emplace_back([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      cv.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    if (ran.load() != kTasks) state.SkipWithError("tasks lost");
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(PoolThroughput_system)
    ->Name("PoolThroughput/fifo_system_threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PoolThroughput_runtime)
    ->Name("PoolThroughput/fifo_kernel_threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PoolThroughput_ref)
    ->Name("PoolThroughput/ref_std_condition_variable")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
