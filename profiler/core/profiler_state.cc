/*
 * Keeps one static profiler record and hands out tokens for named timers in named groups. A token
 * request runs MicroProfileInit, takes the recursive mutex, looks the names up, and registers the
 * group and then the timer when they are new; once the tables are full it returns an overflow
 * entry of the requested type instead. Registration also sets the group's bit in shared 64-bit
 * masks, which MicroProfileComputeActiveGroupMask combines with the enable, collecting and
 * all-groups switches. Those switches are relaxed atomics set without the mutex, while names,
 * counts and tables change under it.
 */
#include "profiler/core/profiler_state.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "platform/tick_clock.h"
#include "profiler/core/counters.h"
#include "profiler/core/thread_log.h"
#include "profiler/recording/recording.h"

// Read in MicroProfileSetAllGroupsEnabled, where it keeps the all-groups switch nonzero whatever
// value the caller passes.
ZVT_FFLAG(DebugFasterCaptureOnMobile, false)

namespace ZVT::Profiler::Core {

// Indexed with hash & 31, so the length has to match that mask. Reordering entries recolours the
// timers registered without a colour.
const uint32_t kDefaultTimerColours[32] = {
    0x70DB93, 0xB5A642, 0x5F9F9F, 0xB87333, 0x4F6F4F, 0x9932CD, 0x871F78, 0x855E42,
    0x545454, 0x8E2323, 0x238E23, 0xCD7F32, 0xDBDB70, 0x527F76, 0x9F9F5F, 0x8E236B,
    0xFF2F4F, 0xCFB53B, 0xFF7F00, 0xDB70DB, 0x5959AB, 0x8C1717, 0x238E68, 0x6B4226,
    0x8E6B23, 0x007FFF, 0x00FF7F, 0x236B8E, 0x38B0DE, 0xDB9370, 0xCC3299, 0x99CC32,
};

// The arithmetic wraps at 32 bits, and the cast keeps bytes above 127 from being sign-extended. No
// separator goes between the names, so ("ab", "c") and ("a", "bc") hash alike. Case counts here
// although look-ups ignore it: the spelling that registers a timer first decides its colour.
uint32_t timerNameHash(const char* group, const char* name) {
  uint32_t hash = 5381;
  for (const char* p = group; *p != '\0'; ++p) hash = (hash * 33) ^ static_cast<uint8_t>(*p);
  for (const char* p = name; *p != '\0'; ++p) hash = (hash * 33) ^ static_cast<uint8_t>(*p);
  return hash;
}

namespace {

constexpr uint32_t kOverflowColour = 0xFF0000;

// Constant initialisation lets static constructors elsewhere register timers before this file's
// own dynamic initialisation runs, with no later constructor wiping what they stored.
constinit State gState{};

// Copies `text` cut to the stored length; returns the length kept.
uint32_t storeName(char (&out)[kNameMaxLength + 1], const char* text) {
  // The text must not be null. A 70-character name is stored as its first 63 characters and a
  // terminator.
  const size_t length = strnlen(text, kNameMaxLength);
  std::memcpy(out, text, length);
  out[length] = '\0';
  return static_cast<uint32_t>(length);
}

// Whether a stored group name is the group `group` names. A name longer
// than a stored one compares on what was stored of it, so that the same
// long name finds its group again instead of taking a new one each time.
bool sameGroupName(const GroupInfo& info, const char* group) {
  return strnlen(group, kNameMaxLength + 1) >= info.nameLength &&
         strncasecmp(info.name, group, kNameMaxLength) == 0;
}

void registerOverflowGroups(State& s);

// The caller holds the mutex and has checked that a slot is free; nothing here tests the limit.
// The name is not looked up either, so a second call with the same name would make a second group.
uint16_t registerGroup(State& s, const char* group, uint32_t type) {
  const uint32_t index = s.groupCount++;
  GroupInfo& info = s.groups[index];
  info.nameLength = storeName(info.name, group);
  info.index = index;
  info.timerCount = 0;
  info.longestTimerName = 0;
  info.colour = kGroupColour;
  info.reserved = 0;
  info.type = type;
  // The index stays below 50, so the & 63 changes nothing; it keeps the shift defined.
  const uint64_t bit = uint64_t{1} << (index & 63);
  s.registeredGroupMask.fetch_or(bit, std::memory_order_relaxed);
  // Category 0, "default", collects each group as it is registered.
  s.categories[0].groupMask |= bit;
  if (type == kGpu) s.gpuGroupMask.fetch_or(bit, std::memory_order_relaxed);
  // With all groups switched on, a new group starts recording at once instead of waiting for the
  // active mask to be computed again.
  if (MicroProfileIsActive() && s.allGroups.load(std::memory_order_relaxed) != 0) {
    s.activeGroupMask.fetch_or(bit, std::memory_order_relaxed);
  }
  return static_cast<uint16_t>(index);
}

void registerOverflowGroups(State& s) {
  if (s.overflowGroupsRegistered) return;
  // CPU goes first, so when the 49th group triggers this the indexes are 48 and 49. While the flag
  // is unset at most 48 groups exist, which leaves room for both.
  s.overflowGroupsRegistered = 1;
  s.overflowGroupIndexes[kCpu] = registerGroup(s, "(OverflowGroup)", kCpu);
  s.overflowGroupIndexes[kGpu] = registerGroup(s, "(OverflowGroupGpu)", kGpu);
}

// A timer in the group of `groupIndex`, at the next index.
MicroProfileTimerToken registerTimer(State& s, uint32_t groupIndex, const char* name,
                                     uint32_t colour, uint8_t flags) {
  // As with groups, the caller holds the mutex, has checked the limit and has looked for an
  // existing timer.
  const uint32_t index = s.timerCount++;
  GroupInfo& group = s.groups[groupIndex];
  TimerInfo& timer = s.timers[index];
  timer.nameLength = storeName(timer.name, name);
  group.timerCount += 1;
  if (timer.nameLength > group.longestTimerName) group.longestTimerName = timer.nameLength;
  if (group.timerCount > s.longestGroup) s.longestGroup = group.timerCount;
  // For group 2 and timer 5 this gives (0x4000 << 2) | 5 = 0x10005.
  timer.token = makeToken(groupIndex, index);
  timer.index = index;
  timer.groupIndex = groupIndex;
  timer.colour = colour & 0xFFFFFF;
  timer.flags = flags;
  timer.viewMark = 0;
  timer.userMark = 0;
  // Tests the name as passed, before any cut, and is case-sensitive, unlike the look-ups.
  timer.placeholder = std::strncmp(name, kUserTokenPrefix, sizeof kUserTokenPrefix - 1) == 0;
  // A byte is enough, as group indexes end at 49.
  s.timerToGroup[index] = static_cast<uint8_t>(groupIndex);
  return timer.token;
}

// Scans in index order, so the lowest index wins. The caller holds the mutex, since names and
// counts may change under a reader without it.
MicroProfileTimerToken findTimer(const State& s, const char* group, const char* name) {
  for (uint32_t i = 0; i < s.timerCount; ++i) {
    const TimerInfo& timer = s.timers[i];
    if (strncasecmp(timer.name, name, kNameMaxLength) == 0 &&
        sameGroupName(s.groups[timer.groupIndex], group)) {
      return timer.token;
    }
  }
  return 0;
}

// The timer `name` in group `groupIndex` itself (the overflow groups hold
// "group::timer" names that a plain look-up by group would not find).
MicroProfileTimerToken findTimerInGroup(const State& s, uint32_t groupIndex, const char* name) {
  for (uint32_t i = 0; i < s.timerCount; ++i) {
    const TimerInfo& timer = s.timers[i];
    if (timer.groupIndex == groupIndex && strncasecmp(timer.name, name, kNameMaxLength) == 0) {
      return timer.token;
    }
  }
  return 0;
}

TimerInfo* timerOf(MicroProfileTimerToken token) {
  const uint32_t index = tokenTimerIndex(token);
  // Token 0 needs its own test: its index bits are 0, which is also the index of a real timer.
  if (token == 0 || index >= gState.timerCount) return nullptr;
  return &gState.timers[index];
}

// Look-ups go by the stored name, so after a rename the old name no longer finds this timer, and
// MicroProfileGetToken with the old name registers another one. Null text stores an empty name; an
// unknown token changes nothing.
void renameTimer(MicroProfileTimerToken token, const char* text, bool placeholder) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  TimerInfo* timer = timerOf(token);
  if (timer == nullptr) return;
  timer->nameLength = storeName(timer->name, text != nullptr ? text : "");
  timer->placeholder = placeholder ? 1 : 0;
  // Lets readers that keep copies of names notice the change by comparing numbers.
  gState.timerNameGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Registers the group when it is new, so a group can be forced or excluded before its first timer
// exists. Past the group limit the bit is the overflow group's, which the refused groups share.
void setGroupBit(std::atomic<uint64_t>& mask, const char* group, uint32_t type) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const uint16_t index = MicroProfileGetGroupIndex(group, type);
  mask.fetch_or(uint64_t{1} << (index & 63), std::memory_order_relaxed);
}

Category* findCategory(const char* name) {
  for (uint32_t i = 0; i < gState.categoryCount; ++i) {
    if (strcasecmp(gState.categories[i].name, name) == 0) return &gState.categories[i];
  }
  return nullptr;
}

}  // namespace
}  // namespace ZVT::Profiler::Core

using namespace ZVT::Profiler::Core;

TVQ::RecursiveMutex& MicroProfileGetMutex() {
  // Kept for the exit: threads may record while static destructors run.
  static TVQ::RecursiveMutex* const mutex = new TVQ::RecursiveMutex("MicroProfileGuard");
  return *mutex;
}

MicroProfileState* MicroProfileGetState() { return &gState; }

void MicroProfileInit() {
  // The flag is read without the lock on every call; it is set once, under
  // the lock, after everything it guards.
  static std::atomic<bool> done{false};
  // The acquire pairs with the release store at the end: a thread that sees true also sees the
  // finished setup. Others wait on the mutex.
  if (done.load(std::memory_order_acquire)) return;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Catches a thread that waited while another did the setup, and a nested call from the setup
  // itself, which the recursive mutex lets through while `done` is still false.
  if (gState.initialised) return;
  gState.initialised = true;  // registrations below call back in
  MicroProfileInitCaptureLibrary();
  // The record is static and zero at load, and this runs once: it is not
  // cleared again, which would make every page of it resident in programs
  // that never record.
  gState.startTick = ZVT::platform::readTick();
  gState.memoryUsed.store(sizeof(State), std::memory_order_relaxed);
  std::snprintf(gState.categories[0].name, sizeof gState.categories[0].name, "%s", "default");
  gState.categoryCount = 1;
  gState.aggregateStartTick = 0;
  gState.requestedColumnFlags.store(22, std::memory_order_relaxed);
  gState.allGroupsCompanion = 1;
  // Makes MicroProfileIsActive true from the start, without MicroProfileEnable.
  gState.collecting.store(1, std::memory_order_relaxed);
  gState.aggregateFrames = 60;
  gState.referenceTimeMs = 33.33f;
  gState.referenceTimeMsInverse = 1.0f / 33.33f;
  gState.networkVerbosity.store(1, std::memory_order_relaxed);
  MicroProfileInitThreadLogs();
  MicroProfileInitCounters();
  done.store(true, std::memory_order_release);
}

// Neither initialises nor locks; MicroProfileInit must have run. An existing group is returned
// whatever type it has, so `type` counts only for a new name.
uint16_t MicroProfileGetGroupIndex(const char* group, uint32_t type) {
  State& s = gState;
  for (uint32_t i = 0; i < s.groupCount; ++i) {
    if (sameGroupName(s.groups[i], group)) return static_cast<uint16_t>(i);
  }
  const uint32_t kind = type == kGpu ? kGpu : kCpu;
  if (s.groupCount >= kMaxGroups) return s.overflowGroupIndexes[kind];
  // The timer limit can register the overflow groups earlier. With 10 groups at that point they
  // become 10 and 11, and regular groups then go on from 12 up to 49.
  if (s.groupCount == kMaxRegularGroups && !s.overflowGroupsRegistered) {
    registerOverflowGroups(s);
    return s.overflowGroupIndexes[kind];
  }
  return registerGroup(s, group, kind);
}

MicroProfileTimerToken MicroProfileGetToken(const char* group, const char* name, uint32_t colour,
                                            uint32_t type, uint8_t flags) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  State& s = gState;
  const uint32_t kind = type == kGpu ? kGpu : kCpu;
  // Looking up before testing the limits lets registered timers keep their tokens when the table
  // is full.
  if (const MicroProfileTimerToken found = findTimer(s, group, name)) return found;
  if (s.timerCount >= kMaxTimers) return s.overflowTimerTokens[kind];
  if (s.timerCount == kMaxRegularTimers && !s.overflowTimersRegistered) {
    // The overflow timers need their groups' indexes, so the groups come first; the call does
    // nothing if they already exist.
    registerOverflowGroups(s);
    s.overflowTimerTokens[kCpu] = registerTimer(s, s.overflowGroupIndexes[kCpu], "(OverflowTimer)",
                                                kOverflowColour, kBuiltinTimerFlags);
    s.overflowTimerTokens[kGpu] = registerTimer(
        s, s.overflowGroupIndexes[kGpu], "(OverflowTimerGpu)", kOverflowColour, kBuiltinTimerFlags);
    s.overflowTimersRegistered = 1;
    return s.overflowTimerTokens[kind];
  }
  const uint16_t groupIndex = MicroProfileGetGroupIndex(group, kind);
  char overflowName[kNameMaxLength + 1];
  const char* timerName = name;
  // A group refused for lack of room shares this index with others. The prefix keeps "A::Step" and
  // "B::Step" apart, and the second look-up stops a repeated request from adding the timer again.
  if (s.overflowGroupsRegistered && groupIndex == s.overflowGroupIndexes[kind]) {
    std::snprintf(overflowName, sizeof overflowName, "%s::%s", group, name);
    timerName = overflowName;
    if (const MicroProfileTimerToken found = findTimerInGroup(s, groupIndex, timerName)) {
      return found;
    }
  }
  // Compared before registerTimer masks to 24 bits, so an explicit white 0xFFFFFF stays white.
  if (colour == 0xFFFFFFFFu) {
    colour = kDefaultTimerColours[timerNameHash(group, timerName) & 31];
  }
  return registerTimer(s, groupIndex, timerName, colour, flags);
}

MicroProfileTimerToken MicroProfileFindToken(const char* group, const char* name) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  return findTimer(gState, group, name);
}

uint64_t MicroProfileGetGroupMask(const char* group, uint32_t type) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // This is the group's bit as it stands in a token, 14 places above its bit in the group masks.
  // Index 49 lands on bit 63, so 50 groups fill the word exactly.
  return uint64_t{0x4000} << MicroProfileGetGroupIndex(group, type);
}

void MicroProfileForceEnableGroup(const char* group, uint32_t type) {
  setGroupBit(gState.forcedGroupMask, group, type);
}

void MicroProfileExcludeGroup(const char* group, uint32_t type) {
  setGroupBit(gState.excludedGroupMask, group, type);
}

void MicroProfileSetTimerName(MicroProfileTimerToken token, const char* text) {
  renameTimer(token, text, false);
}

void MicroProfileSetTimerNameDynamic(MicroProfileTimerToken token, const char* text) {
  renameTimer(token, text, true);
}

void MicroProfileSetTimerUserFlag(MicroProfileTimerToken token, uint8_t value) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (TimerInfo* timer = timerOf(token)) timer->userMark = value;
}

void MicroProfilePrintf(MicroProfileWriteCallback writer, void* handle, const char* format, ...) {
  char buffer[4095];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // The writer is not called for empty output or a formatting error.
  if (written <= 0) return;
  // vsnprintf returns the length the full text would have had: 9,000 is cut to 4,094, while 4,094
  // fits whole.
  const size_t length =
      written < static_cast<int>(sizeof buffer) ? static_cast<size_t>(written) : sizeof buffer - 1;
  writer(handle, length, buffer);
}

void MicroProfileSetEnabled(uint32_t value) {
  gState.enabled.store(value, std::memory_order_relaxed);
}
void MicroProfileEnable() { MicroProfileSetEnabled(1); }
bool MicroProfileIsEnabled() { return gState.enabled.load(std::memory_order_relaxed) != 0; }
bool MicroProfileIsActive() {
  return (gState.enabled.load(std::memory_order_relaxed) |
          gState.collecting.load(std::memory_order_relaxed)) != 0;
}
bool MicroProfileIsVisible() { return gState.displayMode.load(std::memory_order_relaxed) != 0; }
// Stores a request rather than flipping a state, so two calls before it is taken count as one.
void MicroProfileTogglePause() { gState.pauseToggleRequest.store(1, std::memory_order_relaxed); }

void MicroProfileSetAllGroupsEnabled(uint32_t value) {
  // The flag is consulted only once flags are loaded.
  const bool faster = Flag::areFlagsLoaded() && FFlag::DebugFasterCaptureOnMobile.get();
  gState.allGroups.store(value | (faster ? 1u : 0u), std::memory_order_relaxed);
}
uint32_t MicroProfileGetAllGroupsEnabled() {
  return gState.allGroups.load(std::memory_order_relaxed);
}

void MicroProfileEnableCategory(const char* name) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (Category* category = findCategory(name)) {
    // Copies the category's groups as they are now; a group registered later joins the category
    // but not this mask until the category is enabled again.
    gState.categoryGroupMask.fetch_or(category->groupMask, std::memory_order_relaxed);
  }
}

void MicroProfileDisableCategory(const char* name) {
  MicroProfileInit();
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  if (Category* category = findCategory(name)) {
    gState.categoryGroupMask.fetch_and(~category->groupMask, std::memory_order_relaxed);
  }
}

uint64_t MicroProfileComputeActiveGroupMask() {
  const State& s = gState;
  uint64_t base = 0;
  if (MicroProfileIsActive()) {
    base = s.allGroups.load(std::memory_order_relaxed) != 0
               ? s.registeredGroupMask.load(std::memory_order_relaxed)
               : s.categoryGroupMask.load(std::memory_order_relaxed);
  }
  // Exclusion comes last and so beats forcing. Forced and custom groups count even when the
  // profiler is off.
  return (base | s.forcedGroupMask.load(std::memory_order_relaxed) |
          s.customGroupMask.load(std::memory_order_relaxed)) &
         ~s.excludedGroupMask.load(std::memory_order_relaxed);
}

// Does not initialise: before MicroProfileInit the start tick is 0 and the raw tick comes back.
uint64_t MicroProfileTick() { return ZVT::platform::readTick() - gState.startTick; }

uint64_t MicroProfileTicksPerSecondCpu() { return ZVT::platform::ticksPerSecond(); }

uint64_t MicroProfileTicksPerSecondGpu() {
  // Loaded once into a local, so the pointer tested is the pointer called.
  if (auto hook = gState.gpuTicksPerSecondHook.load(std::memory_order_acquire)) return hook();
  return 1000000000u;
}

float MicroProfileGetTime(const char* group, const char* name) {
  const MicroProfileTimerToken token = MicroProfileFindToken(group, name);
  if (token == 0) return 0.0f;
  const uint32_t index = tokenTimerIndex(token);
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // CPU and GPU ticks run at different rates, so the group's type picks the divisor. At
  // 1,000,000,000 ticks a second, 16,000,000 ticks give 16 ms.
  const bool gpu = gState.groups[gState.timerToGroup[index]].type == kGpu;
  const double perSecond =
      static_cast<double>(gpu ? MicroProfileTicksPerSecondGpu() : MicroProfileTicksPerSecondCpu());
  return static_cast<float>(1000.0 / perSecond *
                            static_cast<double>(gState.lastFrameTimerTicks[index]));
}

const MicroProfileBuiltinTimers& MicroProfileGetBuiltinTimers() {
  // The static runs the registrations once, on whichever call comes first, even from another
  // file's static initialisation.
  static const MicroProfileBuiltinTimers timers = [] {
    constexpr uint32_t kBlue = 0x3355EE;
    constexpr uint32_t kOrange = 0xDD7300;
    auto get = [](const char* name, uint32_t colour) {
      return MicroProfileGetToken("MicroProfiler", name, colour, kCpu, kBuiltinTimerFlags);
    };
    MicroProfileBuiltinTimers t{};
    t.flip = get("MicroProfileFlip", kBlue);
    t.threadLoop = get("ThreadLoop", kBlue);
    t.clear = get("Clear", kBlue);
    t.accumulate = get("Accumulate", kBlue);
    t.cpuFreq = get("CPUFreq", kBlue);
    t.kzDataUpdate = get("KzDataUpdate", kBlue);
    t.contextSwitchSearch = get("ContextSwitchSearch", kOrange);
    t.frameCheck = get("FrameCheck", kOrange);
    return t;
  }();
  return timers;
}

namespace {
// The built-in timers take the first indexes, at static initialisation.
[[maybe_unused]] const MicroProfileBuiltinTimers& gBuiltinTimersAtStart =
    MicroProfileGetBuiltinTimers();
}  // namespace
