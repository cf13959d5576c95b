// The capture library's flat interface: free functions whose names begin
// with Kz, over opaque handles, with C linkage so that hosts can reach them
// by name.
//
// Conventions shared by every function here:
// - a null handle is accepted and gives 0, false or null;
// - a session marked invalidated is refreshed first by every function that
//   reads captures, records or record values;
// - lists come back as KzArray values (released with KzReleaseArray);
//   single ids as u32 with 0 for none;
// - the byte size of the last returned value is read with KzGetLastSize.
// Nothing here raises or logs; every capture byte is outside input.
#pragma once

#include <cstdint>

namespace QDMX {
class IDataContext;
class ContainerContext;
struct ExternalIOCallbacks;
}  // namespace QDMX

// One opened capture container (reading side).
struct KzSession;
// A reference-counted array of u32 words in which sessions hand out lists.
struct KzArray;

// callback(user, changed cache-half ids, count): 0 capture-wide values,
// 1 metadata.
using KzChangeCallback = void (*)(void* user, const uint32_t* setIds, uint64_t count);
// callback(user, code): 1 invalidated, selection changed or new data;
// 3 the container was reloaded in full.
using KzNotifyCallback = void (*)(void* user, uint32_t code);

extern "C" {

// ---- sessions and records

// Creation. The indexed forms try the container's index before scanning
// all chunks; both forms verify every table and keep the scan's limits.
KzSession* KzCreateSession(QDMX::IDataContext* dataContext, uint32_t cacheBytes);
KzSession* KzCreateIndexedSession(QDMX::IDataContext* dataContext, uint32_t cacheBytes);
KzSession* KzCreateSessionFromIO(const QDMX::ExternalIOCallbacks* table, void* user,
                                 uint32_t cacheBytes);
KzSession* KzCreateIndexedSessionFromIO(const QDMX::ExternalIOCallbacks* table, void* user,
                                        uint32_t cacheBytes);
KzSession* KzCreateSessionFromBuffer(const void* data, uint32_t size);
KzSession* KzCreateIndexedSessionFromBuffer(const void* data, uint32_t size);
KzSession* KzCreateSessionFromFile(const char* path, uint32_t cacheBytes);
KzSession* KzCreateIndexedSessionFromFile(const char* path, uint32_t cacheBytes);
KzSession* KzCreateSessionFromHost(void* user, uint32_t flag, uint32_t cacheBytes);
KzSession* KzCreateIndexedSessionFromHost(void* user, uint32_t flag, uint32_t cacheBytes);

// Life cycle and state.
bool KzDestroySession(KzSession* session);
bool KzRefreshSession(KzSession* session);
bool KzRefreshIfInvalidated(KzSession* session);
void KzInvalidateSession(KzSession* session);
void KzRequestFullReload(KzSession* session);
void KzSetChangeCallback(KzSession* session, KzChangeCallback callback, void* user);
void KzSetNotifyCallback(KzSession* session, KzNotifyCallback callback, void* user);
QDMX::ContainerContext* KzGetContainer(KzSession* session);
uint32_t KzGetLastSize(KzSession* session);
bool KzIsContainerValid(KzSession* session);
uint32_t KzGetContainerVersion(KzSession* session);
uint32_t KzGetVersion();
uint32_t KzGetInterfaceVersion();
bool KzLockSession(KzSession* session);
bool KzUnlockSession(KzSession* session);

// Captures and records.
uint32_t KzGetCaptureCount(KzSession* session);
KzArray* KzGetCaptures(KzSession* session);
const void* KzGetCaptureInfo(KzSession* session, KzArray* captures, uint32_t index);
uint32_t KzGetRecordCount(KzSession* session, uint32_t captureIndex);
KzArray* KzGetRecords(KzSession* session, uint32_t captureIndex);
const void* KzGetRecordInfo(KzSession* session, KzArray* records, uint32_t index);
bool KzSelectCapture(KzSession* session, uint32_t captureIndex);
bool KzSelectRecord(KzSession* session, uint32_t recordIndex);

// Arrays.
uint32_t KzGetArrayCount(KzArray* array);
void KzReleaseArray(KzArray* array);
uint32_t KzGetArrayValue(KzSession* session, KzArray* array, uint32_t index);

// Caches.
void KzConfigureCaches(KzSession* session, bool tableCaching, bool tables, bool arrays,
                       bool scalars);
void KzClearCaches(KzSession* session);

// Metadata and capture-wide tables: the size-prefixed table, its length in
// KzGetLastSize; null when missing or when it fails verification.
const void* KzGetGroup(KzSession* session, uint32_t groupId);
const void* KzGetTimer(KzSession* session, uint32_t timerId);
const void* KzGetCounter(KzSession* session, uint32_t counterId);
const void* KzGetThread(KzSession* session, uint32_t threadId);
const void* KzGetCaptureText(KzSession* session);
const void* KzGetFrame(KzSession* session, uint32_t frameNumber);
const void* KzGetTickInfo(KzSession* session);

// Lists.
KzArray* KzGetTimerIds(KzSession* session);
KzArray* KzGetCounterIds(KzSession* session);
KzArray* KzGetThreadIds(KzSession* session);
KzArray* KzGetCounterSamples(KzSession* session, uint32_t counterId);
KzArray* KzGetLabelSegments(KzSession* session);
KzArray* KzGetFrameValues(KzSession* session);
KzArray* KzGetFrameTimes(KzSession* session);

// Scalars.
uint32_t KzGetGroupCount(KzSession* session);
uint32_t KzGetGpuThreadId(KzSession* session);
uint32_t KzGetFirstFrame(KzSession* session);
uint32_t KzGetLastFrame(KzSession* session);
uint32_t KzGetCounterCount(KzSession* session);
const void* KzGetLastCounterSample(KzSession* session, uint32_t counterId);

// Array element decoding into 16-byte entries.
const void* KzGetArrayU64Entry(KzSession* session, KzArray* array, uint32_t index);
const void* KzGetArrayF64Entry(KzSession* session, KzArray* array, uint32_t index);
const void* KzGetLastArrayF64Entry(KzSession* session, KzArray* array);
const void* KzFindArrayF64Entry(KzSession* session, KzArray* array, uint32_t key);

// ---- end of sessions and records

// ---- labels

const void* KzGetLabelSegment(KzSession* session, KzArray* segments, uint32_t index);
const char* KzGetLabel(KzSession* session, uint32_t low, uint32_t high, uint32_t* length);
const char* KzGetLabelAt(KzSession* session, const uint64_t* address, uint32_t* length);
const char* KzGetEntryLabel(KzSession* session, uint32_t low, uint32_t high, uint32_t* length);
const char* KzGetEntryLabelAt(KzSession* session, const uint64_t* entry, uint32_t* length);
uint32_t KzGetLabelPageSize();
uint64_t KzGetLabelPage(uint64_t address);
uint64_t KzGetLabelBlock(uint64_t address);
void KzSetLabelCaching(KzSession* session, bool on);
void KzClearLabelCache(KzSession* session);

// ---- end of labels

// ---- name queries

// Patterns: alternatives separated by '|'; '*' any run of characters, '?'
// and '#' exactly one character. `matchCase` true compares exactly, false
// ignores case. Counter patterns are '/'-separated paths: a leading '/'
// anchors at the top level, a segment '**' stands for any number of
// levels, a trailing '$' keeps leaves only. Single-id forms give the first
// match or 0; array forms every match (an id once per alternative it
// matches).
uint32_t KzFindGroupId(KzSession* session, const char* pattern, bool matchCase);
KzArray* KzFindGroupIds(KzSession* session, const char* pattern, bool matchCase);
uint32_t KzFindTimerId(KzSession* session, const char* pattern, bool matchCase);
KzArray* KzFindTimerIds(KzSession* session, const char* pattern, bool matchCase);
uint32_t KzFindThreadId(KzSession* session, const char* pattern, bool matchCase);
KzArray* KzFindThreadIds(KzSession* session, const char* pattern, bool matchCase);
uint32_t KzFindCounterId(KzSession* session, const char* pattern, bool matchCase);
KzArray* KzFindCounterIds(KzSession* session, const char* pattern, bool matchCase);
KzArray* KzGetTimerIdsByGroupNames(KzSession* session, const char* pattern, bool matchCase);
KzArray* KzGetTimerIdsByGroup(KzSession* session, uint32_t groupId);

// ---- end of name queries

// ---- event iterator

// Walks a session's log entries frame by frame, thread block by thread
// block, as events; see kz_event_iterator.cc for the option table.
struct KzEventIterator;

// The current event (valid until the next call on the iterator).
struct KzEvent {
  uint8_t begun;
  uint8_t finished;
  uint32_t openScopes;
  uint8_t underflow;
  uint8_t overflow;
  uint8_t wasOverflow;
  uint64_t previousTick;
  uint32_t frameNumber;
  uint32_t profilerFrame;
  uint64_t frameReference;
  uint32_t threadId;
  uint8_t isGpuThread;
  uint8_t discontinuity;
  uint8_t firstOfFrame;
  uint8_t firstOfBlock;
  uint64_t entryReference;
  uint32_t timerId;
  uint64_t tick;
  uint64_t gpuTick;
  uint32_t entryType;
  uint32_t extendedType;
  uint8_t isContinuation;
  uint8_t isEnter;
  uint8_t isLeave;
  uint8_t isLabel;
  uint8_t isExtended;
  uint8_t isThreadEnd;
  uint8_t isFrameBegin;
};

// One open scope of a thread (184 bytes; step by
// KzEventIteratorGetScopeRecordSize).
struct KzScopeRecord {
  uint32_t frameNumber;
  uint32_t timerId;
  uint64_t entryReference;
  uint64_t enterTick;
  uint64_t clippedEnterTick;
  uint64_t reserved[2];
  uint64_t labels[16];
  uint8_t labelCount;
};

// Scope records a thread state holds; deeper scopes are counted only.
#define KZ_MAX_SCOPES 50

struct KzThreadState {
  uint32_t openScopes;
  int32_t depth;
  int32_t minDepth;
  uint8_t underflow;
  uint8_t overflow;
  uint8_t previousOverflow;
  uint64_t previousTick;
  KzScopeRecord scopes[KZ_MAX_SCOPES];
};

KzEventIterator* KzEventIteratorCreate(KzSession* session);
void KzEventIteratorDestroy(KzEventIterator* iterator);
bool KzEventIteratorNext(KzEventIterator* iterator);
void KzEventIteratorReset(KzEventIterator* iterator);
void KzEventIteratorSetFrameRange(KzEventIterator* iterator, uint32_t first, uint32_t last);
void KzEventIteratorUseDefaultOptions(KzEventIterator* iterator, bool useDefault);
void* KzEventIteratorGetOptionsBuffer(KzEventIterator* iterator, uint32_t size);
const KzEvent* KzEventIteratorGetEvent(KzEventIterator* iterator);
const KzThreadState* KzEventIteratorGetThreadState(KzEventIterator* iterator, uint32_t threadId);
const KzScopeRecord* KzEventIteratorGetScope(KzEventIterator* iterator, uint32_t threadId,
                                             uint32_t index);
const KzScopeRecord* KzEventIteratorGetCurrentScope(KzEventIterator* iterator, uint32_t index);
uint32_t KzEventIteratorGetScopeRecordSize(KzEventIterator* iterator);
const uint64_t* KzEventIteratorGetEntryWord(KzEventIterator* iterator, uint32_t index);
const uint64_t* KzEventIteratorGetEntry(KzEventIterator* iterator);
uint32_t KzEventIteratorGetEntryWordCount(KzEventIterator* iterator);
uint32_t KzEventIteratorGetEntryHalf(KzEventIterator* iterator, uint32_t index, uint32_t half);
const uint64_t* KzEventIteratorGetExtendedInfo(KzEventIterator* iterator, uint32_t* extendedType,
                                               uint32_t* units, uint32_t* stringFlag);
const char* KzEventIteratorGetLabelText(KzEventIterator* iterator, uint32_t* length);
const uint64_t* KzEventIteratorGetLabelAddress(KzEventIterator* iterator);
uint32_t KzEventIteratorGetScopeLabelCount(KzEventIterator* iterator, uint32_t threadId,
                                           uint32_t index);
const uint64_t* KzEventIteratorGetScopeLabel(KzEventIterator* iterator, uint32_t threadId,
                                             uint32_t index, uint32_t labelIndex);
uint32_t KzEventIteratorGetEventScopeLabelCount(KzEventIterator* iterator);
const uint64_t* KzEventIteratorGetEventScopeLabel(KzEventIterator* iterator, uint32_t labelIndex);

// ---- end of event iterator

// ---- counter iterator

// Walks the counter tree depth-first from every top-level counter, or from
// the counters an options table names.
struct KzCounterIterator;

// The counter visited (owned by the iterator).
struct KzCounterNode {
  uint8_t started;
  uint8_t finished;
  uint32_t counterId;
  uint32_t parentId;
  uint32_t depth;
  uint32_t depthBelowStart;
  uint32_t startDepth;
  uint32_t siblingIndex;
  uint8_t isLeaf;
  uint8_t depthChanged;
  uint8_t pathTruncated;
};

// Ids a path holds, from the top-level ancestor down.
#define KZ_COUNTER_PATH_LENGTH 20

KzCounterIterator* KzCounterIteratorCreate(KzSession* session);
void KzCounterIteratorDestroy(KzCounterIterator* iterator);
void KzCounterIteratorUseDefaultOptions(KzCounterIterator* iterator, bool useDefault);
void* KzCounterIteratorGetOptionsBuffer(KzCounterIterator* iterator, uint32_t size);
bool KzCounterIteratorNext(KzCounterIterator* iterator);
void KzCounterIteratorReset(KzCounterIterator* iterator);
const KzCounterNode* KzCounterIteratorGetNode(KzCounterIterator* iterator);
const uint32_t* KzCounterIteratorGetPath(KzCounterIterator* iterator, uint32_t* count);
uint32_t KzCounterIteratorGetPathId(KzCounterIterator* iterator, uint32_t index);

// ---- end of counter iterator

// ---- host control

// The process's one control link to a host that records captures. It does
// not exist until KzEnableControl(true) creates it; KzEnableControl(false)
// and the process's exit destroy it. Its transport is the built-in one,
// which answers nothing, until a host installs another in its callbacks
// (LibKZ::SetControlLinkCallbacks).
//
// on: creates the link when there is none, then runs the version
// handshake (its outcome is kept, not returned); off: destroys the link.
// Always true.
bool KzEnableControl(bool on);
// True without a link; else whether the handshake found the versions
// compatible.
bool KzIsControlCompatible();
// True without a link, or when the host's status word from the handshake
// is 0.
bool KzIsHostAvailable();
// True without a link; else whether the versions are compatible and the
// host's status word is 0.
bool KzIsHostReady();

// The senders: false without a link; otherwise each sends its one command
// and is true only when the reply is exactly one byte that is not 0. A
// given session is marked for a full reload and invalidated first, since
// the command changes what the host writes into its container.
bool KzSendControl10(KzSession* session, bool on);     // profiling on or off
bool KzSendControl20(bool on);                         // the same, second form
bool KzSendControl30(bool on);                         // display on or off
bool KzSendControl40(KzSession* session, uint32_t n);  // live frames per half
// Snapshot of the live capture: slot, unused word, output mode.
bool KzSendControl50(uint32_t slot, uint32_t unused, uint32_t mode);
bool KzSendControl60(uint32_t slot);                       // release a slot
bool KzSendControl70(KzSession* session, uint32_t count);  // record frames (i32)
// Starts a file stream named with `length` characters of `name` (none when
// 0; false for a null name with a length) into `slot` (0 for none).
bool KzSendControl10001(const char* name, uint32_t length, uint32_t slot);
bool KzSendControl10002();                        // stop the stream
bool KzSendControl10003(uint32_t slot, bool on);  // the slot's stream bit
// The host's 28-byte stream status record, valid until the next command;
// null without a link or unless the reply is exactly 28 bytes, 4-byte
// aligned.
const void* KzSendControl10004();
bool KzSendControl10006(uint32_t slot);   // start a memory stream into a slot
bool KzSendControl10007(uint32_t value);  // the live capture's 0/1 option

// ---- end of host control

}  // extern "C"
