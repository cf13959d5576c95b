// Demonstrates the task kernel end to end: thousands of kernel threads on two
// workers sleep, wait on a condition and contend on a mutex, then end; the
// statistics snapshot shows what the kernel did.
//
//   taskdemo [THREADS] [--capture DIR]
//
// With --capture, the run goes on under the task scheduler's frame loop
// with the profiler recording, and its capture is written into DIR as
// "taskdemo.html" (open it in a browser) and "taskdemo.raw".
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/tasks/kernel.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "platform/files/file_open.h"
#include "profiler/core/aggregation.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/profiler.h"

ZVT_DECLARE_DFINT(TaskSchedulerTargetFps)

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

// Starts the frame loop with every group recording. The run is a few
// dozen frames, shorter than an aggregation window: its figures are summed
// over the whole run instead (a window of 0 frames), so that the page's
// table shows them.
void startCapture() {
  Flag::setFlagsLoaded();
  ZVT::Profiler::Core::MicroProfileSetAggregateFrames(0);
  DFInt::TaskSchedulerTargetFps.value = 240;
  MicroProfileIncrementEnableCount(true);
  ZVT::Profiler::publishActiveGroups();
  ZVT::TaskScheduler::ensureStarted();
}

// Lets a few more frames close, then writes the page and the image of the
// run. Whether both were written.
bool writeCapture(const std::string& folder) {
  const uint64_t frame = ZVT::TaskScheduler::getFrameCount();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ZVT::TaskScheduler::getFrameCount() < frame + 16 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (ZVT::platform::makePrivateFolders(folder) != 0) {
    std::fprintf(stderr, "cannot make %s\n", folder.c_str());
    return false;
  }
  const std::string raw = folder + "/taskdemo.raw";
  const std::string page = folder + "/taskdemo.html";
  const bool rawWritten = MicroProfileWriteRawFile(raw.c_str(), 506);
  const bool pageWritten = MicroProfileDumpFileImmediately(page.c_str(), 506);
  ZVT::TaskScheduler::shutdown();
  std::printf("capture                    %s%s\n", rawWritten ? raw.c_str() : "(raw failed)",
              pageWritten ? (" " + page).c_str() : " (page failed)");
  return rawWritten && pageWritten;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 10000;
  std::string captureFolder;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--capture") == 0 && i + 1 < argc) {
      captureFolder = argv[++i];
    } else {
      threads = std::atoi(argv[i]);
    }
  }
  if (!captureFolder.empty()) startCapture();
  static const MicroProfileTimerToken increment =
      ZVT::Profiler::getToken("TaskDemo", "Increment", -1, 0);
  static const MicroProfileTimerToken waiting = ZVT::Profiler::getToken("TaskDemo", "Wait", -1, 0);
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
            {
              // Nothing in the scope parks the kernel thread, so it is
              // entered and left on one worker.
              ZVT::Profiler::ScopedTimer scope(increment);
              ++counter;
            }
            STM::Mutex::unlock(&mutex);
          }
        },
        static_cast<uint8_t>(i % 4 == 0)));
  }
  while (arrived.load() < threads) {
    ZVT::Profiler::ScopedTimer scope(waiting);
    Api::sleepFor(1000);
  }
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
  const bool captured = captureFolder.empty() || writeCapture(captureFolder);
  return counter == static_cast<uint64_t>(threads) * 10 && captured ? 0 : 1;
}
