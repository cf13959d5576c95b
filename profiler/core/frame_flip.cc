/*
 * Drives the profiler's frame ring from a single shared record, gFrames, that the first caller of
 * MicroProfileFrames sets up. The prologue notes the GPU query and the GPU log's put, and the body
 * then uses both when closeFrame opens the next record, so the prologue has to run first. In the
 * body, closeFrame moves the indexes, processFrame turns the frame three behind into totals, and
 * publishing, group switches and capture work follow. Work on the logs is done under the recursive
 * profiler mutex, which nested calls take again. A dump in progress stops the prologue and the
 * body before they touch a frame.
 */
#include "profiler/core/frame_flip.h"

#include <cstring>
#include <mutex>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/system_util.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/flip_steps.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"
#include "profiler/recording/capture_counters.h"
#include "profiler/recording/control_listener.h"

ZVT_FFLAG(MicroprofilerPerFrameCpuSpeed, false)
ZVT_DECLARE_FFLAG(LibKzEnabledOne);
ZVT_DFFLAG(LibKzTelemUpdCont, false)
ZVT_FFLAG(DebugMicroProfilerAutoCaptureStreamingEnabled, false)

namespace ZVT::Profiler::Core {
namespace {

// Zeroed statically, so it exists before any constructor runs. The values that must not start at
// zero, such as gpuQuery and lastProcessed, come from setUpFrames.
constinit FrameState gFrames{};
constinit MicroProfileContextSwitch gLastContextSwitch{};
// One allocation-sampling request is held while any group is active.
bool gSamplingRequested = false;

// Maps any signed index into 0-511. C++ keeps the sign of the dividend in %, hence the second
// addition: -3 % 512 is -3, plus 512 is 509.
uint32_t ringIndex(int64_t index) {
  return static_cast<uint32_t>(((index % kMaxFrames) + kMaxFrames) % kMaxFrames);
}

// Every record gets the same start tick, so frames processed before the ring has real data in it
// measure as zero long instead of reaching back to tick 0.
void setUpFrames() {
  const uint64_t now = MicroProfileTick();
  for (FrameRecord& frame : gFrames.frames) {
    frame.startTick = now;
    frame.gpuQuery = -1;
    frame.allocationStats.reset();
  }
  gFrames.current.store(0, std::memory_order_relaxed);
  // Already three behind frame 0, which is index 509. The first flip moves it to 510 as current
  // becomes 1.
  gFrames.lastProcessed.store(ringIndex(-static_cast<int64_t>(kFrameLatency)),
                              std::memory_order_relaxed);
  gFrames.currentGpuQuery = -1;
  gFrames.initialised = true;
}

// A built-in timer of the flip, entered on the flip's thread while its
// group is active.
class BuiltinScope {
 public:
  // The tick returned by the enter is kept and handed back to the leave, so the two calls name the
  // same scope.
  explicit BuiltinScope(MicroProfileTimerToken token)
      : token_(token), enterTick_(MicroProfileEnter(token, -1)) {}
  ~BuiltinScope() { MicroProfileLeave(token_, enterTick_, -1); }
  // A copy would leave the same scope a second time from its destructor.
  BuiltinScope(const BuiltinScope&) = delete;
  BuiltinScope& operator=(const BuiltinScope&) = delete;

 private:
  MicroProfileTimerToken token_;
  int64_t enterTick_;
};

// The position a frame records for a log: its put, or for the GPU log the
// put the prologue remembered.
uint32_t recordedPosition(const MicroProfileThreadLog* log) {
  return log->isGpuLog != 0 ? gFrames.gpuPut : log->put.load(std::memory_order_acquire);
}

// Cuts one frame out of every log: a log's entries run from the position in this record to the
// position in the next one. The next record is already complete, because it is two behind the
// frame being recorded. The caller holds the mutex and has run closeFrame, which supplies the GPU
// tick used here.
void processFrame(uint32_t frameIndex) {
  const MicroProfileBuiltinTimers& builtin = MicroProfileGetBuiltinTimers();
  {
    // The inner block ends this scope before the thread loop's begins, so the two timers lie side
    // by side and do not nest.
    BuiltinScope clear(builtin.clear);
    MicroProfileClearFrameTotals();
  }
  BuiltinScope threadLoop(builtin.threadLoop);
  FrameRecord& frame = gFrames.frames[frameIndex];
  const FrameRecord& next = gFrames.frames[(frameIndex + 1) % kMaxFrames];
  FrameFigures figures;
  MicroProfileBeginFrameFigures(&figures, frame.startTick, next.startTick);
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    uint64_t* entries = log->buffer.load(std::memory_order_acquire);
    // A log may hold a slot without having a buffer yet; it has nothing to process.
    if (entries == nullptr) continue;
    FrameLogView view{};
    view.entries = entries;
    view.capacity = log->capacity;
    view.begin = frame.logPositions[slot];
    view.end = next.logPositions[slot];
    view.isGpuLog = log->isGpuLog != 0;
    // The stack belongs to the log and not to the frame, so a scope entered in one frame can be
    // matched by a leave in a later one.
    view.stack = &log->flipStack;
    view.groupTotals = log->groupTotals;
    view.gpuTimeStamp = &MicroProfileGpuGetTimeStamp;
    view.gpuFrameTick = frame.gpuTick;
    MicroProfileProcessFrameLog(view, &figures);
  }
  MicroProfileEndFrameFigures(figures, &frame);
}

void publish(bool reset) {
  MicroProfilePublishAggregate(reset);
  MicroProfileUpdateCounterHistory();
  MicroProfileSetMemoryCounter();
}

// Runs on a pause and on a resume alike. A leave whose enter came before the clear then matches
// nothing and adds no time.
void clearFlipStacks() {
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    if (MicroProfileThreadLog* log = logs[slot]) {
      // The open scopes' enters are forgotten with the stack: their
      // nesting counts and skipped enters go too.
      log->flipStack.depth = 0;
      log->flipStack.skipped = 0;
      std::memset(log->flipStack.groupNesting, 0, sizeof log->flipStack.groupNesting);
    }
  }
}

// Steps 8 to 11: the frame being recorded is closed and the next opened.
void closeFrame() {
  // Worked indexes: with current at 1, frame 1 is closed, frame 2 is opened and 2 - 3 = -1 wraps
  // to 511 as the frame to process.
  const uint32_t closed = gFrames.current.load(std::memory_order_relaxed);
  gFrames.frames[closed].allocationStats =
      ZVT::Memory::takeAllocationStats(ZVT::Memory::getGlobalAllocationStats());
  gFrames.flipCount.fetch_add(1, std::memory_order_relaxed);
  const uint32_t current = (closed + 1) % kMaxFrames;
  const uint32_t processed = ringIndex(static_cast<int64_t>(current) - kFrameLatency);
  FrameRecord& frame = gFrames.frames[current];
  // The record still holds the frame of 512 flips ago, so each field is overwritten or cleared
  // here before the index is published.
  frame.resumed = 0;
  frame.incomplete = 0;
  frame.serial = gFrames.flipSerial;
  frame.labelPosition = MicroProfileGetLabelWritePosition();
  frame.startTick = MicroProfileTick();
  frame.gpuQuery = gFrames.currentGpuQuery;
  frame.gpuTick = 0;
  // Cleared before the index is published; done afterwards, it could wipe out a value another
  // thread had just set for the new frame.
  frame.frameValue.store(0.0f, std::memory_order_relaxed);
  frame.waitOnGpuTime = 0;
  frame.jobsEnd = 0;
  frame.renderEnd = 0;
  frame.cpuFrequencyMHz = 0;
  frame.processFootprintMiB = 0;
  frame.availableMemoryMiB = 0;
  frame.allocationStats.reset();
  // Published last: readers of the frame being recorded find it set up.
  gFrames.current.store(current, std::memory_order_release);
  gFrames.lastProcessed.store(processed, std::memory_order_relaxed);
  gFrames.frameCount.fetch_add(1, std::memory_order_relaxed);

  FrameRecord& three = gFrames.frames[processed];
  // The GPU stamp is fetched only now that the frame is three behind, and before processFrame
  // hands gpuTick to the log views. An all-ones stamp means no time and is stored as 0, the
  // record's own mark for none.
  if (three.gpuQuery != -1) {
    const uint64_t stamp = MicroProfileGpuGetTimeStamp(three.gpuQuery);
    three.gpuTick = stamp == ~uint64_t{0} ? 0 : stamp;
  }
  MicroProfileUpdateFrameStatistics(closed, MicroProfileTick());

  const uint64_t frameTime =
      gFrames.frames[ringIndex(static_cast<int64_t>(current) - 2)].startTick - three.startTick;
  // The length of the frame about to be processed, not of the one just closed: the start of the
  // frame two behind minus the start of the frame three behind.
  gFrames.lastFrameTime = frameTime;
  gFrames.frameTimeSum += frameTime;
  if (frameTime > gFrames.frameTimeMax) gFrames.frameTimeMax = frameTime;

  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    MicroProfileThreadLog* log = logs[slot];
    // This position ends the closed frame's range and begins the new one's, so consecutive frames
    // share a boundary and no entry falls between them. A free slot records 0.
    const uint32_t position = log != nullptr ? recordedPosition(log) : 0;
    frame.logPositions[slot] = position;
    if (log != nullptr) log->get.store(position, std::memory_order_release);
  }
}

// Fills the record that closeFrame has just opened, so the figures describe the machine at the
// start of that frame.
void updateMachineFigures() {
  FrameRecord& frame = gFrames.frames[gFrames.current.load(std::memory_order_relaxed)];
  BuiltinScope cpuFreq(MicroProfileGetBuiltinTimers().cpuFreq);
  // With the flag off, or before flags are loaded, the frequency keeps the 0 that closeFrame
  // stored.
  if (Flag::areFlagsLoaded() && FFlag::MicroprofilerPerFrameCpuSpeed.get()) {
    frame.cpuFrequencyMHz = static_cast<float>(ZVT::SystemUtil::estimateCpuFrequencyMHz());
  }
  constexpr double kMiB = 1.0 / (1024.0 * 1024.0);
  frame.availableMemoryMiB =
      static_cast<float>(static_cast<double>(ZVT::SystemUtil::getAvailablePhysicalMemory()) * kMiB);
  frame.processFootprintMiB =
      static_cast<float>(static_cast<double>(ZVT::SystemUtil::getProcessMemoryFootprint()) * kMiB);
}

// Requested columns count only while the profiler is active, but with allMeta set the named meta
// counters are added either way.
void updateColumnFlags(bool active) {
  State& s = *MicroProfileGetState();
  uint32_t flags = active ? s.requestedColumnFlags.load(std::memory_order_relaxed) : 0;
  if (s.allMeta.load(std::memory_order_relaxed) != 0) {
    const MetaCounter* meta = MicroProfileGetMetaCounters();
    for (uint32_t i = 0; i < kMaxMetaCounters; ++i) {
      // Meta counter i owns bit 8 + i, so counter 2 sets 0x400. The 32-bit mask has room for 24 of
      // them; a larger kMaxMetaCounters would shift out of range.
      if (meta[i].name != nullptr) flags |= 1u << (8 + i);
    }
  }
  s.effectiveColumnFlags.store(flags, std::memory_order_relaxed);
}

// Step 15: the active groups are published to the scope interface. The
// allocation tracker samples while any group records: one request is held
// then and withdrawn when none does, so toggling groups does not pile
// requests up that keep every allocation sampled for good.
void updateActiveGroups() {
  // Only a change between no group and some group reaches the tracker. Masks 0, 5, 7, 0 on
  // successive flips give one request at 5, nothing at 7 and one withdrawal at the last 0.
  const uint64_t mask = ZVT::Profiler::publishActiveGroups();
  if ((mask != 0) != gSamplingRequested) {
    gSamplingRequested = mask != 0;
    ZVT::Memory::requestAllocationSampling(gSamplingRequested);
  }
}

// Gives the capture code its turn after the frame work. Nothing that depends on a flag runs until
// flags are loaded; the telemetry flush at the end does not wait for them.
void captureSteps(bool wasActive, bool contextWatched) {
  if (Flag::areFlagsLoaded()) {
    MicroProfileServiceControlListener();
    if (FFlag::LibKzEnabledOne.get()) {
      // Skipped when the body has already updated the context for a memory target in this same
      // flip.
      if (!contextWatched) MicroProfileUpdateCaptureContext();
      const bool full = MicroProfileLiveCaptureNeedsFullUpdate();
      if (wasActive || full || MicroProfilePendingReleaseCount() > 0) {
        BuiltinScope update(MicroProfileGetBuiltinTimers().kzDataUpdate);
        // The argument is true only when pending releases are the sole reason for the update: the
        // profiler was inactive and no full update was asked for.
        MicroProfileUpdateLiveCapture(!wasActive && !full);
      }
      MicroProfileServiceRecording();
      // The flag keeps the telemetry writes going on flips where no capture is in use.
      if (DFFlag::LibKzTelemUpdCont.get() || MicroProfileIsCaptureInUse()) {
        MicroProfileCaptureTelemetryFlushIo();
      }
      if (MicroProfileIsDumpQueued()) MicroProfileRunQueuedDump();
    } else if (FFlag::DebugMicroProfilerAutoCaptureStreamingEnabled.get()) {
      MicroProfileServiceRecording();
    }
  }
  if (MicroProfileCaptureTelemetryPending()) MicroProfileCaptureTelemetryFlush();
}

}  // namespace

// The function-local static makes the first caller do the setup while concurrent callers wait for
// it. MicroProfileInit and setUpFrames must not call back into this function, since re-entering a
// static's initialiser is undefined.
FrameState& MicroProfileFrames() {
  // No lock here: a thread holding the profiler mutex may be the one that
  // waits for this initialiser.
  static const bool ready = [] {
    MicroProfileInit();
    setUpFrames();
    return true;
  }();
  (void)ready;
  return gFrames;
}

}  // namespace ZVT::Profiler::Core

using namespace ZVT::Profiler::Core;

void MicroProfileFlip() {
  // Called for its setup, so that the profiler is initialised before the flip timer's token is
  // read.
  MicroProfileFrames();
  BuiltinScope flip(MicroProfileGetBuiltinTimers().flip);
  MicroProfileFlipPrologue();
  MicroProfileFlipBody();
}

void MicroProfileFlipPrologue() {
  FrameState& frames = MicroProfileFrames();
  // Tested before the lock, so a flip during a dump returns without waiting for the mutex.
  if (frames.dumpInProgress.load(std::memory_order_acquire) != 0) return;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    if (MicroProfileThreadLog* log = logs[slot]) log->gpuPut = 0;
  }
  // Kept for closeFrame, which stores it in the record it opens; the stamp behind it is read three
  // frames later.
  frames.currentGpuQuery = MicroProfileGpuFlip();
  if (MicroProfileThreadLog* gpu = MicroProfileGetGpuLog()) {
    // Remembered here because the body runs later: GPU entries written in between then belong to
    // the new frame.
    frames.gpuPut = gpu->put.load(std::memory_order_acquire);
  }
  if (MicroProfileGetState()->activeGroupMask.load(std::memory_order_relaxed) != 0) {
    MicroProfileFrameCheck();
  }
}

void MicroProfileFlipBody() {
  FrameState& frames = MicroProfileFrames();
  State& s = *MicroProfileGetState();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // 1. A dump reads the logs: frames stay where they are.
  if (frames.dumpInProgress.load(std::memory_order_acquire) != 0) return;
  // 2-3.
  MicroProfileApplyHtmlAssetsBaseUrl();
  // Flips that close no frame count too, so a jump in the serials of neighbouring records shows
  // that flips passed while the profiler was inactive. Calls held back by a dump have already
  // returned.
  frames.flipSerial += 1;
  bool contextWatched = false;
  if (MicroProfileIsMemoryTargetRequested()) {
    MicroProfileUpdateCaptureContext();
    contextWatched = true;
  }
  // When this ends the flip, the frame stays open, and the pause toggle, the dump countdown and
  // the reset request are left for a later call.
  if (MicroProfileApplyMemoryTarget()) return;
  // 4.
  MicroProfileSetMemoryCounter();
  // 5. Pause toggle.
  if (s.pauseToggleRequest.exchange(0, std::memory_order_relaxed) != 0) {
    // Flips the switch: collecting becomes 0 if it was on and 1 if it was off.
    const uint32_t collecting = s.collecting.load(std::memory_order_relaxed) != 0 ? 0 : 1;
    s.collecting.store(collecting, std::memory_order_relaxed);
    if (collecting == 0) {
      s.activeGroupMask.store(0, std::memory_order_relaxed);
      // MicroProfileContextSwitchPut compares against this tick to keep accepting records from
      // before the pause.
      s.pauseTick = MicroProfileTick();
    }
    clearFlipStacks();
    // Marks the frame still open at this point. closeFrame closes it further on in the same flip,
    // so afterwards the mark is found one before the current frame.
    if (collecting != 0) frames.frames[frames.current.load(std::memory_order_relaxed)].resumed = 1;
  }
  // 6. Dumps.
  if (MicroProfileIsFileDumpPending()) {
    MicroProfileDumpToFile();
    // Counted down only on flips that process a frame, this one included, so 6 frames go without
    // accumulating however long a pause lies between.
    frames.aggregationSuspended = kDumpAggregationPause;
  }
  bool forced = false;
  // Each counted flip forces a publish with reset, even when the profiler is inactive.
  if (frames.dumpCountdown != 0) {
    frames.dumpCountdown -= 1;
    forced = true;
  }
  const bool resetRequested =
      forced || s.aggregateResetRequest.load(std::memory_order_relaxed) != 0;
  // 7.
  const bool wasActive = MicroProfileIsActive();
  bool publishNow = false;
  // Inactive flips close no frame, so the indexes and the frame count stand still. The activity
  // was read after the pause toggle, which therefore takes effect in this flip.
  if (!wasActive) {
    publishNow = forced;
  } else {
    // 8-11.
    closeFrame();
    // 12.
    const bool groups = s.activeGroupMask.load(std::memory_order_relaxed) != 0 ||
                        s.allGroups.load(std::memory_order_relaxed) != 0;
    // A profiler that is enabled but not collecting still turns its frames; it only skips
    // processing them.
    if (s.collecting.load(std::memory_order_relaxed) != 0 && groups) {
      // Runs even while aggregation is suspended, so the logs' scope stacks keep up with the
      // entries.
      processFrame(frames.lastProcessed.load(std::memory_order_relaxed));
      if (frames.aggregationSuspended != 0) {
        frames.aggregationSuspended -= 1;
      } else {
        BuiltinScope accumulate(MicroProfileGetBuiltinTimers().accumulate);
        MicroProfileAccumulateFrame();
      }
      MicroProfileRecordTimerGraphs();
      // With aggregateFrames at 4, a publish falls due once 4 frames have been accumulated, and it
      // resets. With 0 it falls due on every processed frame, and the aggregate keeps growing
      // unless a reset was asked for.
      const bool full = s.aggregateFrames == 0 || s.aggregatedFrameCount >= s.aggregateFrames;
      publishNow = full || forced;
    } else {
      publishNow = forced;
    }
  }
  // 13.
  if (publishNow) publish(resetRequested || s.aggregateFrames != 0);
  // 14-17.
  s.aggregateResetRequest.store(0, std::memory_order_relaxed);
  // Publishes the mask that the next line tests, so a group switched on since the last flip gets
  // machine figures at once.
  updateActiveGroups();
  if (s.activeGroupMask.load(std::memory_order_relaxed) != 0) updateMachineFigures();
  updateColumnFlags(wasActive);
  // 18-20.
  captureSteps(wasActive, contextWatched);
  // Comes last because captureSteps looks at the pending release count to decide whether to update
  // the live capture.
  MicroProfileFreePendingReleases();
}

void MicroProfileFrameCheck() {
  FrameState& frames = MicroProfileFrames();
  BuiltinScope check(MicroProfileGetBuiltinTimers().frameCheck);
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // The count below starts one frame further back, so the last processed frame's own flag is
  // cleared here.
  frames.frames[frames.lastProcessed.load(std::memory_order_relaxed)].incomplete = 0;
  frames.completeFrames =
      MicroProfileCountCompleteFrames(kFrameCheckFrames, true, false, true, nullptr);
}

// Walks back from the last processed frame and compares each log's range with its put. The count
// must not exceed 508: with last three behind current, last - 508 is the oldest record in the
// ring, and one step more would be the frame being recorded.
uint32_t MicroProfileCountCompleteFrames(uint32_t count, bool overwriteTest, bool includeGpuLog,
                                         bool markFlags, uint32_t* oldestOut) {
  FrameState& frames = MicroProfileFrames();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  const int64_t last = frames.lastProcessed.load(std::memory_order_relaxed);
  uint32_t complete = 0;
  uint32_t oldest = 0;
  // Never cleared again: earlier frames lie further back in the log, so once one is overwritten,
  // those before it are treated as lost too.
  bool damaged = false;
  for (uint32_t i = 1; i <= count; ++i) {
    FrameRecord& frame = frames.frames[ringIndex(last - i)];
    const FrameRecord& next = frames.frames[ringIndex(last - i + 1)];
    if (!damaged) {
      for (uint32_t slot = 0; slot < kFrameLogSlots && !damaged; ++slot) {
        const MicroProfileThreadLog* log = logs[slot];
        if (log == nullptr || (log->isGpuLog != 0 && !includeGpuLog)) continue;
        const uint32_t capacity = log->capacity;
        if (capacity == 0) continue;
        const uint64_t start = frame.logPositions[slot];
        const uint64_t end = next.logPositions[slot];
        const uint64_t put = log->put.load(std::memory_order_acquire);
        // Damaged when the writer, measured forward from the frame's start, stands inside its
        // range. With capacity 100, start 90 and end 10 the frame is 20 long; a put of 5 is 15
        // past the start and damages it, a put of 50 is 60 past and does not.
        if (overwriteTest &&
            (capacity + put - start) % capacity < (end + capacity - start) % capacity) {
          damaged = true;
        }
        if (start != end) oldest = i;
      }
    }
    // Marking goes on past the damage so that older frames get their flag as well. Both branches
    // return the same number: damage first met at i = 5 gives 4.
    if (markFlags) {
      frame.incomplete = damaged ? 1 : 0;
      if (!damaged) ++complete;
    } else {
      if (damaged) break;
      ++complete;
    }
  }
  if (oldestOut != nullptr) *oldestOut = oldest;
  return complete;
}

// Old positions mean nothing in a resized buffer. Giving all records the same position makes each
// past frame's range empty, so none of them is read from the new buffer.
void MicroProfileResetFrameLogPositions() {
  FrameState& frames = MicroProfileFrames();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    const MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    const uint32_t position = recordedPosition(log);
    for (FrameRecord& frame : frames.frames) frame.logPositions[slot] = position;
  }
  MicroProfileGetState()->aggregateResetRequest.store(1, std::memory_order_relaxed);
  MicroProfileLiveCaptureResync();
}

void MicroProfileResetFramePositions(uint32_t slot) {
  if (slot >= kFrameLogSlots) return;
  // With 0 at both ends the slot's range is empty in every past frame, so a log that takes the
  // slot later does not inherit entries from the released one.
  for (FrameRecord& frame : MicroProfileFrames().frames) frame.logPositions[slot] = 0;
}

void ZVT::Profiler::Core::MicroProfilePublishLogGroupTotals(bool reset) {
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kFrameLogSlots; ++slot) {
    MicroProfileThreadLog* log = logs[slot];
    if (log == nullptr) continue;
    // Copies the running totals to where the last aggregate is read. Without a reset they keep
    // growing, which is what an endless aggregate needs.
    std::memcpy(log->lastAggregateGroupTotals, log->groupTotals, sizeof log->groupTotals);
    if (reset) std::memset(log->groupTotals, 0, sizeof log->groupTotals);
  }
}

void MicroProfileAddFrameAllocationStats(ZVT::Memory::AllocationStats* stats) {
  // With a null pointer or an inactive profiler, the caller's figures stay as they were.
  if (stats == nullptr || !MicroProfileIsActive()) return;
  FrameState& frames = MicroProfileFrames();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // The frame being recorded has no figures until closeFrame takes them, so the newest usable ones
  // are in the record before it.
  const uint32_t previous =
      ringIndex(static_cast<int64_t>(frames.current.load(std::memory_order_relaxed)) - 1);
  // Counts, bytes, times and the peak add up; the largest block is the
  // larger of the two.
  stats->merge(frames.frames[previous].allocationStats);
}

void MicroProfileSetFrameValue(float value) {
  if (!MicroProfileIsActive()) return;
  FrameState& frames = MicroProfileFrames();
  // The acquire pairs with closeFrame's release, so the value lands after the record was cleared
  // and not before.
  frames.frames[frames.current.load(std::memory_order_acquire)].frameValue.store(
      value, std::memory_order_relaxed);
}

uint32_t MicroProfileGetFrameCount() {
  return MicroProfileFrames().frameCount.load(std::memory_order_relaxed);
}

uint32_t MicroProfileGetCurrentFrameIndex() {
  return MicroProfileFrames().current.load(std::memory_order_acquire);
}

uint32_t MicroProfileGetLastProcessedFrameIndex() {
  return MicroProfileFrames().lastProcessed.load(std::memory_order_relaxed);
}

// Any index is folded into the ring. The reference is to the live record, which is filled again
// when the ring comes round to it.
const FrameRecord& MicroProfileGetFrame(uint32_t index) {
  return MicroProfileFrames().frames[index % kMaxFrames];
}

void MicroProfileSetDumpInProgress(bool value) {
  MicroProfileFrames().dumpInProgress.store(value ? 1 : 0, std::memory_order_release);
}

bool MicroProfileIsDumpInProgress() {
  return MicroProfileFrames().dumpInProgress.load(std::memory_order_acquire) != 0;
}

// Reports the empty range 0 to 0; either pointer may be null.
void MicroProfileContextSwitchRange(int64_t* begin, int64_t* end) {
  if (begin != nullptr) *begin = 0;
  if (end != nullptr) *end = 0;
}

int MicroProfileThreadInfoCount(int* count) {
  if (count != nullptr) *count = 0;
  return 0;
}

const void* MicroProfileThreadInfo(int) { return nullptr; }

void MicroProfileContextSwitchPut(const MicroProfileContextSwitch& record) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // While paused, only records up to the pause tick are kept: with pauseTick 500, tick 500 is
  // stored and 501 is dropped.
  const State& s = *MicroProfileGetState();
  if (s.collecting.load(std::memory_order_relaxed) != 0 ||
      record.tick <= static_cast<int64_t>(s.pauseTick)) {
    gLastContextSwitch = record;
  }
}

const MicroProfileContextSwitch& MicroProfileContextSwitchLast() { return gLastContextSwitch; }
