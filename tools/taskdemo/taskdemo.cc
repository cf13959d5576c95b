// Demonstrates the task kernel end to end: thousands of kernel threads on two
// workers sleep, wait on a condition and contend on a mutex, then end; the
// statistics snapshot shows what the kernel did.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/tasks/kernel.h"

namespace {

using STM::Callable;
using STM::Handle;
using Api = STM::KernelApi;

template <typename F>
Handle spawn(const char* name, F&& f, uint8_t mode) {
  Callable c;
  Callable::make(&c, std::forward<F>(f));
  Handle h = 0;
  STM::Thread::start(&h, name, c, 65536, mode, nullptr, STM::Thread::kFlagNoAutoPlace);
  return h;
}

std::vector<uint64_t> snapshot() {
  std::vector<uint64_t> s(Api::kStatisticsWords);
  Api::getStatistics(s.data());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 10000;
  Api::setWorkerCount(2);

  Handle mutex = 0, cv = 0;
  STM::Mutex::create(&mutex, "demo-mutex");
  STM::Condition::create(&cv, "demo-cv");
  std::atomic<bool> go{false};
  std::atomic<int> arrived{0};
  uint64_t counter = 0;

  const uint64_t start = Api::getMonotonicTimeMicros();
  std::vector<Handle> handles;
  handles.reserve(threads);
  for (int i = 0; i < threads; ++i) {
    handles.push_back(spawn(
        "demo",
        [&, i] {
          Api::sleepFor(1000 + static_cast<uint64_t>(i % 100) * 50);
          arrived.fetch_add(1);
          Callable ready;
          Callable::make(&ready, [&] { return go.load(); });
          STM::Condition::wait(&cv, ready);
          for (int k = 0; k < 10; ++k) {
            STM::Mutex::lock(&mutex);
            ++counter;
            STM::Mutex::unlock(&mutex);
          }
        },
        static_cast<uint8_t>(i % 4 == 0)));
  }
  while (arrived.load() < threads) Api::sleepFor(1000);
  const auto parked = snapshot();
  go = true;
  STM::Condition::notifyAll(&cv);
  for (Handle& h : handles) STM::Thread::join(&h);
  const uint64_t elapsed = Api::getMonotonicTimeMicros() - start;
  const auto s = snapshot();

  std::printf("kernel threads started     %d on %d workers\n", threads, Api::getWorkerCount());
  std::printf("all parked at once         %" PRIu64 " live routines\n",
              parked[752] + parked[753] + parked[754] + parked[755]);
  std::printf("mutex increments           %" PRIu64 " (expected %d)\n", counter, threads * 10);
  std::printf("threads created/destroyed  %" PRIu64 " / %" PRIu64 "\n", s[738 + 6], s[745 + 6]);
  std::printf("kernel memory mapped       %.1f MiB\n", s[16] / 1048576.0);
  std::printf("scheduling passes          %" PRIu64 "\n", s[4 + 4]);
  std::printf("wakes by workers           %" PRIu64 "\n", s[4 + 2]);
  uint64_t timers = 0;
  for (int j = 0; j < 64; ++j) timers += s[17 + 3 * j];
  std::printf("kernel timers fired        %" PRIu64 "\n", timers);
  std::printf("wall time                  %.1f ms\n", elapsed / 1000.0);
  STM::Mutex::destroy(&mutex);
  STM::Condition::destroy(&cv);
  return counter == static_cast<uint64_t>(threads) * 10 ? 0 : 1;
}
