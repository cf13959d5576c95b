// The flip's figures of scopes that kernel threads run on the task
// kernel's workers, with the kernel's own switch scopes recording beside
// them: every scope run is one call of its timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/tasks/kernel.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"

namespace ZVT::Profiler {
namespace {

using Api = STM::KernelApi;

// Every group records, "Runtime" (the kernel's switch scopes) too, and the
// aggregate sums every frame from the first flip on; restored at the end.
class KernelThreadFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    MicroProfileInit();
    Flag::setFlagsLoaded();
    savedFrames_ = Core::MicroProfileGetAggregateFrames();
    savedWorkers_ = Api::getWorkerCount();
    Api::setWorkerCount(2);
    Core::MicroProfileSetAggregateFrames(0);
    MicroProfileIncrementEnableCount(true);
    MicroProfileFlipBody();
  }
  void TearDown() override {
    MicroProfileDecrementEnableCount();
    Core::MicroProfileSetAggregateFrames(savedFrames_);
    MicroProfileFlipBody();
    Api::setWorkerCount(savedWorkers_);
  }

  uint32_t savedFrames_ = 0;
  int savedWorkers_ = 0;
};

template <typename F>
STM::Handle spawn(F&& body, uint8_t mode) {
  STM::Callable callable;
  STM::Callable::make(&callable, std::forward<F>(body));
  STM::Handle handle = 0;
  STM::Thread::start(&handle, "figures", callable, 65536, mode, nullptr,
                     STM::Thread::kFlagNoAutoPlace);
  return handle;
}

// Kernel threads, foreground and background, sleep (so that they park and
// move between the workers), then run scopes under a contended mutex; the
// flips after they end count each scope once.
TEST_F(KernelThreadFigures, EveryScopeOfKernelThreadsIsOneCallOfTheFlipsAggregate) {
  constexpr int kThreads = 400;
  constexpr int kScopesEach = 10;
  static const MicroProfileTimerToken step = getToken("KernelFigures", "Step", -1, 0);
  const uint32_t index = Core::tokenTimerIndex(step);
  ASSERT_TRUE(Core::tokenGroupMask(step) & MicroProfileGetState()->activeGroupMask.load())
      << "the test's group records";
  ASSERT_TRUE(isActive());

  STM::Handle mutex = 0;
  STM::Mutex::create(&mutex, "figures-mutex");
  std::atomic<int> run{0};
  std::vector<STM::Handle> handles;
  for (int i = 0; i < kThreads; ++i) {
    handles.push_back(spawn(
        [&, i] {
          Api::sleepFor(500 + static_cast<uint64_t>(i % 50) * 40);
          for (int k = 0; k < kScopesEach; ++k) {
            STM::Mutex::lock(&mutex);
            {
              ScopedTimer scope(step);
              run.fetch_add(1, std::memory_order_relaxed);
            }
            STM::Mutex::unlock(&mutex);
          }
        },
        static_cast<uint8_t>(i % 4 == 0)));
  }
  // Frames close while the threads run, so that their scopes spread over
  // several frames as the workers' logs fill.
  for (int flips = 0; flips < 200 && run.load() < kThreads * kScopesEach; ++flips) {
    MicroProfileFlipBody();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (STM::Handle& h : handles) STM::Thread::join(&h);
  STM::Mutex::destroy(&mutex);
  ASSERT_EQ(run.load(), kThreads * kScopesEach);

  // A frame is processed a few flips after it closed.
  for (int i = 0; i < 8; ++i) MicroProfileFlipBody();
  EXPECT_EQ(Core::MicroProfileAggregates().lastCount[index],
            static_cast<uint32_t>(kThreads * kScopesEach));
}

}  // namespace
}  // namespace ZVT::Profiler
