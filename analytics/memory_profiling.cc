/*
 * Turns per-category memory figures into profiler counters, per-group sums, allocation rates and
 * an operating-system snapshot. Categories map to fixed records that make their counter tokens and
 * report names on first use, and a category's name up to its first slash decides the group it is
 * summed into. A rate report runs beginPeriod(), then addCategory() for the categories, then
 * endPeriod(), and publishes only when beginPeriod() has closed a period. Readers mostly go
 * through atomics without a lock; usageMutex_ covers the creation of groups and the reading of
 * their sums as one list. The snapshot part works apart from the rest and narrows the machine's
 * figures to a cgroup limit where one is found.
 */
#include "analytics/memory_profiling.h"

#include <algorithm>
#include <optional>

#include "analytics/inferred_crash.h"
#include "base/runtime/heap.h"
#include "base/runtime/make_shared.h"
#include "base/runtime/system_util.h"
#include "platform/clock.h"
#include "platform/process/cgroup_memory.h"

ZVT_DFFLAG(MemoryProfilingTopLevelUsageMutex, false)

namespace ZVT::Memory {

namespace {

// The length an allocation-rate period must exceed, in milliseconds.
constexpr int64_t kMinimumPeriodMs = 2000;
// How long a cgroup limit that was looked up holds before it is looked up
// again; the usage of the limiting group is read at every sample.
constexpr int64_t kLimitLookupPeriodMs = 5000;

MicroProfileCounterToken namedCounter(const char* path) { return Profiler::getCounterToken(path); }

int64_t monotonicMilliseconds() {
  return static_cast<int64_t>(platform::rawMonotonicMicros() / 1000);
}

// Null means the real monotonic clock; setClockForTest() puts another in its place.
std::atomic<AllocationRate::Clock> g_rateClock{nullptr};

// Registered at static initialisation, as every category is.
[[maybe_unused]] const uint32_t g_telemetryCategoryAtStart = telemetryCategory();

}  // namespace

// "render/meshes" gives "memory/render/meshes", for GPU "memorygpu/render/meshes", and as a rate
// "memory_aps/render/meshes". A null name leaves just the prefix with its slash. Names are cut at
// kMaxCounterNameLength, so two long categories that differ only past the cut get the same counter
// name.
std::string makeCategoryCounterName(const char* categoryName, int kind, bool rate) {
  std::string name = rate ? "memory_aps" : "memory";
  if (kind == kMemoryTypeGpu) name += "gpu";
  name += '/';
  name += categoryName != nullptr ? categoryName : "";
  if (name.size() > kMaxCounterNameLength) name.resize(kMaxCounterNameLength);
  return name;
}

MicroProfileCounterToken makeCategoryCounterToken(const char* categoryName, int kind, bool rate) {
  return Profiler::getCounterToken(makeCategoryCounterName(categoryName, kind, rate).c_str());
}

uint32_t telemetryCategory() {
  static const uint32_t index = registerCategory("telemetry", 0);
  return index;
}

// --- CategoryRecord ---------------------------------------------------------------

bool CategoryRecord::countersMade(int kind) const {
  // The acquire pairs with the release store in counter(): once this is true, the token for that
  // kind can be read without the once-guard.
  return (kind == 0 || kind == 1) && countersMade_[kind].load(std::memory_order_acquire);
}

MicroProfileCounterToken CategoryRecord::counter(int kind) {
  // Anything but the GPU kind falls into slot 0, so the index stays within the two-element arrays.
  kind = kind == kMemoryTypeGpu ? 1 : 0;
  // Made once: every later report reads the token without the once-guard.
  if (countersMade_[kind].load(std::memory_order_acquire)) return counters_[kind];
  std::call_once(counterOnce_[kind], [this, kind] {
    const char* name = getCategoryName(index_);
    counters_[kind] = makeCategoryCounterToken(name, kind, false);
    if (kind == 0) rateCounter_ = makeCategoryCounterToken(name, 0, true);
    // Stored last, after the tokens. For kind 0 that includes rateCounter_, so a thread that sees
    // the flag also sees both tokens.
    countersMade_[kind].store(true, std::memory_order_release);
  });
  return counters_[kind];
}

MicroProfileCounterToken CategoryRecord::rateCounter() {
  // Called for its effect: the rate token is made together with the heap token, so after this call
  // rateCounter_ is set.
  counter(0);
  return rateCounter_;
}

// Report names differ from counter names: GPU uses "memory/gpu/" here and "memorygpu/" there, and
// these are not shortened. The strings are written once, so the references handed out by the
// accessors stay unchanged afterwards.
void CategoryRecord::makeNames() {
  std::call_once(namesOnce_, [this] {
    const std::string name = getCategoryName(index_);
    reportNames_[0] = "memory/" + name;
    reportNames_[1] = "memory/gpu/" + name;
    rateReportName_ = "memory_aps/" + name;
  });
}

const std::string& CategoryRecord::reportName(int kind) {
  makeNames();
  return reportNames_[kind == kMemoryTypeGpu ? 1 : 0];
}

const std::string& CategoryRecord::rateReportName() {
  makeNames();
  return rateReportName_;
}

// --- MemoryProfiling ----------------------------------------------------------------

std::shared_ptr<MemoryProfiling> MemoryProfiling::get() {
  static const std::shared_ptr<MemoryProfiling> instance = TVQ::makeShared<MemoryProfiling>();
  return instance;
}

// Both lists get their full size here and are not grown when groups are added, so readers can
// index them without a lock while assignTopLevelGroup() fills later slots.
MemoryProfiling::MemoryProfiling() : groups_(kMaxCategories), usage_(kMaxCategories) {
  for (uint32_t i = 0; i < kMaxCategories; ++i) records_[i].index_ = i;
  groupIndex_.max_load_factor(1.0f);
}

// An index out of range shares record 0 instead of reading past the array.
CategoryRecord& MemoryProfiling::record(uint32_t categoryIndex) {
  return records_[categoryIndex < kMaxCategories ? categoryIndex : 0];
}

// Runs with usageMutex_ held. "render/meshes" and "render/textures" both join "render"; "sound"
// has no slash, so find() returns npos and the whole name is the group.
void MemoryProfiling::assignTopLevelGroup(CategoryRecord& record, std::string_view categoryName) {
  // Checked again under the lock, as another thread may have assigned the record since the
  // caller's lock-free look.
  if (record.topLevelIndex_.load(std::memory_order_relaxed) != -1) return;
  const std::string group(categoryName.substr(0, categoryName.find('/')));
  const auto found = groupIndex_.find(group);
  if (found != groupIndex_.end()) {
    record.topLevelIndex_.store(found->second, std::memory_order_release);
    return;
  }
  const size_t index = groupCount_.load(std::memory_order_relaxed);
  // Each record joins one group once, so there are never more groups than
  // records; the check only keeps a caller that passes names of its own in
  // the lists.
  if (index >= groups_.size()) return;
  Group& slot = groups_[index];
  slot.name = group;
  slot.reportNames[0] = "memory/total/" + group;
  slot.reportNames[1] = "memory/total/gpu/" + group;
  usage_[index].bytes[0].store(0, std::memory_order_relaxed);
  usage_[index].bytes[1].store(0, std::memory_order_relaxed);
  groupIndex_.emplace(group, static_cast<int32_t>(index));
  // The count is published only after the slot's names and zeroed sums are in place, so a reader
  // that acquires the new count finds a complete group.
  groupCount_.store(index + 1, std::memory_order_release);
  record.topLevelIndex_.store(static_cast<int32_t>(index), std::memory_order_release);
}

// Looks without a lock first and assigns a group only on the first request. `usageLockHeld` must
// match the caller's state: false while holding usageMutex_ would lock it a second time, true
// without it would let two threads change the group list at once. The result is still -1 when the
// group list is full.
int32_t MemoryProfiling::topLevelIndexOf(uint32_t categoryIndex, bool usageLockHeld) {
  CategoryRecord& rec = record(categoryIndex);
  const int32_t index = rec.topLevelIndex();
  if (index != -1) return index;
  if (usageLockHeld) {
    assignTopLevelGroup(rec, getCategoryName(categoryIndex));
  } else {
    std::lock_guard<TVQ::Mutex> lock(usageMutex_);
    assignTopLevelGroup(rec, getCategoryName(categoryIndex));
  }
  return rec.topLevelIndex();
}

size_t MemoryProfiling::topLevelGroupCount() const {
  return groupCount_.load(std::memory_order_acquire);
}

// `group` is not range-checked; it must be below topLevelGroupCount(), since later slots have no
// names yet.
const std::string& MemoryProfiling::topLevelName(size_t group, int kind) const {
  return groups_[group].reportNames[kind == kMemoryTypeGpu ? 1 : 0];
}

const std::string& MemoryProfiling::topLevelGroupName(size_t group) const {
  return groups_[group].name;
}

// Takes no lock. A caller that clears and then adds up anew has to hold usageMutex_ throughout if
// getTopLevelUsage() is not to see half-built sums.
void MemoryProfiling::clearTopLevelUsage() {
  const size_t count = topLevelGroupCount();
  for (size_t i = 0; i < count; ++i) {
    usage_[i].bytes[0].store(0, std::memory_order_relaxed);
    usage_[i].bytes[1].store(0, std::memory_order_relaxed);
  }
}

void MemoryProfiling::addTopLevelUsage(size_t group, int kind, uint64_t bytes) {
  // Also drops a group index of -1, which becomes the largest size_t value.
  if (group >= usage_.size()) return;
  usage_[group].bytes[kind == kMemoryTypeGpu ? 1 : 0].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t MemoryProfiling::topLevelUsage(size_t group, int kind) const {
  if (group >= usage_.size()) return 0;
  return usage_[group].bytes[kind == kMemoryTypeGpu ? 1 : 0].load(std::memory_order_relaxed);
}

// Gives two entries for each group, heap then GPU, in the order the groups were created.
std::vector<std::pair<std::string, uint64_t>> MemoryProfiling::getTopLevelUsage() {
  std::lock_guard<TVQ::Mutex> lock(usageMutex_);
  std::vector<std::pair<std::string, uint64_t>> out;
  const size_t count = topLevelGroupCount();
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out.emplace_back(groups_[i].reportNames[0], topLevelUsage(i, 0));
    out.emplace_back(groups_[i].reportNames[1], topLevelUsage(i, 1));
  }
  return out;
}

void MemoryProfiling::updateLiveCategoryCounters() {
  static const MicroProfileCounterToken cpuTotal = namedCounter("memory/total");
  static const MicroProfileCounterToken gpuTotal = namedCounter("memorygpu/total");
  Profiler::ScopedTimer timer("Memory", "HeapCategoryWalkLive");
  // Allocations made while reporting, such as counter names, are charged to telemetry and not to
  // the category that happens to be current.
  CategoryScope category(telemetryCategory());
  // Without a walk the counters keep their last values.
  if (!requestHeapWalk(true)) return;
  uint64_t sums[kMemoryTypeCount] = {0, 0};
  const uint32_t count = std::min(getCategoryCount(), kMaxCategories);
  for (uint32_t i = 0; i < count; ++i) {
    CategoryRecord& rec = records_[i];
    for (int kind = 0; kind < kMemoryTypeCount; ++kind) {
      const uint64_t value = getCategoryCounter(i, static_cast<MemoryType>(kind));
      // A category that has never held bytes of this kind gets no counter. Once it has one, zero
      // is still written; otherwise a category that dropped from 5 MiB to nothing would go on
      // showing 5 MiB.
      if (value == 0 && !rec.countersMade(kind)) continue;
      Profiler::setCounter(rec.counter(kind), static_cast<int64_t>(value));
      sums[kind] += value;
    }
  }
  Profiler::setCounter(cpuTotal, static_cast<int64_t>(sums[0]));
  Profiler::setCounter(gpuTotal, static_cast<int64_t>(sums[1]));
}

// Requests the other form of walk and only passes on whether it ran; no counters are set here.
bool MemoryProfiling::runCategoryHeapWalk() {
  Profiler::ScopedTimer timer("Memory", "HeapCategoryWalk");
  CategoryScope category(telemetryCategory());
  return requestHeapWalk(false);
}

// --- AllocationRate -----------------------------------------------------------------

AllocationRate& AllocationRate::get() {
  // Never destroyed: a report may run while the process exits.
  static AllocationRate* const instance = new AllocationRate();
  return *instance;
}

void AllocationRate::setClockForTest(Clock clock) {
  g_rateClock.store(clock, std::memory_order_release);
}

int64_t AllocationRate::nowMilliseconds() {
  // Loaded once into a local, so a clock reset to null between the test and the call does no harm.
  const Clock clock = g_rateClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : monotonicMilliseconds();
}

// Closes the running period if it is long enough, and otherwise leaves it open. With the last end
// at 10000 ms, a call at 12000 does nothing, as 2000 does not exceed the minimum; a call at 12500
// closes a period of 2500 ms, giving 2.5 seconds and a scale of 0.4.
void AllocationRate::beginPeriod() {
  totals_[0].store(0, std::memory_order_relaxed);
  totals_[1].store(0, std::memory_order_relaxed);
  // A scale of exactly 1 means that no period is closed. A closed one is longer than 2000 ms, so
  // its scale is below 0.5 and cannot be mistaken for it.
  scale_.store(1.0f, std::memory_order_relaxed);
  const int64_t now = nowMilliseconds();
  int64_t end = periodEnd_.load(std::memory_order_acquire);
  if (end == kUnset) {
    // The first call only marks where the first period starts. If two first calls race, one time
    // stands.
    periodEnd_.compare_exchange_strong(end, now, std::memory_order_acq_rel);
    return;
  }
  // A clock behind the period end (a test's clock set back) closes nothing.
  if (now - end <= kMinimumPeriodMs) return;
  // Of two reports racing for one period, one closes it.
  if (!periodEnd_.compare_exchange_strong(end, now, std::memory_order_acq_rel)) return;
  // After a successful exchange `end` still holds the previous period's end.
  const int64_t length = now - end;
  secondsInPeriod_.store(static_cast<float>(length) / 1000.0f, std::memory_order_relaxed);
  // Reading and zeroing in one step puts a frame counted meanwhile into either this period or the
  // next, so none is lost.
  framesInPeriod_.store(frameCount_.exchange(0, std::memory_order_acq_rel),
                        std::memory_order_relaxed);
  // Stored last with release, so a thread that sees the closed period also sees its seconds and
  // frames.
  scale_.store(1000.0f / static_cast<float>(length), std::memory_order_release);
}

// Only heap counts are rated. The total adds the values already rounded down, so it matches the
// sum of the published counters: at scale 0.4, counts of 3 and 4 give 1 each and a total of 2.
void AllocationRate::addCategory(CategoryRecord& record, int kind, uint64_t allocationCount) {
  if (kind != kMemoryTypeHeap || !periodClosed()) return;
  const uint64_t value = scaled(allocationCount);
  Profiler::setCounter(record.rateCounter(), static_cast<int64_t>(value));
  totals_[0].fetch_add(value, std::memory_order_relaxed);
}

// Belongs after the addCategory() calls, because it zeroes the counts they are given.
void AllocationRate::endPeriod() {
  static const MicroProfileCounterToken total = namedCounter("memory_aps/total");
  static const MicroProfileCounterToken frames = namedCounter("memory_aps/numframes");
  static const MicroProfileCounterToken seconds = namedCounter("memory_aps/numseconds");
  // While the period is open the allocation counts are left to grow, so that they cover its full
  // length when it closes.
  if (!periodClosed()) return;
  Profiler::setCounter(total, static_cast<int64_t>(cpuTotal()));
  Profiler::setCounter(frames, static_cast<int64_t>(framesInPeriod()));
  // The fraction is dropped: 2.5 seconds are shown as 2.
  Profiler::setCounter(seconds, static_cast<int64_t>(secondsInPeriod()));
  const uint32_t count = std::min(getCategoryCount(), kMaxCategories);
  for (uint32_t i = 0; i < count; ++i) resetCategoryAllocationCount(i, kMemoryTypeHeap);
}

bool AllocationRate::periodClosed() const { return scale() != 1.0f; }

float AllocationRate::scale() const { return scale_.load(std::memory_order_acquire); }

// Turns a count for the period into one per second, rounded down: 500 allocations in 2500 ms give
// 200.
uint64_t AllocationRate::scaled(uint64_t allocationCount) const {
  return static_cast<uint64_t>(static_cast<double>(scale()) * static_cast<double>(allocationCount));
}

uint64_t AllocationRate::cpuTotal() const { return totals_[0].load(std::memory_order_relaxed); }

uint64_t AllocationRate::gpuTotal() const { return totals_[1].load(std::memory_order_relaxed); }

uint64_t AllocationRate::framesInPeriod() const {
  return framesInPeriod_.load(std::memory_order_relaxed);
}

float AllocationRate::secondsInPeriod() const {
  return secondsInPeriod_.load(std::memory_order_relaxed);
}

void AllocationRate::countFrame() { frameCount_.fetch_add(1, std::memory_order_relaxed); }

uint64_t AllocationRate::frameCount() const { return frameCount_.load(std::memory_order_relaxed); }

// The fields are reset one by one, so no report should be running. A clock set by
// setClockForTest() stays in place.
void AllocationRate::resetForTest() {
  scale_.store(1.0f);
  periodEnd_.store(kUnset);
  totals_[0].store(0);
  totals_[1].store(0);
  frameCount_.store(0);
  framesInPeriod_.store(0);
  secondsInPeriod_.store(0.0f);
}

// --- Operating-system snapshot ------------------------------------------------------

namespace {

// The cgroup limit as last looked up; the lookup reads several files, so it
// is repeated only every kLimitLookupPeriodMs, while the usage of the
// limiting group is read at every sample.
struct LimitCache {
  std::mutex mutex;
  bool looked = false;                               // under mutex
  int64_t lookedAt = 0;                              // under mutex
  // Empty while `looked` is true means that a lookup found no limit; that answer is kept for the
  // same period as a found one.
  std::optional<platform::CgroupMemoryLimit> limit;  // under mutex
};

LimitCache& limitCache() {
  static auto* const cache = new LimitCache;
  return *cache;
}

// The limit in force and the current usage of its group, or none.
std::optional<std::pair<uint64_t, uint64_t>> currentMemoryLimit() {
  LimitCache& cache = limitCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const int64_t now = monotonicMilliseconds();
  // `looked` is needed beside the time, since a lookedAt of 0 alone would not tell that no lookup
  // has been made.
  if (!cache.looked || now - cache.lookedAt >= kLimitLookupPeriodMs) {
    cache.limit = platform::findMemoryLimit();
    cache.looked = true;
    cache.lookedAt = now;
    if (!cache.limit) return std::nullopt;
    // A fresh lookup brings the usage with it, so it is not read a second time.
    return std::make_pair(cache.limit->limit, cache.limit->usage);
  }
  if (!cache.limit) return std::nullopt;
  uint64_t usage = 0;
  if (!platform::readMemoryUsage(cache.limit->folder, cache.limit->version, &usage)) {
    // The group is gone or unreadable: look it up again next time.
    cache.looked = false;
    return std::nullopt;
  }
  return std::make_pair(cache.limit->limit, usage);
}

}  // namespace

// Narrows the snapshot to what the group may use. With a total of 16 GiB, 10 GiB free, a limit of
// 4 GiB and 3 GiB used, the total becomes 4 GiB and free 1 GiB. A limit of 0 means none and
// changes nothing; a total of 0 counts as unknown and takes the limit.
void applyMemoryLimit(OsMemorySnapshot& snapshot, uint64_t limit, uint64_t usage) {
  if (limit == 0) return;
  snapshot.total = snapshot.total == 0 ? limit : std::min(snapshot.total, limit);
  // Usage can exceed the limit; the unsigned subtraction would then wrap to a huge value, so the
  // room is 0.
  const uint64_t room = limit > usage ? limit - usage : 0;
  snapshot.free = std::min(snapshot.free, room);
  snapshot.memoryLimit = limit;
}

void sampleOsMemory(OsMemorySnapshot& snapshot) {
  // A snapshot is sampled once; later calls keep the first figures until `filled` is cleared.
  if (snapshot.filled) return;
  SystemUtil::MemoryFigures figures;
  SystemUtil::getMemoryFigures(&figures);
  snapshot.total = figures.totalPhysical;
  snapshot.used = figures.footprint;
  snapshot.free = figures.availablePhysical;
  snapshot.usedSwap = figures.usedSwap;
  snapshot.totalSwap = figures.totalSwap;
  snapshot.freeSwap = figures.freeSwap;
  snapshot.virtualSize = figures.virtualSize;
  snapshot.majorFaults = figures.majorFaults;
  updatePeaks(kMemoryTypeHeap);
  snapshot.highWater = getTotalPeak(kMemoryTypeHeap);
  snapshot.peakResident = figures.peakResident;
  snapshot.memoryLimit = 0;
  // Has to follow the assignments of total and free, which it lowers. Without a limit, memoryLimit
  // stays 0.
  if (const auto limit = currentMemoryLimit())
    applyMemoryLimit(snapshot, limit->first, limit->second);
  snapshot.filled = true;
}

// --- Signal and high-water marks ----------------------------------------------------

Signal<CategoryUsage>& getCategoryUsageSignal() {
  // Never destroyed: listeners may disconnect while the process exits.
  static auto* const signal = new Signal<CategoryUsage>();
  return *signal;
}

void notifyCategoryUsage(const CategoryUsage& usage) {
  // Listeners run inside this call, so what they allocate is charged to category 0 and not to the
  // caller's category.
  CategoryScope category(0);
  getCategoryUsageSignal()(usage);
}

// Another kind resets no peaks, but the call is recorded all the same.
void resetHighWaterMarks(int kind) {
  if (kind == kMemoryTypeHeap || kind == kMemoryTypeGpu) {
    const uint32_t count = std::min(getCategoryCount(), kMaxCategories);
    for (uint32_t i = 0; i < count; ++i) resetCategoryPeak(i, static_cast<MemoryType>(kind));
  }
  recordCall("resetHighWaterMarks:" + std::to_string(kind));
}

}  // namespace ZVT::Memory
