// The profiler's face towards the capture stream: the operations that start,
// watch and stop recordings (for the on-screen profiler, the per-frame
// update, the control channel and an HTTP front end), the per-flip
// recording service that turns requests into stream starts and stops, the
// HTTP stream with its temporary file, the status and progress records, and
// the small process-wide switches that the stream, the live capture and the
// on-screen profiler share.
//
// Locking: the starts, the stop, the status and progress records, the frame
// counters and the HTTP delete take the profiler mutex ("MicroProfileGuard",
// recursive) themselves; the service runs inside the flip, which holds it.
// The forwarders marked "no mutex" rely on the stream's own atomics and lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// ---------------------------------------------------------------------------
// Starting and stopping. Each start returns the writing path of the new
// recording, or an empty text when nothing was started (flags off, a queued
// container dump, a busy stream, a path held by a capture slot).

// A file recording of `kind` into the logs folder. Needs FFlag
// LibKzEnabledOne or DebugMicroProfilerAutoCaptureStreamingEnabled.
std::string MicroProfileStartFileRecording(uint8_t kind);
// The capture controls' start: kind 0, needs FFlag MicroProfilerStreamUi.
std::string MicroProfileStartRecordingFromUi();
// The automatic streaming capture's start: kind 3.
std::string MicroProfileStartAutoCaptureRecording();
// The HTTP stream into MicroProfileGetHttpStreamPath(): mode 0 a full
// capture, 1 counters only (that one also needs LibKzExperimentalContentMode).
// Needs LibKzEnabledOne and MicroProfilerExperimentalHttpApi.
std::string MicroProfileStartHttpStream(uint32_t mode);
// Asks the next flip to start a kind-2 file recording (any thread).
void MicroProfileRequestRecording();
// (The record request and the stream stop request are capture_slots.h's,
// with the other capture state.)
// Clears the record request, stops the stream, clears the stream stop
// request and publishes a finished recording. True when a recording
// finished neither aborted nor failed.
bool MicroProfileStopRecording();
// The per-flip recording service; the flip calls it under the profiler
// mutex when the flip serves the capture stream.
void MicroProfileServiceRecording();

// ---------------------------------------------------------------------------
// Questions and forwarders.

// A recording is requested or the stream is active.
bool MicroProfileIsRecording();

// All zero when no stream is active.
struct MicroProfileStreamStatus {
  uint8_t active = 0;
  uint8_t recording = 0;
  uint8_t usesPayloadPool = 0;
  uint8_t memory = 0;
  uint8_t kind = 0;
  uint32_t targetSlot = 0;  // of a pending publication, 0 for none
  uint64_t bytesWritten = 0;
  uint64_t sizeLimit = 0;  // bytes; 0 for no limit
  uint64_t poolBytes = 0;
  uint64_t outputReserved = 0;  // memory streams: bytes written rounded up to 8 MiB
  uint32_t elapsedMs = 0;
};
void MicroProfileGetStreamStatus(MicroProfileStreamStatus* out);

// 32 bytes; its first 28 bytes (with bytes 1-3 zero) are the control
// channel's stream status reply. All zero unless the stream is recording
// with the asked profiler policy.
struct MicroProfileStreamProgress {
  uint8_t active;
  uint8_t reserved[3];
  uint32_t frames;
  uint32_t flipSerial;
  uint32_t tags;
  uint32_t kibWritten;  // saturates at 0xFFFFFFFF
  uint32_t limitKib;    // saturates; 0 for no limit
  uint32_t elapsedMs;
  uint8_t countersOnly;
  uint8_t padding[3];
};
static_assert(sizeof(MicroProfileStreamProgress) == 32);
void MicroProfileGetStreamProgress(MicroProfileStreamProgress* out, uint8_t policy);
// Policy 2, the control channel's streams.
void MicroProfileGetChannelStreamProgress(MicroProfileStreamProgress* out);
// Policy 1, the HTTP stream.
void MicroProfileGetHttpStreamProgress(MicroProfileStreamProgress* out);
// The flip serial counter and the stream's frames written.
void MicroProfileGetStreamFrameCounters(uint32_t* flipSerial, uint32_t* framesWritten);

// n <= 32: sets tag n as the only tag (0 clears the mask); else false.
bool MicroProfileSetStreamTag(uint32_t n);
// n from 1 to 32; else false.
bool MicroProfileEnableStreamTag(uint32_t n, bool on);
// No mutex: the stream's answers.
uint32_t MicroProfileGetStreamTags();
bool MicroProfileIsStreamBusy();
bool MicroProfileHasStreamFailed();
uint64_t MicroProfileGetStreamBytesWritten();
double MicroProfileGetStreamElapsedSeconds();
std::string MicroProfileGetStreamOutputPath();

// ---------------------------------------------------------------------------
// HTTP capture (FFlag MicroProfilerExperimentalHttpApi).

// "microprofile-http-stream.tmp" in the cache's "MicroProfiler" folder,
// computed on every use; empty (and logged) when the cache folder cannot be
// had.
std::string MicroProfileGetHttpStreamPath();
// The stream writer: 1 when it finished the HTTP stream's file, 0 when that
// stream failed.
void MicroProfileSetHttpCaptureReady(uint8_t value);
// The finished HTTP stream file, or empty (no mutex).
std::string MicroProfileGetHttpCapturePath();
// Removes the finished file; false while the stream writes it, when the
// flag is off or the removal fails.
bool MicroProfileDeleteHttpCapture();

// ---------------------------------------------------------------------------
// Switches and shared values.

// Whether the profiler will be collecting after the next flip. Callers hold
// the profiler mutex.
bool MicroProfileGetCollectNext();
// Makes the next flip's collecting state `on`; with on, switches all groups
// on too. Returns true.
bool MicroProfileSetCollectNext(bool on);
// The enable commands' count (atomic; read, never reset), and its
// increment, which the control channel's enable commands call.
uint64_t MicroProfileGetEnableCommandCount();
void MicroProfileCountEnableCommand();

// What a capture-configuration provider reports: a text and a state byte.
struct MicroProfileCaptureConfig {
  std::string text;
  uint8_t state = 0;
};
using MicroProfileCaptureConfigProvider = std::function<MicroProfileCaptureConfig()>;
// Move-assigns the provider (the previous one is destroyed).
void MicroProfileSetCaptureConfigProvider(MicroProfileCaptureConfigProvider provider);
// The slot, empty until a host installs one. Read and set from the thread
// that holds the profiler mutex.
const MicroProfileCaptureConfigProvider& MicroProfileGetCaptureConfigProvider();

// With refresh 0 an empty text; else calls the host's platform-information
// callback and returns a copy of its text.
std::string MicroProfileGetPlatformInfoText(int refresh);

// Initialises the capture library; MicroProfileInit calls it.
void MicroProfileInitCaptureLibrary();
// Offers FString LibKzHtmlAssetsBaseUrl to the capture library until it
// accepts it once (the flip calls it at the start of every flip).
void MicroProfileApplyHtmlAssetsBaseUrl();
// Whether the capture library accepted the base URL.
bool MicroProfileIsHtmlAssetsBaseUrlAccepted();
// For tests: forgets the acceptance, so that the next flip offers again.
void MicroProfileResetHtmlAssetsBaseUrlForTest();

// Sets the calling thread's routine value and returns the previous one; a
// change records an extended entry of type 41 with the value.
int32_t MicroProfileSetRoutineValue(int32_t value);
// Replaces the low 32 bits of the versioned word and counts the change in
// its high 32 bits.
void MicroProfileStoreVersionedWord(uint32_t value);
uint64_t MicroProfileGetVersionedWord();

// ---------------------------------------------------------------------------
// Small rules. (The stream's label window is
// ZVT::Profiler::Recording::MicroProfileStreamComputeLabelWindow.)

bool MicroProfileCaptureControlsVisible(bool widthPositive, bool visibleBefore, bool stripHovered,
                                        bool pointerInsideBox);
bool MicroProfileStreamNeedsFullLabels(bool fullLabelsSetting, bool segmentClosedBefore,
                                       uint32_t lastClosedFrame, uint32_t thisFrame);

// The status record's output reserved for `bytesWritten` of a memory stream.
uint64_t MicroProfileStreamOutputReserved(uint64_t bytesWritten);
// The progress record's KiB written and limit KiB.
uint32_t MicroProfileStreamKibWritten(uint64_t bytesWritten);
uint32_t MicroProfileStreamLimitKib(int64_t limitMb);
