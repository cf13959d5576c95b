// The state behind the memory telemetry: one record per memory category
// (its profiler counters and report names), the grouping of categories into
// top-level groups ("render/meshes" and "render/textures" into "render")
// with their summed usage, the allocator timing, the allocation rates per
// second, the category-usage signal, the operating system's memory figures
// of one moment and the high-water reset of the session changes.
//
// The memory report (the telemetry's own file) reads and fills this state;
// this file only holds it and the walks that publish it as profiler
// counters.
//
// Threads: the top-level names and index are written under the usage lock
// "TopLevelUsageGuard"; the usage sums are atomic words, so a report that
// adds without the lock (DFFlag::MemoryProfilingTopLevelUsageMutex off)
// and a reader under it see a partly summed list at worst, never a torn
// one. Records make their counters and names once, under a lock of their
// own, and are read without it afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/profile_telemetry_record.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/memory.h"
#include "base/runtime/signal.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/profiler.h"

// Hold "TopLevelUsageGuard" for a whole memory report (default off).
ZVT_DECLARE_DFFLAG(MemoryProfilingTopLevelUsageMutex)

namespace ZVT::Memory {

// The profiler counter name of a category: "memory" ("memory_aps" with
// `rate`), then "gpu" for kind 1 (nothing for kind 0), then "/" and the
// name: "memory/render", "memorygpu/render", "memory_aps/render". At most
// kMaxCounterNameLength characters: a longer one is cut there.
inline constexpr size_t kMaxCounterNameLength = 263;
std::string makeCategoryCounterName(const char* categoryName, int kind, bool rate);
// The counter of that name, made on first use.
MicroProfileCounterToken makeCategoryCounterToken(const char* categoryName, int kind, bool rate);

// The memory category "telemetry", registered at static initialisation: the
// memory reports charge their own allocations to it.
uint32_t telemetryCategory();

// One memory category's record.
class CategoryRecord {
 public:
  // Whether the counters of `kind` (0 CPU, 1 GPU) were made.
  bool countersMade(int kind) const;
  // Makes the counters of `kind` on first use (the CPU kind also makes the
  // allocation-rate counter) and returns the kind's counter.
  MicroProfileCounterToken counter(int kind);
  // The allocation-rate counter ("memory_aps/" + name), made on first use.
  MicroProfileCounterToken rateCounter();
  // "memory/" + name, "memory/gpu/" + name and "memory_aps/" + name, built
  // on first use and kept.
  const std::string& reportName(int kind);
  const std::string& rateReportName();
  // The index into the top-level lists; -1 until assigned.
  int32_t topLevelIndex() const { return topLevelIndex_.load(std::memory_order_acquire); }

 private:
  friend class MemoryProfiling;
  void makeNames();

  uint32_t index_ = 0;
  std::once_flag counterOnce_[2];
  std::atomic<bool> countersMade_[2] = {};
  MicroProfileCounterToken counters_[2] = {0, 0};
  MicroProfileCounterToken rateCounter_ = 0;
  std::once_flag namesOnce_;
  std::string reportNames_[2];
  std::string rateReportName_;
  std::atomic<int32_t> topLevelIndex_{-1};
};

class MemoryProfiling {
 public:
  // The process-wide instance, made on the first call (with TVQ::makeShared:
  // from the default arena once the flags are loaded) and kept to the end.
  static std::shared_ptr<MemoryProfiling> get();

  MemoryProfiling();
  MemoryProfiling(const MemoryProfiling&) = delete;
  MemoryProfiling& operator=(const MemoryProfiling&) = delete;

  // The record of a category index (below kMaxCategories).
  CategoryRecord& record(uint32_t categoryIndex);

  // "TopLevelUsageGuard".
  TVQ::Mutex& usageMutex() { return usageMutex_; }

  // Gives the record the index of its top-level group (the category name up
  // to its first "/", or the whole name), making the group on its first use
  // with usage (0, 0) and the names ("memory/total/" + group,
  // "memory/total/gpu/" + group). A record that has its group keeps it.
  // The caller holds usageMutex().
  void assignTopLevelGroup(CategoryRecord& record, std::string_view categoryName);
  // The record's group index, assigned under usageMutex() when it has none
  // yet; `usageLockHeld`: the caller holds it already.
  int32_t topLevelIndexOf(uint32_t categoryIndex, bool usageLockHeld);

  // The number of groups, and a group's names (kind 0 "memory/total/" +
  // group, kind 1 "memory/total/gpu/" + group) and group name; groups are
  // only ever added. Callers hold usageMutex() or accept a list that may
  // grow meanwhile.
  size_t topLevelGroupCount() const;
  const std::string& topLevelName(size_t group, int kind) const;
  const std::string& topLevelGroupName(size_t group) const;
  // Usage sums: set every pair to (0, 0); add to one; read one.
  void clearTopLevelUsage();
  void addTopLevelUsage(size_t group, int kind, uint64_t bytes);
  uint64_t topLevelUsage(size_t group, int kind) const;

  // Under the usage lock, for each group in order: ("memory/total/" +
  // group, CPU bytes), ("memory/total/gpu/" + group, GPU bytes). Empty
  // before any report.
  std::vector<std::pair<std::string, uint64_t>> getTopLevelUsage();

  // The live counter walk: a live heap walk, then the counters of every
  // category whose value is non-zero or whose counters exist, per kind, and
  // "memory/total" and "memorygpu/total" to the sums. Nothing when the
  // memory layer ran no walk. Under the profiler timer "Memory" /
  // "HeapCategoryWalkLive", charged to "telemetry".
  void updateLiveCategoryCounters();
  // The heap walk for telemetry (not live), under "Memory" /
  // "HeapCategoryWalk", charged to "telemetry"; whether a walk ran.
  bool runCategoryHeapWalk();

  // Allocator timing: the counts and seconds gathered since the last use;
  // the caller resets it after use. Guarded by allocationTimingMutex().
  AllocationStats& allocationTiming() { return allocationTiming_; }
  std::mutex& allocationTimingMutex() { return allocationTimingMutex_; }

  // The memory reports (memory_telemetry.h tells what they write): the
  // report with its heap-walk choice (`refreshLiveCounters` runs the live
  // counter walk first), its body, the one-call collector form, and the
  // allocator timing of each collected frame.
  void reportMemoryTelemetry(Profiler::ProfileTelemetryRecord& record, bool refreshLiveCounters);
  void collectMemoryV2(Profiler::ProfileTelemetryRecord& record, bool useSnapshots);
  void collectMemoryTelemetry(Profiler::IDataCollector& collector,
                              const Profiler::ProfileTelemetryRecord::Options& options);
  void reportAllocatorTiming(Profiler::ProfileTelemetryRecord& record);
  void reportAllocatorTiming(Profiler::IDataCollector& collector, bool trackMemory);

 private:
  struct Group {
    std::string name;
    std::string reportNames[2];
  };
  struct UsagePair {
    std::atomic<uint64_t> bytes[2] = {};
  };

  CategoryRecord records_[kMaxCategories];
  TVQ::Mutex usageMutex_{"TopLevelUsageGuard"};
  // Groups are at most one per category: the lists are sized once, so a
  // sum added without the lock never meets a moving list.
  std::vector<Group> groups_;          // kMaxCategories slots; names under usageMutex_
  std::vector<UsagePair> usage_;       // kMaxCategories slots; atomic
  std::atomic<size_t> groupCount_{0};  // written under usageMutex_
  std::unordered_map<std::string, int32_t> groupIndex_;  // under usageMutex_
  std::mutex allocationTimingMutex_;
  AllocationStats allocationTiming_{};  // under allocationTimingMutex_
};

// Allocations per second per category, over periods of at least 2 seconds
// of the monotonic clock (a wall clock set back would hold a period open
// until it caught up). One process-wide record; its operations are safe
// from any thread, though only one memory report is meant to run a period.
class AllocationRate {
 public:
  static AllocationRate& get();

  // Milliseconds of a monotonic clock; tests install their own.
  using Clock = int64_t (*)();
  static void setClockForTest(Clock clock);  // null: the monotonic clock
  static int64_t nowMilliseconds();

  // Zeroes the totals and the scale (1.0). The first call only opens the
  // first period; a call more than 2000 ms after the last closed period
  // closes the period up to now: scale 1000 / length, seconds = length /
  // 1000, frames in period = the frame count (reset to 0).
  void beginPeriod();
  // When a period closed: the category's rate counter := scale x count
  // (truncated), added to the CPU total. The GPU kind is ignored.
  void addCategory(CategoryRecord& record, int kind, uint64_t allocationCount);
  // When a period closed: the counters "memory_aps/total",
  // "memory_aps/numframes" and "memory_aps/numseconds", then every
  // category's CPU allocation count reset to 0. Otherwise nothing, so the
  // counts keep growing until a period closes.
  void endPeriod();

  // scale != 1.0: the last beginPeriod closed a period.
  bool periodClosed() const;
  float scale() const;
  // scale x count, truncated (the count itself while no period closed).
  uint64_t scaled(uint64_t allocationCount) const;
  uint64_t cpuTotal() const;
  uint64_t gpuTotal() const;
  uint64_t framesInPeriod() const;
  float secondsInPeriod() const;
  // Counts one allocator-timing report.
  void countFrame();
  uint64_t frameCount() const;

  // The record writers of a closed period (nothing otherwise):
  // ("memory_aps/" + category, the scaled count), and ("memory_aps/total",
  // "numframes", "numseconds").
  void appendCategory(Profiler::ProfileTelemetryRecord& record, CategoryRecord& category,
                      uint64_t allocationCount) const;
  void appendCategory(Profiler::IDataCollector& collector, CategoryRecord& category,
                      uint64_t allocationCount) const;
  void appendTotals(Profiler::ProfileTelemetryRecord& record) const;
  void appendTotals(Profiler::IDataCollector& collector) const;

  // Forgets every period (tests).
  void resetForTest();

 private:
  std::atomic<float> scale_{1.0f};
  std::atomic<int64_t> periodEnd_{kUnset};
  std::atomic<uint64_t> totals_[2] = {};
  std::atomic<uint64_t> frameCount_{0};
  std::atomic<uint64_t> framesInPeriod_{0};
  std::atomic<float> secondsInPeriod_{0.0f};
  static constexpr int64_t kUnset = INT64_MIN;
};

// The operating system's memory figures of one moment, in bytes (major
// faults a count). Under a cgroup memory limit, total is min(installed,
// limit) and free min(available, limit - usage), since the kernel ends the
// process at the limit; used stays the process's footprint.
struct OsMemorySnapshot {
  bool filled = false;
  uint64_t used = 0;       // RssAnon + RssShmem + VmSwap of the process
  uint64_t free = 0;       // MemFree + the file pages, capped by the limit
  uint64_t total = 0;      // MemTotal (or DebugFakeTotalMemoryAvailableMB), capped
  uint64_t totalSwap = 0;  // SwapTotal
  uint64_t freeSwap = 0;   // SwapFree
  uint64_t usedSwap = 0;   // SwapTotal - SwapFree
  uint64_t virtualSize = 0;
  uint64_t highWater = 0;  // the categories' CPU high-water marks, summed
  uint64_t majorFaults = 0;
  uint64_t peakResident = 0;  // VmHWM
  // The cgroup limit that capped total and free (0: none).
  uint64_t memoryLimit = 0;
};

// Fills the snapshot unless it is filled already: one read each of the
// process's and the host's memory files, the fault count and the cgroup
// usage; raises every CPU high-water mark to its current usage first.
void sampleOsMemory(OsMemorySnapshot& snapshot);

// The cap of a cgroup limit on host figures (sampleOsMemory's rule).
void applyMemoryLimit(OsMemorySnapshot& snapshot, uint64_t limit, uint64_t usage);

// The category-usage signal: its slots get (category index, CPU bytes) of
// every category at each memory report that has a listener.
using CategoryUsage = std::vector<std::pair<int32_t, int64_t>>;
Signal<CategoryUsage>& getCategoryUsageSignal();
// Emits the signal, charged to the default category.
void notifyCategoryUsage(const CategoryUsage& usage);

// For every registered category, the high-water mark of `kind` (0 CPU, 1
// GPU) := its current usage. The session state machine calls it with 0 at
// the start of app and play sessions.
void resetHighWaterMarks(int kind);

}  // namespace ZVT::Memory
