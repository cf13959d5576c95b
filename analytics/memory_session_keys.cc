/*
 * Samples operating-system memory and the tracked heap total, then stores both in the current
 * session metric storage. A snapshot updates one map, where fields of other prefixes survive, and
 * overwrites a set of plain number keys that app and session snapshots share, so those keys hold
 * whichever snapshot wrote last. A process-wide lock covers the read, change and write of the map,
 * and the flush follows its release. The tracked totals take no lock, since they replace whole
 * values.
 */
#include "analytics/memory_session_keys.h"

#include <memory>
#include <string>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/memory_profiling.h"
#include "base/runtime/memory.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT::Memory {

namespace {

using ClientSessionTracker::getValueFromStorage;
using ClientSessionTracker::KeyHandle;
using ClientSessionTracker::setValueInStorage;

// The snapshot maps are read, changed and written back: two snapshots at
// once must not lose each other's fields.
TVQ::Mutex& snapshotMapGuard() {
  // Never destroyed: a snapshot may be taken while the process exits.
  static TVQ::Mutex* const guard = new TVQ::Mutex("MemorySnapshotMapGuard");
  return *guard;
}

long long asKeyValue(uint64_t bytes) { return static_cast<long long>(bytes); }

void recordSnapshot(const KeyHandle<ClientSessionMapFieldContainer>& mapKey,
                    std::string_view prefix) {
  OsMemorySnapshot snapshot;
  sampleOsMemory(snapshot);
  // Both figures are taken before the lock, so threads wait for each other just during the storage
  // work; the order of writes may therefore differ from the order of sampling.
  const uint64_t trackedCpu = getTotalForKind(kMemoryTypeHeap);

  namespace Keys = ClientSessionTracker;
  // Holding the pointer keeps this storage alive for the call even if another becomes current
  // meanwhile.
  const std::shared_ptr<IClientSessionMetricStorage> storage = Keys::getMetricStorage();
  TVQ::UniqueLock<TVQ::Mutex> lock(snapshotMapGuard());
  ClientSessionMapFieldContainer map = getValueFromStorage(*storage, mapKey);
  const std::string name(prefix);
  const auto set = [&](const char* field, uint64_t value) {
    // The prefix "applaunch" gives the field "applaunch/used"; a field already there takes the new
    // value.
    Keys::setMapValue(map, name + field, static_cast<unsigned long long>(value), true);
  };
  set("/used", snapshot.used);
  set("/free", snapshot.free);
  set("/highwater", snapshot.highWater);
  set("/totalknown", trackedCpu);

  setValueInStorage(*storage, Keys::kFreeOsMem, asKeyValue(snapshot.free));
  setValueInStorage(*storage, Keys::kTotalOsMem, asKeyValue(snapshot.total));
  setValueInStorage(*storage, Keys::kUsedOsMem, asKeyValue(snapshot.used));
  setValueInStorage(*storage, Keys::kFreeSwap, asKeyValue(snapshot.freeSwap));
  setValueInStorage(*storage, Keys::kTotalSwap, asKeyValue(snapshot.totalSwap));
  setValueInStorage(*storage, Keys::kUsedSwap, asKeyValue(snapshot.usedSwap));
  setValueInStorage(*storage, Keys::kVmSize, asKeyValue(snapshot.virtualSize));
  setValueInStorage(*storage, Keys::kPeakRss, asKeyValue(snapshot.peakResident));
  // The map goes back under the same lock as its read: unlocking earlier would let this older copy
  // overwrite fields another thread had just added.
  setValueInStorage(*storage, mapKey, map);
  // Released before the flush, so other snapshots need not wait behind it.
  lock.unlock();
  storage->flush({});
}

}  // namespace

void recordAppMemorySnapshot(std::string_view prefix) {
  recordSnapshot(ClientSessionTracker::kAppMemorySnapshot, prefix);
  recordCall("recordAppMemorySnapshot:" + std::string(prefix));
}

void recordSessionMemorySnapshot(std::string_view prefix) {
  recordSnapshot(ClientSessionTracker::kSessionMemorySnapshot, prefix);
  recordCall("recordSessionMemorySnapshot:" + std::string(prefix));
}

void recordMemoryTotals(bool blockingFlush) {
  namespace Keys = ClientSessionTracker;
  const std::shared_ptr<IClientSessionMetricStorage> storage = Keys::getMetricStorage();
  setValueInStorage(*storage, Keys::kCpuMem, asKeyValue(getTotalForKind(kMemoryTypeHeap)));
  setValueInStorage(*storage, Keys::kGpuMem, asKeyValue(getTotalForKind(kMemoryTypeGpu)));
  if (blockingFlush)
    storage->flushBlocking();
  else
    storage->flush({});
}

}  // namespace ZVT::Memory
