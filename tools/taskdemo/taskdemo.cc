// Demonstrates the task kernel end to end: thousands of kernel threads on two
// workers sleep, wait on a condition and contend on a mutex, then end; the
// statistics snapshot shows what the kernel did.
//
//   taskdemo [THREADS] [--capture DIR] [--control SECONDS]
//
// With --capture, the run goes on under the task scheduler's frame loop
// with the profiler recording, and its capture is written into DIR as
// "taskdemo.html" (open it in a browser) and "taskdemo.raw".
//
// With --control, the frame loop runs under the profiler with its control
// socket listening, so that this user's tools (tools/kzctl) can steer it:
// the program prints "control pid PID socket PATH" once it listens, runs
// its workload, and keeps the frames going until SECONDS have passed or a
// SIGTERM or SIGINT comes, then stops any stream and ends. The stream
// commands are on too; their recordings go into the logs folder.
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
#include "platform/process/process_info.h"
#include "platform/process/stop_signals.h"
#include "profiler/core/aggregation.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/frame_update.h"
#include "profiler/profiler.h"
#include "profiler/recording/control_listener.h"
#include "profiler/recording/recording.h"

ZVT_DECLARE_DFINT(TaskSchedulerTargetFps)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(LibKzControlListen)
ZVT_DECLARE_FFLAG(LibKzExperimentalV1Api)
ZVT_DECLARE_FFLAG(LibKzExperimentalFileStream)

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
//
// The scheduler's frame step runs only the flip itself; the start-of-frame
// step is the host's, and this program is the host: its frame hook runs it
// right after each flip, where the next frame begins. That step is what
// marks the frames complete, and a stream writes only complete frames.
void startCapture() {
  Flag::setFlagsLoaded();
  ZVT::Profiler::Core::MicroProfileSetAggregateFrames(0);
  DFInt::TaskSchedulerTargetFps.value = 240;
  MicroProfileIncrementEnableCount(true);
  ZVT::Profiler::publishActiveGroups();
  MicroProfileSetFrameHook(&MicroProfileFlipBegin);
  ZVT::TaskScheduler::ensureStarted();
}

// Switches the control socket and the stream commands on (before any
// thread runs, so plain stores), starts the frame loop, whose flip starts
// the listener, and prints where it listens. False when it does not listen
// within 5 s.
bool startControl() {
  FFlag::LibKzEnabledOne.word = 1;
  FFlag::LibKzControlListen.word = 1;
  FFlag::LibKzExperimentalV1Api.word = 1;
  FFlag::LibKzExperimentalFileStream.word = 1;
  startCapture();
  std::string path;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((path = ZVT::Profiler::Recording::ControlListenerPath()).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (path.empty()) {
    std::fprintf(stderr, "taskdemo: the control socket does not listen\n");
    return false;
  }
  std::printf("control pid %lld socket %s\n",
              static_cast<long long>(ZVT::platform::currentProcessId()), path.c_str());
  std::fflush(stdout);
  return true;
}

// Keeps the frames going, with a scope of ours in each, until `seconds`
// have passed since `start` or a stop signal comes; then stops a running
// stream and the listener, which removes the socket. The frame loop itself
// ends with the capture or below.
void serveControl(double seconds, std::chrono::steady_clock::time_point start) {
  static const MicroProfileTimerToken idle = ZVT::Profiler::getToken("TaskDemo", "Idle", -1, 0);
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  int signo = 0;
  while (signo == 0 && std::chrono::steady_clock::now() < end) {
    ZVT::Profiler::ScopedTimer scope(idle);
    signo = ZVT::platform::waitForStopSignal(10);
  }
  (void)MicroProfileStopRecording();
  ZVT::Profiler::Recording::StopControlListener();
  std::printf("control ended              %s\n", signo != 0 ? "by signal" : "time is up");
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
  double controlSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--capture") == 0 && i + 1 < argc) {
      captureFolder = argv[++i];
    } else if (std::strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
      char* end = nullptr;
      controlSeconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(controlSeconds > 0 && controlSeconds <= 86400)) {
        std::fprintf(stderr,
                     "taskdemo: --control takes a number of seconds above 0, at most 86400\n");
        return 64;
      }
    } else {
      threads = std::atoi(argv[i]);
    }
  }
  const bool control = controlSeconds > 0;
  const auto controlStart = std::chrono::steady_clock::now();
  if (control) {
    // Before any thread starts, so that every thread inherits the mask.
    if (!ZVT::platform::blockStopSignals() || !startControl()) return 1;
  } else if (!captureFolder.empty()) {
    startCapture();
  }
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
  if (control) serveControl(controlSeconds, controlStart);
  const bool captured = captureFolder.empty() || writeCapture(captureFolder);
  if (control && captureFolder.empty()) ZVT::TaskScheduler::shutdown();
  return counter == static_cast<uint64_t>(threads) * 10 && captured ? 0 : 1;
}
