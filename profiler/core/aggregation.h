// Frame aggregation: the flip turns the log entries of the frame three
// behind into numbers. On each thread it matches every enter with its
// leave on a stack of 32 levels, sums inclusive and exclusive ticks per
// timer and per group, adds meta counts to the open timer, and derives the
// frame's figures (when render and job work ended, the wait on the GPU).
// Frames are summed into an aggregate (60 frames by default) and published
// as last-aggregate arrays, which MicroProfileCalcTimers turns into
// milliseconds.
//
// Everything here runs under the profiler mutex, on the flip's thread.
#pragma once

#include <cstdint>

#include "profiler/core/profiler_state.h"

namespace ZVT::Profiler::Core {

constexpr uint32_t kFlipStackDepth = 32;
constexpr uint32_t kMetaCounters = 8;
constexpr uint32_t kTimerGraphs = 5;
constexpr uint32_t kTimerGraphHistory = 128;
constexpr uint32_t kUnknownGroup = kMaxGroups;  // a look-up cache not yet filled

// The flip's scratch of one thread log. Its depth persists from frame to
// frame, so a scope spanning flips is measured when it ends. Enters met
// beyond 32 levels are not pushed but counted, and as many leaves are then
// passed over before the stack pops again, so each leave pops only what
// was pushed.
struct FlipStack {
  uint32_t enterPositions[kFlipStackDepth];
  uint64_t childTime[kFlipStackDepth];
  uint32_t depth;
  uint32_t skipped;
  uint8_t groupNesting[kMaxGroups];  // open scopes of each group on the thread
};

// One thread log's share of a frame, as the walk reads it.
struct FrameLogView {
  const uint64_t* entries;  // the ring
  uint32_t capacity;
  uint32_t begin;  // the frame's position in the ring
  uint32_t end;    // the next frame's position
  bool isGpuLog;
  FlipStack* stack;
  uint64_t* groupTotals;  // kMaxGroups ticks, since the last aggregate reset
};

struct TimerGraph {
  int32_t timerIndex;  // -1: empty
  uint64_t history[kTimerGraphHistory];
};

struct MetaAggregate {
  uint64_t frame[kMaxTimers];
  uint64_t aggregate[kMaxTimers];
  uint64_t aggregateMax[kMaxTimers];
  uint64_t lastAggregate[kMaxTimers];
  uint64_t lastAggregateMax[kMaxTimers];
  uint64_t sum;  // of the per-frame sums over all timers
  uint64_t sumMax;
  uint64_t lastSum;
  uint64_t lastSumMax;
};

struct AggregateState {
  // Per timer, in the last processed frame.
  uint64_t frameTotal[kMaxTimers];
  uint32_t frameCount[kMaxTimers];
  uint64_t frameExclusive[kMaxTimers];
  // Since the last reset.
  uint64_t total[kMaxTimers];
  uint32_t count[kMaxTimers];
  uint64_t max[kMaxTimers];
  uint64_t min[kMaxTimers];  // the largest u64 after a reset
  uint64_t exclusive[kMaxTimers];
  uint64_t exclusiveMax[kMaxTimers];
  // As last published.
  uint64_t lastTotal[kMaxTimers];
  uint32_t lastCount[kMaxTimers];
  uint64_t lastMax[kMaxTimers];
  uint64_t lastMin[kMaxTimers];
  uint64_t lastExclusive[kMaxTimers];
  uint64_t lastExclusiveMax[kMaxTimers];
  // Per group.
  uint64_t groupFrame[kMaxGroups];
  uint64_t groupTotal[kMaxGroups];
  uint64_t groupMax[kMaxGroups];
  uint64_t lastGroupTotal[kMaxGroups];
  uint64_t lastGroupMax[kMaxGroups];

  MetaAggregate meta[kMetaCounters];
  TimerGraph graphs[kTimerGraphs];
  uint32_t graphPosition;

  // Look-up caches of the frame figures.
  uint32_t renderGroup;  // kUnknownGroup until looked up
  uint32_t jobsGroup;
  MicroProfileTimerToken performToken;
  MicroProfileTimerToken prepareToken;
  MicroProfileTimerToken preRenderToken;
  MicroProfileTimerToken waitOnGpuToken;
  int32_t performTimer;  // -1 until looked up
  int32_t prepareTimer;
  bool initialised;
};

// The record (static storage, set up on first use).
AggregateState& MicroProfileAggregates();

// The candidates the walk gathers for the processed frame's figures.
struct FrameFigures {
  uint64_t frameStart;  // profiler ticks
  uint64_t frameEnd;
  uint64_t jobsCandidate;    // 48-bit ticks, 0: none
  uint64_t renderCandidate;  // 48-bit ticks, 0: none
  uint64_t waitOnGpu;        // ticks
  bool movePrerenderV2;
};

// Zeroes the per-frame arrays (timers, groups, selected meta counters).
void MicroProfileClearFrameTotals();
// Walks one log's share of the frame into the frame arrays.
void MicroProfileProcessFrameLog(const FrameLogView& log, FrameFigures* figures);
// The whole processing of frame `frame` (the flip's "Clear" and
// "ThreadLoop"): every used slot in slot order, then the frame's figures.
void MicroProfileProcessFrame(uint32_t frame);
// Adds the frame arrays into the aggregate ("Accumulate").
void MicroProfileAccumulateFrame();
// Records the timer graphs and counts the frame into the aggregate.
void MicroProfileRecordTimerGraphs();
// Copies the aggregate to the last-aggregate arrays, then optionally
// starts a new one.
void MicroProfilePublishAggregate(bool reset);
// Zeroes the aggregate (minima to the largest u64) and starts it now.
void MicroProfileResetAggregate();

void MicroProfileSetAggregateFrames(uint32_t frames);
uint32_t MicroProfileGetAggregateFrames();
uint32_t MicroProfileGetCurrentAggregateFrames();

bool MicroProfileIsMovePrerenderEnabled();
bool MicroProfileIsMovePrerenderV2Enabled();
bool MicroProfileUsesMovePrerenderV1();
bool MicroProfileUsesMovePrerenderV2();

}  // namespace ZVT::Profiler::Core

// For the first min(count, timers) timers, two floats per timer in each
// array: milliseconds and that over the reference time (at most 1): the
// last frame total, the average per frame, the aggregate maximum and
// minimum, the average per call, the last frame exclusive, the exclusive
// average per frame, the exclusive maximum, and the aggregate total (its
// second value 0).
void MicroProfileCalcTimers(float* timers, float* averages, float* maxima, float* minima,
                            float* callAverages, float* exclusive, float* exclusiveAverages,
                            float* exclusiveMaxima, float* totals, uint32_t count);
// Lays the nine arrays of 2 × count floats one after another in `buffer`,
// stores the addresses of arrays 2-9 in `pointers` and fills them.
void MicroProfileCalcAllTimers(float* pointers[8], float* buffer, uint32_t count);
