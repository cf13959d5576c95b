// The capacity arithmetic of the storage cleanup thread: how large the store
// may grow, and how far one cleanup trims it. The thread itself is part of
// the storage subsystem (zvt_storage.h).
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(ZvtStorageCapacityFixedMB)
ZVT_DECLARE_DFINT(ZvtStorageCapacityHighMB)
ZVT_DECLARE_DFINT(ZvtStorageCapacityLowMB)
ZVT_DECLARE_DFINT(ZvtStorageHighCapacityThresholdGB)
ZVT_DECLARE_FINT(ZvtStorageCleanupThreadStackSizeBytes)
ZVT_DECLARE_DFINT(ZvtStoragePeriodicCleanupIntervalSec)
ZVT_DECLARE_DFINT(ZvtStorageMinAvailableSpaceBeforeCleanupThresholdMB)
ZVT_DECLARE_DFINT(ZvtStorageMinAvailableSpaceBeforeCleanupMB)
ZVT_DECLARE_DFFLAG(ZvtStorageCleanupBeforeCleanupTelemetry)
ZVT_DECLARE_FINT(ZvtStorageCleanupDelaySeconds)
ZVT_DECLARE_DFINT(ZvtStorageTelemetryTriggerInterval)
ZVT_DECLARE_FINT(ZvtStorageThrottleFindAndRemoveOrphanedFilesHundredthsPercent)
ZVT_DECLARE_FINT(ZvtStorageFindAndRemoveOrphanedFilesMinDurationMS)
ZVT_DECLARE_FINT(ZvtStorageThrottleOrphanedHundredthsPercent)
ZVT_DECLARE_DFINT(ZvtStorageDeleteTailWhenReachedPercentMaxCapacity)
ZVT_DECLARE_FFLAG(ZvtStorageRemoveOldCache)
ZVT_DECLARE_DFINT(ZvtStorageAvailableDiskSpaceTriggerMB)
ZVT_DECLARE_DFINT(ZvtStorageCleanupOldCacheChunkSizeMB)
ZVT_DECLARE_DFINT(ZvtStorageDBCleanTargetPercentMaxCapacity)
ZVT_DECLARE_DFINT(ZvtStorageMinimumCleanupChunkMB)

namespace ZVT::ZvtStorage {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// The capacity limit from the flags; `cacheDirectoryAvailableBytes` is the
// free space of the cache folder (all ones when unknown), consulted only
// when the high and low limits differ.
uint64_t capacityFromFlags(uint64_t cacheDirectoryAvailableBytes);

// One cleanup's decision over the store's size and the free disk space.
struct CleanupPlan {
  bool needed = false;  // over capacity or short of free space
  int32_t reason = 0;   // 0 over capacity, 1 disk short, 2 both
  uint64_t cleanTarget = 0;
  uint64_t deficit = 0;
  uint64_t chunk = 0;
  uint64_t target = 0;  // the size to trim the store to
};

// Equal to the capacity is allowed; an unknown free space (all ones) is
// never short.
CleanupPlan planCleanup(uint64_t currentBytes, uint64_t availableBytes,
                        uint64_t desiredAvailableBytes, uint64_t maxCapacity,
                        int64_t cleanTargetPercent, uint64_t minimumChunk);

}  // namespace ZVT::ZvtStorage
