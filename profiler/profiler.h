// The profiler's side of the scope interface (base/tasks/profiler.h): the
// entry points it installs at static initialisation, and the word it
// publishes for the interface's inline test.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/runtime/signal.h"
#include "profiler/export/csv_export.h"

namespace ZVT::Profiler {

// Recomputes the active group mask from the switches and masks, stores it
// in the state and publishes it to the interface (0 under the kill switch).
// The frame update runs it; so may a caller that changed a switch and
// cannot wait for the next frame.
uint64_t publishActiveGroups();

// Whether the kill switch is on: FFlag DebugDisableOnScreenProfiler, read
// only once the flags are loaded.
bool isKilled();

}  // namespace ZVT::Profiler

// The profiler's control interface for hosts. Every entry point that
// names the kill switch returns false, 0 or nothing under it.

// The host's start-of-frame step (the flip's prologue), charged to the
// memory category "profiler".
void MicroProfileFlipBegin();

// The enable count: while it is above 0 all groups are switched on. An
// increment with `allGroups` switches all-groups-enabled on; without it,
// when all-groups-enabled is off, switches it on and excludes the group
// "LuaBridge" for good. The decrement that takes the count from 1 to 0
// switches all-groups-enabled off and returns true. Under the profiler
// mutex.
void MicroProfileIncrementEnableCount(bool allGroups = false);
bool MicroProfileDecrementEnableCount();
int32_t MicroProfileGetEnableCount();
// The same, remembering why (the last reason is kept, nothing reads it
// but a debugger).
void MicroProfileEnableWithReason(const char* reason, bool allGroups);
void MicroProfileDisableWithReason(const char* reason);

// Schedules dumps of the next `frames` frames, in chunks of at most 506:
// for each chunk, the entry (frame count at its end -> chunk) is added (one
// enable-count increment per new entry) or an existing entry keeps the
// larger count. The Macroprofile's map (MicroProfileScheduledDumps) holds
// them and serves them when the frame count reaches them.
void MicroProfileScheduleDump(uint32_t frames);
// Display control of the on-screen view (profiler/ui/ui.h has the modes,
// MicroProfileSetDisplayMode and MicroProfileSetOnScreenVisible). The
// toggles return false under the kill switch.
bool MicroProfileIsDrawing();
void MicroProfileSetDisplayMode(uint32_t mode);
bool MicroProfileToggleOnScreen();
bool MicroProfileToggleDetailed();
bool MicroProfileTogglePauseView();
bool MicroProfileToggleGroupView(const char* groupName);
// FFlag MicroprofilerDetailedSearch on, the Detailed mode shown and its
// search bar open.
bool MicroProfileIsDetailedSearchActive();
// The view's visibility signal: the listener hears every change of
// visibility (the on-screen switch and the toggles raise it).
void MicroProfileSetVisibilityListener(std::function<void(bool visible)> listener);
void MicroProfileFireVisibilitySignal(bool visible);

// Captures written on request, each under the profiler mutex with the dump
// marked in progress. The stream forms write the viewer page unless the
// flags are loaded and DFFlag DebugMicroprofilerOutputRaw is on (then the
// raw image); the Html and Raw forms always write theirs. Whether every
// byte reached the stream.
bool MicroProfileDumpToStream(std::ostream& stream, uint32_t frames);
bool MicroProfileDumpHtmlToStream(std::ostream& stream, uint32_t frames);
bool MicroProfileDumpRawToStream(std::ostream& stream, uint32_t frames);
// The CSV export of `frames` frames (`detailed` as MicroProfileDumpCsv
// takes it).
bool MicroProfileDumpCsvToStream(std::ostream& stream, uint32_t frames, int detailed);
// The figures of the "Jobs" groups' timers and the last aggregate's frame
// count, under the profiler mutex.
void MicroProfileGetJobsTimerStats(std::vector<MicroProfileJobsTimerStat>& stats, uint32_t* frames);
// Writes the binary snapshot of the frame ring to `path` (0600, no link
// followed); false, and no file, when it cannot be written whole.
bool MicroProfileWriteSnapshotFile(const char* path);
// Writes the raw image of `frames` frames to `path` (0600, no link
// followed); false, and no file, when it cannot be written whole.
bool MicroProfileWriteRawFile(const char* path, uint32_t frames);

// The current UTC time in ISO-8601 form with every ":" removed, made once
// per process (for capture names).
std::string MicroProfileCaptureTimestamp();
// Removes every `character` from [first, last) in place; the new end.
char* MicroProfileRemoveChar(char* first, char* last, char character);

// Host hooks: stored for the parts that call them; nothing else.
// The capture-context callable names the capture context a recording
// belongs to; the script-slot provider gives the on-screen view the
// script slots it lists.
void MicroProfileSetCaptureContextCallback(std::function<std::string()> callback);
std::string MicroProfileGetCaptureContext();
void MicroProfileSetScriptSlotProvider(std::function<std::vector<std::string>()> provider);
std::vector<std::string> MicroProfileGetScriptSlots();
// Forwards to the capture telemetry's I/O reporter.
void MicroProfileSetCaptureIoReporter(void (*reporter)(uint64_t requests, uint64_t bytes,
                                                       double sinceLast, double interval));

// Flame-graph providers: at most 32, each an opaque key, a name of at most
// 63 characters and nine words of its own. Adding to a full table does
// nothing (false); removing moves the last entry into the freed place.
struct MicroProfileFlameProvider {
  const void* key = nullptr;
  char name[64] = {};
  uint64_t words[9] = {};
};
constexpr uint32_t kMicroProfileMaxFlameProviders = 32;
bool MicroProfileAddFlameProvider(const void* key, const char* name, const uint64_t (&words)[9]);
void MicroProfileRemoveFlameProvider(const void* key);
std::vector<MicroProfileFlameProvider> MicroProfileGetFlameProviders();
// The number of providers, and a copy of provider `index` (false past the
// end); for a view that reads one provider a draw without allocating.
uint32_t MicroProfileGetFlameProviderCount();
bool MicroProfileGetFlameProvider(uint32_t index, MicroProfileFlameProvider* provider);

// The profiler's screenshot signal: a host connects the slot that takes a
// screenshot beside a capture just written. Fired by
// MicroProfileFireScreenshotSignal when the flags are loaded and DFFlag
// EnableMicroProfilerDumpScreenshot is on.
ZVT::Signal<>& MicroProfileScreenshotSignal();
void MicroProfileFireScreenshotSignal(const char* capturePath);

// Installs the profiler's defaults: MicroProfileFireScreenshotSignal as the
// exports' screenshot callback and, with FFlag DebugFasterCaptureOnMobile
// on, one enable-count increment.
void MicroProfileStartup();
