/*
 * Runs the profiler's work for one frame in a fixed order. The flip comes ahead of the frame mark,
 * the hook, the captures, the dumps and the Macroprofile hand-over, so they work on the frame
 * count it leaves. Steps governed by a flag wait until the flags are loaded, and the kill switch
 * returns before all of them. The automatic streaming capture is a two-stage latch, started and
 * then finished, that may span several frames.
 */
#include "profiler/frame_update.h"

#include <atomic>

#include "analytics/profile_telemetry.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/memory.h"
#include "base/tasks/profiler.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/nano_frame_log.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/macroprofile.h"
#include "profiler/recording/control_messages.h"
#include "profiler/recording/recording.h"
#include "profiler/profiler.h"
#include "profiler/scope_entry.h"
#include "profiler/telemetry/capture_requests.h"

ZVT_FFLAG(DebugNanoProfilerEnable, false)
ZVT_DECLARE_FFLAG(DebugMicroProfilerAutoCaptureRawEnabled)
ZVT_DECLARE_FFLAG(DebugMicroProfilerAutoCaptureStreamingEnabled)
ZVT_FFLAG(DebugDurationLoggerKZMilestones, false)

namespace {

// The release store pairs with the acquire load in the frame step, so what the installing thread
// wrote before setting the hook is visible when it runs.
std::atomic<void (*)()> gFrameHook{nullptr};

constexpr uint32_t kNoEndFrame = 0xFFFFFFFF;

// The automatic streaming capture: started once, and finished once its
// recording runs (the frame thread alone changes them).
std::atomic<bool> gAutoCaptureStreamStarted{false};
std::atomic<bool> gAutoCaptureStreamFinished{false};

void serveAutoCaptureStream() {
  if (!gAutoCaptureStreamStarted.load(std::memory_order_relaxed)) {
    // Asked for only while paused: on a running profiler the same toggle would pause it.
    if (MicroProfileGetState()->collecting.load(std::memory_order_relaxed) == 0)
      MicroProfileTogglePause();
    MicroProfileApplyAutoCaptureGroups();
    // A recording already running counts as the start; an empty result leaves the flag false, so
    // the next frame tries again.
    if (MicroProfileIsRecording() || !MicroProfileStartAutoCaptureRecording().empty())
      gAutoCaptureStreamStarted.store(true, std::memory_order_relaxed);
  }
  // Tested apart from the start, so a recording that runs at once is finished in this same frame.
  if (gAutoCaptureStreamStarted.load(std::memory_order_relaxed) &&
      !gAutoCaptureStreamFinished.load(std::memory_order_relaxed) && MicroProfileIsRecording()) {
    MicroProfileApplyAutoCaptureGroups();
    MicroProfileSetOnScreenVisible(true, true);
    gAutoCaptureStreamFinished.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void MicroProfileSetFrameHook(void (*hook)()) { gFrameHook.store(hook, std::memory_order_release); }

void MicroProfileResetAutoCaptureStreamForTest() {
  gAutoCaptureStreamStarted.store(false, std::memory_order_relaxed);
  gAutoCaptureStreamFinished.store(false, std::memory_order_relaxed);
}

namespace ZVT::Profiler {

void frameUpdateEntry() {
  if (isKilled()) {
    // The return below skips the flip, so without this store the word would keep the mask last
    // published.
    detail::g_activeWord.store(0, std::memory_order_relaxed);
    return;
  }
  const Memory::CategoryScope category(profilerMemoryCategory());
  const bool loaded = Flag::areFlagsLoaded();
  // The profile-telemetry service's per-frame step comes here, while the
  // service exists (nothing here creates it).
  if (loaded) {
    if (SubsystemHandle<ProfileTelemetry> telemetry = ProfileTelemetry::tryGet())
      telemetry->onFrame();
  }
  MicroProfileFlipBody();
  if (loaded && FFlag::DebugNanoProfilerEnable.get()) MicroProfileFrameTimeLogMark();
  if (void (*hook)() = gFrameHook.load(std::memory_order_acquire)) hook();
  if (isActive() && !ProfileFrameTime::isEnabled()) ProfileFrameTime::enable();
  if (loaded && FFlag::DebugMicroProfilerAutoCaptureRawEnabled.get()) MicroProfileAutoCaptureRaw();
  if (loaded && FFlag::DebugMicroProfilerAutoCaptureStreamingEnabled.get())
    serveAutoCaptureStream();
  MicroProfileServeScheduledDumps();
  serveCaptureRequests();
  if (loaded && FFlag::DebugDurationLoggerKZMilestones.get()) {
    const uint32_t end = MicroProfileGetToggleEndFrame();
    // At or past the end, so a frame number that was stepped over still counts: end 120 with count
    // 121 toggles. Clearing the end keeps the next frame from toggling back.
    if (end != kNoEndFrame && MicroProfileGetFrameCount() >= end) {
      MicroProfileToggleCapture();
      MicroProfileSetToggleEndFrame(kNoEndFrame);
    }
  }
  // A new frame for the Macroprofile stream: the hand-over copies its
  // entries now and skips a flip that did not advance the serial.
  if (MicroProfileIsMacroprofileRunning()) MicroProfileMacroprofileHandOver();
}

}  // namespace ZVT::Profiler
