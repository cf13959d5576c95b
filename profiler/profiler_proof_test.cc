// The profiler as a program runs it: the real task scheduler's loop flips
// the frames while eight threads nest scopes three deep, label them and
// count them, and every thread's ring then decodes: each enter has its
// leave, a repeated text has one label position, and the counter holds
// every frame's add. Past the limits, the 49th group and the 2,687th timer
// land in the overflow entries and the 129th thread gets no log.
//
// The proof starts the scheduler and fills the group, timer and thread
// tables, which no other test of this program may see: it runs in a
// process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"
#include "profiler/proof_child_test_util.h"

ZVT_DECLARE_DFINT(TaskSchedulerTargetFps)

namespace ZVT::Profiler {
namespace {

using Core::kCpu;
using Core::logEntryIndex;
using Core::logEntryPayload;
using Core::logEntryType;
using Core::tokenTimerIndex;

constexpr int kThreads = 8;
constexpr uint64_t kFrames = 300;
constexpr char kRepeatedText[] = "every frame";
constexpr char kCounterPath[] = "proof/nests";

struct Tokens {
  MicroProfileTimerToken outer = getToken("Proof", "Outer", -1, 0);
  MicroProfileTimerToken middle = getToken("Proof", "Middle", -1, 0);
  MicroProfileTimerToken inner = getToken("Proof", "Inner", -1, 0);
  MicroProfileCounterToken counter = getCounterToken(kCounterPath);
};

// A worker: once in each of 300 frames of the scheduler, Outer ⊃ Middle ⊃
// Inner with the repeated text and its own formatted text on Outer and one
// add to the counter. It keeps its log for the decoding that follows.
struct Worker {
  int id = 0;
  MicroProfileThreadLog* log = nullptr;
  uint64_t nests = 0;
};

void work(const Tokens& tokens, Worker* worker, const std::atomic<bool>* stop,
          std::atomic<int>* finished) {
  char name[32];
  std::snprintf(name, sizeof name, "ProofWorker%d", worker->id);
  registerThread(name, Core::kThreadLogNormal);
  worker->log = MicroProfileGetCurrentThreadLog();
  uint64_t frame = TaskScheduler::getFrameCount();
  while (worker->nests < kFrames && !stop->load()) {
    if (TaskScheduler::getFrameCount() == frame) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    frame = TaskScheduler::getFrameCount();
    ScopedTimer outer(tokens.outer);
    label(tokens.outer, kRepeatedText);
    labelFormat(tokens.outer, "worker %d", worker->id);
    addCounter(tokens.counter, 1);
    {
      ScopedTimer middle(tokens.middle);
      ScopedTimer inner(tokens.inner);
    }
    ++worker->nests;
  }
  finished->fetch_add(1);
}

// A thread's ring from its start: enters and leaves of the three timers
// checked against a stack, the label positions by text, the nests counted.
struct Decoded {
  uint64_t nests = 0;
  uint64_t unpaired = 0;  // a leave without its enter, or an enter left open
  uint64_t foreign = 0;   // entries of other timers or types
  std::map<std::string, std::set<uint64_t>> labelPositions;
};

Decoded decode(const Tokens& tokens, const MicroProfileThreadLog* log) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  Decoded out;
  const uint64_t* ring = log->buffer.load();
  const uint32_t put = log->put.load();
  if (ring == nullptr) return out;
  const uint32_t outer = tokenTimerIndex(tokens.outer) + 1;
  const uint32_t middle = tokenTimerIndex(tokens.middle) + 1;
  const uint32_t inner = tokenTimerIndex(tokens.inner) + 1;
  std::vector<uint32_t> open;
  uint64_t lastTick = 0;
  for (uint32_t i = 0; i < put; ++i) {
    const uint64_t entry = ring[i];
    const uint64_t type = logEntryType(entry);
    const uint32_t index = logEntryIndex(entry);
    if (type == Core::kEntryTypeLabel && index == outer) {
      const char* text =
          MicroProfileResolveLabel(static_cast<uint32_t>(type), logEntryPayload(entry));
      out.labelPositions[text != nullptr ? text : "(lost)"].insert(logEntryPayload(entry));
      continue;
    }
    const bool ours = index == outer || index == middle || index == inner;
    if (!ours || type > Core::kEntryTypeEnter) {
      ++out.foreign;
      continue;
    }
    // Ticks of one thread never go back.
    if (logEntryPayload(entry) < lastTick) ++out.unpaired;
    lastTick = logEntryPayload(entry);
    if (type == Core::kEntryTypeEnter) {
      // Outer opens a nest, Middle sits in Outer, Inner in Middle.
      const uint32_t expectedOuter = index == outer ? 0 : index == middle ? outer : middle;
      if ((open.empty() ? 0 : open.back()) != expectedOuter) ++out.unpaired;
      open.push_back(index);
    } else {
      if (open.empty() || open.back() != index) {
        ++out.unpaired;
        continue;
      }
      open.pop_back();
      if (index == outer) ++out.nests;
    }
  }
  out.unpaired += open.size();
  return out;
}

// Registers groups until the 48 regular ones exist; the 49th lands in the
// overflow group. Then timers until the 2,686 regular ones exist; the
// 2,687th is the overflow timer.
void expectTheOverflowEntries() {
  MicroProfileState* s = MicroProfileGetState();
  int made = 0;
  while (s->groupCount < Core::kMaxRegularGroups) {
    const std::string group = "ProofGroup" + std::to_string(made++);
    getToken(group.c_str(), "Timer", -1, 0);
  }
  EXPECT_EQ(s->overflowGroupsRegistered, 0u);
  const MicroProfileTimerToken ofThe49th = getToken("ProofGroup49th", "Timer", -1, 0);
  ASSERT_EQ(s->overflowGroupsRegistered, 1u);
  EXPECT_EQ(s->timerToGroup[tokenTimerIndex(ofThe49th)], s->overflowGroupIndexes[kCpu]);
  EXPECT_EQ(Core::tokenGroupMask(ofThe49th), uint64_t{1} << s->overflowGroupIndexes[kCpu]);
  EXPECT_EQ(MicroProfileFindToken("ProofGroup49th", "Timer"), 0u) << "no group of that name";

  made = 0;
  while (s->timerCount < Core::kMaxRegularTimers) {
    const std::string timer = "Timer" + std::to_string(made++);
    getToken("Proof", timer.c_str(), -1, 0);
  }
  EXPECT_EQ(s->overflowTimersRegistered, 0u);
  const MicroProfileTimerToken the2687th = getToken("Proof", "Timer2687th", -1, 0);
  ASSERT_EQ(s->overflowTimersRegistered, 1u);
  EXPECT_EQ(the2687th, s->overflowTimerTokens[kCpu]);
  EXPECT_STREQ(getTimerName(tokenTimerIndex(the2687th)), "(OverflowTimer)");
  EXPECT_EQ(getToken("Proof", "Timer2688th", -1, 0), the2687th);
}

// Threads register one by one, each holding its log, until one gets none:
// that one is the 129th log of the process.
void expectNoLogForThe129thThread(const Tokens& tokens) {
  std::mutex mutex;
  std::condition_variable changed;
  int registered = 0;      // under mutex
  bool lastHadLog = true;  // under mutex
  int64_t lastEnterTick = 0;
  bool release = false;  // under mutex
  std::vector<std::thread> holders;
  const auto usedSlots = [] {
    std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    int used = 0;
    for (uint32_t i = 0; i < Core::kMaxThreadLogs; ++i)
      used += MicroProfileThreadLogs()[i] != nullptr;
    return used;
  };
  int slotsBeforeTheLast = 0;
  for (int i = 0; i <= static_cast<int>(Core::kMaxThreadLogs); ++i) {
    slotsBeforeTheLast = usedSlots();
    holders.emplace_back([&] {
      registerThread("ProofHolder", Core::kThreadLogMini);
      Scope scope;
      Scope::enter(&scope, tokens.outer, -1, 0, false);
      const bool hasLog = MicroProfileGetCurrentThreadLog() != nullptr;
      std::unique_lock<std::mutex> lock(mutex);
      ++registered;
      lastHadLog = hasLog;
      lastEnterTick = scope.enterTick;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      Scope::leave(&scope, -1, false);
      unregisterThread();
    });
    std::unique_lock<std::mutex> lock(mutex);
    const bool came =
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return registered == i + 1; });
    EXPECT_TRUE(came) << "holder " << i << " did not register in time";
    if (!came || !lastHadLog) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(lastHadLog) << "every thread got a log";
    EXPECT_EQ(lastEnterTick, -1) << "a thread without a log enters nothing";
    release = true;
  }
  EXPECT_EQ(slotsBeforeTheLast, static_cast<int>(Core::kMaxThreadLogs))
      << "the thread without a log came when all 128 slots were taken";
  changed.notify_all();
  for (auto& holder : holders) holder.join();
}

void runProof() {
  Flag::setFlagsLoaded();
  DFInt::TaskSchedulerTargetFps.value = 240;
  const Tokens tokens;
  MicroProfileForceEnableGroup("Proof", kCpu);
  publishActiveGroups();
  TaskScheduler::ensureStarted();

  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::vector<Worker> workers(kThreads);
  std::vector<std::thread> threads;
  const uint64_t firstFrame = TaskScheduler::getFrameCount();
  const uint64_t firstFlip = Core::MicroProfileFrames().flipCount.load();
  for (int i = 0; i < kThreads; ++i) {
    workers[i].id = i;
    threads.emplace_back(work, std::cref(tokens), &workers[i], &stop, &finished);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GE(TaskScheduler::getFrameCount(), firstFrame + kFrames) << "the loop ran its frames";
  EXPECT_GE(Core::MicroProfileFrames().flipCount.load(), firstFlip + kFrames - 1)
      << "each frame step flipped the profiler's frame";

  std::set<uint64_t> repeatedPositions;
  std::set<uint64_t> workerPositions;
  uint64_t nests = 0;
  for (const Worker& worker : workers) {
    SCOPED_TRACE("worker " + std::to_string(worker.id));
    ASSERT_NE(worker.log, nullptr);
    const Decoded d = decode(tokens, worker.log);
    EXPECT_EQ(worker.nests, kFrames) << "a nest in each of its frames, within the bound";
    EXPECT_EQ(d.nests, worker.nests) << "every nest is in the ring";
    EXPECT_EQ(d.unpaired, 0u);
    EXPECT_EQ(d.foreign, 0u);
    ASSERT_EQ(d.labelPositions.count(kRepeatedText), 1u);
    const std::string own = "worker " + std::to_string(worker.id);
    ASSERT_EQ(d.labelPositions.count(own), 1u);
    EXPECT_EQ(d.labelPositions.size(), 2u) << "no label was lost";
    EXPECT_EQ(d.labelPositions.at(kRepeatedText).size(), 1u) << "one position for every frame";
    EXPECT_EQ(d.labelPositions.at(own).size(), 1u);
    repeatedPositions.insert(d.labelPositions.at(kRepeatedText).begin(),
                             d.labelPositions.at(kRepeatedText).end());
    workerPositions.insert(*d.labelPositions.at(own).begin());
    nests += worker.nests;
  }
  EXPECT_EQ(repeatedPositions.size(), 1u) << "one position for every thread too";
  EXPECT_EQ(workerPositions.size(), static_cast<size_t>(kThreads)) << "a position per text";
  EXPECT_EQ(MicroProfileCounterGet(MicroProfileFindCounterToken(kCounterPath)),
            static_cast<int64_t>(nests));

  expectTheOverflowEntries();
  expectNoLogForThe129thThread(tokens);
  TaskScheduler::shutdown();
}

TEST(ProfilerProofDeathTest, EightThreadsOverThreeHundredFramesOfTheSchedulerDecode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runProof();
        std::_Exit(testing::reportChildFailures());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZVT::Profiler
