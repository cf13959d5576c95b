/*
 * Gates capture stream starts, stops and queries on flags and argument ranges, then forwards them
 * to the stream functions, taking the profiler mutex where several steps or fields must stay
 * consistent. Direct starts run through startUnderMutex, while deferred ones are left as a request
 * that MicroProfileServiceRecording consumes on a later flip. Both routes publish a finished
 * recording before they open another. Status and progress are copied out under one lock. The small
 * shared switches sit in function-local statics, mostly atomics, and can be used without that
 * lock.
 */
#include "profiler/recording/recording.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "base/data/file_system.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "base/tasks/profiler.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/kz_classes.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/export/host_hooks.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/stream_control.h"

ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(DebugMicroProfilerAutoCaptureStreamingEnabled)
ZVT_FFLAG(MicroProfilerStreamUi, false)
ZVT_DECLARE_FFLAG(MicroProfilerExperimentalHttpApi)
ZVT_DECLARE_FFLAG(LibKzExperimentalContentMode)
ZVT_FSTRING(LibKzHtmlAssetsBaseUrl, "")

namespace {

using RecordingLock = std::lock_guard<TVQ::RecursiveMutex>;

constexpr const char* kHttpStreamFolder = "MicroProfiler";
constexpr const char* kHttpStreamFileName = "microprofile-http-stream.tmp";
constexpr uint8_t kRoutineValueEntryType = 41;

// The members are atomic because they are set and read without the profiler mutex. They are
// independent of each other, so reading two of them gives no joint snapshot.
struct RecordingValues {
  std::atomic<uint8_t> httpCaptureReady{0};
  std::atomic<uint64_t> enableCommandCount{0};
  std::atomic<bool> baseUrlAccepted{false};
  std::atomic<uint64_t> versionedWord{0};
};

RecordingValues& recordingValues() {
  static RecordingValues values;
  return values;
}

// A std::function cannot be swapped atomically and no lock is taken here, so callers must hold the
// profiler mutex while they read or replace it.
MicroProfileCaptureConfigProvider& providerSlot() {
  static MicroProfileCaptureConfigProvider provider;
  return provider;
}

// One value per thread: a routine runs on its own thread here.
thread_local int32_t tRoutineValue = 0;

bool httpApiOn() { return FFlag::MicroProfilerExperimentalHttpApi.get(); }

void logHttpPathFailure(const char* what, const std::exception& error) {
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Error,
           "[FLog::Output] MicroProfiler HTTP capture {}: {}", what, error.what());
}

// An exception is logged under `what` and turned into an empty text, so callers have a single
// failure value to test. An empty cache folder gives the same result without a log line.
std::string httpStreamPathOrEmpty(const char* what) {
  try {
    const std::string folder = ZVT::FileSystem::getCacheDirectory(true, kHttpStreamFolder);
    if (folder.empty()) return {};
    return (ZVT::FileSystem::Path(folder) / kHttpStreamFileName).string();
  } catch (const std::exception& error) {
    logHttpPathFailure(what, error);
    return {};
  }
}

// Starts with the shared rules: a finished recording is published first,
// and nothing starts while a container dump is queued.
template <typename Start>
std::string startUnderMutex(Start&& start) {
  // The lock spans the publication, the queue check and the start, so no other holder of the mutex
  // can queue a dump or start a stream between them. The mutex is recursive, so a caller may
  // already hold it.
  const RecordingLock lock(MicroProfileGetMutex());
  MicroProfilePublishStream();
  if (MicroProfileIsDumpQueued()) return {};
  return start();
}

}  // namespace

// ---------------------------------------------------------------------------

std::string MicroProfileStartFileRecording(uint8_t kind) {
  if (!FFlag::LibKzEnabledOne.get() && !FFlag::DebugMicroProfilerAutoCaptureStreamingEnabled.get())
    return {};
  return startUnderMutex([kind] { return MicroProfileStreamStartFile(0, 0, kind, false); });
}

// Two gates apply: the UI flag here, then one of the two flags that MicroProfileStartFileRecording
// asks for.
std::string MicroProfileStartRecordingFromUi() {
  if (!FFlag::MicroProfilerStreamUi.get()) return {};
  return MicroProfileStartFileRecording(0);
}

std::string MicroProfileStartAutoCaptureRecording() { return MicroProfileStartFileRecording(3); }

std::string MicroProfileStartHttpStream(uint32_t mode) {
  if (!FFlag::LibKzEnabledOne.get() || !httpApiOn() || mode > 1) return {};
  if (mode == 1 && !FFlag::LibKzExperimentalContentMode.get()) return {};
  // The path is built before the mutex is taken, which keeps this file-system work out of the
  // locked section.
  const std::string path = httpStreamPathOrEmpty("start");
  if (path.empty()) return {};
  std::string started =
      startUnderMutex([&] { return MicroProfileStreamStartPath(path, 0, 1, 1, mode == 1); });
  // A refused start leaves the flag alone, so a capture finished earlier can still be fetched. A
  // successful one writes to the same fixed path, so the old result no longer counts as ready.
  if (!started.empty()) recordingValues().httpCaptureReady.store(0, std::memory_order_relaxed);
  return started;
}

void MicroProfileRequestRecording() { MicroProfileSetRecordRequest(true); }

// The record request is cleared first, or the next flip would start a new recording right after
// this stop. The stop request is cleared too, since this call has served it and it would otherwise
// end a later recording. The result is taken from the stop itself, before publication.
bool MicroProfileStopRecording() {
  const RecordingLock lock(MicroProfileGetMutex());
  MicroProfileSetRecordRequest(false);
  const bool stopped = MicroProfileStreamStop();
  MicroProfileSetStreamStopRequest(false);
  MicroProfilePublishStream();
  return stopped;
}

// One pass publishes, starts, ticks, stops and publishes again, in that order. A stream started
// here therefore gets its first tick in the same flip.
void MicroProfileServiceRecording() {
  const RecordingLock lock(MicroProfileGetMutex());
  MicroProfilePublishStream();
  // Only the flip takes the request; a second request set meanwhile asks
  // for the same start.
  if (MicroProfileGetRecordRequest()) {
    // Cleared before the attempt, so a start that is refused is dropped instead of being retried
    // on every flip.
    MicroProfileSetRecordRequest(false);
    // A start during a pending memory-target change would size the stream
    // for logs that are about to be resized: it waits for a later flip,
    // unless the stream keeps its own default budget.
    if (!MicroProfileIsStreamMemoryBudgetOn() && MicroProfileIsMemoryTargetChangePending()) {
      MicroProfileSetRecordRequest(true);
    } else {
      (void)MicroProfileStreamStartFile(0, 0, 2, false);
    }
  }
  // Read once so that the tick and the block below act on the same answer. A request that arrives
  // after a false reading is not cleared and waits for the next flip.
  const bool stopRequested = MicroProfileGetStreamStopRequest();
  MicroProfileStreamTick(stopRequested);
  if (stopRequested) {
    MicroProfileSetStreamStopRequest(false);
    if (MicroProfileStreamIsRecording()) {
      // The stop can fall in the same pass as the start, so the initial write is completed before
      // the stream is stopped.
      MicroProfileStreamCompleteInitialWrite();
      (void)MicroProfileStreamStop();
    }
  }
  // Publishes a recording that the steps above finished now, not one flip later.
  MicroProfilePublishStream();
}

// ---------------------------------------------------------------------------

bool MicroProfileIsRecording() {
  // A request counts already, so the answer is true between MicroProfileRequestRecording and the
  // flip that serves it.
  return MicroProfileGetRecordRequest() || MicroProfileStreamIsActive();
}

// Rounds up to whole 8 MiB chunks. Subtracting 1 first keeps exact multiples in place: 1 and
// 8388608 both give 8388608, while 8388609 gives 16777216.
uint64_t MicroProfileStreamOutputReserved(uint64_t bytesWritten) {
  constexpr uint64_t kChunk = uint64_t{1} << 23;
  if (bytesWritten == 0) return 0;
  return ((bytesWritten - 1) & ~(kChunk - 1)) + kChunk;
}

// Rounds down, so 1023 bytes give 0 and 1536 give 1. The cap takes effect from 4 TiB, where a
// plain cast would wrap to small numbers.
uint32_t MicroProfileStreamKibWritten(uint64_t bytesWritten) {
  const uint64_t kib = bytesWritten / 1024;
  return kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kib);
}

uint32_t MicroProfileStreamLimitKib(int64_t limitMb) {
  if (limitMb <= 0) return 0;
  const uint64_t kib = static_cast<uint64_t>(limitMb) * 1024;
  // Saturation matters here because 0 means no limit: 4194304 MB is exactly 2^32 KiB, which a
  // plain cast would turn into 0.
  return kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kib);
}

// `out` is reset before the activity check, so an inactive stream leaves the defaults and no
// values from an earlier call.
void MicroProfileGetStreamStatus(MicroProfileStreamStatus* out) {
  *out = MicroProfileStreamStatus{};
  const RecordingLock lock(MicroProfileGetMutex());
  if (!MicroProfileStreamIsActive()) return;
  out->active = 1;
  out->recording = MicroProfileStreamIsRecording() ? 1 : 0;
  out->usesPayloadPool = MicroProfileStreamUsesPayloadPool() ? 1 : 0;
  out->memory = MicroProfileStreamIsMemory() ? 1 : 0;
  out->kind = MicroProfileStreamGetKind();
  const MicroProfilePublishRequest publish = MicroProfileGetPublishRequest();
  out->targetSlot = publish.pending ? publish.targetSlot : 0;
  out->bytesWritten = MicroProfileStreamGetBytesWritten();
  const int64_t limitMb = MicroProfileStreamGetMaxSizeMB();
  // Megabytes to bytes: a limit of 64 becomes 67108864.
  out->sizeLimit = limitMb > 0 ? static_cast<uint64_t>(limitMb) << 20 : 0;
  out->poolBytes = MicroProfileStreamGetPoolBytes();
  // Uses the memory and bytesWritten fields filled in above, so it has to stay after them.
  out->outputReserved = out->memory != 0 ? MicroProfileStreamOutputReserved(out->bytesWritten) : 0;
  out->elapsedMs = MicroProfileStreamGetElapsedMs();
}

void MicroProfileGetStreamProgress(MicroProfileStreamProgress* out, uint8_t policy) {
  *out = MicroProfileStreamProgress{};
  const RecordingLock lock(MicroProfileGetMutex());
  // A stream running under another policy is reported like no stream at all, which keeps one front
  // end from showing another's recording.
  if (!MicroProfileStreamHasPolicy(policy)) return;
  out->active = 1;
  out->frames = MicroProfileStreamGetFrameCount();
  out->flipSerial = ZVT::Profiler::Core::MicroProfileFrames().flipSerial;
  out->tags = MicroProfileStreamGetTags();
  out->kibWritten = MicroProfileStreamKibWritten(MicroProfileStreamGetBytesWritten());
  out->limitKib = MicroProfileStreamLimitKib(MicroProfileStreamGetMaxSizeMB());
  out->elapsedMs = MicroProfileStreamGetElapsedMs();
  out->countersOnly = MicroProfileStreamIsCountersOnly() ? 1 : 0;
}

void MicroProfileGetChannelStreamProgress(MicroProfileStreamProgress* out) {
  MicroProfileGetStreamProgress(out, 2);
}

void MicroProfileGetHttpStreamProgress(MicroProfileStreamProgress* out) {
  MicroProfileGetStreamProgress(out, 1);
}

// Both numbers are read under one lock. Unlike the progress record, they are given whatever the
// stream's policy is.
void MicroProfileGetStreamFrameCounters(uint32_t* flipSerial, uint32_t* framesWritten) {
  const RecordingLock lock(MicroProfileGetMutex());
  *flipSerial = ZVT::Profiler::Core::MicroProfileFrames().flipSerial;
  *framesWritten = MicroProfileStreamGetFrameCount();
}

bool MicroProfileSetStreamTag(uint32_t n) {
  if (n > 32) return false;
  MicroProfileStreamSetTag(n);
  return true;
}

bool MicroProfileEnableStreamTag(uint32_t n, bool on) {
  // Zero is refused here although MicroProfileSetStreamTag accepts it: there it clears the mask,
  // here it would name no tag to switch.
  if (n < 1 || n > 32) return false;
  MicroProfileStreamEnableTag(n, on);
  return true;
}

uint32_t MicroProfileGetStreamTags() { return MicroProfileStreamGetTags(); }
bool MicroProfileIsStreamBusy() { return MicroProfileStreamIsBusy(); }
bool MicroProfileHasStreamFailed() { return MicroProfileStreamHasFailed(); }
uint64_t MicroProfileGetStreamBytesWritten() { return MicroProfileStreamGetBytesWritten(); }
double MicroProfileGetStreamElapsedSeconds() { return MicroProfileStreamGetElapsedSeconds(); }
std::string MicroProfileGetStreamOutputPath() { return MicroProfileStreamGetPath(); }

// ---------------------------------------------------------------------------

std::string MicroProfileGetHttpStreamPath() { return httpStreamPathOrEmpty("path"); }

void MicroProfileSetHttpCaptureReady(uint8_t value) {
  // Relaxed order is enough, because MicroProfileGetHttpCapturePath checks the file itself after
  // reading the flag.
  recordingValues().httpCaptureReady.store(value, std::memory_order_relaxed);
}

std::string MicroProfileGetHttpCapturePath() {
  if (!httpApiOn() || recordingValues().httpCaptureReady.load(std::memory_order_relaxed) == 0)
    return {};
  std::string path = httpStreamPathOrEmpty("path");
  if (path.empty()) return {};
  ZVT::FileSystem::ErrorCode ec;
  // The flag alone does not prove that the file still exists. An error from the check counts as no
  // file.
  const bool regular = ZVT::FileSystem::isRegularFile(ZVT::FileSystem::Path(path), ec);
  return regular && !ec ? path : std::string();
}

bool MicroProfileDeleteHttpCapture() {
  if (!httpApiOn()) return false;
  const std::string path = httpStreamPathOrEmpty("delete");
  if (path.empty()) return false;
  // Held over both the activity check and the removal, so startUnderMutex cannot begin a stream on
  // this path in between.
  const RecordingLock lock(MicroProfileGetMutex());
  if (MicroProfileStreamIsActive() && MicroProfileStreamGetPath() == path) return false;
  // Cleared before the removal so that the path is no longer offered while the file goes away. It
  // stays cleared even if the removal fails.
  recordingValues().httpCaptureReady.store(0, std::memory_order_relaxed);
  ZVT::FileSystem::ErrorCode ec;
  ZVT::FileSystem::remove(ZVT::FileSystem::Path(path), ec);
  return !ec;
}

// ---------------------------------------------------------------------------

bool MicroProfileGetCollectNext() {
  const MicroProfileState* state = MicroProfileGetState();
  const bool collecting = state->collecting.load(std::memory_order_relaxed) != 0;
  const bool toggle = state->pauseToggleRequest.load(std::memory_order_relaxed) != 0;
  // A pending toggle inverts the current state at the next flip, so the two act as an exclusive
  // or: collecting with a toggle pending gives false.
  return collecting != toggle;
}

bool MicroProfileSetCollectNext(bool on) {
  MicroProfileState* state = MicroProfileGetState();
  // The toggle is flipped only when the predicted state differs, which makes repeated calls
  // harmless. While collecting with no toggle pending, `false` sets it, a second `false` changes
  // nothing, and `true` takes it back.
  if (on != MicroProfileGetCollectNext()) {
    const uint32_t toggle = state->pauseToggleRequest.load(std::memory_order_relaxed);
    state->pauseToggleRequest.store(toggle == 0 ? 1 : 0, std::memory_order_relaxed);
  }
  if (on) MicroProfileSetAllGroupsEnabled(1);
  return true;
}

uint64_t MicroProfileGetEnableCommandCount() {
  return recordingValues().enableCommandCount.load(std::memory_order_acquire);
}

void MicroProfileCountEnableCommand() {
  recordingValues().enableCommandCount.fetch_add(1, std::memory_order_acq_rel);
}

void MicroProfileSetCaptureConfigProvider(MicroProfileCaptureConfigProvider provider) {
  providerSlot() = std::move(provider);
}

// The reference is to the slot itself, so a later MicroProfileSetCaptureConfigProvider changes
// what it refers to. Copy the provider to keep it.
const MicroProfileCaptureConfigProvider& MicroProfileGetCaptureConfigProvider() {
  return providerSlot();
}

std::string MicroProfileGetPlatformInfoText(int refresh) {
  // MicroProfileUpdateCapture passes 0 unless a full capture is made, so ordinary live updates do
  // not call the host.
  if (refresh == 0) return {};
  return MicroProfileRefreshPlatformInfo();
}

void MicroProfileInitCaptureLibrary() { LibKZ::Initialize(); }

void MicroProfileApplyHtmlAssetsBaseUrl() {
  RecordingValues& values = recordingValues();
  if (values.baseUrlAccepted.load(std::memory_order_acquire)) return;
  // Before the flags are loaded the text could still be its default, so nothing is offered yet. A
  // refused URL is offered again on the next call.
  if (!Flag::areFlagsLoaded()) return;
  const std::string url = FString::LibKzHtmlAssetsBaseUrl.value();
  if (LibKZ::setHtmlAssetsBaseUrl(url))
    values.baseUrlAccepted.store(true, std::memory_order_release);
}

bool MicroProfileIsHtmlAssetsBaseUrlAccepted() {
  return recordingValues().baseUrlAccepted.load(std::memory_order_acquire);
}

void MicroProfileResetHtmlAssetsBaseUrlForTest() {
  recordingValues().baseUrlAccepted.store(false, std::memory_order_release);
}

// The previous value lets a caller restore it afterwards. Setting the same value again records
// nothing.
int32_t MicroProfileSetRoutineValue(int32_t value) {
  const int32_t previous = tRoutineValue;
  if (value != previous) {
    tRoutineValue = value;
    // The cast through uint32_t prevents sign extension: -1 is logged as 0xFFFFFFFF, with the
    // upper 32 bits zero.
    ZVT::Profiler::logExtended(kRoutineValueEntryType,
                               static_cast<uint64_t>(static_cast<uint32_t>(value)), nullptr,
                               uint64_t{0});
  }
  return previous;
}

void MicroProfileStoreVersionedWord(uint32_t value) {
  std::atomic<uint64_t>& word = recordingValues().versionedWord;
  uint64_t old = word.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    // Storing 9 over count 2 and value 7 gives count 3 and value 9. Storing an equal value still
    // raises the count, which wraps to 0 after 2^32 - 1. A failed exchange reloads `old`, so the
    // count is worked out afresh and no concurrent store is lost.
    next = ((old >> 32) + 1) << 32 | value;
  } while (
      !word.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
}

uint64_t MicroProfileGetVersionedWord() {
  // A single 64-bit load yields a value together with the count that belongs to it.
  return recordingValues().versionedWord.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------

bool MicroProfileCaptureControlsVisible(bool widthPositive, bool visibleBefore, bool stripHovered,
                                        bool pointerInsideBox) {
  // Hovering the strip opens the controls. The pointer inside the box only keeps them open, so
  // moving over that area while they are hidden does not show them.
  return FFlag::MicroProfilerStreamUi.get() && widthPositive &&
         (stripHovered || (visibleBefore && pointerInsideBox));
}

bool MicroProfileStreamNeedsFullLabels(bool fullLabelsSetting, bool segmentClosedBefore,
                                       uint32_t lastClosedFrame, uint32_t thisFrame) {
  // Short labels are enough only when this frame directly follows the last closed one: after frame
  // 41, frame 42 gives false and frame 43 gives true. Without an earlier closed segment,
  // lastClosedFrame is not consulted. The unsigned addition wraps, so frame 0 follows 0xFFFFFFFF.
  return fullLabelsSetting || !segmentClosedBefore || lastClosedFrame + 1 != thisFrame;
}
