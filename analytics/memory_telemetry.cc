/*
 * Gathers tracked memory, operating-system and allocator figures and writes them to a telemetry
 * record or a data collector. Both destinations go through one Writer, so the anonymous-namespace
 * helpers hold the logic and the public functions mostly choose a destination and fill in a
 * BodyForm. runReportBody walks the categories, feeding the shared AllocationRate and the
 * top-level usage kept in MemoryProfiling. On the record path, collectMemoryV2 leaves its sums in
 * the record's outputs, so collectFrameMemoryMetrics has to run after it on the same record. The
 * collector path does both in one call and hands the sums over directly.
 */
#include "analytics/memory_telemetry.h"

#include <array>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/heap.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"
#include "base/tasks/profiler.h"
#include "platform/pages.h"

// These default to off and are read while a report runs, so a change takes effect without a
// restart.
ZVT_DFFLAG(EnablePerfDataGatherTelemetry2, false)
ZVT_DFFLAG(EnableMemoryHeapWalkForPerfData, false)
ZVT_DFFLAG(RenderingPerfTelemetryImprovements, false)

namespace ZVT::Memory {

namespace {

using Profiler::IDataCollector;
using Profiler::ProfileTelemetryRecord;

// One writer over either destination, so that every report is written once:
// the record's lists, or the collector's writer of the value's type.
class Writer {
 public:
  // Exactly one of the two pointers is set, depending on the constructor. The write methods rely
  // on that: a null record_ means collector_ is valid. The Writer owns neither destination, so it
  // must not outlive the one it was given.
  explicit Writer(ProfileTelemetryRecord& record) : record_(&record) {}
  explicit Writer(IDataCollector& collector) : collector_(&collector) {}

  bool isCollector() const { return collector_ != nullptr; }
  void writeUnsigned(std::string_view name, uint64_t value) {
    if (record_ != nullptr)
      record_->appendUnsigned(name, value);
    else
      collector_->writeUInt64(name, value);
  }
  void writeSigned(std::string_view name, int64_t value) {
    if (record_ != nullptr)
      record_->appendSigned(name, value);
    else
      collector_->writeInt64(name, value);
  }
  void writeDouble(std::string_view name, double value) {
    if (record_ != nullptr)
      record_->appendDouble(name, value);
    else
      collector_->writeDouble(name, value);
  }
  void writeText(std::string_view name, std::string_view value) {
    if (record_ != nullptr)
      record_->appendText(name, value);
    else
      collector_->writeText(name, value);
  }
  // Valid only when isCollector() is true; for a record this would dereference a null pointer.
  IDataCollector& collector() { return *collector_; }

 private:
  ProfileTelemetryRecord* record_ = nullptr;
  IDataCollector* collector_ = nullptr;
};

// Counter tokens made once.
MicroProfileCounterToken counterToken(int which) {
  // Index 0 is the CPU total and index 1 the GPU total; the index is not checked.
  static const MicroProfileCounterToken tokens[] = {
      Profiler::getCounterToken("memory/total"),
      Profiler::getCounterToken("memorygpu/total"),
  };
  return tokens[which];
}

// The index follows kInstanceCountNames and must stay below its length. The array takes its size
// from that list, so a name added there gets its token here without further change.
MicroProfileCounterToken instanceCountToken(size_t which) {
  static const auto tokens = [] {
    std::array<MicroProfileCounterToken, std::size(kInstanceCountNames)> made{};
    for (size_t i = 0; i < made.size(); ++i)
      made[i] = Profiler::getCounterToken(kInstanceCountNames[i]);
    return made;
  }();
  return tokens[which];
}

// The frame-time timer of a report form, registered with the frame time the
// first time it is made.
MicroProfileTimerToken reportTimer(bool collectorForm) {
  // Both statics are initialised on the first call, whichever form asks, so the two timers are
  // registered together. Being static also keeps addTimer from running again for the same timer on
  // later reports.
  static const MicroProfileTimerToken v2 = [] {
    const MicroProfileTimerToken token = Profiler::getToken("telem", "memory_v2", -1, 255);
    Profiler::ProfileFrameTime::addTimer(token);
    return token;
  }();
  static const MicroProfileTimerToken plain = [] {
    const MicroProfileTimerToken token = Profiler::getToken("telem", "memory", -1, 255);
    Profiler::ProfileFrameTime::addTimer(token);
    return token;
  }();
  return collectorForm ? plain : v2;
}

// Compares whole group names, so "render" matches but "rendering" or "render/meshes" does not. The
// caller therefore has to pass the group name, not a category name.
bool isRenderingGroup(std::string_view group) {
  return group == "dynamic" || group == "profiler" || group == "render" || group == "video";
}

// What separates the two forms of the memory report body.
struct BodyForm {
  bool collector = false;
  bool trackMemory = false;
  // Has an effect only together with trackMemory, since the per-category values are written inside
  // that branch.
  bool perCategoryDetail = false;
  // Inside the body this decides only whether usage listeners are served; the callers test the
  // option themselves for their other work.
  bool memoryReport = false;
  bool useSnapshots = false;
};

struct BodyTotals {
  uint64_t cpu = 0;
  uint64_t gpu = 0;
};

// Writes nothing while the period is still open, so a reader must expect these values to be absent
// from some reports.
void appendRateTotals(const AllocationRate& rate, Writer& out) {
  if (!rate.periodClosed()) return;
  out.writeUnsigned("memory_aps/total", rate.cpuTotal());
  out.writeUnsigned("numframes", rate.framesInPeriod());
  out.writeDouble("numseconds", rate.secondsInPeriod());
}

// The raw count goes through rate.scaled() before it is written, so the reported value is a rate
// and not the count passed in.
void appendRateCategory(const AllocationRate& rate, Writer& out, CategoryRecord& category,
                        uint64_t allocationCount) {
  if (!rate.periodClosed()) return;
  out.writeUnsigned(category.rateReportName(), rate.scaled(allocationCount));
}

void writeFrameMetrics(Writer& out, uint64_t cpuTotal, uint64_t gpuTotal, uint64_t trackedTotal,
                       OsMemorySnapshot& snapshot) {
  // The snapshot is refreshed in place, so the caller can go on using the same figures after this
  // returns.
  sampleOsMemory(snapshot);
  out.writeUnsigned("memory/total", cpuTotal);
  out.writeUnsigned("memory/gpu/total", gpuTotal);
  out.writeUnsigned("memory/highwater", snapshot.highWater);
  out.writeUnsigned("memory/os/total", snapshot.total);
  out.writeUnsigned("memory/os/used", snapshot.used);
  out.writeUnsigned("memory/os/free", snapshot.free);
  out.writeUnsigned("memory/os/vmsize", snapshot.virtualSize);
  out.writeUnsigned("memory/os/total_swap", snapshot.totalSwap);
  out.writeUnsigned("memory/os/used_swap", snapshot.usedSwap);
  out.writeUnsigned("memory/os/free_swap", snapshot.freeSwap);
  out.writeUnsigned("memory/os/majorfaults", snapshot.majorFaults);
  out.writeUnsigned("memory/os/peakrss", snapshot.peakResident);
  // Tracked bytes can exceed what the system reports as used, and the unsigned difference would
  // then wrap. With 900 used and 1000 tracked this gives 0; with 1000 used and 900 tracked it
  // gives 100.
  const uint64_t untracked = snapshot.used > trackedTotal ? snapshot.used - trackedTotal : 0;
  if (out.isCollector() && untracked == 0)
    out.collector().writeInt32("memory/os/untracked", 0);
  else
    out.writeUnsigned("memory/os/untracked", untracked);
}

void writeVmStatistics(Writer& out) {
  uint64_t page = platform::pageSize();
  // The host counts are in pages, so a page size of 0 would turn the products below into 0; 4096
  // stands in for it. With 4096-byte pages and 100 free, 200 active, 50 inactive and 50 wired
  // pages, totvirt is 4096 x 400 = 1638400 bytes.
  if (page == 0) page = 4096;
  SystemUtil::HostMemoryStatistics stats;
  // Returning before the first write means a failed read leaves out the whole set, the swap values
  // included, rather than part of it.
  if (!SystemUtil::getHostMemoryStatistics(&stats)) return;
  out.writeUnsigned("memory/vm/totvirt", page * (stats.freeCount + stats.activeCount +
                                                 stats.inactiveCount + stats.wiredCount));
  out.writeUnsigned("memory/vm/availvirt", page * stats.freeCount);
  out.writeUnsigned("memory/vm/totpage", SystemUtil::getTotalSwapBytes());
  out.writeUnsigned("memory/vm/availpage", SystemUtil::getFreeSwapBytes());
}

void writeAllocatorTiming(MemoryProfiling& profiling, Writer& out, bool trackMemory) {
  // Counts a frame for the allocation rates even when nothing is written below, so calling this
  // twice in one frame counts two frames.
  AllocationRate::get().countFrame();
  // Held from the reads to the reset, so that timing added under this mutex cannot fall between
  // them and be lost.
  std::lock_guard<std::mutex> lock(profiling.allocationTimingMutex());
  AllocationStats& stats = profiling.allocationTiming();
  // Without memory tracking nothing is written or reset; what the statistics hold stays there for
  // a later report that does track memory.
  if (!trackMemory) {
    MicroProfileAddLastFrameAllocationStats(&stats);
    return;
  }
  const double allocationSeconds = stats.getAllocationSeconds();
  // The count test prevents a division by zero. Seconds x 1000000 / count is milliseconds per 1000
  // calls: 0.002 s over 500 allocations gives 4. When either test fails the value is left out, not
  // written as 0.
  if (allocationSeconds * 1000 > 0 && stats.getAllocationCount() != 0)
    out.writeDouble("1kallocs_time",
                    static_cast<float>(allocationSeconds * 1000000 / stats.getAllocationCount()));
  const double freeSeconds = stats.getFreeSeconds();
  if (freeSeconds * 1000 > 0 && stats.getFreeCount() != 0)
    out.writeDouble("1kfree_time",
                    static_cast<float>(freeSeconds * 1000000 / stats.getFreeCount()));
  stats.reset();
}

// The body shared by both forms of the memory report: the walk over every
// category and kind, the group totals and the closing values. Returns the
// CPU and GPU sums.
BodyTotals runReportBody(MemoryProfiling& profiling, Writer& out, const BodyForm& form,
                         OsMemorySnapshot* frameSnapshot) {
  BodyTotals totals;
  // The flags are read once, so a change during the walk cannot treat categories differently or
  // make holdUsageLock disagree with whether the lock was really taken.
  const bool heapWalkDisabled = DFFlag::DisableMemoryHeapWalkForTelemetry.get();
  const bool holdUsageLock = DFFlag::MemoryProfilingTopLevelUsageMutex.get();
  std::optional<std::unique_lock<TVQ::Mutex>> usageLock;
  if (holdUsageLock) usageLock.emplace(profiling.usageMutex());

  // The loop adds to the group figures, so they must be emptied first or this report would include
  // the previous one's bytes. Reports that do not track memory leave them untouched.
  if (form.trackMemory) profiling.clearTopLevelUsage();
  AllocationRate& rate = AllocationRate::get();
  rate.beginPeriod();
  const bool listeners = form.memoryReport && !getCategoryUsageSignal().empty();
  CategoryUsage usage;

  const uint32_t count = getCategoryCount();
  // Space is reserved, and the list filled, only when someone listens to the usage signal.
  if (listeners) usage.reserve(count);
  // The allocation counts are summed over every thread under the memory
  // layer's lock: they are read only where they decide something, for the
  // skip rule of a category without counters and for a closed period's
  // rates (the GPU kind has none).
  const bool periodClosed = rate.periodClosed();
  // The count was taken before the loop, so a category registered during the walk waits for the
  // next report. The second bound keeps the index within the record table.
  for (uint32_t index = 0; index < count && index < kMaxCategories; ++index) {
    CategoryRecord& category = profiling.record(index);
    for (int kind = 0; kind < kMemoryTypeCount; ++kind) {
      const MemoryType type = static_cast<MemoryType>(kind);
      const uint64_t bytes =
          getCategoryBytesChecked(index, type, heapWalkDisabled, form.useSnapshots);
      if (kind == kMemoryTypeHeap && listeners) {
        // Listeners get the figure read without snapshots, even when the report itself uses them.
        // The entry is added before the skip rule below, so they also see categories with zero
        // bytes.
        const uint64_t plain = form.useSnapshots
                                   ? getCategoryBytesChecked(index, type, heapWalkDisabled, false)
                                   : bytes;
        usage.emplace_back(static_cast<int32_t>(index), static_cast<int64_t>(plain));
      }
      // A category without bytes whose counters were never made is skipped
      // unless it allocated; otherwise the count matters only to a closed
      // period's rates (the GPU kind has none).
      uint64_t allocations = 0;
      // A category whose counters exist is still processed at zero bytes, so its counter falls
      // back to 0 instead of keeping its last value.
      if (bytes == 0 && !category.countersMade(kind)) {
        allocations = getCategoryAllocationCount(index, type);
        if (allocations == 0) continue;
      } else if (kind == kMemoryTypeHeap && periodClosed) {
        allocations = getCategoryAllocationCount(index, type);
      }
      const MicroProfileCounterToken counter = category.counter(kind);
      if (form.trackMemory) {
        if (form.perCategoryDetail) out.writeUnsigned(category.reportName(kind), bytes);
        const int32_t group = profiling.topLevelIndexOf(index, holdUsageLock);
        // A negative index means the category has no group to add to; its bytes still count in the
        // totals.
        if (group >= 0) profiling.addTopLevelUsage(static_cast<size_t>(group), kind, bytes);
        if (form.perCategoryDetail && kind == kMemoryTypeHeap)
          appendRateCategory(rate, out, category, allocations);
      }
      // The record form shows the category's counter value, which differs
      // from the bytes read only for heap figures withheld without
      // snapshots (the memory layer then gives a fresh snapshot's); the
      // collector form shows the bytes it reported.
      const bool counterDiffers =
          !form.collector && kind == kMemoryTypeHeap && heapWalkDisabled && !form.useSnapshots;
      Profiler::setCounter(
          counter, static_cast<int64_t>(counterDiffers ? getCategoryCounter(index, type) : bytes));
      (kind == kMemoryTypeHeap ? totals.cpu : totals.gpu) += bytes;
      if (kind == kMemoryTypeHeap && periodClosed) rate.addCategory(category, kind, allocations);
    }
  }
  if (listeners) notifyCategoryUsage(usage);

  if (form.collector || !heapWalkDisabled)
    Profiler::setCounter(counterToken(0), static_cast<int64_t>(totals.cpu));
  Profiler::setCounter(counterToken(1), static_cast<int64_t>(totals.gpu));

  // The rate totals are written after this call, once the loop has passed its categories to
  // addCategory.
  rate.endPeriod();
  if (form.trackMemory) {
    appendRateTotals(rate, out);
    if (frameSnapshot != nullptr)
      writeFrameMetrics(out, totals.cpu, totals.gpu, totals.cpu + totals.gpu, *frameSnapshot);
    const size_t groups = profiling.topLevelGroupCount();
    // The restriction concerns GPU values of the record form only; heap values are written for
    // each group in both forms.
    const bool renderingOnly = !form.collector && DFFlag::RenderingPerfTelemetryImprovements.get();
    for (size_t group = 0; group < groups; ++group) {
      out.writeUnsigned(profiling.topLevelName(group, kMemoryTypeHeap),
                        profiling.topLevelUsage(group, kMemoryTypeHeap));
      if (!renderingOnly || isRenderingGroup(profiling.topLevelGroupName(group)))
        out.writeUnsigned(profiling.topLevelName(group, kMemoryTypeGpu),
                          profiling.topLevelUsage(group, kMemoryTypeGpu));
    }
  }
  // The group figures have been written by now, so the lock is not held for the pressure and
  // instance values.
  usageLock.reset();

  if (form.trackMemory) {
    out.writeSigned("memory/pressure", -1);
    out.writeText("memory/pressure/name", "off");
    // The collector form counts three kinds of instance, as unsigned values.
    const size_t instanceCounts = form.collector ? 3 : std::size(kInstanceCountNames);
    for (size_t i = 0; i < instanceCounts; ++i) {
      const int32_t value = static_cast<int32_t>(Profiler::getCounter(instanceCountToken(i)));
      if (form.collector)
        out.writeUnsigned(kInstanceCountNames[i], static_cast<uint64_t>(value));
      else
        out.writeSigned(kInstanceCountNames[i], value);
    }
  }
  return totals;
}

}  // namespace

void MemoryProfiling::reportMemoryTelemetry(ProfileTelemetryRecord& record,
                                            bool refreshLiveCounters) {
  // Runs before the memoryReport test, so live counters are refreshed even for a record that gets
  // no report.
  if (refreshLiveCounters) updateLiveCategoryCounters();
  if (record.options.memoryReport == 0) return;
  bool useSnapshots = false;
  // Decides whether heap figures need a walk, and sets useSnapshots on the way. With heap walks
  // enabled for telemetry it returns true and leaves useSnapshots false. With them disabled, a
  // walk needs EnableMemoryHeapWalkForPerfData, memoryTracking set and noHeapWalk at 0, and then
  // the report reads snapshots.
  const bool walk = [&] {
    if (!DFFlag::DisableMemoryHeapWalkForTelemetry.get()) return true;
    if (!DFFlag::EnableMemoryHeapWalkForPerfData.get()) return false;
    useSnapshots = record.options.memoryTracking != 0 && record.options.noHeapWalk == 0;
    return useSnapshots;
  }();
  // A caller that asked for refreshed live counters gets no separate walk here.
  if (walk && !refreshLiveCounters) runCategoryHeapWalk();
  collectMemoryV2(record, useSnapshots);
}

void MemoryProfiling::collectMemoryV2(ProfileTelemetryRecord& record, bool useSnapshots) {
  // Leaves the record's outputs as they were, so a caller must not take them as fresh before the
  // flags are loaded.
  if (!Flag::areFlagsLoaded()) return;
  const Profiler::ProfileFrameTimeScope timed(reportTimer(false),
                                              DFFlag::EnablePerfDataGatherTelemetry2.get());
  const CategoryScope charged(telemetryCategory());

  BodyForm form;
  form.trackMemory = record.options.memoryTracking != 0;
  form.perCategoryDetail = record.options.perCategoryDetail == 1;
  form.memoryReport = record.options.memoryReport != 0;
  form.useSnapshots = useSnapshots;
  Writer out(record);
  // No snapshot is passed, so the body leaves out the frame metrics; collectFrameMemoryMetrics
  // writes them later from the outputs set below. Sums of 300 CPU and 100 GPU bytes leave a
  // trackedTotal of 400.
  const BodyTotals totals = runReportBody(*this, out, form, nullptr);
  record.outputs.cpuTotal = totals.cpu;
  record.outputs.gpuTotal = totals.gpu;
  record.outputs.trackedTotal = totals.cpu + totals.gpu;
}

void MemoryProfiling::collectMemoryTelemetry(IDataCollector& collector,
                                             const ProfileTelemetryRecord::Options& options) {
  if (!Flag::areFlagsLoaded()) return;
  const Profiler::ProfileFrameTimeScope timed(reportTimer(true),
                                              DFFlag::EnablePerfDataGatherTelemetry2.get());
  const CategoryScope charged(telemetryCategory());

  // useSnapshots keeps its default of false, and unlike reportMemoryTelemetry this function does
  // not call runCategoryHeapWalk.
  BodyForm form;
  form.collector = true;
  form.trackMemory = options.memoryTracking != 0;
  form.perCategoryDetail = options.perCategoryDetail == 1;
  form.memoryReport = options.memoryReport != 0;
  Writer out(collector);
  OsMemorySnapshot snapshot;
  const BodyTotals totals = runReportBody(*this, out, form, &snapshot);

  if (form.memoryReport) {
    // A storage still loading would have these overwritten by its file.
    const std::shared_ptr<IClientSessionMetricStorage> storage =
        ClientSessionTracker::getMetricStorage();
    if (storage->getLoadState() != IClientSessionMetricStorage::LoadState::Pending) {
      // The body samples the system only when memory is tracked, so without this call the stored
      // figures could come from a snapshot that was never filled.
      sampleOsMemory(snapshot);
      namespace CST = ClientSessionTracker;
      CST::setValueInStorage(*storage, CST::kCpuMem, static_cast<int64_t>(totals.cpu));
      CST::setValueInStorage(*storage, CST::kGpuMem, static_cast<int64_t>(totals.gpu));
      CST::setValueInStorage(*storage, CST::kUsedOsMem, static_cast<int64_t>(snapshot.used));
      CST::setValueInStorage(*storage, CST::kFreeOsMem, static_cast<int64_t>(snapshot.free));
      CST::setValueInStorage(*storage, CST::kTotalOsMem, static_cast<int64_t>(snapshot.total));
    }
  }
  // Outside the memoryReport branch because the frame has to be counted even when no memory report
  // was asked for.
  reportAllocatorTiming(collector, form.trackMemory);
}

void MemoryProfiling::reportAllocatorTiming(ProfileTelemetryRecord& record) {
  Writer out(record);
  writeAllocatorTiming(*this, out, record.options.memoryTracking != 0);
}

void MemoryProfiling::reportAllocatorTiming(IDataCollector& collector, bool trackMemory) {
  Writer out(collector);
  writeAllocatorTiming(*this, out, trackMemory);
}

void AllocationRate::appendCategory(ProfileTelemetryRecord& record, CategoryRecord& category,
                                    uint64_t allocationCount) const {
  Writer out(record);
  appendRateCategory(*this, out, category, allocationCount);
}

void AllocationRate::appendCategory(IDataCollector& collector, CategoryRecord& category,
                                    uint64_t allocationCount) const {
  Writer out(collector);
  appendRateCategory(*this, out, category, allocationCount);
}

void AllocationRate::appendTotals(ProfileTelemetryRecord& record) const {
  Writer out(record);
  appendRateTotals(*this, out);
}

void AllocationRate::appendTotals(IDataCollector& collector) const {
  Writer out(collector);
  appendRateTotals(*this, out);
}

void collectFrameMemoryMetrics(ProfileTelemetryRecord& record) {
  // Tests the option itself, so it can be called for any record; without tracking it writes
  // nothing and takes no snapshot.
  if (record.options.memoryTracking == 0) return;
  const CategoryScope charged(telemetryCategory());
  Writer out(record);
  OsMemorySnapshot snapshot;
  writeFrameMetrics(out, record.outputs.cpuTotal, record.outputs.gpuTotal,
                    record.outputs.trackedTotal, snapshot);
}

// Tests no option and opens no CategoryScope, unlike the record form; both are left to the caller,
// who also receives the fresh figures in the snapshot.
void collectFrameMemoryMetrics(IDataCollector& collector, uint64_t cpuTotal, uint64_t gpuTotal,
                               uint64_t trackedTotal, OsMemorySnapshot& snapshot) {
  Writer out(collector);
  writeFrameMetrics(out, cpuTotal, gpuTotal, trackedTotal, snapshot);
}

void appendVmStatistics(ProfileTelemetryRecord& record) {
  Writer out(record);
  writeVmStatistics(out);
}

void appendVmStatistics(IDataCollector& collector) {
  Writer out(collector);
  writeVmStatistics(out);
}

}  // namespace ZVT::Memory
