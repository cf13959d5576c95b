/*
 * Drives a frame loop on one dedicated step thread that gathers queued arbiters, gives each its
 * own thread, runs exclusive tasks, then sleeps until the next deadline or an early wake. In mode
 * 0 the step joins the arbiter threads, apart from detached background loads. In mode 1 all of
 * them are detached and frames may overlap, each frame claiming one of four counted arenas.
 * Arbiter nodes circulate from the waiting or rescheduled list to ready, through a run, and back
 * or into the pool. The public functions share one lazily built state object, which needs flags
 * loaded before its first use.
 */
#include "base/tasks/scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/flags/crash.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "base/runtime/time.h"
#include "base/tasks/atomic_bump_arena.h"
#include "base/tasks/jobs.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/worker_monitor.h"

// This flag picks the starting mode when the scheduler is constructed, and setArbiterMode can
// change it later. The frame rate and deferral limit are instead read again on each step, so
// changes to them apply while running.
ZVT_FFLAG(TaskSchedulerDetachArbiters, false)
ZVT_FFLAG(TaskSchedulerDetachBackgroundLoadArbiters, false)
ZVT_FFLAG(TaskSchedulerDetachedFromLockstepUseBackgroundGroup, false)
ZVT_DFINT(TaskSchedulerTargetFps, 0)
ZVT_DFINT(TaskSchedulerBackgroundCycleRateMs, 4000)
ZVT_DFFLAG(TaskSchedulerPinArbiters, false)
ZVT_DFINT(TaskSchedulerWatchThreads, -1)
ZVT_DFINT(TaskSchedulerStackBudget64, -1)
ZVT_DFINT(TaskSchedulerStackBudget256, -1)
ZVT_DFINT(TaskSchedulerStackBudget1024, -1)
ZVT_DFINT(TaskSchedulerStackBudget2048, -1)
ZVT_DFINT(TaskSchedulerDetachedMaxExclusiveTaskDeferralMs, 5000)
ZVT_FINT(TaskSchedulerMaxNumOfArbiters, 64)
ZVT_FINT(TaskSchedulerMaxTempArenaSizeBytes, 0)
ZVT_FINT(TaskSchedulerTaskMaxStackSizeBytes, 262144)

namespace ZVT {

using Job = TaskScheduler::Job;
using Arbiter = TaskScheduler::Arbiter;
using ArbiterPool = TaskScheduler::NodePool<Arbiter>;
using ArbiterList = TaskScheduler::NodeList<Arbiter>;
using ArbiterNode = ArbiterPool::Node;

namespace {

uint32_t g_category = ZVT::Memory::registerCategory("internal/TaskScheduler", 0);

// The frame arena of the thread running an arbiter of a detached frame.
TVQ::LocalValue<TVQ::Arena*> g_frameArenaSlot;

// The variable exists to run this lambda during static initialization, so the thread that performs
// the initialization is the one registered.
const bool g_mainRegistered = [] {
  Profiler::registerThread(" ZVT Main", 3);
  return true;
}();

// The setting is a threshold: -1 yields 0 for both kinds of thread, 0 yields 2 for foreground
// threads, and 1 or more yields 2 for background threads as well.
uint32_t watchFlags(bool background) {
  const int32_t watch = DFInt::TaskSchedulerWatchThreads;
  return watch >= (background ? 1 : 0) ? 2 : 0;
}

size_t taskStackSize() {
  const int32_t v = FInt::TaskSchedulerTaskMaxStackSizeBytes;
  return v > 0 ? static_cast<size_t>(v) : 262144;
}

// Clamping before the cast keeps a negative flag from becoming a huge unsigned capacity: -5 gives
// 0, and 70000 gives 65535.
uint32_t arbiterCapacity() {
  const int32_t v = FInt::TaskSchedulerMaxNumOfArbiters;
  return static_cast<uint32_t>(std::clamp(v, 0, 65535));
}

// Null is returned for size 0 alone, because a failed allocation crashes here. Callers therefore
// get either a zero-filled, 64-byte aligned block or a null buffer paired with a zero size.
void* zeroedBuffer(size_t size) {
  if (size == 0) return nullptr;
  void* p = ZVT::Memory::allocateAligned(size, 64);
  if (p == nullptr) ZVT::crash(CrashType::OutOfMemory, "TaskScheduler frame arena");
  std::memset(p, 0, size);
  return p;
}

}  // namespace

// Member order matters here: bump is built over buffer, and telemetry wraps bump, so each must be
// initialized before the next.
struct TaskScheduler::FrameArena {
  explicit FrameArena(size_t size)
      : buffer(zeroedBuffer(size)),
        bump(TVQ::Arena::getDefaultArena(), buffer, size),
        telemetry(&bump) {}
  ~FrameArena() { ZVT::Memory::deallocateAligned(buffer); }
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;

  void* buffer;
  TVQ::AtomicBumpArena bump;
  TVQ::TelemetryArena telemetry;
  // Zero means free to claim. A frame of n arbiters stores n + 1, and the extra unit keeps the
  // record claimed while the last arbiter resets it.
  std::atomic<int32_t> useCount{0};
};

class TaskSchedulerImpl {
 public:
  TaskSchedulerImpl();

  // Ordering by address makes the set hold each job object once and makes its iteration order
  // unrelated to insertion order or name.
  struct JobLess {
    bool operator()(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) const {
      return a.get() < b.get();
    }
  };

  // One detached frame, shared by its arbiter threads.
  struct Frame {
    double start;
    TaskSchedulerImpl* scheduler;
    TaskScheduler::FrameArena* arena;
    // Runs when the last arbiter thread drops its share, which is how the duration of a detached
    // frame gets recorded without anyone joining its threads.
    ~Frame();
  };

  void stepLoop();
  bool step();
  void launchLockStep(uint32_t n, bool newFrame, bool exclusivesWaiting, uint64_t frame);
  void launchDetached(uint32_t n, uint64_t frame);
  void finishArbiterRun(ArbiterNode* node, bool again, uint64_t frame);
  void runExclusiveTasks(std::vector<TaskScheduler::Task>& tasks);
  void waitInFlight();
  void handOverCycle(TVQ::UniqueLock<TVQ::Mutex>& cycleLock);
  void beginOverride(TVQ::UniqueLock<TVQ::Mutex>& lock);
  void endOverride(TVQ::UniqueLock<TVQ::Mutex>& lock);
  void makeLockStepArena();
  void makeDetachedArenas();
  void dropArenas();
  void recordStepTime(double ms);

  std::atomic<uint64_t> frameCount{0};
  std::atomic<bool> useFramePeriod{true};
  TaskScheduler::MovingAverage stepTimeAverage;
  TaskScheduler::MovingAverage latenessAverage;
  double previousCycleTime = 0;
  double expectedCycleTime = 0;
  double lastStepTimeMs = 0;
  double cycleStart = 0;
  // Largest step time since takeMaxStepTimeMs last cleared it.
  double maxStepTimeMs = 0;
  double lastLatenessMs = 0;
  uint64_t lastLatenessMicros = 0;
  double plannedSleepMs = 0;
  TVQ::Mutex mutex{"TS::Mutex"};
  std::atomic<double> lastCycleTime{0};
  TVQ::Condition cv{"TS::CV"};
  // Deadline in monotonic microseconds, guarded by mutex, whereas framePeriod is in seconds.
  uint64_t nextFrameTime = 0;
  double framePeriod = 1.0 / 60;
  std::atomic<bool> clientFlag{false};
  std::atomic<bool> background{false};
  // Holds the foreground period while in the background, so setFramePeriod can change it without
  // disturbing the slowed cycle.
  double savedFramePeriod = 1.0 / 60;
  std::set<std::shared_ptr<Job>, JobLess> jobs;
  std::vector<TaskScheduler::Task> exclusiveTasks;
  std::atomic<bool> shuttingDown{false};
  std::atomic<int32_t> arbiterMode{0};
  std::atomic<bool> profilerFrameUpdate{true};
  // Counts detached arbiter runs in both modes. Waiters on inFlightCondition are woken when it
  // falls to zero.
  std::atomic<uint64_t> inFlightArbiterRuns{0};
  // Not a subset of the count above: rescheduled background-load jobs raise this one without
  // raising the other.
  std::atomic<uint64_t> inFlightBackgroundRuns{0};
  // Indexed by node index and holding the start time in microseconds, with 0 meaning that no run
  // is in progress.
  std::unique_ptr<std::atomic<uint64_t>[]> backgroundStartTimes;
  uint32_t backgroundStartCount = 0;
  // Time at which exclusive tasks were first held back for background runs, with 0 reserved for no
  // deferral under way.
  uint64_t exclusiveDeferralStart = 0;
  TVQ::Condition inFlightCondition{"TS::InFlightCondition"};
  std::unique_ptr<TaskScheduler::FrameArena> frameArenas[4];
  uint64_t frameArenaSize = 0;
  void* frameArenaBuffer = nullptr;
  std::unique_ptr<TVQ::AtomicBumpArena> frameArena;
  // Tells getFrameArena whether frameArena can be handed out, without taking a lock.
  std::atomic<bool> frameArenaLive{false};
  std::atomic<bool> cycleOverrideRequested{false};
  TVQ::Mutex cycleOverrideMutex{"TS::CycleOverrideMutex"};
  // Held by the step thread for its whole loop and released when it parks in handOverCycle or
  // exits, so owning it means no step is in progress.
  TVQ::Mutex cycleMutex{"TS::CycleMutex"};
  TVQ::Condition cycleStartedCondition{"TS::CycleStartedCondition"};
  TVQ::Condition cycleResumedCondition{"TS::CycleResumedCondition"};
  // Rescheduled jobs hold it shared, while exclusive tasks and cycle overrides hold it
  // exclusively.
  TVQ::SharedMutex rescheduleMutex{"TS::RescheduleMutex"};
  ArbiterPool arbiterPool{arbiterCapacity()};
  // Nodes here are picked up at the next new frame, while those in rescheduled are picked up at
  // the next step, even in the middle of a frame.
  ArbiterList waiting;
  ArbiterList rescheduled;
  // Filled and drained by the step thread alone, within a single step.
  ArbiterList ready;
  std::unique_ptr<ArbiterNode* []> launchNodes { new ArbiterNode*[arbiterPool.capacity() + 1] };
  std::unique_ptr<bool[]> launchBackgroundLoad{new bool[arbiterPool.capacity() + 1]};
  std::unique_ptr<TVQ::Thread[]> launchThreads{new TVQ::Thread[arbiterPool.capacity() + 1]};
  TVQ::Thread stepThread;
  std::shared_ptr<TaskScheduler::DefaultArbiter> defaultArbiter;
};

namespace {

// The object is never deleted, so detached threads still running late in process exit keep a valid
// scheduler. The local static makes concurrent first calls build it once.
TaskSchedulerImpl& impl() {
  static TaskSchedulerImpl* instance = new TaskSchedulerImpl;
  return *instance;
}

bool detachBackgroundLoad() { return FFlag::TaskSchedulerDetachBackgroundLoadArbiters.get(); }

}  // namespace

TaskSchedulerImpl::TaskSchedulerImpl() {
  arbiterMode.store(FFlag::TaskSchedulerDetachArbiters.get() ? 1 : 0);
  lastCycleTime.store(ZVT::Time::now());
  // In mode 1 the arenas come from makeDetachedArenas further down, so this single buffer stays
  // null.
  if (arbiterMode.load() == 0) {
    const int32_t size = FInt::TaskSchedulerMaxTempArenaSizeBytes;
    frameArenaSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    frameArenaBuffer = zeroedBuffer(frameArenaSize);
  }
  backgroundStartCount = arbiterPool.capacity();
  backgroundStartTimes.reset(
      new std::atomic<uint64_t>[backgroundStartCount == 0 ? 1 : backgroundStartCount]);
  for (uint32_t i = 0; i < backgroundStartCount; ++i) backgroundStartTimes[i].store(0);
  if (!Flag::areFlagsLoaded())
    ZVT::crash(CrashType::FatalRuntimeError,
               "Can't initialize the TaskScheduler before flags have been loaded");
  TVQ::setWorkerCount(0);
  if (arbiterMode.load() == 1) makeDetachedArenas();
  if (frameArenaSize != 0) {
    frameArena.reset(
        new TVQ::AtomicBumpArena(TVQ::Arena::getDefaultArena(), frameArenaBuffer, frameArenaSize));
    frameArenaLive.store(true);
  }
  // Starting the deadline at the current time makes the very first step open a frame at once.
  nextFrameTime = TVQ::getMonotonicTimeMicros();
  defaultArbiter = std::make_shared<TaskScheduler::DefaultArbiter>();
  // Started last because the new thread enters step right away and uses the arenas, deadline and
  // node pool set up above.
  stepThread = TVQ::Thread(
      "TS::Step", [this] { stepLoop(); }, taskStackSize(), 0, nullptr, watchFlags(false));
}

// Splits the configured size evenly over the four records, so 1000000 bytes gives 250000 each. A
// size of zero or less leaves each record with a null buffer and zero capacity.
void TaskSchedulerImpl::makeDetachedArenas() {
  const int32_t size = FInt::TaskSchedulerMaxTempArenaSizeBytes;
  const size_t quarter = size > 0 ? static_cast<size_t>(size) / 4 : 0;
  for (auto& a : frameArenas) a.reset(new TaskScheduler::FrameArena(quarter));
}

// Overwrites the buffer pointer, so an earlier buffer must already have been released by
// dropArenas.
void TaskSchedulerImpl::makeLockStepArena() {
  const int32_t size = FInt::TaskSchedulerMaxTempArenaSizeBytes;
  frameArenaSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  frameArenaBuffer = zeroedBuffer(frameArenaSize);
  if (frameArenaSize != 0) {
    frameArena.reset(
        new TVQ::AtomicBumpArena(TVQ::Arena::getDefaultArena(), frameArenaBuffer, frameArenaSize));
    frameArenaLive.store(true);
  }
}

// Callers must first make sure no arbiter is running, since allocations from these arenas die
// here. The live flag is cleared before the arena goes away, and the arena is destroyed before the
// buffer beneath it.
void TaskSchedulerImpl::dropArenas() {
  for (auto& a : frameArenas) a.reset();
  frameArenaLive.store(false);
  frameArena.reset();
  ZVT::Memory::deallocateAligned(frameArenaBuffer);
  frameArenaBuffer = nullptr;
  frameArenaSize = 0;
}

// Takes the scheduler mutex, so the last reference to a frame must not be dropped by a thread
// already holding it. The time runs from launch to the end of the slowest arbiter.
TaskSchedulerImpl::Frame::~Frame() {
  const double t = (ZVT::Time::now() - start) * 1000;
  TVQ::UniqueLock<TVQ::Mutex> lock(scheduler->mutex);
  scheduler->recordStepTime(t);
}

// The caller must hold mutex, because the locked getters read these fields under it.
void TaskSchedulerImpl::recordStepTime(double ms) {
  stepTimeAverage.add(ms);
  lastStepTimeMs = ms;
  maxStepTimeMs = std::max(maxStepTimeMs, ms);
}

// Overrides are honoured between steps, never in the middle of one, since cycleMutex stays locked
// across step and the collection after it. Collection also follows the final step.
void TaskSchedulerImpl::stepLoop() {
  uint64_t generation = 0;
  ZVT::Memory::getCollectGeneration(&generation);
  TVQ::UniqueLock<TVQ::Mutex> cycleLock(cycleMutex);
  for (;;) {
    const bool more = step();
    {
      static const MicroProfileTimerToken gcToken = Profiler::getToken("Jobs", "TS::GC", -1, 255);
      Profiler::ScopedTimer gc(gcToken);
      ZVT::Memory::collect(generation);
    }
    if (!more) break;
    if (cycleOverrideRequested.load(std::memory_order_acquire)) handOverCycle(cycleLock);
  }
  // Released before the last collection so that a thread blocked in beginOverride can proceed once
  // the loop has ended.
  cycleLock.unlock();
  ZVT::Memory::collectNoexcept(generation);
}

// Waiting first means the override owner finds no detached arbiter still running. The notification
// wakes stepCycleOverride, and the wait then gives up cycleMutex, which is what lets the owner
// lock it.
void TaskSchedulerImpl::handOverCycle(TVQ::UniqueLock<TVQ::Mutex>& cycleLock) {
  if (arbiterMode.load() == 1 || detachBackgroundLoad()) waitInFlight();
  cycleStartedCondition.notifyOne();
  cycleResumedCondition.waitUntilWithLock(cycleLock, TVQ::getInfiniteDeadline());
}

// Must be called without mutex: a finishing arbiter takes that mutex in finishArbiterRun before it
// lowers the count, so holding it here would deadlock. An arbiter waiting here would likewise wait
// for itself.
void TaskSchedulerImpl::waitInFlight() {
  inFlightCondition.wait([this] { return inFlightArbiterRuns.load() == 0; });
}

void TaskSchedulerImpl::runExclusiveTasks(std::vector<TaskScheduler::Task>& tasks) {
  static const MicroProfileTimerToken scopeToken =
      Profiler::getToken("Jobs", "ExclusiveTasks", -1, 255);
  Profiler::ScopedTimer scope(scopeToken);
  waitInFlight();
  // Rescheduled jobs are not part of the count just waited on, so this exclusive lock is what
  // keeps them from overlapping the tasks.
  rescheduleMutex.lock();
  for (auto& task : tasks)
    if (task) task();
  rescheduleMutex.unlock();
  tasks.clear();
}

bool TaskSchedulerImpl::step() {
  static const MicroProfileTimerToken scopeToken = Profiler::getToken("Jobs", "TS::Step", -1, 255);
  Profiler::ScopedTimer scope(scopeToken);
  const int32_t mode = arbiterMode.load();
  const bool d = detachBackgroundLoad();
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex);
  uint64_t now = TVQ::getMonotonicTimeMicros();
  const uint64_t n0 = nextFrameTime;
  // False when the last sleep ended early for a rescheduled node. Such a step keeps the current
  // deadline and skips the per-frame bookkeeping.
  const bool newFrame = now >= n0;
  uint64_t target = n0;
  if (newFrame) {
    double period = 0;
    const int32_t fps = DFInt::TaskSchedulerTargetFps;
    // The flag wins and is capped at 240, then comes the configured period, then 240 per second
    // for detached mode. A lock-step scheduler with none of these keeps period 0, which makes the
    // target the current time and runs frames back to back.
    if (fps >= 1)
      period = 1.0 / std::min(fps, 240);
    else if (useFramePeriod.load())
      period = framePeriod;
    else if (mode == 1)
      period = 1.0 / 240;
    target = period > 0 ? TaskScheduler::nextFrameTimeAfter(n0, now, period) : now;
    nextFrameTime = target;
    if (profilerFrameUpdate.load()) Profiler::frameUpdate();
    previousCycleTime = lastCycleTime.load();
    // Detached frames take the new start as the expected time. Lock-step predicts it as the last
    // start plus the last step time, so 100.000 s and 8 ms give 100.008 s, and must do so before
    // lastCycleTime is overwritten.
    if (mode == 1) {
      lastCycleTime.store(ZVT::Time::now());
      expectedCycleTime = lastCycleTime.load();
    } else {
      expectedCycleTime = lastCycleTime.load() + lastStepTimeMs / 1000;
      lastCycleTime.store(ZVT::Time::now());
    }
    cycleStart = ZVT::Time::now();
    const FInt::Value* budgets[4] = {
        &DFInt::TaskSchedulerStackBudget64, &DFInt::TaskSchedulerStackBudget256,
        &DFInt::TaskSchedulerStackBudget1024, &DFInt::TaskSchedulerStackBudget2048};
    // Any negative budget is treated as -1, and the setter is called just for slots whose value
    // differs.
    for (uint32_t i = 0; i < 4; ++i) {
      int64_t b = budgets[i]->get();
      if (b < 0) b = -1;
      if (TVQ::getSchedulerSlot(i) != b) TVQ::setSchedulerSlot(i, b);
    }
  }
  // Without detached background loads the arbiters of the previous step have been joined, so the
  // arena can restart on each step. With them it restarts at a new frame with no background run
  // active, because such a run may still hold memory from it.
  if (frameArenaLive.load()) {
    if (!d || (newFrame && inFlightBackgroundRuns.load() == 0)) frameArena->reset();
  }
  const uint64_t frame = frameCount.load();
  // Makes launchLockStep hold back new background loads, so the in-flight count can drain and the
  // exclusive tasks get their turn.
  const bool exclusivesWaiting = d && !exclusiveTasks.empty();
  lock.unlock();

  while (ArbiterNode* node = rescheduled.pop(arbiterPool)) ready.push(arbiterPool, node);
  // Drained at a new frame only, so a mid-frame wake launches the rescheduled nodes without
  // running the others twice in one frame.
  if (newFrame)
    while (ArbiterNode* node = waiting.pop(arbiterPool)) ready.push(arbiterPool, node);
  const uint32_t count = ready.size();
  if (mode == 1)
    launchDetached(count, frame);
  else
    launchLockStep(count, newFrame, exclusivesWaiting, frame);

  lock.lock();
  // Background runs can postpone exclusive tasks, but not without limit. The first step that finds
  // both notes the time, and later steps hold off until the limit passes: 5000 ms is 5000000
  // microseconds. After that runExclusiveTasks blocks until the in-flight runs end.
  bool takeExclusives = true;
  if (d) {
    const int32_t limitMs =
        std::max(0, DFInt::TaskSchedulerDetachedMaxExclusiveTaskDeferralMs.get());
    const uint64_t t = TVQ::getMonotonicTimeMicros();
    if (mode == 1 || inFlightBackgroundRuns.load() == 0) {
      exclusiveDeferralStart = 0;
    } else if (exclusiveDeferralStart != 0) {
      takeExclusives = t - exclusiveDeferralStart >= static_cast<uint64_t>(limitMs) * 1000;
      if (takeExclusives) exclusiveDeferralStart = 0;
    } else if (!exclusiveTasks.empty()) {
      // Zero already means no deferral, so a clock reading of 0 is stored as 1.
      exclusiveDeferralStart = t == 0 ? 1 : t;
      takeExclusives = false;
    }
  }
  if (takeExclusives && !exclusiveTasks.empty()) {
    // The list is taken under the lock but run outside it, so a task may itself call
    // addExclusiveTask. What it adds waits for a later step.
    std::vector<TaskScheduler::Task> tasks = std::move(exclusiveTasks);
    exclusiveTasks.clear();
    lock.unlock();
    runExclusiveTasks(tasks);
    lock.lock();
  }
  // Detached frames record their time in the Frame destructor instead. With detached background
  // loads, mid-frame steps are left out so they don't pull down the average.
  if (mode != 1 && (!d || newFrame)) recordStepTime((ZVT::Time::now() - cycleStart) * 1000);
  const uint64_t t = newFrame ? target : n0;
  now = TVQ::getMonotonicTimeMicros();
  if (!d || mode == 1 || newFrame) plannedSleepMs = now < t ? (t - now) / 1000.0 : 0;
  // The sleep ends on shutdown, on a rescheduled node, or when the deadline passes. The predicate
  // reads nextFrameTime afresh, so runFrameNow can cut short a sleep that began with a later
  // target.
  cv.waitUntilLocked(lock, t, [this] {
    return shuttingDown.load() || !rescheduled.empty() ||
           TVQ::getMonotonicTimeMicros() >= nextFrameTime;
  });
  now = TVQ::getMonotonicTimeMicros();
  // An early wake in lock-step with detached loads says nothing about lateness and is skipped.
  // Otherwise a target of 1000000 reached at 1000250 is recorded as 0.25 ms.
  if (!d || mode == 1 || now >= t) {
    const uint64_t late = now > t ? now - t : 0;
    latenessAverage.add(late / 1000.0);
    lastLatenessMs = late / 1000.0;
    lastLatenessMicros = late;
  }
  const bool stopping = shuttingDown.load();
  // Changed under mutex and only when the next frame is due, so a mid-frame wake keeps the same
  // number. finishArbiterRun relies on this to tell whether a run outlasted its frame.
  if (!stopping && now >= nextFrameTime) frameCount.fetch_add(1);
  return !stopping;
}

// A run launched in frame 7 that ends while the count is still 7 waits for frame 8. If the count
// has already reached 8, its turn has passed, so the node goes to rescheduled and the step thread
// is woken. Comparing under mutex keeps the count from moving between the check and the push.
void TaskSchedulerImpl::finishArbiterRun(ArbiterNode* node, bool again, uint64_t frame) {
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex);
  if (again) {
    if (frameCount.load() == frame) {
      waiting.push(arbiterPool, node);
    } else {
      rescheduled.push(arbiterPool, node);
      lock.unlock();
      cv.notifyOne();
    }
  } else {
    // The reference is dropped before the node returns to the pool, so a free node keeps no
    // arbiter alive.
    node->ref.reset();
    arbiterPool.free(node);
  }
}

void TaskSchedulerImpl::launchLockStep(uint32_t n, bool newFrame, bool exclusivesWaiting,
                                       uint64_t frame) {
  (void)newFrame;
  (void)frame;
  if (n == 0) return;
  const bool d = detachBackgroundLoad();
  // Launch scratch sized to the node pool at creation: a frame allocates
  // nothing but its threads.
  ArbiterNode** nodes = launchNodes.get();
  bool* backgroundLoad = launchBackgroundLoad.get();
  TVQ::Thread* threads = launchThreads.get();
  uint32_t count = 0;
  // The bound matches the size of the scratch arrays.
  while (count < arbiterPool.capacity()) {
    ArbiterNode* node = ready.pop(arbiterPool);
    if (node == nullptr) break;
    nodes[count++] = node;
  }
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    backgroundLoad[i] = d && nodes[i]->ref->isBackgroundLoad();
    any = any || backgroundLoad[i];
  }
  // Pinning is turned off for the entire batch when a background load is in it or still running.
  any = d && (any || inFlightBackgroundRuns.load() != 0);
  const bool pin = DFFlag::TaskSchedulerPinArbiters.get() && !any;
  uint32_t started = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ArbiterNode* node = nodes[i];
    Arbiter* arbiter = node->ref.get();
    arbiter->moveToReady();
    if (backgroundLoad[i]) {
      // Goes back to waiting for a later frame instead of adding to the runs that the exclusive
      // tasks are waiting out.
      if (exclusivesWaiting) {
        TVQ::UniqueLock<TVQ::Mutex> lock(mutex);
        waiting.push(arbiterPool, node);
        continue;
      }
      // Both counts rise before the thread exists, so a waiter can't see zero while a launch is
      // under way.
      inFlightArbiterRuns.fetch_add(1);
      inFlightBackgroundRuns.fetch_add(1);
      const uint32_t index = arbiterPool.indexOf(node);
      if (index < backgroundStartCount)
        backgroundStartTimes[index].store(TVQ::getMonotonicTimeMicros());
      const bool bg = FFlag::TaskSchedulerDetachedFromLockstepUseBackgroundGroup.get();
      TVQ::Thread::spawnDetached(
          arbiter->getName().c_str(),
          [this, node, index] {
            const bool again = Arbiter::run(node->ref);
            // Cleared before the node is handed back, because a relaunch reuses the same index and
            // its new start time would otherwise be wiped.
            if (index < backgroundStartCount) backgroundStartTimes[index].store(0);
            inFlightBackgroundRuns.fetch_sub(1);
            // Passing the current count instead of the launch frame normally sends the node to
            // waiting, so a long load resumes with the next frame rather than forcing an early
            // step.
            finishArbiterRun(node, again, frameCount.load());
            // Lowered last, so a waiter that sees zero knows the node is already back in a list or
            // the pool.
            if (inFlightArbiterRuns.fetch_sub(1) == 1) inFlightCondition.notifyAll();
          },
          arbiter->getStackSize(), bg ? 1 : 0, nullptr, bg ? watchFlags(true) : 0);
      continue;
    }
    void* queue = nullptr;
    // The queue follows from the node index, so an arbiter keeps its queue for as long as it keeps
    // its node and the worker count holds: index 10 with 4 workers gives queue 2.
    if (pin) {
      const int32_t workers = TVQ::getWorkerCount();
      if (workers > 0)
        queue =
            STM::KernelApi::workerQueue(static_cast<int32_t>(arbiterPool.indexOf(node) % workers));
    }
    threads[started++] = TVQ::Thread(
        arbiter->getName().c_str(),
        [this, node] {
          const bool again = Arbiter::run(node->ref);
          TVQ::UniqueLock<TVQ::Mutex> lock(mutex);
          if (again) {
            // No frame comparison is needed, since the step joins this thread before the frame
            // count can advance.
            waiting.push(arbiterPool, node);
          } else {
            node->ref.reset();
            arbiterPool.free(node);
          }
        },
        arbiter->getStackSize(), 0, queue, 0);
  }
  // The step waits for every arbiter of the frame.
  for (uint32_t i = 0; i < started; ++i) threads[i].join();
}

void TaskSchedulerImpl::launchDetached(uint32_t n, uint64_t frame) {
  if (n == 0) return;  // a frame with no arbiter claims no arena record
  auto shared = std::make_shared<Frame>();
  shared->start = ZVT::Time::now();
  shared->scheduler = this;
  shared->arena = nullptr;
  for (auto& record : frameArenas) {
    if (!record) continue;
    int32_t expected = 0;
    // With n = 3 the count goes from 0 to 4, and the three arbiters take it to 3, 2 and 1. The one
    // that reads 2 as the old value is last and resets the arena. If no record is free, the frame
    // runs without one and getFrameArena falls back to the default arena.
    if (record->useCount.compare_exchange_strong(expected, static_cast<int32_t>(n) + 1)) {
      shared->arena = record.get();
      break;
    }
  }
  // The whole batch is added before the first launch, so an arbiter that finishes early can't
  // bring the count to zero while others are still to start.
  inFlightArbiterRuns.fetch_add(n);
  const bool pinFlag = DFFlag::TaskSchedulerPinArbiters.get();
  uint32_t launched = 0;
  while (ArbiterNode* node = ready.pop(arbiterPool)) {
    Arbiter* arbiter = node->ref.get();
    arbiter->moveToReady();
    void* queue = nullptr;
    if (pinFlag) {
      const int32_t workers = TVQ::getWorkerCount();
      if (workers > 0)
        queue =
            STM::KernelApi::workerQueue(static_cast<int32_t>(arbiterPool.indexOf(node) % workers));
    }
    ++launched;
    TVQ::Thread::spawnDetached(
        arbiter->getName().c_str(),
        [this, node, shared, frame] {
          TaskScheduler::FrameArena* record = shared->arena;
          if (record != nullptr) g_frameArenaSlot.get() = &record->telemetry;
          const bool again = Arbiter::run(node->ref);
          finishArbiterRun(node, again, frame);
          // The slot is cleared before this thread gives up its share, after which another arbiter
          // may reset the arena.
          g_frameArenaSlot.get() = nullptr;
          if (record != nullptr && record->useCount.fetch_sub(1) == 2) {
            record->telemetry.clearStatistics();
            record->bump.reset();
            // Storing zero makes the record claimable by another frame, so it must follow both
            // resets.
            record->useCount.store(0);
          }
          // Must come after the last use of record: setArbiterMode destroys the records once this
          // count reaches zero.
          if (inFlightArbiterRuns.fetch_sub(1) == 1) inFlightCondition.notifyAll();
        },
        arbiter->getStackSize(), 0, queue, 0);
  }
  // Nodes counted but already gone (none in practice): settle their share.
  for (; launched < n; ++launched) {
    if (shared->arena != nullptr && shared->arena->useCount.fetch_sub(1) == 2) {
      shared->arena->telemetry.clearStatistics();
      shared->arena->bump.reset();
      shared->arena->useCount.store(0);
    }
    if (inFlightArbiterRuns.fetch_sub(1) == 1) inFlightCondition.notifyAll();
  }
}

// The request flag is raised before locking cycleMutex because the step thread gives that mutex up
// only after seeing the flag. Taking rescheduleMutex then waits out running rescheduled jobs. The
// caller's lock adopts cycleMutex, while the other two stay locked until endOverride.
void TaskSchedulerImpl::beginOverride(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  cycleOverrideMutex.lock();
  cycleOverrideRequested.store(true, std::memory_order_release);
  cycleMutex.lock();
  rescheduleMutex.lock();
  lock = TVQ::UniqueLock<TVQ::Mutex>(cycleMutex, TVQ::UniqueLock<TVQ::Mutex>::kAdopt);
}

// The request is withdrawn first, so the resumed step thread doesn't hand over again.
// cycleOverrideMutex goes last, which keeps a second override from starting until this one is
// undone.
void TaskSchedulerImpl::endOverride(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  cycleOverrideRequested.store(false, std::memory_order_release);
  rescheduleMutex.unlock();
  lock.unlock();
  cycleResumedCondition.notifyOne();
  cycleOverrideMutex.unlock();
}

// ---------------------------------------------------------------------------
// The public face.

uint32_t TaskScheduler::memoryCategory() { return g_category; }

// Returns the first point after now on the grid that starts at frameTime, so late frames are
// skipped instead of replayed. From 1000000 with a period of 0.01 s and now at 1025000, k is
// trunc(2.5 + 1) = 3 and the result is 1030000. Needs now at or after frameTime and a positive
// period.
uint64_t TaskScheduler::nextFrameTimeAfter(uint64_t frameTime, uint64_t now, double period) {
  const double periodMicros = period * 1e6;
  const double k = std::trunc(static_cast<double>(now - frameTime) / periodMicros + 1);
  return frameTime + static_cast<uint64_t>(k * periodMicros);
}

void TaskScheduler::addJob(const std::shared_ptr<Job>& job) {
  if (!job) return;
  TaskSchedulerImpl& s = impl();
  if (s.shuttingDown.load()) return;
  // The exchange lets one caller through, so adding a job that is already added does nothing.
  if (job->added_.exchange(true)) return;
  Arbiter* arbiter = job->arbiter_.get();
  // An arbiter takes a single node however many jobs it has, so the pool limits arbiters and not
  // jobs.
  if (!arbiter->queued.exchange(true)) {
    ArbiterNode* node = s.arbiterPool.allocate();
    if (node == nullptr)
      ZVT::crash(CrashType::FatalRuntimeError,
                 "Out of arbiter nodes: Increase the FInt::TaskSchedulerMaxNumOfArbiters value");
    node->ref = job->arbiter_;
    s.waiting.push(s.arbiterPool, node);
  }
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
    s.jobs.insert(job);
  }
  job->onAdded();
  arbiter->queueJob(job);
}

void TaskScheduler::removeJob(const std::shared_ptr<Job>& job, bool wait, Task completion) {
  (void)completion;
  if (!job) return;
  // Only the caller that clears the flag goes on, so repeated or concurrent removals stop the job
  // once.
  if (!job->added_.exchange(false)) return;
  TaskSchedulerImpl& s = impl();
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
    s.jobs.erase(job);
  }
  // Called with mutex released, since a waiting stop may depend on arbiters that need it to
  // finish.
  job->stop(wait);
}

void TaskScheduler::removeJobAndWait(const std::shared_ptr<Job>& job) {
  // The argument may refer to a pointer that is reset during removal, so this copy keeps the job
  // alive until the wait is over.
  std::shared_ptr<Job> ref = job;
  removeJob(ref, true, Task());
}

// The task runs later on the step thread. Once shutdown has begun it is dropped.
void TaskScheduler::addExclusiveTask(Task task) {
  TaskSchedulerImpl& s = impl();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  if (s.shuttingDown.load()) return;
  s.exclusiveTasks.push_back(std::move(task));
}

void TaskScheduler::ensureStarted() { impl(); }
uint64_t TaskScheduler::getFrameCount() { return impl().frameCount.load(); }

// Reports the flag alone and ignores setFramePeriod: 0 gives 60 and 300 gives 240.
int32_t TaskScheduler::getTargetFrameRate() {
  const int32_t fps = DFInt::TaskSchedulerTargetFps;
  return fps == 0 ? 60 : std::min(fps, 240);
}

int32_t TaskScheduler::getWorkerCount() { return TVQ::getWorkerCount(); }

std::shared_ptr<Arbiter> TaskScheduler::getDefaultArbiter() {
  std::shared_ptr<Arbiter> a = impl().defaultArbiter;
  if (!a) ZVT::crash(CrashType::HardAssert, "Default job arbiter must always be valid");
  return a;
}

// In detached mode only threads started by launchDetached have an arena of their own, and others
// get the default one. Memory from a frame arena is reclaimed at a later reset, so it must not be
// kept beyond the run that allocated it.
TVQ::Arena* TaskScheduler::getFrameArena() {
  TaskSchedulerImpl& s = impl();
  if (s.arbiterMode.load() == 1) {
    TVQ::Arena* slot = g_frameArenaSlot.get();
    if (slot != nullptr) return slot;
  } else if (s.frameArenaLive.load()) {
    return s.frameArena.get();
  }
  return TVQ::Arena::getDefaultArena();
}

// Appends without clearing out, and the copied references stay valid after the lock is gone.
void TaskScheduler::getJobs(std::vector<std::shared_ptr<Job>>& out) {
  TaskSchedulerImpl& s = impl();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  out.insert(out.end(), s.jobs.begin(), s.jobs.end());
}

void TaskScheduler::getJobsByName(const std::string& name, std::vector<std::shared_ptr<Job>>& out) {
  TaskSchedulerImpl& s = impl();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  for (const auto& j : s.jobs)
    if (j->getName() == name) out.push_back(j);
}

std::string TaskScheduler::describeJobs() {
  // Working on a copy means the job methods below are called without holding the scheduler mutex.
  std::vector<std::shared_ptr<Job>> all;
  getJobs(all);
  std::string text;
  const double now = ZVT::Time::now();
  for (const auto& j : all) {
    text += "TaskScheduler::Job: " + j->getName() +
            ", state: " + std::to_string(j->isRunning() ? 1 : 0);
    if (j->getHoldCount() != 0)
      text += ", seconds spend in job: " + std::to_string(now - j->getStartTime());
    text += "\n";
  }
  return text;
}

void TaskScheduler::logJobs() { FLOG_FMT(FLog::Output, 4, "[FLog::Output] {}", describeJobs()); }

// While in the background this reports the saved foreground period, matching where setFramePeriod
// writes, so callers don't see the slowed rate.
double TaskScheduler::getFramePeriod() {
  TaskSchedulerImpl& s = impl();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  return s.background.load() ? s.savedFramePeriod : s.framePeriod;
}

void TaskScheduler::setFramePeriod(double seconds) {
  TaskSchedulerImpl& s = impl();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  (s.background.load() ? s.savedFramePeriod : s.framePeriod) = seconds;
}

bool TaskScheduler::setUseFramePeriod(bool use) { return impl().useFramePeriod.exchange(use); }
bool TaskScheduler::getUseFramePeriod() { return impl().useFramePeriod.load(); }

// Moves the deadline to the present and wakes the step thread, whose wait predicate then finds it
// already passed.
void TaskScheduler::runFrameNow() {
  TaskSchedulerImpl& s = impl();
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
    s.nextFrameTime = TVQ::getMonotonicTimeMicros();
  }
  s.cv.notifyAll();
}

void TaskScheduler::setBackground(bool background) {
  TaskSchedulerImpl& s = impl();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  // Acting on real transitions only protects savedFramePeriod: a second call would otherwise save
  // the slowed period over the foreground one.
  if (background && !s.background.load()) {
    s.savedFramePeriod = s.framePeriod;
    // The larger value wins, so 4000 ms turns a 1/60 s period into 4 s, while a period that is
    // already longer is kept.
    s.framePeriod = std::max(DFInt::TaskSchedulerBackgroundCycleRateMs / 1000.0, s.framePeriod);
    s.background.store(true);
  } else if (!background && s.background.load()) {
    s.framePeriod = s.savedFramePeriod;
    s.background.store(false);
    // Without this the step thread could sleep out the rest of a long background period before
    // returning to full speed.
    s.nextFrameTime = TVQ::getMonotonicTimeMicros();
    lock.unlock();
    s.cv.notifyAll();
  }
}

bool TaskScheduler::isBackground() { return impl().background.load(); }
void TaskScheduler::setProfilerFrameUpdate(bool update) {
  impl().profilerFrameUpdate.store(update);
}
bool TaskScheduler::getProfilerFrameUpdate() { return impl().profilerFrameUpdate.load(); }
void TaskScheduler::setClientFlag(bool flag) { impl().clientFlag.store(flag); }
bool TaskScheduler::getClientFlag() { return impl().clientFlag.load(); }

TaskScheduler::Handle::Handle() : impl_(&impl()) {}
void TaskScheduler::Handle::setClientFlag(bool flag) { impl_->clientFlag.store(flag); }
bool TaskScheduler::Handle::getClientFlag() const { return impl_->clientFlag.load(); }

// The expression is evaluated under mutex and refers to the local s declared in the macro body.
#define ZVT_TS_LOCKED_GETTER(function, expression) \
  double TaskScheduler::function() {               \
    TaskSchedulerImpl& s = impl();                 \
    TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);     \
    return expression;                             \
  }
ZVT_TS_LOCKED_GETTER(getAverageStepTimeMs, s.stepTimeAverage.mean)
ZVT_TS_LOCKED_GETTER(getLastStepTimeMs, s.lastStepTimeMs)
ZVT_TS_LOCKED_GETTER(getTimeInCycleMs, (ZVT::Time::now() - s.cycleStart) * 1000)
ZVT_TS_LOCKED_GETTER(getAverageLatenessMs, s.latenessAverage.mean)
ZVT_TS_LOCKED_GETTER(getLastLatenessMs, s.lastLatenessMs)
ZVT_TS_LOCKED_GETTER(getPlannedSleepMs, s.plannedSleepMs)
#undef ZVT_TS_LOCKED_GETTER

double TaskScheduler::takeMaxStepTimeMs() {
  TaskSchedulerImpl& s = impl();
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  // Reading and clearing under one lock means a peak recorded in between can't be lost.
  return std::exchange(s.maxStepTimeMs, 0.0);
}

void TaskScheduler::getCycleTimes(double* previous, double* expected) {
  TaskSchedulerImpl& s = impl();
  // One lock covers both reads, so the two values belong to the same frame. Either pointer may be
  // null.
  TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
  if (previous != nullptr) *previous = s.previousCycleTime;
  if (expected != nullptr) *expected = s.expectedCycleTime;
}

double TaskScheduler::getLastCycleTime() { return impl().lastCycleTime.load(); }

void TaskScheduler::shutdown() {
  TaskSchedulerImpl& s = impl();
  {
    // The flag is set under mutex so the step thread can't test it, miss the notification and then
    // go to sleep.
    TVQ::UniqueLock<TVQ::Mutex> lock(s.mutex);
    s.shuttingDown.store(true);
  }
  s.cv.notifyAll();
  // The check lets a second, later call pass without joining twice.
  if (s.stepThread.joinable()) s.stepThread.join();
  if (s.arbiterMode.load() == 1 || detachBackgroundLoad()) s.waitInFlight();
}

bool TaskScheduler::isShuttingDown() { return impl().shuttingDown.load(); }

void TaskScheduler::rescheduleJob(const std::shared_ptr<Job>& job) {
  if (!job) return;
  TaskSchedulerImpl& s = impl();
  if (s.shuttingDown.load()) return;
  // Requests made while one is pending are folded into it.
  if (job->reschedulePending_.exchange(true)) return;
  // A weak reference keeps the request from prolonging the job's life. The name and stack size are
  // copied now because the job may be gone when the thread starts.
  std::weak_ptr<Job> weak = job;
  const std::string name = job->getName();
  const size_t stack = job->getStackSize();
  const bool d = detachBackgroundLoad();
  const bool backgroundLoad = d && job->getArbiter()->isBackgroundLoad();
  TVQ::this_thread::runPinned([&s, weak, name, stack, backgroundLoad] {
    static const MicroProfileTimerToken scopeToken =
        Profiler::getToken("Jobs", "TS::Reschedule", -1, 255);
    Profiler::ScopedTimer scope(scopeToken);
    // Raised before the spawn so that step already sees the run when it decides on arena resets
    // and exclusive tasks.
    if (backgroundLoad) s.inFlightBackgroundRuns.fetch_add(1);
    const bool bg =
        backgroundLoad && FFlag::TaskSchedulerDetachedFromLockstepUseBackgroundGroup.get();
    TVQ::Thread::spawnDetached(
        name.c_str(),
        [&s, weak, backgroundLoad] {
          {
            // Shared mode lets rescheduled jobs run side by side while still shutting them out
            // during exclusive tasks and overrides.
            TVQ::SharedLock lock(s.rescheduleMutex);
            std::shared_ptr<Job> ref = weak.lock();
            if (ref) {
              std::shared_ptr<Arbiter> arbiter = ref->getArbiter();
              Job::run(arbiter.get(), ref);
            }
          }
          if (backgroundLoad) s.inFlightBackgroundRuns.fetch_sub(1);
        },
        stack, bg ? 1 : 0, nullptr, bg ? watchFlags(true) : 0);
  });
}

double TaskScheduler::getLongestBackgroundRunTime() {
  TaskSchedulerImpl& s = impl();
  const uint64_t now = TVQ::getMonotonicTimeMicros();
  uint64_t longest = 0;
  for (uint32_t i = 0; i < s.backgroundStartCount; ++i) {
    const uint64_t start = s.backgroundStartTimes[i].load();
    // A run that started after now was sampled would make the unsigned difference wrap, so it is
    // skipped along with idle slots.
    if (start != 0 && now > start) longest = std::max(longest, now - start);
  }
  return longest / 1e6;
}

void TaskScheduler::beginCycleOverride(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  impl().beginOverride(lock);
}

// Lets the parked step thread run one step and returns with cycleMutex held again. The caller must
// be inside an override. Relocking waits until the step thread has parked.
bool TaskScheduler::stepCycleOverride(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  TaskSchedulerImpl& s = impl();
  // Read before resuming the step thread, so a step that finishes before the wait begins is still
  // noticed.
  const uint64_t seen = s.cycleStartedCondition.getGeneration();
  s.cycleResumedCondition.notifyOne();
  lock.unlock();
  const bool timedOut = s.cycleStartedCondition.waitUntil(TVQ::getInfiniteDeadline(), [&s, seen] {
    return s.cycleStartedCondition.getGeneration() != seen;
  });
  lock.lock();
  return timedOut;
}

void TaskScheduler::endCycleOverride(TVQ::UniqueLock<TVQ::Mutex>& lock) {
  impl().endOverride(lock);
}

// Must not be called from an arbiter or an exclusive task, since it waits for the current step and
// in-flight runs to end and would wait for itself.
void TaskScheduler::setArbiterMode(int32_t mode) {
  TaskSchedulerImpl& s = impl();
  if (s.arbiterMode.load() == mode) return;
  TVQ::UniqueLock<TVQ::Mutex> lock;
  s.beginOverride(lock);
  // The step thread hands over only once in-flight runs are 0 in mode 1.
  s.waitInFlight();
  s.dropArenas();
  if (mode == 0)
    s.makeLockStepArena();
  else
    s.makeDetachedArenas();
  // Stored once the new arenas exist, so a reader that sees the new mode finds the arenas that go
  // with it.
  s.arbiterMode.store(mode);
  s.endOverride(lock);
}

int32_t TaskScheduler::getArbiterMode() { return impl().arbiterMode.load(); }

// Returns false with the counter untouched once shutdown has begun. shutdown doesn't wait for
// these threads, so the counter is how a caller tracks completion, and it must outlive the task.
bool TaskScheduler::runInBackground(const char* name, Task function, int32_t* counter) {
  TaskSchedulerImpl& s = impl();
  if (s.shuttingDown.load()) return false;
  // Raised before the spawn, so the caller can't read zero while the task has yet to start.
  if (counter != nullptr) __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
  const uint32_t word = ZVT::Memory::getCurrentCategoryWord();
  auto body = std::make_shared<Task>(std::move(function));
  TVQ::Thread::spawnDetached(
      name,
      [body, word, counter] {
        // Carries the caller's memory category over to the new thread for the duration of the
        // task, then puts the thread's own back.
        const uint32_t own = ZVT::Memory::exchangeCurrentCategoryWord(word);
        {
          static const MicroProfileTimerToken scopeToken =
              Profiler::getToken("Tasks", "AsyncTask", -1, 255);
          Profiler::ScopedTimer scope(scopeToken);
          if (*body) (*body)();
        }
        ZVT::Memory::exchangeCurrentCategoryWord(own);
        // Lowered after the task and its cleanup, because the owner may free the counter once it
        // reads zero. An empty function still gets here, so the count stays balanced.
        if (counter != nullptr) __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL);
      },
      taskStackSize(), 1, nullptr, watchFlags(true));
  return true;
}

void TaskScheduler::runInBackground(const char* name, Task function) {
  runInBackground(name, std::move(function), nullptr);
}

}  // namespace ZVT
