// Thread logs: every thread that records timings owns a ring of 64-bit
// log entries that only it writes (the "GPU" log excepted, which every
// thread issuing GPU timers writes) and that the flip, the dumps and the
// capture stream read under the profiler mutex.
//
// An entry holds its type in bits 63-61, a timer index + 1 (or another
// small index) in bits 60-48 and a 48-bit tick or payload in bits 47-0.
// A writer stores the entry and then publishes the new put with a release
// store; readers load put with acquire and read the entries below it.
//
// The optional memory target sizes every log (and the label buffer) from
// one budget and resizes them between frames. While it is in force,
// writers and the resizer exclude each other through each log's busy byte
// (writers never wait: a writer that finds the byte taken, or the gate at
// "resizing", drops its entry).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/tasks/profiler.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"

namespace ZVT::Profiler::Core {

constexpr uint32_t kMaxThreadLogs = 128;
static_assert(kMaxThreadLogs == kFrameLogSlots, "frame records keep a position per log slot");

// Entry types (bits 63-61). Labels (3), label literals (5) and extended
// entries (6) are written by profiler/core/labels.h, which names them.
constexpr uint64_t kEntryTypeLeave = 0;
constexpr uint64_t kEntryTypeEnter = 1;
constexpr uint64_t kEntryTypeMeta = 2;
constexpr uint64_t kEntryTypeGpuTimestamp = 4;

constexpr uint64_t kEntryPayloadMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kEntryIndexMask = 0x1FFF;

inline constexpr uint64_t makeLogEntry(uint64_t type, uint64_t index, uint64_t payload) {
  return (type << 61) | ((index & kEntryIndexMask) << 48) | (payload & kEntryPayloadMask);
}
inline constexpr uint64_t logEntryType(uint64_t entry) { return entry >> 61; }
inline constexpr uint32_t logEntryIndex(uint64_t entry) {
  return static_cast<uint32_t>((entry >> 48) & kEntryIndexMask);
}
inline constexpr uint64_t logEntryPayload(uint64_t entry) { return entry & kEntryPayloadMask; }

// Size classes of registration.
enum ThreadLogClass : int {
  kThreadLogMini = 0,
  kThreadLogSmall = 1,
  kThreadLogNormal = 2,
  kThreadLogLarge = 3
};
// Default capacity in entries and memory-target weight of a class (any
// other value is NORMAL).
uint32_t threadLogDefaultCapacity(int sizeClass);
uint8_t threadLogWeight(int sizeClass);

constexpr uint32_t kGpuStagingBytes = 1u << 20;  // a log's GPU buffer, when present
constexpr uint32_t kPendingReleases = 256;

}  // namespace ZVT::Profiler::Core

// The logs sit side by side in one table. The first cache line holds what
// a writer reads and writes on every entry and starts the log, so that no
// neighbouring slot's writer and none of the flip's per-frame scratch share
// it: eight threads writing their own logs then keep their lines to
// themselves (the flip touches it only for put and get).
struct alignas(64) MicroProfileThreadLog {
  // The ring: allocated (zeroed pages) on the first write and published
  // with release, so a reader under the mutex that sees it sees zeroes or
  // entries.
  std::atomic<uint64_t*> buffer;
  std::atomic<uint32_t> put;  // next position to write; release after the entry
  std::atomic<uint32_t> get;  // oldest position still reserved (the flip moves it)
  std::atomic<uint8_t> busy;  // taken by a writer or the resizer while the target is in force
  uint8_t weight;             // share of the memory target; 0: never resized (the GPU log)
  uint8_t gpuTimersAllowed;
  uint32_t capacity;  // entries
  uint32_t isGpuLog;
  uint64_t* gpuBuffer;  // entries staged for the GPU log (a GPU layer's)
  uint32_t gpuPut;
  uint32_t gpuSubmitStart;
  uint32_t gpuOpen;
  void* gpuContext;
  uint64_t threadId;
  uint32_t serial;  // the count of logs ever created when this one was
  uint32_t slot;
  // The flip's per-frame state of this log, on lines of its own.
  alignas(64) ZVT::Profiler::Core::FlipStack flipStack;  // the flip's scratch
  uint64_t groupTotals[ZVT::Profiler::Core::kMaxGroups];
  uint64_t lastAggregateGroupTotals[ZVT::Profiler::Core::kMaxGroups];
  char name[ZVT::Profiler::Core::kNameMaxLength + 1];
};

// --- Writing -----------------------------------------------------------------------

// Writes one entry (false when it was dropped: the ring full, which raises
// the overflow indicator to 100, or the memory target resizing). Allocates
// the ring on first use.
bool MicroProfileLogPut(MicroProfileThreadLog* log, uint64_t entry);
// Writes `count` words as one entry: all of them or none, put advanced
// once.
bool MicroProfileLogPutWords(MicroProfileThreadLog* log, const uint64_t* words, uint32_t count);

// --- The calling thread's log ------------------------------------------------------

// The slot of the hosting OS thread that holds its log pointer (kernel
// routines share their worker's).
MicroProfileThreadLog** MicroProfileGetThreadLogSlot();
MicroProfileThreadLog* MicroProfileGetCurrentThreadLog();
void MicroProfileSetCurrentThreadLog(MicroProfileThreadLog* log);

// The "GPU" log (made at initialisation, never released).
MicroProfileThreadLog* MicroProfileGetGpuLog();
// The 128 slot pointers (null: free). Read under the profiler mutex.
MicroProfileThreadLog* const* MicroProfileThreadLogs();
// Logs ever created (the serial source).
uint32_t MicroProfileThreadLogSerial();

// --- Registration ------------------------------------------------------------------

// Gives the calling OS thread a log when it has none; null name registers
// "<Unknown>" with class MINI. The thread-buffer overrides (FString
// KzThreadBufferOverrides) may replace the class.
void MicroProfileRegisterThread(const char* name, int sizeClass);
// Releases the calling thread's log: its buffers wait for the next flip.
void MicroProfileUnregisterThread();
// A log in the first free slot (null when all 128 are used). Under the
// profiler mutex.
MicroProfileThreadLog* MicroProfileCreateThreadLog(const char* name, int sizeClass);
// Makes the "GPU" log (class LARGE, weight 0, thread id 0); the
// profiler's initialisation calls it.
void MicroProfileInitThreadLogs();
// Frees every buffer released since the last call (the flip calls it).
void MicroProfileFreePendingReleases();
// Buffers waiting for MicroProfileFreePendingReleases.
uint32_t MicroProfilePendingReleaseCount();

// The override class for `name` from an override text, or -1 when no entry
// matches. Entries "name,CLASS" separated by ";"; a name ending in "*" is
// a prefix; parsing stops at the first entry without ",".
int MicroProfileMatchThreadBufferOverride(const char* overrides, const char* name);
// Forgets the parsed overrides (tests change the flag).
void MicroProfileResetThreadBufferOverrides();

// --- Writers -----------------------------------------------------------------------

// The tick written (tick -1: now), or -1 when nothing was (GPU: 0 when
// written).
int64_t MicroProfileEnter(MicroProfileTimerToken token, int64_t tick);
void MicroProfileLeave(MicroProfileTimerToken token, int64_t enterTick, int64_t tick);
// A meta entry when the effective column flags request meta counter
// `index` (tokenType 1 writes into the GPU log).
void MicroProfileMetaUpdate(uint32_t index, uint32_t count, uint32_t tokenType);

uint32_t MicroProfileGetThreadLogCapacity(const MicroProfileThreadLog* log);

// Ring positions from start to end as linear ranges ({begin, end} pairs):
// one, two or none. Returns how many.
struct MicroProfileRange {
  uint32_t begin;
  uint32_t end;
};
uint32_t MicroProfileSplitRange(uint32_t end, uint32_t start, MicroProfileRange ranges[2],
                                uint32_t capacity);

// --- GPU -----------------------------------------------------------------------------

void MicroProfileSetThreadGpuTimers(bool value);
void MicroProfileSetThreadGpuContext(void* context);
void MicroProfileGpuBegin(void* context);
uint64_t MicroProfileGpuEnd();
void MicroProfileGpuSubmit(uint64_t packed);

// The hooks a GPU layer sets (none in this system).
struct MicroProfileGpuHooks {
  int32_t (*insertTimeStamp)(void* context);  // query index or -1
  uint64_t (*getTimeStamp)(int32_t query);
  uint64_t (*ticksPerSecond)();
  int32_t (*flip)();  // the frame's query or -1
  bool (*tickReference)(int64_t* cpu, int64_t* gpu);
  void (*shutdown)(void* a, void* b);
};
void MicroProfileSetGpuHooks(const MicroProfileGpuHooks& hooks);
int32_t MicroProfileGpuInsertTimeStamp(void* context);
uint64_t MicroProfileGpuGetTimeStamp(int32_t query);  // -1 for query -1 or no hook
int32_t MicroProfileGpuFlip();
bool MicroProfileGpuTickReference(int64_t* cpu, int64_t* gpu);
// Calls the shutdown hook and clears all six; nothing without one.
void MicroProfileGpuShutdown(void* a, void* b);
void MicroProfileShutdown(void* a, void* b);

// --- Memory target -------------------------------------------------------------------

namespace ZVT::Profiler::Core {

// A memory-target request: the rules that change it are functions of it,
// so they can be checked apart from the process-wide one.
struct MemoryTargetRequest {
  uint32_t megabytes;
  uint8_t mode;   // 0 none, 1 default budget (20 MB), 2 explicit, 3 explicitly none
  uint8_t floor;  // NORMAL logs keep at least 262,144 entries
  uint8_t force;  // release buffers instead of resizing them
};
// megabytes < 0: mode 3; > 0: mode 2 with min(megabytes, maximum); 0: mode
// 0 and force = !floor. `maximumMB` <= 0 stands for 1,024.
void memoryTargetSet(MemoryTargetRequest* request, int32_t megabytes, int32_t maximumMB);
void memoryTargetUseDefault(MemoryTargetRequest* request);  // mode 1, 20 MB, no force
void memoryTargetSetFloor(MemoryTargetRequest* request);
void memoryTargetClear(MemoryTargetRequest* request);  // mode 0, 0 MB, force = !floor

// The minimum NORMAL capacity from FInt MicroProfilerThreadLogMinimumBaseBufferKB.
uint32_t memoryTargetMinimum(int32_t minimumKB);
// The NORMAL capacity (entries) for a request, the weights of all used
// slots and the minimum.
uint32_t memoryTargetNormalCapacity(const MemoryTargetRequest& request, uint32_t weightSum,
                                    uint32_t minimum);
// A log's capacity for its weight: weight × unit / 16, at least 2.
uint32_t memoryTargetLogCapacity(uint8_t weight, uint32_t unit);
// The label buffer's bytes for a unit and the minimum.
uint32_t memoryTargetLabelBytes(uint32_t unit, uint32_t minimum);

}  // namespace ZVT::Profiler::Core

// All under the profiler mutex. Each returns whether the target may be used.
bool MicroProfileSetMemoryTarget(int32_t megabytes);
bool MicroProfileSetDefaultMemoryTarget();
bool MicroProfileUseStreamMemoryBudget();
void MicroProfileClearMemoryTarget();
bool MicroProfileIsMemoryTargetRequested();
bool MicroProfileIsMemoryTargetChangePending();
bool MicroProfileIsStreamMemoryBudgetOn();
// Whether the target may be used (flags loaded, FFlags
// MicroProfilerThreadLogMemoryTarget and LibKzEnabledOne on).
bool MicroProfileMemoryTargetUsable();
// Requests the current target: applied at once when no log holds a buffer,
// else at the next flip.
void MicroProfileRequestMemoryTarget();
// The flip's first step: true when it resized (the flip then skips its
// frame work).
bool MicroProfileApplyMemoryTarget();
// The applied NORMAL capacity (0 before one was applied) and label bytes.
uint32_t MicroProfileAppliedNormalCapacity();
uint32_t MicroProfileAppliedLabelBytes();

// --- What the label writers need of the memory target --------------------------------

// The gate: 0 off, 1 in force, 2 resizing.
uint8_t MicroProfileMemoryTargetGate();
// Whether the label buffer is sized by the target.
bool MicroProfileLabelTargetOn();
// A label writer announces itself before touching the label buffer: false
// when it must drop its text (a resize runs); on true it calls
// MicroProfileLabelWriterLeave when done.
bool MicroProfileLabelWriterEnter();
void MicroProfileLabelWriterLeave();
uint32_t MicroProfileLabelWritersInFlight();

// Tests: forget the memory target's state and computed gate.
void MicroProfileResetMemoryTargetForTest();
