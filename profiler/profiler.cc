/*
 * Links the scope interface to the profiler core and carries the controls that enable, show,
 * schedule and export captures. A table of function pointers is installed before ordinary static
 * initialisers run, and token, scope and label calls reach the core through it.
 * publishActiveGroups turns the group selection into the word the interface reads, which the kill
 * switch forces to 0. The enable count, host callbacks and flame providers share one record under
 * the recursive profiler mutex. Stream exports write through the write callbacks and report the
 * state the stream is left in.
 */
#include "profiler/profiler.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/date_time.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/csv_export.h"
#include "profiler/export/host_hooks.h"
#include "profiler/export/macroprofile.h"
#include "profiler/export/snapshot_dump.h"
#include "profiler/recording/capture_counters.h"
#include "profiler/export/write_callbacks.h"
#include "profiler/frame_update.h"
#include "profiler/recording/control_messages.h"
#include "profiler/scope_entry.h"
#include "profiler/scope_pool.h"
#include "profiler/ui/ui.h"

ZVT_FFLAG(DebugDisableOnScreenProfiler, false)
ZVT_DECLARE_FFLAG(DebugFasterCaptureOnMobile);
ZVT_DECLARE_DFFLAG(DebugMicroprofilerOutputRaw);
ZVT_DFFLAG(EnableMicroProfilerDumpScreenshot, false)

namespace ZVT::Profiler {
namespace {

using Core::kCpu;
using Core::kGpu;

// Tokens and group masks both take their type from here, so one group name gives the same type in
// either call.
uint32_t typeOf(const char* group) { return isGpuGroup(group) ? kGpu : kCpu; }

MicroProfileTimerToken tokenFor(const char* group, const char* name, int32_t colour,
                                uint32_t flags) {
  // A colour of -1 arrives as 0xFFFFFFFF, and only the low 8 bits of `flags` pass: 255 stays 255,
  // 256 becomes 0.
  return MicroProfileGetToken(group, name, static_cast<uint32_t>(colour), typeOf(group),
                              static_cast<uint8_t>(flags));
}

uint64_t groupMaskFor(const char* group) { return MicroProfileGetGroupMask(group, typeOf(group)); }

int64_t tick() { return static_cast<int64_t>(MicroProfileTick()); }

const char* timerName(uint32_t index) {
  const MicroProfileState* s = MicroProfileGetState();
  // An index at or past the count gives an empty string, not null: with 10 timers, 9 is the last
  // that is looked up.
  return index < s->timerCount ? s->timers[index].name : "";
}

const char* timerGroupName(uint32_t index) {
  const MicroProfileState* s = MicroProfileGetState();
  return index < s->timerCount ? s->groups[s->timerToGroup[index]].name : "";
}

void setName(MicroProfileTimerToken token, const char* text) {
  if (!isKilled()) MicroProfileSetTimerName(token, text);
}
void setNameDynamic(MicroProfileTimerToken token, const char* text) {
  if (!isKilled()) MicroProfileSetTimerNameDynamic(token, text);
}

uint64_t ticksPerSecond() { return MicroProfileTicksPerSecondCpu(); }

// A timer has no GPU mark of its own here; the answer comes from whether its group's bit is in the
// GPU mask.
bool isGpuTimer(MicroProfileTimerToken token) {
  return (Core::tokenGroupMask(token) &
          MicroProfileGetState()->gpuGroupMask.load(std::memory_order_relaxed)) != 0;
}

detail::EntryPoints entryPoints() {
  // Starting from the defaults means an entry that nothing below replaces keeps its default
  // function.
  detail::EntryPoints entries = detail::defaultEntryPoints();
  entries.getToken = &tokenFor;
  entries.getGroupMask = &groupMaskFor;
  entries.getTick = &tick;
  entries.enterScope = &enterScope;
  entries.leaveScope = &leaveScope;
  entries.registerThread = &registerThreadEntry;
  entries.unregisterThread = &unregisterThreadEntry;
  entries.getTimerName = &timerName;
  entries.getTimerGroupName = &timerGroupName;
  entries.setTimerName = &setName;
  entries.setTimerNameDynamic = &setNameDynamic;
  entries.frameUpdate = &frameUpdateEntry;
  entries.setFrameValue = &MicroProfileSetFrameValue;
  entries.addLastFrameAllocationStats = &MicroProfileAddFrameAllocationStats;
  entries.ticksPerSecond = &ticksPerSecond;
  entries.isGpuTimer = &isGpuTimer;
  Core::setCounterEntryPoints(entries);
  entries.label = &Core::faceLabel;
  entries.labelFormatV = &Core::faceLabelFormatV;
  entries.labelLiteral = &Core::faceLabelLiteral;
  entries.setUserTokenName = &Core::faceSetUserTokenName;
  entries.logExtended = &Core::faceLogExtended;
  entries.registerExtendedHandler = &Core::faceRegisterExtendedHandler;
  entries.logPackedA = &Core::faceLogPackedA;
  entries.logPackedB = &Core::faceLogPackedB;
  entries.logPackedC = &Core::faceLogPackedC;
  entries.logPackedD = &Core::faceLogPackedD;
  entries.createScope = &createPoolScope;
  entries.destroyScope = &destroyPoolScope;
  return entries;
}

// Installed ahead of every other initialiser of the program, so that the
// tokens other units take at their static initialisation are the
// profiler's.
struct Installer {
  Installer() { detail::installEntryPoints(entryPoints()); }
};
// A lower priority number is constructed earlier, and objects without one come after those that
// have one. Building the table must therefore not rely on ordinary namespace-scope objects, which
// are not constructed yet.
Installer gInstaller __attribute__((init_priority(102)));

}  // namespace

// Until the flags are loaded the answer is false, whatever the flag will hold, so scopes and
// tokens used during startup are not held back.
bool isKilled() { return Flag::areFlagsLoaded() && FFlag::DebugDisableOnScreenProfiler.get(); }

uint64_t publishActiveGroups() {
  MicroProfileState* s = MicroProfileGetState();
  const uint64_t mask = MicroProfileComputeActiveGroupMask();
  s->activeGroupMask.store(mask, std::memory_order_relaxed);
  // The two words differ under the kill switch: a mask of 6 is stored in the state and returned as
  // 6, while the interface's word becomes 0. Lifting the switch takes another publish to bring the
  // mask back.
  detail::g_activeWord.store(isKilled() ? 0 : mask, std::memory_order_relaxed);
  return mask;
}

}  // namespace ZVT::Profiler

namespace {

// The control interface's own state, under the profiler mutex.
struct ControlRecord {
  int32_t enableCount = 0;
  // The reason of the latest enable or disable call; each one overwrites it.
  std::string reason;
  std::function<void(bool)> visibilityListener;
  std::function<std::string()> captureContext;
  std::function<std::vector<std::string>()> scriptSlots;
  // The first `flameProviderCount` slots are the live ones, with no gaps between them.
  MicroProfileFlameProvider flameProviders[kMicroProfileMaxFlameProviders];
  uint32_t flameProviderCount = 0;
};

// Constructed at first use, so it also works for callers that run during static initialisation.
// The reference carries no lock; callers take the mutex first.
ControlRecord& control() {
  static ControlRecord record;
  return record;
}

using Lock = std::lock_guard<TVQ::RecursiveMutex>;

MicroProfileState& state() { return *MicroProfileGetState(); }
uint32_t displayMode() { return state().displayMode.load(std::memory_order_relaxed); }
bool collecting() { return state().collecting.load(std::memory_order_relaxed) != 0; }
// Stores a request instead of flipping `collecting` itself. Two requests made before it is served
// leave the same 1 as a single one.
void requestPauseToggle() { state().pauseToggleRequest.store(1, std::memory_order_relaxed); }

// Hides the view; a paused profiler is resumed on the way.
void hideView() {
  MicroProfileSetDisplayMode(0);
  if (!collecting()) requestPauseToggle();
}

}  // namespace

void MicroProfileFireVisibilitySignal(bool visible) {
  std::function<void(bool)> listener;
  {
    const Lock lock(MicroProfileGetMutex());
    // The listener is copied so that it can run without the mutex: it may take its time or wait
    // for another thread that needs the profiler. One that is replaced just after the copy still
    // hears this signal.
    listener = control().visibilityListener;
  }
  if (listener) listener(visible);
}

namespace {

bool streamDump(std::ostream& stream, uint32_t frames, bool raw) {
  MicroProfileWriteCapture(&MicroProfileWriteToStream, &stream, frames, raw);
  // The write callback returns nothing, so the stream's state is the only sign of failure. A
  // stream that had already failed on entry gives false too.
  return static_cast<bool>(stream);
}

}  // namespace

void MicroProfileFlipBegin() {
  if (ZVT::Profiler::isKilled()) return;
  const ZVT::Memory::CategoryScope category(ZVT::Profiler::profilerMemoryCategory());
  MicroProfileFlipPrologue();
}

// A call with `allGroups` sets the switch in any case. A plain call touches it only while it reads
// 0, and then leaves "LuaBridge" out, so it does not narrow a run that already records all groups.
void MicroProfileIncrementEnableCount(bool allGroups) {
  const Lock lock(MicroProfileGetMutex());
  if (allGroups) {
    MicroProfileSetAllGroupsEnabled(1);
  } else if (MicroProfileGetAllGroupsEnabled() == 0) {
    MicroProfileSetAllGroupsEnabled(1);
    MicroProfileExcludeGroup("LuaBridge", ZVT::Profiler::Core::kCpu);
  }
  // Counted even when the switch was already on, so each enable needs a decrement of its own.
  control().enableCount += 1;
}

bool MicroProfileDecrementEnableCount() {
  const Lock lock(MicroProfileGetMutex());
  const int32_t before = control().enableCount;
  control().enableCount = before - 1;
  // Only the step from 1 to 0 switches the groups off and returns true; going from 3 to 2 just
  // lowers the count.
  if (before != 1) return false;
  MicroProfileSetAllGroupsEnabled(0);
  return true;
}

int32_t MicroProfileGetEnableCount() {
  const Lock lock(MicroProfileGetMutex());
  return control().enableCount;
}

void MicroProfileEnableWithReason(const char* reason, bool allGroups) {
  // Held across the nested call, which locks again, so the reason and the count change together.
  // This needs the mutex to be recursive.
  const Lock lock(MicroProfileGetMutex());
  control().reason = reason != nullptr ? reason : "";
  MicroProfileIncrementEnableCount(allGroups);
}

void MicroProfileDisableWithReason(const char* reason) {
  const Lock lock(MicroProfileGetMutex());
  control().reason = reason != nullptr ? reason : "";
  MicroProfileDecrementEnableCount();
}

// Splits a long request into back-to-back dumps, each keyed by the frame at which it ends. At
// frame 1000, a request for 1200 frames gives 506 at 1506, 506 at 2012 and 188 at 2200. A request
// for 0 frames schedules nothing.
void MicroProfileScheduleDump(uint32_t frames) {
  const Lock lock(MicroProfileGetMutex());
  uint32_t target = MicroProfileGetFrameCount();
  while (frames > 0) {
    const uint32_t chunk = std::min<uint32_t>(frames, 506);
    target += chunk;
    auto [entry, inserted] = MicroProfileScheduledDumps().try_emplace(target, chunk);
    // One enable is taken for each entry, not for each request. A second request ending at the
    // same frame keeps the larger length: 100 and then 506 leaves 506, with no further enable.
    if (inserted) {
      MicroProfileIncrementEnableCount();
    } else {
      entry->second = std::max(entry->second, chunk);
    }
    frames -= chunk;
  }
}

bool MicroProfileIsDrawing() { return !ZVT::Profiler::isKilled() && displayMode() != 0; }

bool MicroProfileToggleOnScreen() {
  if (ZVT::Profiler::isKilled()) return false;
  // Hiding pauses a running profiler, showing resumes a paused one.
  MicroProfileSetOnScreenVisible(displayMode() == 0, false);
  return true;
}

// Showing picks mode 2 and leaves profiling as it is. Hiding goes through hideView, which resumes
// a paused profiler, whereas MicroProfileToggleOnScreen lets profiling follow the view.
bool MicroProfileToggleDetailed() {
  if (ZVT::Profiler::isKilled()) return false;
  if (displayMode() == 0) {
    MicroProfileSetDisplayMode(2);
  } else {
    hideView();
  }
  return true;
}

bool MicroProfileTogglePauseView() {
  if (ZVT::Profiler::isKilled() || displayMode() == 0) return false;
  // The mode follows the state being left: running in mode 4 goes to 2 with the pause, paused in
  // mode 2 goes back to 4 with the resume. Other modes stay and only the pause toggles.
  if (collecting() && displayMode() == 4) {
    MicroProfileSetDisplayMode(2);
  } else if (!collecting() && displayMode() == 2) {
    MicroProfileSetDisplayMode(4);
    MicroProfileEnsureCounterHistory();
  }
  requestPauseToggle();
  return true;
}

bool MicroProfileToggleGroupView(const char* groupName) {
  if (ZVT::Profiler::isKilled()) return false;
  if (displayMode() != 0) {
    hideView();
    return true;
  }
  {
    const Lock lock(MicroProfileGetMutex());
    MicroProfileState& s = state();
    uint64_t mask = 0;
    // The loop does not stop at the first match, so groups whose names differ only in case are all
    // selected. A null or unknown name leaves the mask 0. The `& 63` keeps the shift within the
    // 64-bit word.
    for (uint32_t i = 0; i < s.groupCount; ++i) {
      if (groupName != nullptr && ::strcasecmp(s.groups[i].name, groupName) == 0) {
        mask |= uint64_t{1} << (i & 63);
      }
    }
    // Replaces the earlier selection instead of adding to it, and drops the all-groups switch
    // along with it.
    s.categoryGroupMask.store(mask, std::memory_order_relaxed);
    s.allGroups.store(0, std::memory_order_relaxed);
  }
  MicroProfileSetDisplayMode(1);
  MicroProfileEnsureCounterHistory();
  return true;
}

void MicroProfileSetVisibilityListener(std::function<void(bool)> listener) {
  const Lock lock(MicroProfileGetMutex());
  // An empty function clears the listener, since the signal tests it before the call.
  control().visibilityListener = std::move(listener);
}

bool MicroProfileDumpToStream(std::ostream& stream, uint32_t frames) {
  // The page is written only when the flags are loaded and the raw flag is off; before loading,
  // the output is raw.
  const bool page = Flag::areFlagsLoaded() && !DFFlag::DebugMicroprofilerOutputRaw.get();
  return streamDump(stream, frames, !page);
}

bool MicroProfileDumpHtmlToStream(std::ostream& stream, uint32_t frames) {
  return streamDump(stream, frames, false);
}

bool MicroProfileDumpRawToStream(std::ostream& stream, uint32_t frames) {
  return streamDump(stream, frames, true);
}

bool MicroProfileWriteRawFile(const char* path, uint32_t frames) {
  if (path == nullptr || path[0] == '\0') return false;
  return MicroProfileWriteCaptureToPath(path, frames, true);
}

bool MicroProfileDumpCsvToStream(std::ostream& stream, uint32_t frames, int detailed) {
  {
    // Covers the whole export, so other holders of the mutex wait until the last row is written.
    const Lock lock(MicroProfileGetMutex());
    MicroProfileDumpCsv(&MicroProfileWriteToStream, &stream, static_cast<int>(frames), detailed);
  }
  return static_cast<bool>(stream);
}

void MicroProfileGetJobsTimerStats(std::vector<MicroProfileJobsTimerStat>& stats,
                                   uint32_t* frames) {
  // One lock spans the collection, so the stats and the frame count describe the same state.
  const Lock lock(MicroProfileGetMutex());
  MicroProfileCollectJobsTimerStats(stats, frames);
}

bool MicroProfileWriteSnapshotFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return MicroProfileWriteCaptureFile(path, [](FILE* file) {
    // Taken inside the callback, so it covers the snapshot's writing and not the work around it.
    // The write callback drops fwrite's result, which leaves the error indicator as the evidence
    // of a short write.
    const Lock lock(MicroProfileGetMutex());
    MicroProfileWriteSnapshot(&MicroProfileWriteToFile, file);
    return std::ferror(file) == 0;
  });
}

std::string MicroProfileCaptureTimestamp() {
  // Computed at the first call and kept, so later captures of the process get the same stamp, not
  // their own time.
  static const std::string stamp = [] {
    std::string text = ZVT::Time::toIso8601(ZVT::Time::currentEpochSeconds() * 1000);
    // The colons go and the rest closes up: a time part 03:04:05 becomes 030405. The helper
    // returns the new end, and erase cuts the leftover tail from there.
    text.erase(MicroProfileRemoveChar(text.data(), text.data() + text.size(), ':') - text.data());
    return text;
  }();
  return stamp;
}

// Moves the kept characters forward and returns their new end. It neither shortens the buffer nor
// writes a terminator, so the caller must cut at the returned pointer.
char* MicroProfileRemoveChar(char* first, char* last, char character) {
  return std::remove(first, last, character);
}

void MicroProfileSetCaptureContextCallback(std::function<std::string()> callback) {
  const Lock lock(MicroProfileGetMutex());
  control().captureContext = std::move(callback);
}

std::string MicroProfileGetCaptureContext() {
  std::function<std::string()> callback;
  {
    const Lock lock(MicroProfileGetMutex());
    // Copied for the same reason as the visibility listener: the host's code runs without the
    // mutex. With no callback set, the context is an empty string.
    callback = control().captureContext;
  }
  return callback ? callback() : std::string();
}

void MicroProfileSetScriptSlotProvider(std::function<std::vector<std::string>()> provider) {
  const Lock lock(MicroProfileGetMutex());
  control().scriptSlots = std::move(provider);
}

std::vector<std::string> MicroProfileGetScriptSlots() {
  std::function<std::vector<std::string>()> provider;
  {
    const Lock lock(MicroProfileGetMutex());
    provider = control().scriptSlots;
  }
  return provider ? provider() : std::vector<std::string>();
}

void MicroProfileSetCaptureIoReporter(void (*reporter)(uint64_t, uint64_t, double, double)) {
  MicroProfileCaptureTelemetrySetIoReporter(reporter);
}

bool MicroProfileAddFlameProvider(const void* key, const char* name, const uint64_t (&words)[9]) {
  const Lock lock(MicroProfileGetMutex());
  ControlRecord& c = control();
  // A full table refuses the provider and changes nothing. Keys are not compared, so adding one
  // twice fills two slots and takes two removals.
  if (c.flameProviderCount >= kMicroProfileMaxFlameProviders) return false;
  MicroProfileFlameProvider& entry = c.flameProviders[c.flameProviderCount++];
  entry.key = key;
  // A name too long for the slot is cut to fit and still ends in a NUL; a null name is stored as
  // empty.
  std::snprintf(entry.name, sizeof entry.name, "%s", name != nullptr ? name : "");
  std::copy(std::begin(words), std::end(words), entry.words);
  return true;
}

void MicroProfileRemoveFlameProvider(const void* key) {
  const Lock lock(MicroProfileGetMutex());
  ControlRecord& c = control();
  for (uint32_t i = 0; i < c.flameProviderCount; ++i) {
    if (c.flameProviders[i].key == key) {
      // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
      // Clearing the freed slot drops the stale copy, and an unknown key changes nothing.
      c.flameProviders[i] = c.flameProviders[--c.flameProviderCount];
      c.flameProviders[c.flameProviderCount] = {};
      return;
    }
  }
}

std::vector<MicroProfileFlameProvider> MicroProfileGetFlameProviders() {
  const Lock lock(MicroProfileGetMutex());
  // Copies the live slots, so the list stays usable after the mutex is released, though later
  // changes do not show in it.
  return {control().flameProviders, control().flameProviders + control().flameProviderCount};
}

uint32_t MicroProfileGetFlameProviderCount() {
  const Lock lock(MicroProfileGetMutex());
  return control().flameProviderCount;
}

bool MicroProfileGetFlameProvider(uint32_t index, MicroProfileFlameProvider* provider) {
  const Lock lock(MicroProfileGetMutex());
  // The count is read under a separate lock, so a removal in between can put an index out of
  // range. Callers must check the result; on false `provider` is left untouched.
  if (provider == nullptr || index >= control().flameProviderCount) return false;
  *provider = control().flameProviders[index];
  return true;
}

ZVT::Signal<>& MicroProfileScreenshotSignal() {
  static ZVT::Signal<>* const signal = new ZVT::Signal<>();  // outlives every export
  return *signal;
}

void MicroProfileFireScreenshotSignal(const char* /*capturePath*/) {
  // Before the flags are loaded, or with the flag off, a capture goes on without the signal. The
  // path is not passed on to listeners.
  if (Flag::areFlagsLoaded() && DFFlag::EnableMicroProfilerDumpScreenshot.get()) {
    MicroProfileScreenshotSignal()();
  }
}

void MicroProfileStartup() {
  MicroProfileSetScreenshotCallback(&MicroProfileFireScreenshotSignal);
  // Takes effect only if the flags are loaded by the time of this call, as it is not tried again
  // here. The enable has no matching decrement here, so the groups stay on until some caller
  // lowers the count.
  if (Flag::areFlagsLoaded() && FFlag::DebugFasterCaptureOnMobile.get()) {
    MicroProfileIncrementEnableCount();
  }
}
