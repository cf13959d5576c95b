// Allocation statistics: every allocation and free of the memory layer is
// counted in a record of the calling OS thread (counts, bytes, peak live
// bytes, largest allocation and, when sampled, time spent). Records of all
// threads live in one process-wide table of 128 slots from which merged
// snapshots are taken. The allocation tracker holds the sampling mode (off,
// sampled, every allocation timed) and up to 8 listeners for the
// instrumented path.
//
// A thread adds to its own record alone, each field a relaxed load and
// store (no read-modify-write: there is one writer); readers take the
// table lock and read the fields relaxed, so they may see a record in the
// middle of an update, but no access is a data race.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/spin_mutex.h"

namespace ZVT::Memory {

// Allocator kinds recorded with every event.
enum AllocatorType : uint8_t {
  kAllocatorAllocate = 0,
  kAllocatorReallocate = 1,
  kAllocatorAllocateAligned = 2,
  kAllocatorReallocateAligned = 3,
  kAllocatorUnknown = 4,
  kAllocatorExternalAllocateHeap = 5,
  kAllocatorExternalAllocateGpu = 6,
};

// "Allocate" ... "ExternalAllocateGPU"; 7 and up "ErrorUndefinedAllocator".
const char* getAllocatorTypeName(uint32_t kind);
// Kinds 5 and 6.
bool isExternalAllocatorType(uint32_t kind);

// One statistics record. 32-bit counters and times wrap silently.
struct AllocationStats {
  uint32_t allocations;
  uint32_t frees;
  uint64_t allocatedBytes;
  uint64_t freedBytes;
  uint32_t allocationTime;  // units of 16 ns
  uint32_t freeTime;        // units of 16 ns
  uint32_t peakLive16;      // highest live byte count, in 16-byte units (rounded up)
  uint32_t largest;         // largest allocation (low 32 bits of the size)

  // Counts an allocation of `size` bytes that took `seconds`.
  void recordAllocation(uint64_t size, double seconds) {
    put(allocations, get(allocations) + 1);
    if (seconds != 0) put(allocationTime, get(allocationTime) + toTimeUnits(seconds));
    const uint64_t allocated = get(allocatedBytes) + size;
    put(allocatedBytes, allocated);
    const int64_t live = static_cast<int64_t>(allocated - get(freedBytes));
    if (live > 0) {
      const uint32_t live16 = static_cast<uint32_t>(((live - 1) >> 4) + 1);
      if (live16 > get(peakLive16)) put(peakLive16, live16);
    }
    const uint32_t low = static_cast<uint32_t>(size);
    if (low > get(largest)) put(largest, low);
  }
  // Counts a free of `size` bytes that took `seconds`.
  void recordFree(uint64_t size, double seconds) {
    put(frees, get(frees) + 1);
    if (seconds != 0) put(freeTime, get(freeTime) + toTimeUnits(seconds));
    put(freedBytes, get(freedBytes) + size);
  }
  // Adds `other` in: counts, bytes and times summed, peaks SUMMED (not the
  // maximum), largest the maximum. `other` may be a record its thread is
  // writing.
  void merge(const AllocationStats& other);
  // Zeroes every field; the table also resets records of running threads.
  void reset() {
    put(allocations, 0u);
    put(frees, 0u);
    put(allocatedBytes, uint64_t{0});
    put(freedBytes, uint64_t{0});
    put(allocationTime, 0u);
    put(freeTime, 0u);
    put(peakLive16, 0u);
    put(largest, 0u);
  }

  // A field read or written by one access that other threads may make at
  // the same time (relaxed: a figure, ordering nothing).
  template <typename T>
  static T get(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
  }
  template <typename T>
  static void put(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
  }

  uint32_t getAllocationCount() const { return allocations; }
  uint32_t getFreeCount() const { return frees; }
  uint64_t getAllocatedBytes() const { return allocatedBytes; }
  uint64_t getFreedBytes() const { return freedBytes; }
  uint64_t getLiveBytes() const { return allocatedBytes - freedBytes; }
  uint32_t getLiveCount() const { return allocations - frees; }
  uint64_t getPeakLiveBytes() const { return uint64_t{peakLive16} * 16; }
  uint32_t getLargestAllocation() const { return largest; }
  double getAllocationSeconds() const { return allocationTime * 16e-9; }
  double getFreeSeconds() const { return freeTime * 16e-9; }

  // llround(seconds x 10^9) >> 4, as added to a 32-bit time field.
  static uint32_t toTimeUnits(double seconds);
};

// The event built by every allocation function.
struct AllocationEvent {
  struct Timing {
    double start;
    int32_t weight;
  };
  uint64_t size;
  uint32_t category;  // the current category at construction
  Timing timing;
  uint8_t memoryType;
  uint8_t allocatorKind;
  uint8_t untimed;  // set for external reports

  AllocationEvent(uint8_t kind, uint64_t size, uint8_t type = kMemoryTypeHeap, bool untimed = false)
      : size(size),
        category(getCurrentCategory()),
        timing{0.0, 0},
        memoryType(type),
        allocatorKind(kind),
        untimed(untimed ? 1 : 0) {}
};

// The process-wide table of per-thread records.
class AllocationStatsTable {
 public:
  static constexpr int kSlots = 128;

  constexpr AllocationStatsTable() = default;
  AllocationStatsTable(const AllocationStatsTable&) = delete;
  AllocationStatsTable& operator=(const AllocationStatsTable&) = delete;

  // Merges the retired slots, then claims the lowest free slot (reset);
  // null when all are claimed.
  AllocationStats* claimSlot();
  // Merges the slot into the header and frees it.
  void releaseSlot(AllocationStats* slot);
  // Marks the slot of an ended thread for merging (no lock taken).
  void markRetired(AllocationStats* slot);
  // Merges every retired slot into the header and frees it. Caller holds
  // the lock.
  void mergeRetired();

  // A merged record of the header and every claimed slot.
  AllocationStats snapshot();
  // Resets the header and every claimed slot.
  void reset();
  // snapshot() and reset() in one pass under one lock: what a thread adds
  // between the two is not lost to both.
  AllocationStats takeSnapshot();

 private:
  // Each slot on its own cache line: every thread writes its slot on each
  // allocation, and neighbours sharing a line would stall each other.
  struct alignas(64) Slot {
    AllocationStats stats;
  };

  int indexOf(const AllocationStats* slot) const {
    return static_cast<int>(reinterpret_cast<const Slot*>(slot) - slots_);
  }

  AllocationStats header_{};
  Slot slots_[kSlots]{};
  uint64_t used_[2]{};
  std::atomic<uint8_t> dirty_[kSlots]{};
  // "ContainerListGuard". A thread's first allocation claims a slot under
  // it, inside the allocation path, so it never parks: parking there could
  // move the routine to another OS thread halfway through setting up that
  // thread's record.
  std::mutex guard_;
};

AllocationStatsTable& getGlobalAllocationStats();
AllocationStats snapshotAllocationStats(AllocationStatsTable& table);
void resetAllocationStats(AllocationStatsTable& table);
// The merged record, the table reset in the same pass.
AllocationStats takeAllocationStats(AllocationStatsTable& table);

// The allocation tree the profiler's allocation view draws: a node per
// allocation site with its figures and children. This memory layer keeps
// no tree (it counts per thread and per category, not per site), so there
// is no root and no totals, and the refresh steps have nothing to do.
struct AllocationNode {
  const char* name;
  uint64_t objectCount;
  uint64_t objectSize;
  uint64_t allocationCount;
  uint64_t freeCount;
  uint64_t totalAllocated;
  uint32_t childCount;
  AllocationNode** children;
};
struct AllocationTotals {
  uint64_t allocations;
  uint64_t blocks;
  uint64_t bytes;
  uint64_t frees;
};
// Null: there is no tree.
const AllocationNode* getAllocationTreeRoot();
// Null: there are no tree totals.
const AllocationTotals* getAllocationTotals();
// The text of a node's box for metric 0-4: empty.
const char* getAllocationNodeName(const AllocationNode* node, int metric);
// Bring the tree (and its totals) up to date, and clear its statistics:
// nothing to do.
void refreshAllocationTree();
void refreshAllocationTotals();
void clearAllocationStatistics();

namespace detail {
// The calling OS thread's record in use; null until its first use.
extern __thread AllocationStats* t_currentStats __attribute__((tls_model("local-exec")));
// First use on a thread: claims a slot (or keeps the local record).
AllocationStats* setUpThreadStats();
}  // namespace detail

// The calling thread's record: its claimed slot, or its local record when
// no slot could be claimed (then never merged, lost at thread end).
inline AllocationStats* getCurrentAllocationStats() {
  AllocationStats* record = detail::t_currentStats;
  if (__builtin_expect(record == nullptr, 0)) record = detail::setUpThreadStats();
  return record;
}
// Record into the calling thread's record with 0 seconds.
inline void recordAllocationUntimed(const AllocationEvent& event, uint64_t size) {
  (void)event;
  getCurrentAllocationStats()->recordAllocation(size, 0);
}
inline void recordFreeUntimed(const AllocationEvent& event, uint64_t size) {
  (void)event;
  getCurrentAllocationStats()->recordFree(size, 0);
}

// Observer of the instrumented path.
class IAllocationListener {
 public:
  virtual ~IAllocationListener() = default;
  // Called once, with a snapshot of the global table, before registration.
  virtual void onAttach(const AllocationStats& snapshot) = 0;
  virtual void onAllocateBegin(const AllocationEvent& event) = 0;
  virtual void onAllocateEnd(const AllocationEvent& event, uint64_t size, double seconds) = 0;
  virtual void onFreeBegin(const AllocationEvent& event) = 0;
  virtual void onFreeEnd(const AllocationEvent& event, uint64_t size, double seconds) = 0;
};

// The process-wide tracker: sampling mode and listeners.
class AllocationTracker {
 public:
  static constexpr int kMaxListeners = 8;

  struct Sampling {
    TVQ::Mutex guard{"UpdateAllocPMGuard"};
    int32_t basicRequests = 0;
    int32_t timedRequests = 0;
  };

  AllocationTracker() = default;
  AllocationTracker(const AllocationTracker&) = delete;
  AllocationTracker& operator=(const AllocationTracker&) = delete;

  // The process tracker, made on first use.
  static AllocationTracker& get();
  Sampling& getSampling() { return sampling_; }

  // Add (true) or remove (false) one request; the mode becomes 2 with timed
  // requests, else 1 with basic requests, else 0.
  void addSamplingRequest(bool add);
  void addTimedSamplingRequest(bool add);
  // 0 off, 1 sampled, 2 every allocation timed.
  uint8_t getSamplingMode() const;

  // Passes a snapshot of the global table to onAttach, then appends the
  // listener when fewer than 8 are registered. False for null or full.
  bool addListener(IAllocationListener* listener);
  // Appends without the snapshot.
  bool registerListener(IAllocationListener* listener);

  // Instrumented path for callers that time their allocations.
  void beginAllocation(AllocationEvent& event);
  void endAllocation(AllocationEvent& event, uint64_t size);
  void beginFree(AllocationEvent& event);
  void endFree(AllocationEvent& event, uint64_t size);

 private:
  void updateMode();
  void startTiming(AllocationEvent& event, uint32_t count);
  static double elapsed(const AllocationEvent& event);

  std::atomic<uint64_t> listenerCount_{0};
  std::atomic<IAllocationListener*> listeners_[kMaxListeners]{};
  ZVT::SpinMutex listenerLock_;
  Sampling sampling_;
};

// addSamplingRequest on the process tracker.
void requestAllocationSampling(bool add);
// The sampling mode is not 0 (peak tracking of the heap walks follows it).
bool isAllocationSamplingActive();

}  // namespace ZVT::Memory
