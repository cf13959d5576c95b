// The uncontended TVQ::Mutex (one compare-and-swap per lock and per unlock)
// against std::mutex, on one thread.
//
// glibc takes a shortcut without atomic instructions while a process has a
// single thread; the programs of this system always run several (kernel
// workers, transfer threads), so an idle second thread is kept alive while
// each benchmark runs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/runtime/tvq_lock.h"

namespace {

class IdleThread {
 public:
  IdleThread()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait(lock, [this] { return done_; });
        }) {}
  ~IdleThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void UncontendedLock_zvt(benchmark::State& state) {
  IdleThread idle;
  TVQ::Mutex m("BenchMutex");
  uint64_t counter = 0;
  for (auto _ : state) {
    m.lock();
    ++counter;
    m.unlock();
  }
  benchmark::DoNotOptimize(counter);
}

void UncontendedLock_ref_std_mutex(benchmark::State& state) {
  IdleThread idle;
  std::mutex m;
  uint64_t counter = 0;
  for (auto _ : state) {
    m.lock();
    ++counter;
    m.unlock();
  }
  benchmark::DoNotOptimize(counter);
}

}  // namespace

BENCHMARK(UncontendedLock_zvt)->Name("UncontendedLock/zvt");
BENCHMARK(UncontendedLock_ref_std_mutex)->Name("UncontendedLock/ref_std_mutex");

BENCHMARK_MAIN();
