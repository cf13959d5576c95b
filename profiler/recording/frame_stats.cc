/*
 * Turns a frame record into nine numbers and passes them on, either to the live profiler counters
 * or to the table of a capture. MicroProfileFrameStatValues does the conversion for both routes
 * and touches no shared state. The tokens of the counters are made once on demand and then looked
 * up by stat index. The tick and flip of the last counter update are remembered, so that
 * MicroProfileRefreshCountersOnly can tell whether the current flip has been served and where the
 * next span begins.
 */
#include "profiler/recording/frame_stats.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/system_util.h"
#include "profiler/core/counters.h"
#include "profiler/core/flip_steps.h"
#include "profiler/core/profiler_state.h"

// Three of these flags are only declared here and need a definition elsewhere in the program; the
// fourth is defined here and is off by default.
ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(DebugMicroProfilerAutoCaptureStreamingEnabled)
ZVT_DECLARE_FFLAG(MicroprofilerPerFrameCpuSpeed)
ZVT_FFLAG(LibKzHttpCountersOnlyNoScopesOne, false)

namespace ZVT::Profiler::Recording {

// The order must follow enum FrameStat: the same index selects the path, the token in gTokens and
// the slot in FrameStatValues. A path out of place would publish one figure under the name of
// another.
const char* const kFrameStatPaths[kFrameStatCount] = {
    "frame_stats/basic/cpu_frame_time_microsec",  "frame_stats/basic/cpu_frequency_mhz",
    "frame_stats/basic/memory_used_bytes",        "frame_stats/basic/memory_free_bytes",
    "frame_stats/basic/alloc_time_microsec",      "frame_stats/basic/alloc_count",
    "frame_stats/basic/free_time_microsec",       "frame_stats/basic/free_count",
    "frame_stats/basic/gpu_device_time_microsec",
};

namespace {

constexpr double kBytesPerMiB = 1024.0 * 1024.0;

// Set once the nine tokens are stored. Creation holds the profiler mutex
// (not a once-guard of its own, which a thread holding the mutex could wait
// on while the creating thread waits for the mutex).
std::atomic<bool> gRegistered{false};
// -1 until made; read by the writers and MicroProfileIsFrameStatCounter.
std::atomic<int32_t> gTokens[kFrameStatCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
// The last update's tick and flip, and the last counters-only refresh's
// flip (-1: none yet). Under the profiler mutex; atomics so that a reader
// that does not hold it sees whole values.
std::atomic<uint64_t> gLastUpdateTick{0};
// With -1 and a current flip of 0, the refresh takes the previous flip as updated and starts its
// span at tick 0, which the span function turns into 0 microseconds.
std::atomic<int64_t> gLastUpdateFlip{-1};
std::atomic<int64_t> gLastRefreshFlip{-1};

int64_t currentFlip() { return Core::MicroProfileFrames().flipSerial; }

// Widens to double before multiplying, so the product is not cut to float precision: 12.5 MiB
// gives exactly 13,107,200 bytes.
int64_t toBytes(float mib) { return std::llround(static_cast<double>(mib) * kBytesPerMiB); }

}  // namespace

int64_t MicroProfileTickSpanMicroseconds(uint64_t begin, uint64_t end) {
  // A tick of 0 means no time was noted; without this test the difference would be a huge,
  // meaningless span.
  if (begin == 0 || end == 0) return 0;
  const double msPerTick = 1000.0 / static_cast<double>(MicroProfileTicksPerSecondCpu());
  // The 48-bit difference keeps spans right across the wrap: from 2^48 - 10 to 10 is 20 ticks. An
  // end before the begin gives a negative result.
  return std::llround(static_cast<double>(Core::MicroProfileTickDelta48(begin, end)) * msPerTick *
                      1000.0);
}

FrameStatValues MicroProfileFrameStatValues(const Core::FrameRecord& frame, uint64_t endTick,
                                            bool full, bool roundFrequency) {
  const ZVT::Memory::AllocationStats& a = frame.allocationStats;
  FrameStatValues v{};
  v.values[kStatCpuFrameTime] =
      static_cast<double>(MicroProfileTickSpanMicroseconds(frame.startTick, endTick));
  // The counter holds an integer, so 2400.6 MHz becomes 2401 there, while a capture stores a
  // double and can keep the fraction.
  v.values[kStatCpuFrequency] = roundFrequency
                                    ? static_cast<double>(std::llroundf(frame.cpuFrequencyMHz))
                                    : static_cast<double>(frame.cpuFrequencyMHz);
  v.values[kStatMemoryUsed] = static_cast<double>(toBytes(frame.processFootprintMiB));
  // The slot is set to 0 rather than left out, so a frame has nine values in either kind of
  // capture.
  v.values[kStatMemoryFree] = full ? static_cast<double>(toBytes(frame.availableMemoryMiB)) : 0.0;
  // Seconds become whole microseconds, rounded after summing: three allocations of 4e-6 s give 12.
  v.values[kStatAllocTime] = static_cast<double>(std::llround(a.getAllocationSeconds() * 1e6));
  v.values[kStatAllocCount] = static_cast<double>(a.getAllocationCount());
  v.values[kStatFreeTime] = static_cast<double>(std::llround(a.getFreeSeconds() * 1e6));
  v.values[kStatFreeCount] = static_cast<double>(a.getFreeCount());
  // No GPU layer in this system times a frame's GPU work: nothing to add.
  v.values[kStatGpuTime] = 0.0;
  return v;
}

// Does not create the counters itself: the result is -1 until
// MicroProfileRegisterFrameStatCounters has run, and also for a stat out of range.
int32_t MicroProfileFrameStatCounterToken(uint32_t stat) {
  return stat < kFrameStatCount ? gTokens[stat].load(std::memory_order_acquire) : -1;
}

}  // namespace ZVT::Profiler::Recording

using namespace ZVT::Profiler::Recording;

void MicroProfileRegisterFrameStatCounters() {
  // The acquire pairs with the release store at the end. A caller that returns here sees all nine
  // tokens, which is why the callers may then load them relaxed.
  if (gRegistered.load(std::memory_order_acquire)) return;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Another thread may have made the counters while this one waited for the mutex. The mutex is
  // recursive, so a caller that already holds it can come here too.
  if (gRegistered.load(std::memory_order_relaxed)) return;
  for (uint32_t i = 0; i < kFrameStatCount; ++i) {
    gTokens[i].store(MicroProfileGetCounterToken(kFrameStatPaths[i]), std::memory_order_release);
  }
  gRegistered.store(true, std::memory_order_release);
}

bool MicroProfileIsFrameStatCounter(uint32_t index) {
  for (const auto& token : gTokens) {
    const int32_t t = token.load(std::memory_order_acquire);
    // The sign test comes first because an unset token of -1 would convert to 4294967295 and match
    // that index.
    if (t >= 0 && static_cast<uint32_t>(t) == index) return true;
  }
  return false;
}

// When the flags hold it back, it leaves the last update's tick and flip alone too, so the flip
// still counts as not updated.
void MicroProfileSetFrameStatCounters(const ZVT::Profiler::Core::FrameRecord& frame,
                                      uint64_t tick) {
  if (!Flag::areFlagsLoaded() ||
      !(FFlag::LibKzEnabledOne.get() || FFlag::DebugMicroProfilerAutoCaptureStreamingEnabled.get()))
    return;
  MicroProfileRegisterFrameStatCounters();
  // The counters keep the free memory: only the captures leave it out.
  const FrameStatValues v = MicroProfileFrameStatValues(frame, tick, /*full=*/true,
                                                        /*roundFrequency=*/true);
  // The values are already whole numbers here, the frequency because of roundFrequency, so the
  // cast to an integer drops nothing.
  for (uint32_t i = 0; i < kFrameStatCount; ++i) {
    MicroProfileCounterSet(gTokens[i].load(std::memory_order_relaxed),
                           static_cast<int64_t>(v.values[i]));
  }
  // Tick and flip belong together: the next refresh uses this tick as the start of its span only
  // if the flip is the one just before its own.
  gLastUpdateTick.store(tick, std::memory_order_relaxed);
  gLastUpdateFlip.store(currentFlip(), std::memory_order_relaxed);
}

// Takes one of two ways. If the counters were set in this flip, at most frequency and memory are
// renewed; otherwise a whole frame record is built and sent through
// MicroProfileSetFrameStatCounters.
void MicroProfileRefreshCountersOnly() {
  const int64_t flip = currentFlip();
  const bool loaded = Flag::areFlagsLoaded();
  const bool noScopes = loaded && FFlag::LibKzHttpCountersOnlyNoScopesOne.get();
  const bool cpuSpeed = loaded && FFlag::MicroprofilerPerFrameCpuSpeed.get();
  // Read once, before anything is stored, so both decisions below rest on the same value.
  const int64_t lastUpdate = gLastUpdateFlip.load(std::memory_order_relaxed);
  if (noScopes && lastUpdate == flip &&
      MicroProfileGetState()->activeGroupMask.load(std::memory_order_relaxed) == 0 &&
      gLastRefreshFlip.load(std::memory_order_relaxed) != flip) {
    MicroProfileRegisterFrameStatCounters();
    MicroProfileCounterSet(gTokens[kStatCpuFrequency].load(std::memory_order_relaxed),
                           cpuSpeed ? std::llround(ZVT::SystemUtil::estimateCpuFrequencyMHz()) : 0);
    // The byte counts go in directly here, without the detour through MiB that a frame record
    // needs.
    MicroProfileCounterSet(gTokens[kStatMemoryUsed].load(std::memory_order_relaxed),
                           static_cast<int64_t>(ZVT::SystemUtil::getProcessMemoryFootprint()));
    MicroProfileCounterSet(gTokens[kStatMemoryFree].load(std::memory_order_relaxed),
                           static_cast<int64_t>(ZVT::SystemUtil::getAvailablePhysicalMemory()));
    gLastRefreshFlip.store(flip, std::memory_order_relaxed);
  }
  // Frame time and allocation figures set in this flip stay as they are.
  if (lastUpdate == flip) return;

  ZVT::Profiler::Core::FrameRecord frame{};
  const uint64_t now = MicroProfileTick();
  // If the last update was in flip 41 and this is 42, the span runs from that update's tick. If it
  // was in flip 39, the start is now and the frame time comes out as 0, not as a span of several
  // flips.
  frame.startTick = lastUpdate == flip - 1 ? gLastUpdateTick.load(std::memory_order_relaxed) : now;
  if (cpuSpeed) {
    frame.cpuFrequencyMHz = static_cast<float>(ZVT::SystemUtil::estimateCpuFrequencyMHz());
  }
  // The record holds MiB as float, so above 16 MiB the bytes computed back from it may differ
  // slightly from the measured count.
  frame.processFootprintMiB = static_cast<float>(
      static_cast<double>(ZVT::SystemUtil::getProcessMemoryFootprint()) / kBytesPerMiB);
  frame.availableMemoryMiB = static_cast<float>(
      static_cast<double>(ZVT::SystemUtil::getAvailablePhysicalMemory()) / kBytesPerMiB);
  frame.allocationStats = ZVT::Memory::takeAllocationStats(ZVT::Memory::getGlobalAllocationStats());
  MicroProfileSetFrameStatCounters(frame, now);
  // Memory and frequency are fresh now; without this mark the next call in the same flip would
  // measure them again in the first branch.
  if (noScopes) gLastRefreshFlip.store(flip, std::memory_order_relaxed);
}

bool MicroProfileWriteCounterValue(CaptureTableSink& sink, uint32_t captureFrame,
                                   uint32_t counterIndex, bool replace, double value) {
  // The value is packed into the sink's buffer first, because storeValues takes no value of its
  // own and stores what is there. Keys count from 1, so counter 0 is stored under 1.
  sink.values.packDouble(captureFrame, value);
  return sink.storeValues(MicroProfileCaptureKey(LibKZ::kTypeCounterSamples, counterIndex + 1),
                          replace);
}

bool MicroProfileWriteFrameStatValues(CaptureTableSink& sink, uint32_t captureFrame,
                                      const ZVT::Profiler::Core::FrameRecord& frame,
                                      uint64_t nextBeginTick, bool replace, bool full) {
  MicroProfileRegisterFrameStatCounters();
  const FrameStatValues v =
      MicroProfileFrameStatValues(frame, nextBeginTick, full, /*roundFrequency=*/false);
  // Stops at the first value that cannot be stored; the ones before it stay in the store.
  for (uint32_t i = 0; i < kFrameStatCount; ++i) {
    const int32_t token = gTokens[i].load(std::memory_order_relaxed);
    if (!MicroProfileWriteCounterValue(sink, captureFrame, static_cast<uint32_t>(token), replace,
                                       v.values[i]))
      return false;
  }
  return true;
}

bool MicroProfileWriteCounterValues(CaptureTableSink& sink, uint32_t captureFrame,
                                    bool includeFrameStats, bool replace, bool full) {
  MicroProfileRegisterFrameStatCounters();
  const ZVT::Profiler::Core::CounterState& counters = ZVT::Profiler::Core::counterState();
  // The count is taken once, so a counter added during the loop is left for a later call.
  const uint32_t count = counters.count.load(std::memory_order_acquire);
  const int32_t freeToken = gTokens[kStatMemoryFree].load(std::memory_order_relaxed);
  for (uint32_t c = 0; c < count; ++c) {
    const bool stat = MicroProfileIsFrameStatCounter(c);
    if (stat && !includeFrameStats) continue;
    // Free memory is still written when the capture is not full, but as 0; only includeFrameStats
    // decides whether it is there at all.
    const bool zeroed = !full && static_cast<int32_t>(c) == freeToken;
    const double value =
        zeroed ? 0.0 : static_cast<double>(counters.values[c].load(std::memory_order_relaxed));
    if (!MicroProfileWriteCounterValue(sink, captureFrame, c, replace, value)) return false;
  }
  return true;
}

// The record supplies the start of the span and `tick` its end, so the closed frame's own start
// tick must still be intact when this is called.
void MicroProfileUpdateFrameStatistics(uint32_t closedFrame, uint64_t tick) {
  MicroProfileSetFrameStatCounters(MicroProfileGetFrame(closedFrame), tick);
}
