// Test support for the capture exports: four threads of the process record
// nested scopes with labels into their own logs while the test flips the
// frames, so that an export reads real rings, frame records and
// aggregates. The threads keep their logs until the workload is destroyed,
// so that an export after the last frame still sees them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"

namespace ZVT::Profiler::ExportTest {

class Workload {
 public:
  static constexpr int kThreads = 4;

  // Timers of group `group` (forced on): Outer ⊃ Inner and `oddName`,
  // once per thread and frame; Outer carries `label` and "thread N".
  Workload(const char* group, const char* oddName, std::string label) : label_(std::move(label)) {
    Flag::setFlagsLoaded();
    MicroProfileInit();
    MicroProfileForceEnableGroup(group, Core::kCpu);
    outer = MicroProfileGetToken(group, "Outer", -1, Core::kCpu, 0);
    inner = MicroProfileGetToken(group, "Inner", -1, Core::kCpu, 0);
    odd = MicroProfileGetToken(group, oddName, -1, Core::kCpu, 0);
    MicroProfileFlip();  // the forced group becomes active
    // Every name first: a started thread reads its name while the vector
    // would still grow.
    for (int i = 0; i < kThreads; ++i)
      threadNames.push_back(std::string(group) + "Worker" + std::to_string(i));
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this, i] { work(i); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return registered_ == kThreads; });
  }

  ~Workload() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  // Runs `count` frames, each ended by a flip; false when a thread did not
  // finish its frame within 10 seconds.
  bool runFrames(uint32_t count) {
    for (uint32_t f = 0; f < count; ++f) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_ = 0;
      ++generation_;
      changed_.notify_all();
      if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ == kThreads; }))
        return false;
      lock.unlock();
      MicroProfileFlip();
    }
    return true;
  }

  // Set before the frames run: called by each thread inside Outer, after
  // its two timers, with the thread's index.
  std::function<void(int)> insideOuter;

  MicroProfileTimerToken outer = 0;
  MicroProfileTimerToken inner = 0;
  MicroProfileTimerToken odd = 0;
  std::vector<std::string> threadNames;

 private:
  void work(int index) {
    MicroProfileRegisterThread(threadNames[static_cast<size_t>(index)].c_str(),
                               Core::kThreadLogNormal);
    const std::string own = "thread " + std::to_string(index);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    ++registered_;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) break;
      seen = generation_;
      lock.unlock();
      const int64_t outerTick = MicroProfileEnter(outer, -1);
      MicroProfileLabel(outer, label_.c_str());
      MicroProfileLabel(outer, own.c_str());
      const int64_t innerTick = MicroProfileEnter(inner, -1);
      spin();
      MicroProfileLeave(inner, innerTick, -1);
      const int64_t oddTick = MicroProfileEnter(odd, -1);
      spin();
      MicroProfileLeave(odd, oddTick, -1);
      if (insideOuter) insideOuter(index);
      MicroProfileLeave(outer, outerTick, -1);
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
    lock.unlock();
    MicroProfileUnregisterThread();
  }

  // About 20 microseconds of work, so that each scope has a measurable time.
  static void spin() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  }

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  int registered_ = 0;       // under mutex_
  int done_ = 0;             // under mutex_
  uint64_t generation_ = 0;  // under mutex_
  bool stop_ = false;        // under mutex_
};

}  // namespace ZVT::Profiler::ExportTest
