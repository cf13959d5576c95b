// The profiler's one process-wide record, its mutex, its ticks, and the
// registration of groups and timers behind the 64-bit timer tokens that
// every instrumented call site keeps.
//
// A token (MicroProfileTimerToken) holds the timer index in bits 0-13 and
// exactly one of bits 14-63: bit 14 + the group index, so that the token
// shifted right by 14 is the group's bit in the 64-bit group masks and the
// per-call test whether a timer records is one shift and one AND. No timer
// has the token 0. Registration never fails: beyond the limits every
// request gets the overflow group or timer of its type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "profiler/export/write_callbacks.h"

namespace ZVT::Profiler::Core {

constexpr uint32_t kMaxRegularGroups = 48;
constexpr uint32_t kMaxGroups = kMaxRegularGroups + 2;  // with the two overflow groups
constexpr uint32_t kMaxRegularTimers = 2686;
constexpr uint32_t kMaxTimers = kMaxRegularTimers + 2;  // with the two overflow timers
constexpr uint32_t kMaxCategories = 64;
constexpr uint32_t kNameMaxLength = 63;  // names are cut to this many characters
constexpr uint32_t kTokenGroupShift = 14;
constexpr uint64_t kTokenIndexMask = 0x3FFF;
constexpr uint32_t kGroupColour = 0x88888888;
constexpr uint8_t kBuiltinTimerFlags = 255;
constexpr char kUserTokenPrefix[] = "$UserToken_";

enum GroupType : uint32_t { kCpu = 0, kGpu = 1 };

inline constexpr uint32_t tokenTimerIndex(MicroProfileTimerToken token) {
  return static_cast<uint32_t>(token & kTokenIndexMask);
}
inline constexpr uint64_t tokenGroupMask(MicroProfileTimerToken token) {
  return token >> kTokenGroupShift;
}
inline constexpr MicroProfileTimerToken makeToken(uint32_t groupIndex, uint32_t timerIndex) {
  return (uint64_t{0x4000} << groupIndex) | (timerIndex & kTokenIndexMask);
}

// The 32 RGB colours a timer registered without one takes, by the low five
// bits of a hash of its group and timer names.
extern const uint32_t kDefaultTimerColours[32];
// That hash: 5381, then (hash × 33) XOR each byte of the group name and
// then of the timer name.
uint32_t timerNameHash(const char* group, const char* name);

struct GroupInfo {
  char name[kNameMaxLength + 1];
  uint32_t nameLength;
  uint32_t index;
  uint32_t timerCount;
  uint32_t longestTimerName;
  uint32_t colour;
  uint32_t reserved;
  uint32_t type;  // GroupType
};

struct TimerInfo {
  MicroProfileTimerToken token;
  uint32_t index;
  uint32_t groupIndex;
  char name[kNameMaxLength + 1];
  uint32_t nameLength;
  uint32_t colour;      // low 24 bits RGB
  uint8_t flags;        // as registered; 255 for built-in and overflow timers
  uint8_t viewMark;     // the on-screen view's
  uint8_t placeholder;  // the name is a "$UserToken_" placeholder a label replaces
  uint8_t userMark;     // MicroProfileSetTimerUserFlag's
};

struct Category {
  char name[64];
  uint64_t groupMask;
};

// The record. Static storage, zero at load. Fields that threads read
// without the mutex (the switches and masks the hot paths test, the
// generation and the memory counter) are atomics read relaxed; the rest
// changes only under the mutex. Later blocks (thread logs, labels,
// counters, frames) join it.
struct State {
  uint32_t timerCount;
  std::atomic<uint32_t> timerNameGeneration;
  uint32_t groupCount;
  uint32_t categoryCount;

  // Aggregation (the flip's aggregate step fills these).
  std::atomic<uint32_t> aggregateResetRequest;
  uint32_t aggregateFrames;
  uint32_t aggregatedFrameCount;
  uint32_t framesInLastAggregate;
  uint64_t aggregateStartTick;

  std::atomic<uint32_t> displayMode;
  std::atomic<uint32_t> requestedColumnFlags;  // bits 8-15 request the meta counters
  std::atomic<uint64_t> activeGroupMask;
  std::atomic<uint32_t> effectiveColumnFlags;
  std::atomic<uint32_t> enabled;
  std::atomic<uint32_t> allMeta;
  std::atomic<uint64_t> forcedGroupMask;
  std::atomic<uint64_t> excludedGroupMask;
  std::atomic<uint64_t> categoryGroupMask;
  std::atomic<uint64_t> customGroupMask;
  std::atomic<uint32_t> allGroups;
  uint32_t allGroupsCompanion;  // 1 after start; kept beside allGroups for the preset files
  std::atomic<uint32_t> overflowIndicator;
  MicroProfileTimerToken overflowTimerTokens[2];  // by GroupType
  uint8_t overflowTimersRegistered;
  uint16_t overflowGroupIndexes[2];  // by GroupType
  uint8_t overflowGroupsRegistered;
  std::atomic<uint64_t> registeredGroupMask;
  std::atomic<uint64_t> gpuGroupMask;
  std::atomic<uint32_t> collecting;
  std::atomic<uint32_t> pauseToggleRequest;
  uint32_t longestGroup;
  float referenceTimeMs;
  float referenceTimeMsInverse;
  uint64_t pauseTick;

  GroupInfo groups[kMaxGroups];
  TimerInfo timers[kMaxTimers];
  uint8_t timerToGroup[kMaxTimers];
  Category categories[kMaxCategories];

  std::atomic<uint8_t> networkVerbosity;  // 0 off, 1 low, 2 high
  std::atomic<uint32_t> memoryUsed;       // bytes the profiler holds

  // Each timer's total ticks in the last processed frame (the flip's
  // aggregation writes them).
  uint64_t lastFrameTimerTicks[kMaxTimers];

  // The GPU layer's ticks a second, when one is registered.
  std::atomic<uint64_t (*)()> gpuTicksPerSecondHook;

  uint64_t startTick;  // the raw tick at initialisation
  bool initialised;
};

}  // namespace ZVT::Profiler::Core

using MicroProfileState = ZVT::Profiler::Core::State;

// The profiler's recursive mutex "MicroProfileGuard", made on first use.
TVQ::RecursiveMutex& MicroProfileGetMutex();
MicroProfileState* MicroProfileGetState();
// Sets the record up on its first call; later calls do nothing.
void MicroProfileInit();

// The token of timer `name` in group `group`, registering both when new.
// colour -1 takes the default colour of the names; type 0 CPU, 1 GPU.
MicroProfileTimerToken MicroProfileGetToken(const char* group, const char* name, uint32_t colour,
                                            uint32_t type, uint8_t flags);
// An existing token, or 0. Names compare case-insensitively on at most 63
// characters; the first registered match wins.
MicroProfileTimerToken MicroProfileFindToken(const char* group, const char* name);
// The group's index, registering it when new. The caller holds the mutex.
uint16_t MicroProfileGetGroupIndex(const char* group, uint32_t type);
// 0x4000 << the group's index (registering it when new).
uint64_t MicroProfileGetGroupMask(const char* group, uint32_t type);
// Set the group's bit in the forced or excluded mask (never cleared).
void MicroProfileForceEnableGroup(const char* group, uint32_t type);
void MicroProfileExcludeGroup(const char* group, uint32_t type);

void MicroProfileSetTimerName(MicroProfileTimerToken token, const char* text);
void MicroProfileSetTimerNameDynamic(MicroProfileTimerToken token, const char* text);
void MicroProfileSetTimerUserFlag(MicroProfileTimerToken token, uint8_t value);

// Formats into 4,095 bytes and hands (handle, length, text) to the writer;
// longer output is cut to 4,094 characters.
void MicroProfilePrintf(MicroProfileWriteCallback writer, void* handle, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void MicroProfileSetEnabled(uint32_t value);
void MicroProfileEnable();
bool MicroProfileIsEnabled();
bool MicroProfileIsActive();  // enabled or collecting
bool MicroProfileIsVisible();
void MicroProfileTogglePause();
void MicroProfileSetAllGroupsEnabled(uint32_t value);
uint32_t MicroProfileGetAllGroupsEnabled();
void MicroProfileEnableCategory(const char* name);
void MicroProfileDisableCategory(const char* name);
// The active group mask as the flip computes it from the switches and the
// masks: (base | forced | custom) & ~excluded, where base is 0 unless
// enabled or collecting, else every group (all-groups flag) or the
// categories' groups.
uint64_t MicroProfileComputeActiveGroupMask();

// The raw tick less the start tick.
uint64_t MicroProfileTick();
uint64_t MicroProfileTicksPerSecondCpu();
uint64_t MicroProfileTicksPerSecondGpu();
// An existing timer's total in the last processed frame in milliseconds;
// 0 for an unknown timer.
float MicroProfileGetTime(const char* group, const char* name);

// The built-in timers of group "MicroProfiler", registered at start.
struct MicroProfileBuiltinTimers {
  MicroProfileTimerToken flip;
  MicroProfileTimerToken threadLoop;
  MicroProfileTimerToken clear;
  MicroProfileTimerToken accumulate;
  MicroProfileTimerToken cpuFreq;
  MicroProfileTimerToken kzDataUpdate;
  MicroProfileTimerToken contextSwitchSearch;
  MicroProfileTimerToken frameCheck;
};
const MicroProfileBuiltinTimers& MicroProfileGetBuiltinTimers();
