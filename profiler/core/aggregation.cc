/*
 * Turns the entries of the thread and GPU logs into figures per timer, group and meta counter,
 * held in one shared state at three levels: the current frame, the running aggregate, and the last
 * published aggregate. A frame starts with its figures begun and its totals cleared; then each log
 * is replayed, the figures are ended, and the frame is accumulated and recorded in the graphs.
 * Publishing copies the running aggregate to the last one and can start a new one. The Calc
 * functions at the end turn the current frame and the published aggregate into milliseconds. They
 * take the profiler mutex themselves, while the per-frame functions take no lock.
 */
#include "profiler/core/aggregation.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/thread_log.h"

ZVT_FFLAG(MovePrerender, false)
ZVT_FFLAG(MovePrerenderV2, false)

namespace ZVT::Profiler::Core {
namespace {

// The largest value, so that the first frame accumulated always replaces it through std::min. A
// minimum still at this value has seen no frame and is reported as 0.
constexpr uint64_t kNoMinimum = std::numeric_limits<uint64_t>::max();

// Constant-initialised, so it can be used before any dynamic initialiser has run. The starting
// values that are not zero come from setUp on first access, so outside code must go through
// MicroProfileAggregates.
constinit AggregateState gAggregates{};

// The 13-bit field less one: a timer index, or a meta counter index; -1 for 0.
int32_t entryIndex(uint64_t entry) { return static_cast<int32_t>(logEntryIndex(entry)) - 1; }

// The meta counters the flip accumulates: named and selected by the
// effective column flags.
MetaCounter* selectedMeta(uint32_t meta) {
  MetaCounter* counter = &MicroProfileGetMetaCounters()[meta];
  if (counter->name == nullptr) return nullptr;
  // The column bits of the meta counters start at bit 8: counter 0 is tested with 0x100, counter 2
  // with 0x400.
  if ((MicroProfileGetState()->effectiveColumnFlags.load(std::memory_order_relaxed) &
       (1u << (8 + meta))) == 0)
    return nullptr;
  return counter;
}

// Sets the fields for which zero would be a real value: 0 is a valid timer index, so -1 stands for
// no timer, and a minimum of 0 could never be replaced. The tokens stay 0, which means not found
// yet.
void setUp() {
  AggregateState& a = gAggregates;
  a.initialised = true;
  a.renderGroup = kUnknownGroup;
  a.jobsGroup = kUnknownGroup;
  a.performTimer = -1;
  a.prepareTimer = -1;
  for (TimerGraph& graph : a.graphs) graph.timerIndex = -1;
  std::fill(std::begin(a.min), std::end(a.min), kNoMinimum);
  std::fill(std::begin(a.lastMin), std::end(a.lastMin), kNoMinimum);
}

// The flags are read once, after they are loaded; before that the defaults
// hold and nothing is cached.
struct MovePrerenderFlags {
  bool v1;
  bool v2;
};
MovePrerenderFlags movePrerenderFlags() {
  if (!Flag::areFlagsLoaded()) return {false, false};
  static const MovePrerenderFlags flags{FFlag::MovePrerender.get(), FFlag::MovePrerenderV2.get()};
  return flags;
}

// Runs at every frame start, because the scopes may be registered long after the profiler starts.
// Once the group or token is known, the lookup by name is no longer repeated.
void lookUpFigureTimers(AggregateState& a, bool v2) {
  if (!v2) {
    if (a.renderGroup >= kUnknownGroup) {
      a.renderGroup = MicroProfileGetGroupIndex("Render", kCpu);
      a.jobsGroup = MicroProfileGetGroupIndex("Jobs", kCpu);
    }
  } else if (a.preRenderToken == 0) {
    a.performToken = MicroProfileFindToken("Render", "Perform");
    a.prepareToken = MicroProfileFindToken("Render", "Prepare");
    a.preRenderToken = MicroProfileFindToken("Render", "PreRender");
    a.performTimer =
        a.performToken != 0 ? static_cast<int32_t>(tokenTimerIndex(a.performToken)) : -1;
    a.prepareTimer =
        a.prepareToken != 0 ? static_cast<int32_t>(tokenTimerIndex(a.prepareToken)) : -1;
  }
  if (a.waitOnGpuToken == 0) a.waitOnGpuToken = MicroProfileFindToken("Render", "waitOnGpu");
}

// The GPU log's entries carry query indexes: turn them into GPU ticks.
void convertGpuEntries(const FrameLogView& log, uint32_t begin, uint32_t end, uint64_t* gpuTime) {
  for (uint32_t i = begin; i < end; ++i) {
    const uint64_t entry = log.entries[i];
    const uint64_t type = logEntryType(entry);
    if (type != kEntryTypeLeave && type != kEntryTypeEnter) continue;
    // The low 32 bits hold the query index until the entry is converted; all ones, read as -1,
    // means there is no query.
    const int32_t query = static_cast<int32_t>(static_cast<uint32_t>(entry));
    if (query != -1 && log.gpuTimeStamp != nullptr) {
      const uint64_t stamp = log.gpuTimeStamp(query);
      // Without a usable stamp the entry takes the last good one, so a scope gets no length from
      // it instead of a wild one. Stamps of 100, none and 130 give the ticks 100, 100 and 130.
      if (stamp != ~uint64_t{0}) *gpuTime = stamp;
    }
    // Keeps the bits above the tick and overwrites the query index in the log itself. An entry
    // must pass here only once: a second pass would read its tick as a query index.
    log.entries[i] = (entry & ~kTickMask48) | (*gpuTime & kTickMask48);
  }
}

}  // namespace

AggregateState& MicroProfileAggregates() {
  // The function-local static makes setUp run exactly once, even when two threads make the first
  // call together. It does not guard later access to the state.
  static const bool ready = (setUp(), true);
  (void)ready;
  return gAggregates;
}

// Must run before the first log of a frame is processed, since processing only adds. The running
// and published aggregates are left alone.
void MicroProfileClearFrameTotals() {
  AggregateState& a = MicroProfileAggregates();
  std::memset(a.frameTotal, 0, sizeof a.frameTotal);
  std::memset(a.frameCount, 0, sizeof a.frameCount);
  std::memset(a.frameExclusive, 0, sizeof a.frameExclusive);
  std::memset(a.groupFrame, 0, sizeof a.groupFrame);
  for (uint32_t m = 0; m < kMaxMetaCounters; ++m) {
    if (MetaCounter* meta = selectedMeta(m))
      std::memset(meta->frameValues, 0, sizeof meta->frameValues);
  }
}

// Replays one log's entries for the frame against the stack in log.stack. That stack is not reset
// here, so a scope may be entered in one frame and left in a later one; its whole duration then
// counts in the frame that holds the leave.
void MicroProfileProcessFrameLog(const FrameLogView& log, FrameFigures* figures) {
  AggregateState& a = MicroProfileAggregates();
  const State& s = *MicroProfileGetState();
  FlipStack& stack = *log.stack;
  uint64_t threadGroupTime[kMaxGroups] = {};
  MicroProfileRange ranges[2];
  // The log is a ring, so the frame's entries can come in two pieces: with a capacity of 100,
  // positions 90 up to 10 are 90 to 99 and then 0 to 9.
  const uint32_t rangeCount = MicroProfileSplitRange(log.end, log.begin, ranges, log.capacity);
  const bool frameHasLength = figures->frameEnd != figures->frameStart;
  const int32_t preRenderTimer =
      a.preRenderToken != 0 ? static_cast<int32_t>(tokenTimerIndex(a.preRenderToken)) : -1;
  const int32_t waitOnGpuTimer =
      a.waitOnGpuToken != 0 ? static_cast<int32_t>(tokenTimerIndex(a.waitOnGpuToken)) : -1;
  uint64_t gpuTime = log.gpuFrameTick;

  for (uint32_t r = 0; r < rangeCount; ++r) {
    const uint32_t begin = ranges[r].begin;
    const uint32_t end = ranges[r].end;
    if (log.isGpuLog) convertGpuEntries(log, begin, end, &gpuTime);
    for (uint32_t i = begin; i < end; ++i) {
      const uint64_t entry = log.entries[i];
      const int32_t index = entryIndex(entry);
      switch (logEntryType(entry)) {
        case kEntryTypeEnter: {
          if (index < 0 || static_cast<uint32_t>(index) >= kMaxTimers) break;
          // Scopes close innermost first, so the next leaves belong to the enters skipped here,
          // and a count is enough to match them. With two enters skipped, the next two leaves only
          // lower the count and the third pops the stack.
          if (stack.depth >= kFlipStackDepth) {
            ++stack.skipped;
            break;
          }
          // Keeps the position, not the tick: both the leave and the meta entries read the enter
          // again from the log.
          stack.enterPositions[stack.depth] = i;
          // The slot is reused by each scope at this depth; time left from an earlier sibling's
          // children would be taken off this scope's exclusive time.
          stack.childTime[stack.depth] = 0;
          uint8_t& nesting = stack.groupNesting[s.timerToGroup[index]];
          // Stops at 255, since wrapping to 0 would make an inner scope look like the outermost
          // one of its group.
          if (nesting < 255) ++nesting;
          ++stack.depth;
          break;
        }
        case kEntryTypeMeta: {
          if (stack.depth == 0 || index < 0 || static_cast<uint32_t>(index) >= kMaxMetaCounters) {
            break;
          }
          // A meta value is credited to the timer of the innermost open scope; with no scope open
          // it is dropped.
          const int32_t open = entryIndex(log.entries[stack.enterPositions[stack.depth - 1]]);
          if (open < 0 || static_cast<uint32_t>(open) >= kMaxTimers) break;
          MicroProfileGetMetaCounters()[index].frameValues[open] += logEntryPayload(entry);
          break;
        }
        case kEntryTypeLeave: {
          // A leave with no enter on the stack has no start to measure from, so it is dropped.
          if (stack.depth == 0) break;
          // The leave of an enter that was not pushed: the stack stays.
          if (stack.skipped > 0) {
            --stack.skipped;
            break;
          }
          --stack.depth;
          if (index < 0 || static_cast<uint32_t>(index) >= kMaxTimers) break;
          const uint64_t enter = log.entries[stack.enterPositions[stack.depth]];
          const int64_t signedDuration =
              MicroProfileTickDelta48(logEntryPayload(enter), logEntryPayload(entry));
          // An overwritten enter gives nonsense; a negative one adds nothing.
          const uint64_t duration = signedDuration > 0 ? static_cast<uint64_t>(signedDuration) : 0;
          const uint64_t child = stack.childTime[stack.depth];
          // A scope of 10 ticks with direct children of 3 and 4 has 3 exclusive ticks. The test
          // keeps the unsigned subtraction from wrapping when a bad enter makes the children
          // longer than their parent.
          const uint64_t exclusive = duration > child ? duration - child : 0;
          // Only the direct parent gets the time. The grandparent receives it within the parent's
          // own duration, so nothing is taken off twice.
          if (stack.depth > 0) stack.childTime[stack.depth - 1] += duration;
          a.frameTotal[index] += duration;
          a.frameCount[index] += 1;
          a.frameExclusive[index] += exclusive;
          const uint32_t group = s.timerToGroup[index];
          uint8_t& nesting = stack.groupNesting[group];
          if (nesting != 0) {
            // Only the outermost scope of a group adds to the group's time: a scope of 10 ticks
            // with one of 4 from the same group inside it adds 10, not 14.
            if (nesting == 1) threadGroupTime[group] += duration;
            --nesting;
          }
          if (signedDuration > 0 && !log.isGpuLog && frameHasLength) {
            // The entry holds only 48 bits of the tick; it is widened near the frame start so that
            // it can be compared with the full frame bounds.
            const uint64_t tick =
                MicroProfileWidenTick(logEntryPayload(entry), figures->frameStart);
            if (figures->movePrerenderV2) {
              // V2 keeps the last PreRender leave that is read, while the group branches keep the
              // latest tick whatever order the logs come in.
              if (index == preRenderTimer) figures->jobsCandidate = tick;
            } else if (group == a.jobsGroup) {
              figures->jobsCandidate = std::max(figures->jobsCandidate, tick);
            } else if (group == a.renderGroup) {
              figures->renderCandidate = std::max(figures->renderCandidate, tick);
            }
            if (index == waitOnGpuTimer) figures->waitOnGpu += duration;
          }
          break;
        }
        default:
          break;
      }
    }
  }
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    if (threadGroupTime[g] == 0) continue;
    // The same group time goes to the log's own totals, when it has them, and to the frame's
    // totals over all logs.
    if (log.groupTotals != nullptr) log.groupTotals[g] += threadGroupTime[g];
    a.groupFrame[g] += threadGroupTime[g];
  }
}

void MicroProfileBeginFrameFigures(FrameFigures* figures, uint64_t frameStart, uint64_t frameEnd) {
  AggregateState& a = MicroProfileAggregates();
  *figures = FrameFigures{};
  figures->frameStart = frameStart;
  figures->frameEnd = frameEnd;
  // The choice is fixed here for the whole frame, so that processing and
  // MicroProfileEndFrameFigures take the same branch even if the flags finish loading in between.
  figures->movePrerenderV2 = MicroProfileUsesMovePrerenderV2();
  lookUpFigureTimers(a, figures->movePrerenderV2);
}

void MicroProfileEndFrameFigures(const FrameFigures& figures, FrameRecord* frame) {
  const AggregateState& a = MicroProfileAggregates();
  auto clamp = [&](uint64_t tick) {
    // std::clamp needs a lower bound no greater than the upper one, hence the inner max. In a
    // frame from 100 to 200, a candidate of 0, meaning no scope was found, gives 100; 150 stays
    // and 230 becomes 200.
    return std::clamp(tick, figures.frameStart, std::max(figures.frameStart, figures.frameEnd));
  };
  frame->jobsEnd = clamp(figures.jobsCandidate);
  if (figures.movePrerenderV2) {
    const uint64_t prepare = a.prepareTimer >= 0 ? a.frameTotal[a.prepareTimer] : 0;
    const uint64_t perform = a.performTimer >= 0 ? a.frameTotal[a.performTimer] : 0;
    // Built from durations, not from a moment in the log: a start of 100 with 20 ticks of Prepare
    // and 30 of Perform gives 150. It is not clamped to the frame end.
    frame->renderEnd = figures.frameStart + prepare + perform;
  } else {
    frame->renderEnd = clamp(figures.renderCandidate);
  }
  // This is a sum of ticks, not milliseconds.
  frame->waitOnGpuTime = static_cast<float>(figures.waitOnGpu);
  // MicroProfileGetTime reads each timer's last frame total from the state.
  State& s = *MicroProfileGetState();
  std::memcpy(s.lastFrameTimerTicks, a.frameTotal, sizeof s.lastFrameTimerTicks);
}

// Call once a frame, after its logs are processed and before the totals are cleared again.
void MicroProfileAccumulateFrame() {
  AggregateState& a = MicroProfileAggregates();
  for (uint32_t i = 0; i < kMaxTimers; ++i) {
    a.total[i] += a.frameTotal[i];
    a.count[i] += a.frameCount[i];
    a.max[i] = std::max(a.max[i], a.frameTotal[i]);
    // A frame in which the timer did not run counts as 0: frame totals of 5, 0 and 7 give a total
    // of 12, a maximum of 7 and a minimum of 0.
    a.min[i] = std::min(a.min[i], a.frameTotal[i]);
    a.exclusive[i] += a.frameExclusive[i];
    a.exclusiveMax[i] = std::max(a.exclusiveMax[i], a.frameExclusive[i]);
  }
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    a.groupTotal[g] += a.groupFrame[g];
    a.groupMax[g] = std::max(a.groupMax[g], a.groupFrame[g]);
  }
  for (uint32_t m = 0; m < kMaxMetaCounters; ++m) {
    MetaCounter* meta = selectedMeta(m);
    if (meta == nullptr) continue;
    uint64_t frameSum = 0;
    for (uint32_t i = 0; i < kMaxTimers; ++i) {
      meta->aggregateMax[i] = std::max(meta->aggregateMax[i], meta->frameValues[i]);
      meta->aggregate[i] += meta->frameValues[i];
      frameSum += meta->frameValues[i];
    }
    meta->sumTotal += frameSum;
    // The largest sum of any one frame, not the sum of the timers' maxima: two timers with 3 and
    // 0, then 0 and 4, give 4 and not 7.
    meta->sumMax = std::max(meta->sumMax, frameSum);
  }
}

void MicroProfileRecordTimerGraphs() {
  AggregateState& a = MicroProfileAggregates();
  for (TimerGraph& graph : a.graphs) {
    if (graph.timerIndex >= 0 && static_cast<uint32_t>(graph.timerIndex) < kMaxTimers) {
      graph.history[a.graphPosition] = a.frameTotal[graph.timerIndex];
    }
  }
  // All graphs share this position, so their samples line up by frame. After the step it names the
  // slot to be written next.
  a.graphPosition = (a.graphPosition + 1) % kTimerGraphHistory;
  // The aggregate's frame count grows here and not in MicroProfileAccumulateFrame; both must run
  // once a frame, or the averages are divided by the wrong number.
  MicroProfileGetState()->aggregatedFrameCount += 1;
}

// Without reset the running aggregate goes on growing, and the published figures are a snapshot of
// it so far.
void MicroProfilePublishAggregate(bool reset) {
  AggregateState& a = MicroProfileAggregates();
  State& s = *MicroProfileGetState();
  FrameState& frames = MicroProfileFrames();
  std::memcpy(a.lastTotal, a.total, sizeof a.total);
  std::memcpy(a.lastCount, a.count, sizeof a.count);
  std::memcpy(a.lastMax, a.max, sizeof a.max);
  std::memcpy(a.lastMin, a.min, sizeof a.min);
  std::memcpy(a.lastExclusive, a.exclusive, sizeof a.exclusive);
  std::memcpy(a.lastExclusiveMax, a.exclusiveMax, sizeof a.exclusiveMax);
  std::memcpy(a.lastGroupTotal, a.groupTotal, sizeof a.groupTotal);
  std::memcpy(a.lastGroupMax, a.groupMax, sizeof a.groupMax);
  MicroProfilePublishLogGroupTotals(reset);
  for (uint32_t m = 0; m < kMaxMetaCounters; ++m) {
    MetaCounter* meta = selectedMeta(m);
    if (meta == nullptr) continue;
    std::memcpy(meta->lastAggregate, meta->aggregate, sizeof meta->aggregate);
    std::memcpy(meta->lastAggregateMax, meta->aggregateMax, sizeof meta->aggregateMax);
    meta->lastSumTotal = meta->sumTotal;
    meta->lastSumMax = meta->sumMax;
    // The meta counters are cleared here because MicroProfileResetAggregate does not touch them.
    if (reset) {
      std::memset(meta->aggregate, 0, sizeof meta->aggregate);
      std::memset(meta->aggregateMax, 0, sizeof meta->aggregateMax);
      meta->sumTotal = 0;
      meta->sumMax = 0;
    }
  }
  s.framesInLastAggregate = s.aggregatedFrameCount;
  frames.lastAggregateFrameTimeSum = frames.frameTimeSum;
  frames.lastAggregateFrameTimeMax = frames.frameTimeMax;
  // Has to come last: it zeroes the frame count and frame time sums that were copied just above.
  if (reset) MicroProfileResetAggregate();
}

// Clears only the running aggregate; the published figures stay readable until the next publish.
void MicroProfileResetAggregate() {
  AggregateState& a = MicroProfileAggregates();
  State& s = *MicroProfileGetState();
  FrameState& frames = MicroProfileFrames();
  std::memset(a.total, 0, sizeof a.total);
  std::memset(a.count, 0, sizeof a.count);
  std::memset(a.max, 0, sizeof a.max);
  std::fill(std::begin(a.min), std::end(a.min), kNoMinimum);
  std::memset(a.exclusive, 0, sizeof a.exclusive);
  std::memset(a.exclusiveMax, 0, sizeof a.exclusiveMax);
  std::memset(a.groupTotal, 0, sizeof a.groupTotal);
  std::memset(a.groupMax, 0, sizeof a.groupMax);
  s.aggregatedFrameCount = 0;
  frames.frameTimeSum = 0;
  frames.frameTimeMax = 0;
  s.aggregateStartTick = MicroProfileTick();
}

void MicroProfileSetAggregateFrames(uint32_t frames) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileGetState()->aggregateFrames = frames;
  // Zero means no fixed length. The reset is only requested here, not carried out.
  if (frames == 0)
    MicroProfileGetState()->aggregateResetRequest.store(1, std::memory_order_relaxed);
}

uint32_t MicroProfileGetAggregateFrames() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return MicroProfileGetState()->aggregateFrames;
}

uint32_t MicroProfileGetCurrentAggregateFrames() {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const State& s = *MicroProfileGetState();
  // With no fixed length set, the answer is the number of frames aggregated so far.
  return s.aggregateFrames != 0 ? s.aggregateFrames : s.aggregatedFrameCount;
}

bool MicroProfileIsMovePrerenderEnabled() { return movePrerenderFlags().v1; }
bool MicroProfileIsMovePrerenderV2Enabled() { return movePrerenderFlags().v2; }
bool MicroProfileUsesMovePrerenderV1() {
  const MovePrerenderFlags flags = movePrerenderFlags();
  return flags.v1 && !flags.v2;
}
// V2 needs both flags; its own flag alone selects neither variant.
bool MicroProfileUsesMovePrerenderV2() {
  const MovePrerenderFlags flags = movePrerenderFlags();
  return flags.v1 && flags.v2;
}

}  // namespace ZVT::Profiler::Core

using namespace ZVT::Profiler::Core;

namespace {

// The nine figures of timer `i` in milliseconds, in the order of
// MicroProfileCalcTimers. The caller holds the mutex.
void calcTimerFigures(const State& s, const AggregateState& a, uint32_t i, double cpuMsPerTick,
                      double gpuMsPerTick, double (&out)[9]) {
  // GPU ticks run at their own rate, so the type of the timer's group picks the factor.
  const double msPerTick = s.groups[s.timerToGroup[i]].type == kGpu ? gpuMsPerTick : cpuMsPerTick;
  // At least 1, so that nothing is divided by zero before the first publish or for a timer without
  // calls.
  const double frames = std::max<uint32_t>(s.framesInLastAggregate, 1);
  const double calls = std::max<uint32_t>(a.lastCount[i], 1);
  // The two frame figures are from the current frame and the rest from the published aggregate. A
  // published total of 600 ticks over 3 frames and 6 calls gives an average of 200 and a call
  // average of 100.
  const double ticks[9] = {
      static_cast<double>(a.frameTotal[i]),
      static_cast<double>(a.lastTotal[i]) / frames,
      static_cast<double>(a.lastMax[i]),
      a.lastMin[i] == kNoMinimum ? 0.0 : static_cast<double>(a.lastMin[i]),
      static_cast<double>(a.lastTotal[i]) / calls,
      static_cast<double>(a.frameExclusive[i]),
      static_cast<double>(a.lastExclusive[i]) / frames,
      static_cast<double>(a.lastExclusiveMax[i]),
      static_cast<double>(a.lastTotal[i]),
  };
  for (int k = 0; k < 9; ++k) out[k] = ticks[k] * msPerTick;
}

}  // namespace

// Each array holds a pair of floats per timer, so it needs room for 2 * count. Pairs beyond the
// number of registered timers are left as they were.
void MicroProfileCalcTimers(float* timers, float* averages, float* maxima, float* minima,
                            float* callAverages, float* exclusive, float* exclusiveAverages,
                            float* exclusiveMaxima, float* totals, uint32_t count) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const State& s = *MicroProfileGetState();
  const AggregateState& a = MicroProfileAggregates();
  const uint32_t n = std::min(count, s.timerCount);
  if (n == 0) return;
  const double cpuMsPerTick = 1000.0 / static_cast<double>(MicroProfileTicksPerSecondCpu());
  const double gpuMsPerTick = 1000.0 / static_cast<double>(MicroProfileTicksPerSecondGpu());
  const float reference = s.referenceTimeMsInverse;
  float* const arrays[9] = {timers,    averages,          maxima,          minima, callAverages,
                            exclusive, exclusiveAverages, exclusiveMaxima, totals};
  for (uint32_t i = 0; i < n; ++i) {
    double figures[9];
    calcTimerFigures(s, a, i, cpuMsPerTick, gpuMsPerTick, figures);
    for (int k = 0; k < 9; ++k) {
      const float ms = static_cast<float>(figures[k]);
      arrays[k][2 * i] = ms;
      // The second float is the share of the reference time, capped at 1: with an inverse of 0.05,
      // 10 ms gives 0.5 and 40 ms gives 1.
      arrays[k][2 * i + 1] = std::min(ms * reference, 1.0f);
    }
    // A total over many frames has no share of one reference time, so the value written by the
    // loop is replaced with 0.
    totals[2 * i + 1] = 0.0f;
  }
}

void MicroProfileCalcTimer(uint32_t index, float (&out)[9]) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const State& s = *MicroProfileGetState();
  // An index that is not registered leaves all nine figures at 0.
  for (float& value : out) value = 0.0f;
  if (index >= s.timerCount) return;
  double figures[9];
  calcTimerFigures(s, MicroProfileAggregates(), index,
                   1000.0 / static_cast<double>(MicroProfileTicksPerSecondCpu()),
                   1000.0 / static_cast<double>(MicroProfileTicksPerSecondGpu()), figures);
  for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(figures[k]);
}

// The buffer must hold 18 * count floats. With a count of 100, array k starts at float 200 * k;
// the frame times lie at the buffer's start, and pointers[0] is the averages at float 200.
void MicroProfileCalcAllTimers(float* pointers[8], float* buffer, uint32_t count) {
  float* arrays[9];
  for (uint32_t k = 0; k < 9; ++k) arrays[k] = buffer + static_cast<size_t>(k) * 2 * count;
  for (uint32_t k = 0; k < 8; ++k) pointers[k] = arrays[k + 1];
  MicroProfileCalcTimers(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], arrays[5],
                         arrays[6], arrays[7], arrays[8], count);
}
