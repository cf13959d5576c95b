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

struct FrameRecord;

constexpr uint32_t kFlipStackDepth = 32;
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
  uint64_t* entries;  // the ring (the GPU log's entries are rewritten)
  uint32_t capacity;
  uint32_t begin;  // the frame's position in the ring
  uint32_t end;    // the next frame's position
  bool isGpuLog;
  FlipStack* stack;
  uint64_t* groupTotals;  // kMaxGroups ticks, since the last aggregate reset
  // The GPU log only: the GPU layer's tick of a query (-1: none), and the
  // frame's GPU tick that stands until a query gives one.
  uint64_t (*gpuTimeStamp)(int32_t query);
  uint64_t gpuFrameTick;
};

struct TimerGraph {
  int32_t timerIndex;  // -1: empty
  uint32_t key;        // slots taken later have larger keys; the smallest goes first
  uint64_t history[kTimerGraphHistory];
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

// Zeroes the per-frame arrays (timers, groups, and the frame values of the
// named meta counters the column flags select; those live with the labels).
void MicroProfileClearFrameTotals();
// Starts the figures of a frame from `frameStart` to `frameEnd` (looking
// the figures' groups and timers up, registering "Render" and "Jobs").
void MicroProfileBeginFrameFigures(FrameFigures* figures, uint64_t frameStart, uint64_t frameEnd);
// Walks one log's share of the frame into the frame arrays.
void MicroProfileProcessFrameLog(const FrameLogView& log, FrameFigures* figures);
// Stores the figures in the processed frame's record, and each timer's
// frame total as the state's last-frame ticks.
void MicroProfileEndFrameFigures(const FrameFigures& figures, FrameRecord* frame);
// Adds the frame arrays into the aggregate ("Accumulate").
void MicroProfileAccumulateFrame();
// Records the timer graphs and counts the frame into the aggregate.
void MicroProfileRecordTimerGraphs();
// Every thread log's group totals to their last-aggregate copies (zeroing
// them with `reset`); the flip, which knows the logs, provides it.
void MicroProfilePublishLogGroupTotals(bool reset);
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
// The nine figures of timer `index` in milliseconds (no ratios), in the
// order of MicroProfileCalcTimers; zeros for an unknown timer.
void MicroProfileCalcTimer(uint32_t index, float (&out)[9]);
