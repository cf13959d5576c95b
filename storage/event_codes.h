// The storage layer's numbered events: one process-wide counter per code,
// incremented from any thread (SQLite's callbacks included), never reset,
// logged at shutdown and sent with the rolling statistics.
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFINT(ZvtStorageSQLiteL2MissCap)

namespace ZVT::ZvtStorage {

// Codes 2, 5 and 69 are raised nowhere; 0 is only ever reported, never
// counted.
enum StorageEventCode : uint32_t {
  kEventInitFinished = 0,
  kEventTempFileCacheCreateFailed = 1,
  kEventSqliteOpenFailed = 3,
  kEventSqliteOpenFailedAfterReset = 4,
  kEventOpenCountIncrementFailed = 6,
  kEventLowDiskSpace = 7,
  kEventSqliteOutOfMemory = 8,
  kEventFileCacheDirectoriesFailed = 9,
  kEventRenameFailedFirstAttempt = 10,
  kEventRenameAndCopyFailed = 11,
  kEventSqliteOtherError = 12,
  kEventSqliteCorrupt = 13,
  kEventSqliteDiskFull = 14,
  kEventSqliteIoError = 15,
  kEventSqliteBusy = 16,
  kEventSqliteWalRecovered = 17,
  kEventSqliteWarning = 18,
  kEventSqliteMisuse = 19,
  kEventAvailableSpaceFailed = 20,
  kEventOversizedDatabaseDeleted = 21,
  kEventSlowStatement = 22,
  kEventSlowExec = 23,
  kEventSlowCheckpoint = 24,
  kEventCheckpointBusy = 25,
  kEventCheckpointFailed = 26,
  kEventCheckpointLocked = 27,
  kEventCheckpointFull = 28,
  kEventPermFileCacheCreateFailed = 29,
  kEventInlineSizeMismatch = 30,
  kEventExternalSizeMismatch = 31,
  kEventEmergencyRemoval = 32,
  kEventOrphansRemoved = 33,
  kEventEmptyDirectoryPath = 34,
  kEventWrittenSizeMismatch = 35,
  kEventSlowRead = 36,
  kEventSlowWrite = 37,
  kEventSlowFileWrite = 38,
  kEventExternalContentMissing = 39,
  kEventStrayWalDeleted = 40,
  kEventDirectoryCreatedBySpaceQuery = 41,
  kEventSubdirectoryFailed = 42,
  kEventTempFileCreateFailed = 43,
  kEventWriteFailed = 44,
  kEventCloseFailed = 45,
  kEventWaitedForInit = 46,
  kEventSessionFileCacheCreateFailed = 47,
  kEventSqliteGenericError = 48,
  kEventBeginFailed = 49,
  kEventRolledBack = 50,
  kEventCommitFailed = 51,
  kEventExecFailed = 52,
  kEventPrepareFailed = 53,
  kEventBindFailed = 54,
  kEventStepBusy = 55,
  kEventStepFailed = 56,
  kEventColumnWithoutStatement = 57,
  kEventFinalizeFailed = 58,
  kEventResetFailed = 59,
  kEventShortBlobRead = 60,
  kEventSelfTestFailed = 61,
  kEventHitListOverflow = 62,
  kEventSqliteReadError = 63,
  kEventSqliteWriteError = 64,
  kEventWriteSkippedLowDisk = 65,
  kEventPageSizeChanged = 66,
  kEventSlowAllocation = 67,
  kEventSlowRelease = 68,
  kEventPinDatabaseOpenFailed = 70,
};

inline constexpr uint32_t kStorageEventCodeCount = 71;

// Adds 1 and returns the new value. Code 39 stops at
// DFIntZvtStorageSQLiteL2MissCap when that is not 0 (the value is returned
// unchanged). A code of 71 or more counts nothing and gives 0.
uint32_t incrementEventCounter(uint32_t code);
// The counter's value; 0 for a code of 71 or more.
uint32_t getEventCount(uint32_t code);
// The sum of all 71 counters, wrapping at 32 bits.
uint32_t getTotalEventCount();

}  // namespace ZVT::ZvtStorage
