// The frame flip: once a frame it closes the frame being recorded, opens
// the next, has the frame three behind processed into per-timer and
// per-group totals (profiler/core/aggregation.h), publishes aggregates,
// applies the pending switches and gives the capture machinery its turn.
//
// Frames live in a ring of 512 records. Each holds, per thread-log slot,
// the log's put position when the frame began, so any run of recent frames
// can be cut out of every log; a frame whose range some log has since
// overwritten is incomplete and is not captured.
//
// The flip runs on the thread that drives frames and holds the profiler
// mutex for its whole work. Fields other threads read without the mutex
// (the index of the frame being recorded, its frame value, the counts and
// the dump flag) are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/runtime/allocation_stats.h"

namespace ZVT::Profiler::Core {

constexpr uint32_t kMaxFrames = 512;
// Thread-log slots a frame record keeps a position for (the thread logs'
// own limit; thread_log.h checks that they agree).
constexpr uint32_t kFrameLogSlots = 128;
// Frames the flip's frame check looks back from the last processed one.
constexpr uint32_t kFrameCheckFrames = 508;
// The processed frame is this many behind the frame being recorded.
constexpr uint32_t kFrameLatency = 3;
// The flip suspends aggregation for this many frames after a file dump.
constexpr uint32_t kDumpAggregationPause = 6;

struct FrameRecord {
  uint32_t serial;  // the flip serial when the frame began
  uint64_t labelPosition;
  std::atomic<float> frameValue;  // setFrameValue's, from any thread
  float waitOnGpuTime;            // ticks in ("Render", "waitOnGpu")
  uint64_t jobsEnd;               // profiler tick; see aggregation.h
  uint64_t renderEnd;
  uint64_t startTick;                     // profiler tick at which the frame began
  uint64_t gpuTick;                       // 0 when none
  int32_t gpuQuery;                       // -1 when none
  uint32_t logPositions[kFrameLogSlots];  // 0 for a free slot
  float cpuFrequencyMHz;
  float processFootprintMiB;
  float availableMemoryMiB;
  ZVT::Memory::AllocationStats allocationStats;  // allocations while it was recorded
  uint8_t resumed;                               // collection resumed during this frame
  uint8_t incomplete;                            // some log overwrote part of it
};

// The frame indexes and the flip's own bookkeeping.
struct FrameState {
  FrameRecord frames[kMaxFrames];
  std::atomic<uint32_t> current;        // the frame being recorded, 0-511
  std::atomic<uint32_t> lastProcessed;  // three behind current
  std::atomic<uint32_t> frameCount;     // one per processed flip
  std::atomic<uint64_t> flipCount;      // likewise, 64-bit
  uint32_t flipSerial;                  // grows on every flip call
  uint64_t lastFrameTime;               // ticks
  uint64_t frameTimeSum;                // since the last aggregate reset
  uint64_t frameTimeMax;
  uint64_t lastAggregateFrameTimeSum;
  uint64_t lastAggregateFrameTimeMax;
  uint32_t completeFrames;  // the last frame check's
  std::atomic<uint32_t> dumpInProgress;
  int32_t currentGpuQuery;        // the GPU flip hook's result at the prologue
  uint32_t gpuPut;                // the GPU log's put at the prologue
  uint32_t aggregationSuspended;  // frames left without accumulating
  uint32_t dumpCountdown;         // frames left forcing a publish with reset
  bool initialised;
};

// The record (static storage; set up by the first flip or reader).
FrameState& MicroProfileFrames();

// 48-bit log ticks: the full tick nearest `reference` whose low 48 bits are
// `tick48` (readers widen from a frame's start tick), and the signed
// difference of two 48-bit ticks.
constexpr uint64_t kTickMask48 = (uint64_t{1} << 48) - 1;
inline uint64_t MicroProfileWidenTick(uint64_t tick48, uint64_t reference) {
  const uint64_t delta = (tick48 - reference) & kTickMask48;
  return reference + static_cast<uint64_t>(static_cast<int64_t>(delta << 16) >> 16);
}
inline int64_t MicroProfileTickDelta48(uint64_t from, uint64_t to) {
  return static_cast<int64_t>(((to - from) & kTickMask48) << 16) >> 16;
}

}  // namespace ZVT::Profiler::Core

// Enters "MicroProfileFlip" and runs the prologue and the body.
void MicroProfileFlip();
// The host's start-of-frame step: nothing while a dump is in progress;
// under the mutex clears every log's GPU put, keeps the GPU flip hook's
// query and the GPU log's put, and with any group active runs the frame
// check.
void MicroProfileFlipPrologue();
// The frame work, under the profiler mutex (the per-frame update runs it).
void MicroProfileFlipBody();
// Stores in the state how many frames back from the last processed one
// are complete, marking each frame's incomplete flag.
void MicroProfileFrameCheck();
// Frames 1..count back from the last processed one that no log has
// overwritten (with `overwriteTest`); stops at the first damaged frame
// unless `markFlags`, which stores each frame's flag and counts the
// undamaged ones. `oldestOut` (when not null) gets the oldest i whose
// frame holds data in some log.
uint32_t MicroProfileCountCompleteFrames(uint32_t count, bool overwriteTest, bool includeGpuLog,
                                         bool markFlags, uint32_t* oldestOut);
// After the logs were resized: every used slot's put (the GPU log's
// remembered put) into that slot of all 512 records, and an aggregate
// reset. Takes the mutex.
void MicroProfileResetFrameLogPositions();
// A released slot: position 0 in every frame record. The caller holds the
// mutex.
void MicroProfileResetFramePositions(uint32_t slot);
// While the profiler is enabled or collecting, adds the allocation figures
// of the frame before the one being recorded into `stats`.
void MicroProfileAddFrameAllocationStats(ZVT::Memory::AllocationStats* stats);
// Stores `value` in the frame being recorded (any thread).
void MicroProfileSetFrameValue(float value);
uint32_t MicroProfileGetFrameCount();
// Frame accessors for dumps and the view.
uint32_t MicroProfileGetCurrentFrameIndex();
uint32_t MicroProfileGetLastProcessedFrameIndex();
const ZVT::Profiler::Core::FrameRecord& MicroProfileGetFrame(uint32_t index);
// Set while a dump reads the logs: the flip then does nothing.
void MicroProfileSetDumpInProgress(bool value);
bool MicroProfileIsDumpInProgress();

// What this platform reports of context switches and threads: nothing.
void MicroProfileContextSwitchRange(int64_t* begin, int64_t* end);
int MicroProfileThreadInfoCount(int* count);
const void* MicroProfileThreadInfo(int index);
// The single-record context-switch store (nothing in this system calls it).
struct MicroProfileContextSwitch {
  uint64_t threadOut;
  uint64_t threadIn;
  uint64_t cpu;  // the CPU number in the low byte
  int64_t tick;  // 56-bit signed
};
void MicroProfileContextSwitchPut(const MicroProfileContextSwitch& record);
const MicroProfileContextSwitch& MicroProfileContextSwitchLast();
