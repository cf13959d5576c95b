/*
 * Keeps allocation counters per thread and merges them into process totals. A thread's first use
 * of its record goes through setUpThreadStats, which tries to give it a slot in g_table; from then
 * on it writes there without a lock. When the thread ends, a thread-key callback marks the slot
 * retired, and the next claim, snapshot or reset folds it into the table's header and frees it.
 * The tracker adds timing and listeners: begin calls decide whether an event is timed, and the
 * matching end calls compute the seconds, tell the listeners and update the record.
 */
#include "base/runtime/allocation_stats.h"

#include <cmath>

#include "base/flags/fast_flags.h"
#include "base/runtime/time.h"
#include "platform/os_thread.h"

// In sampled mode, one allocation in every this many is timed (and its time
// counted this many times).
ZVT_DFINT(MemoryProfileTimingFreq, 30)

namespace ZVT::Memory {
namespace {

constinit AllocationStatsTable g_table;
constinit std::atomic<uint8_t> g_samplingMode{0};

// Per OS thread: the record in use (null until the thread's first
// allocation), the claimed slot and the local record.
struct ThreadAllocationStats {
  // Null while no slot is held: before set-up, after a set-up that got none, and once the thread
  // is being torn down.
  AllocationStats* slot;
  AllocationStats local;
  uint8_t setUp;
};
constinit thread_local ThreadAllocationStats t_stats = {};

constinit std::atomic<int> g_keyState{0};  // 0 none, 1 creating, 2 made, 3 failed
constinit platform::ThreadKey g_teardownKey = {0};

void tearDownThreadStats(void*) {
  if (t_stats.slot != nullptr) {
    // Once marked, the slot may be merged and handed to another thread, so this thread has to stop
    // writing to it and moves to its local record below.
    g_table.markRetired(t_stats.slot);
    t_stats.slot = nullptr;
  }
  // Frees made by later thread-exit work land in the local record.
  detail::t_currentStats = &t_stats.local;
}

bool teardownKeyReady() {
  int state = g_keyState.load(std::memory_order_acquire);
  // One thread wins the step from 0 to 1 and makes the key. Another that arrives meanwhile does
  // not wait: it sees 1, gets false and stays on its local record.
  if (state == 0 && g_keyState.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
    state = platform::createThreadKey(&tearDownThreadStats, &g_teardownKey) == 0 ? 2 : 3;
    // The release store publishes g_teardownKey to threads that later load 2 with acquire.
    g_keyState.store(state, std::memory_order_release);
  }
  return state == 2;
}

}  // namespace

namespace detail {

__thread AllocationStats* t_currentStats = nullptr;

// First record use on a thread. Runs inside the allocation path, so it
// allocates nothing through the memory layer; an allocation it causes
// anyway (none today) would see setUp and use the local record.
__attribute__((noinline)) AllocationStats* setUpThreadStats() {
  if (t_stats.setUp) return t_currentStats != nullptr ? t_currentStats : &t_stats.local;
  t_stats.setUp = 1;
  t_currentStats = &t_stats.local;
  // Without a way to learn of the thread's end, a claimed slot would never
  // be retired; such a thread keeps its local record.
  if (!teardownKeyReady()) return t_currentStats;
  AllocationStats* slot = g_table.claimSlot();
  if (slot == nullptr) return t_currentStats;
  if (platform::setThreadKeyValue(g_teardownKey, &t_stats) != 0) {
    // No teardown call would come for this slot, so it is given back at once.
    g_table.releaseSlot(slot);
    return t_currentStats;
  }
  // Anything recorded during the set-up went to the local record; it moves into the slot, and the
  // local copy is zeroed so that it cannot be counted twice.
  slot->merge(t_stats.local);
  t_stats.local.reset();
  t_stats.slot = slot;
  t_currentStats = slot;
  return slot;
}

}  // namespace detail

namespace {
inline AllocationStats* currentRecord() { return getCurrentAllocationStats(); }
}  // namespace

// --- Kinds --------------------------------------------------------------------

const char* getAllocatorTypeName(uint32_t kind) {
  switch (kind) {
    case kAllocatorAllocate:
      return "Allocate";
    case kAllocatorReallocate:
      return "Reallocate";
    case kAllocatorAllocateAligned:
      return "AllocateAligned";
    case kAllocatorReallocateAligned:
      return "ReallocateAligned";
    case kAllocatorUnknown:
      return "Unknown";
    case kAllocatorExternalAllocateHeap:
      return "ExternalAllocateHeap";
    case kAllocatorExternalAllocateGpu:
      return "ExternalAllocateGPU";
    default:
      return "ErrorUndefinedAllocator";
  }
}

bool isExternalAllocatorType(uint32_t kind) {
  return kind == kAllocatorExternalAllocateHeap || kind == kAllocatorExternalAllocateGpu;
}

// --- Records -------------------------------------------------------------------

uint32_t AllocationStats::toTimeUnits(double seconds) {
  return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(seconds * 1000 * 1000 * 1000)) >>
                               4);
}

void AllocationStats::merge(const AllocationStats& other) {
  put(allocations, get(allocations) + get(other.allocations));
  put(frees, get(frees) + get(other.frees));
  put(allocatedBytes, get(allocatedBytes) + get(other.allocatedBytes));
  put(freedBytes, get(freedBytes) + get(other.freedBytes));
  put(allocationTime, get(allocationTime) + get(other.allocationTime));
  put(freeTime, get(freeTime) + get(other.freeTime));
  // Peaks of 10 and 20 units give 30, which can exceed the true joint peak because threads may
  // peak at different times.
  put(peakLive16, get(peakLive16) + get(other.peakLive16));
  const uint32_t otherLargest = get(other.largest);
  if (otherLargest > get(largest)) put(largest, otherLargest);
}

// --- Table ------------------------------------------------------------------------

void AllocationStatsTable::mergeRetired() {
  for (int i = 0; i < kSlots; ++i) {
    // The acquire side pairs with the release in markRetired, so the ended thread's last writes
    // are visible before they are merged.
    if (dirty_[i].exchange(0, std::memory_order_acq_rel) == 1) {
      header_.merge(slots_[i].stats);
      slots_[i].stats.reset();
      // Slot 70, for example, is bit 6 of word 1.
      used_[i / 64] &= ~(uint64_t{1} << (i % 64));
    }
  }
}

AllocationStats* AllocationStatsTable::claimSlot() {
  std::lock_guard<std::mutex> lock(guard_);
  mergeRetired();
  for (int word = 0; word < 2; ++word) {
    // __builtin_ctzll is undefined for 0, so a full word is skipped. With the used bits at 0111,
    // the inverted word has its lowest set bit at 3.
    if (used_[word] == ~uint64_t{0}) continue;
    const int bit = __builtin_ctzll(~used_[word]);
    used_[word] |= uint64_t{1} << bit;
    AllocationStats* slot = &slots_[word * 64 + bit].stats;
    slot->reset();
    return slot;
  }
  return nullptr;
}

void AllocationStatsTable::releaseSlot(AllocationStats* slot) {
  std::lock_guard<std::mutex> lock(guard_);
  const int i = indexOf(slot);
  header_.merge(*slot);
  slot->reset();
  used_[i / 64] &= ~(uint64_t{1} << (i % 64));
}

void AllocationStatsTable::markRetired(AllocationStats* slot) {
  dirty_[indexOf(slot)].store(1, std::memory_order_release);
}

AllocationStats AllocationStatsTable::snapshot() {
  std::lock_guard<std::mutex> lock(guard_);
  // Retired slots go first: they move into the header and lose their used_ bit, so the loop below
  // does not count them again.
  mergeRetired();
  AllocationStats merged = header_;
  for (int i = 0; i < kSlots; ++i) {
    if ((used_[i / 64] >> (i % 64)) & 1) merged.merge(slots_[i].stats);
  }
  return merged;
}

void AllocationStatsTable::reset() {
  std::lock_guard<std::mutex> lock(guard_);
  mergeRetired();
  header_.reset();
  for (int i = 0; i < kSlots; ++i) {
    if ((used_[i / 64] >> (i % 64)) & 1) slots_[i].stats.reset();
  }
}

AllocationStats AllocationStatsTable::takeSnapshot() {
  // guard_ is not recursive, so the pass is written out here instead of calling snapshot() and
  // reset(), which each lock it.
  std::lock_guard<std::mutex> lock(guard_);
  mergeRetired();
  AllocationStats merged = header_;
  header_.reset();
  for (int i = 0; i < kSlots; ++i) {
    if ((used_[i / 64] >> (i % 64)) & 1) {
      merged.merge(slots_[i].stats);
      slots_[i].stats.reset();
    }
  }
  return merged;
}

AllocationStatsTable& getGlobalAllocationStats() { return g_table; }

AllocationStats snapshotAllocationStats(AllocationStatsTable& table) { return table.snapshot(); }

void resetAllocationStats(AllocationStatsTable& table) { table.reset(); }

AllocationStats takeAllocationStats(AllocationStatsTable& table) { return table.takeSnapshot(); }

const AllocationNode* getAllocationTreeRoot() { return nullptr; }
const AllocationTotals* getAllocationTotals() { return nullptr; }
const char* getAllocationNodeName(const AllocationNode*, int) { return ""; }
void refreshAllocationTree() {}
void refreshAllocationTotals() {}
void clearAllocationStatistics() {}

// --- Tracker ----------------------------------------------------------------------

AllocationTracker& AllocationTracker::get() {
  // The object is not deleted, so code that runs during process exit can still use it.
  static AllocationTracker* tracker = new AllocationTracker();
  return *tracker;
}

// The caller holds sampling_.guard. Timed requests win: 2 basic and 1 timed give mode 2, and
// dropping the timed one gives mode 1.
void AllocationTracker::updateMode() {
  const uint8_t mode = sampling_.timedRequests > 0 ? 2 : sampling_.basicRequests > 0 ? 1 : 0;
  g_samplingMode.store(mode, std::memory_order_relaxed);
}

void AllocationTracker::addSamplingRequest(bool add) {
  TVQ::UniqueLock<> lock(sampling_.guard);
  sampling_.basicRequests += add ? 1 : -1;
  updateMode();
}

void AllocationTracker::addTimedSamplingRequest(bool add) {
  TVQ::UniqueLock<> lock(sampling_.guard);
  sampling_.timedRequests += add ? 1 : -1;
  updateMode();
}

uint8_t AllocationTracker::getSamplingMode() const {
  return g_samplingMode.load(std::memory_order_relaxed);
}

bool AllocationTracker::addListener(IAllocationListener* listener) {
  if (listener == nullptr) return false;
  // onAttach runs before the capacity check, so a ninth listener still gets its snapshot and then
  // false.
  listener->onAttach(snapshotAllocationStats(getGlobalAllocationStats()));
  return registerListener(listener);
}

// The tracker neither deletes a listener nor offers a way to remove one, so the object must stay
// valid while events are tracked. Registering it twice makes it receive each call twice.
bool AllocationTracker::registerListener(IAllocationListener* listener) {
  if (listener == nullptr) return false;
  listenerLock_.lock();
  const uint64_t count = listenerCount_.load(std::memory_order_relaxed);
  bool appended = false;
  if (count < kMaxListeners) {
    // The pointer is stored before the count, so a reader that sees the new count finds the
    // listener in place.
    listeners_[count].store(listener, std::memory_order_release);
    listenerCount_.store(count + 1, std::memory_order_release);
    appended = true;
  }
  listenerLock_.unlock();
  return appended;
}

// In mode 1 with frequency 30, counts 0, 30 and 60 are timed with weight 30, so a measured 2
// microseconds is reported as 60. The weight is kept in the event, so a mode change before the end
// call does not disturb it.
void AllocationTracker::startTiming(AllocationEvent& event, uint32_t count) {
  const uint8_t mode = event.untimed ? 0 : getSamplingMode();
  int32_t weight = 0;
  if (mode == 1) {
    // A frequency of 0 or less would divide by zero: such a setting times
    // nothing.
    const int32_t frequency = DFInt::MemoryProfileTimingFreq.get();
    if (frequency > 0 && count % static_cast<uint32_t>(frequency) == 0) weight = frequency;
  } else if (mode == 2) {
    weight = 1;
  }
  event.timing.weight = weight;
  event.timing.start = weight > 0 ? ZVT::Time::now() : 0.0;
}

double AllocationTracker::elapsed(const AllocationEvent& event) {
  if (event.timing.weight <= 0) return 0.0;
  return event.timing.weight * (ZVT::Time::now() - event.timing.start);
}

void AllocationTracker::beginAllocation(AllocationEvent& event) {
  // This is the count before the current allocation, since endAllocation does the increment.
  startTiming(event, currentRecord()->allocations);
  for (uint64_t i = 0; i < listenerCount_.load(std::memory_order_acquire); ++i) {
    if (IAllocationListener* l = listeners_[i].load(std::memory_order_acquire))
      l->onAllocateBegin(event);
  }
}

void AllocationTracker::endAllocation(AllocationEvent& event, uint64_t size) {
  // Taken before the listeners run, so their end calls are not measured; their begin calls are, as
  // the clock starts ahead of them.
  const double seconds = elapsed(event);
  for (uint64_t i = 0; i < listenerCount_.load(std::memory_order_acquire); ++i) {
    if (IAllocationListener* l = listeners_[i].load(std::memory_order_acquire)) {
      l->onAllocateEnd(event, size, seconds);
    }
  }
  // Updated last, so a listener that reads the totals in onAllocateEnd does not yet see this
  // allocation.
  currentRecord()->recordAllocation(size, seconds);
}

void AllocationTracker::beginFree(AllocationEvent& event) {
  // Frees are sampled by their own count, independently of allocations.
  startTiming(event, currentRecord()->frees);
  for (uint64_t i = 0; i < listenerCount_.load(std::memory_order_acquire); ++i) {
    if (IAllocationListener* l = listeners_[i].load(std::memory_order_acquire))
      l->onFreeBegin(event);
  }
}

void AllocationTracker::endFree(AllocationEvent& event, uint64_t size) {
  const double seconds = elapsed(event);
  for (uint64_t i = 0; i < listenerCount_.load(std::memory_order_acquire); ++i) {
    if (IAllocationListener* l = listeners_[i].load(std::memory_order_acquire)) {
      l->onFreeEnd(event, size, seconds);
    }
  }
  currentRecord()->recordFree(size, seconds);
}

void requestAllocationSampling(bool add) { AllocationTracker::get().addSamplingRequest(add); }

bool isAllocationSamplingActive() { return g_samplingMode.load(std::memory_order_relaxed) != 0; }

}  // namespace ZVT::Memory
