#include "analytics/memory_profiling.h"

#include "analytics/inferred_crash.h"
#include "base/runtime/make_shared.h"

ZVT_DFFLAG(MemoryProfilingTopLevelUsageMutex, false)

namespace ZVT::Memory {

std::string makeCategoryCounterName(const char*, int, bool) { return {}; }
MicroProfileCounterToken makeCategoryCounterToken(const char*, int, bool) { return 0; }
uint32_t telemetryCategory() { return 0; }

bool CategoryRecord::countersMade(int) const { return false; }
MicroProfileCounterToken CategoryRecord::counter(int) { return 0; }
MicroProfileCounterToken CategoryRecord::rateCounter() { return 0; }
const std::string& CategoryRecord::reportName(int kind) { return reportNames_[kind & 1]; }
const std::string& CategoryRecord::rateReportName() { return rateReportName_; }
void CategoryRecord::makeNames() {}

std::shared_ptr<MemoryProfiling> MemoryProfiling::get() {
  static const std::shared_ptr<MemoryProfiling> instance = TVQ::makeShared<MemoryProfiling>();
  return instance;
}

MemoryProfiling::MemoryProfiling() : groups_(kMaxCategories), usage_(kMaxCategories) {}
CategoryRecord& MemoryProfiling::record(uint32_t categoryIndex) {
  return records_[categoryIndex & kCategoryMask];
}
void MemoryProfiling::assignTopLevelGroup(CategoryRecord&, std::string_view) {}
int32_t MemoryProfiling::topLevelIndexOf(uint32_t, bool) { return -1; }
size_t MemoryProfiling::topLevelGroupCount() const { return 0; }
const std::string& MemoryProfiling::topLevelName(size_t group, int kind) const {
  return groups_[group].reportNames[kind & 1];
}
const std::string& MemoryProfiling::topLevelGroupName(size_t group) const {
  return groups_[group].name;
}
void MemoryProfiling::clearTopLevelUsage() {}
void MemoryProfiling::addTopLevelUsage(size_t, int, uint64_t) {}
uint64_t MemoryProfiling::topLevelUsage(size_t, int) const { return 0; }
std::vector<std::pair<std::string, uint64_t>> MemoryProfiling::getTopLevelUsage() { return {}; }
void MemoryProfiling::updateLiveCategoryCounters() {}
bool MemoryProfiling::runCategoryHeapWalk() { return false; }

AllocationRate& AllocationRate::get() {
  static AllocationRate* const instance = new AllocationRate();
  return *instance;
}
void AllocationRate::setClockForTest(Clock) {}
int64_t AllocationRate::nowMilliseconds() { return 0; }
void AllocationRate::beginPeriod() {}
void AllocationRate::addCategory(CategoryRecord&, int, uint64_t) {}
void AllocationRate::endPeriod() {}
bool AllocationRate::periodClosed() const { return false; }
float AllocationRate::scale() const { return 1.0f; }
uint64_t AllocationRate::scaled(uint64_t count) const { return count; }
uint64_t AllocationRate::cpuTotal() const { return 0; }
uint64_t AllocationRate::gpuTotal() const { return 0; }
uint64_t AllocationRate::framesInPeriod() const { return 0; }
float AllocationRate::secondsInPeriod() const { return 0; }
void AllocationRate::countFrame() {}
uint64_t AllocationRate::frameCount() const { return 0; }
void AllocationRate::resetForTest() {}

void sampleOsMemory(OsMemorySnapshot& snapshot) { snapshot.filled = true; }
void applyMemoryLimit(OsMemorySnapshot&, uint64_t, uint64_t) {}

Signal<CategoryUsage>& getCategoryUsageSignal() {
  static auto* const signal = new Signal<CategoryUsage>();
  return *signal;
}
void notifyCategoryUsage(const CategoryUsage& usage) { getCategoryUsageSignal()(usage); }

void resetHighWaterMarks(int kind) { recordCall("resetHighWaterMarks:" + std::to_string(kind)); }

}  // namespace ZVT::Memory
