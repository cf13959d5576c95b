// The six capture slots a capture tool, the on-screen view and telemetry
// read LibKZ captures from. Slot 0 is the live capture: a capture writer the
// frame flip keeps up to date with the newest frames. Slots 1-5 hold
// finished captures: recordings of the capture stream published into a
// slot, and snapshots of the live capture made on a control command.
//
// Besides the slot table this file keeps the process-wide capture state
// the control commands, the recording stream and the flip share: the
// capture settings copied into every new live writer, the content mode,
// the publish request (what to do with the next finished recording), the
// stream stop request, the record request, the in-memory capture of
// telemetry and the watch on the host's capture context.
//
// Everything is guarded by the profiler mutex (MicroProfileGetMutex(),
// recursive), except the record request, which is an atomic byte any
// thread may set. Functions that take the mutex say so; the rest expect
// the caller to hold it (the flip, the control handlers and the stream
// service already do). Slot reads copy the bytes out under the mutex, so a
// reader on another thread sees a consistent capture while the flip keeps
// the live capture growing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "profiler/capture/stream_processor.h"

namespace QDMX {
class IDataContext;
}  // namespace QDMX

struct MicroProfileLiveWriter;

constexpr uint32_t kMicroProfileLibKzSlotCount = 6;
// Frames per capture: the initial value, and the range a setting keeps.
constexpr uint32_t kMicroProfileCaptureFramesDefault = 256;
constexpr uint32_t kMicroProfileCaptureFramesMax = 512;
// The size of the memory chunks every in-memory capture is written into.
constexpr uint32_t kMicroProfileCaptureChunkSize = 64 * 1024;

// A capture's bytes in memory, in order, as the chunked-memory processor
// leaves them.
using MicroProfileMemoryChunks = std::deque<QDMX::StreamProcessorChunkedMemory::MemoryChunk>;

// ---------------------------------------------------------------------------
// Slot records (slots 1-5).

enum MicroProfileSlotKind : uint8_t {
  kMicroProfileSlotEmpty = 0,
  kMicroProfileSlotLive = 1,
  kMicroProfileSlotMemory = 2,
  kMicroProfileSlotFile = 3,
};
enum MicroProfileSlotOrigin : uint8_t {
  kMicroProfileOriginSnapshot = 1,      // copied from the live capture on command
  kMicroProfileOriginMemoryStream = 2,  // a finished memory recording
  kMicroProfileOriginFileStream = 3,    // a finished file recording
};

// What an entry of slots 1-5 holds: a capture in memory chunks (kind 2), or
// a capture file (kind 3) read through the finished file's data context.
struct MicroProfileCaptureSlot {
  uint8_t kind = kMicroProfileSlotEmpty;
  uint8_t origin = 0;
  MicroProfileMemoryChunks chunks;  // kind 2
  uint64_t totalBytes = 0;          // the chunks' capacities added up
  std::unique_ptr<QDMX::IDataContext> data;
  std::string writingPath;  // kind 3: where the file is while held
  std::string finalPath;    // kind 3: its name once released
  bool addToCompleted = false;
  MicroProfileCaptureSlot();
  ~MicroProfileCaptureSlot();
};
using MicroProfileSlotRecord = std::unique_ptr<MicroProfileCaptureSlot>;

// A memory record over `chunks` (moved in) with a data context reading them;
// null (the chunks freed) when the context refuses them.
MicroProfileSlotRecord MicroProfileMakeMemorySlot(MicroProfileMemoryChunks&& chunks,
                                                  uint8_t origin);
// A file record (kind 3, origin 3) over a finished file's data context.
MicroProfileSlotRecord MicroProfileMakeFileSlot(std::unique_ptr<QDMX::IDataContext> data,
                                                std::string writingPath, std::string finalPath,
                                                bool addToCompleted);
// Empties slot `index` (1-5; others do nothing). A file record's file is
// renamed from its writing path to its final path (a failed rename keeps
// the writing path), that path heads the recent-dump list and, when the
// record asks for it, joins the completed recordings. Takes the mutex.
void MicroProfileReleaseSlot(uint32_t index);
// Frees a record and everything it owns (the data context, the chunks).
void MicroProfileFreeSlotRecord(MicroProfileSlotRecord record);
// Stores `record` in slot `index` (1-5), freeing whatever is there, and
// marks the slots changed. False (the record freed) for another index or
// a null record. Takes the mutex. Callers release the slot first.
bool MicroProfileStoreSlotRecord(uint32_t index, MicroProfileSlotRecord record);
// The kind of slot 1-5's record (0 for empty or another index), ignoring
// the capture library's flag.
uint8_t MicroProfileSlotRecordKind(uint32_t index);
// How many of slots 1-5 hold a capture file.
uint32_t MicroProfileCountFileSlots();
// Whether a pending publish request names slot `index` as its target.
bool MicroProfileIsSlotPublishing(uint32_t index);

// The control channel's snapshot into a slot: slot 1-5, form 0-3 (binary
// raw, binary LZ4, HTML-comment text, text with viewer page). Writes the
// live capture's container (creating the live writer when needed) into
// 64 KiB memory chunks and stores them in the slot as a memory record.
// False, with no slot touched, for a bad slot or form, a slot that is the
// target of a pending publication, no live capture, or a failed write.
// Takes the mutex.
bool MicroProfileCaptureLiveToSlot(uint32_t slot, int32_t form);

// ---------------------------------------------------------------------------
// The slots as readers see them.

struct MicroProfileLibKzSlotInfo {
  uint8_t kind = 0;  // MicroProfileSlotKind
  uint8_t present = 0;
  uint8_t publishing = 0;  // the target of a pending publication
  uint64_t total = 0;      // the record's total bytes
  uint64_t dataSize = 0;   // bytes its data context serves
};

uint32_t MicroProfileGetLibKzSlotCount();
// All zero above 5. Takes the mutex.
MicroProfileLibKzSlotInfo MicroProfileGetLibKzSlotInfo(uint32_t index);
// 0 above 5 or while FFlag LibKzEnabledOne is off; 1 for slot 0. Takes
// the mutex.
uint8_t MicroProfileGetLibKzSlotKind(uint32_t index);
// The bytes slot `index` serves (slot 0 creates the live writer when
// needed); counted as a request in the capture telemetry. Takes the mutex.
uint64_t MicroProfileGetLibKzSlotSize(uint32_t index);
// Copies up to `length` bytes of slot `index` into `destination`: from
// chunk `chunkId` at `offset` when chunkId is non-zero, else from byte
// `offset` of the capture. The number of bytes read; 0 above 5, while
// FFlag LibKzEnabledOne is off, for an empty slot or a failed read. Slot 0
// creates the live writer when needed. Takes the mutex.
uint32_t MicroProfileReadLibKzSlot(uint32_t index, uint32_t chunkId, uint64_t offset,
                                   uint32_t length, void* destination, uint32_t capacity);
// Whether a file slot holds `path` as its writing or final path. Takes the
// mutex.
bool MicroProfileIsCaptureFileInUse(const std::string& path);

// ---------------------------------------------------------------------------
// The live capture (slot 0).

// Creates the live writer when there is none (default memory target,
// capture settings, next capture number, capture context, first update),
// refreshes its container index, and says whether it serves a capture.
// Takes the mutex.
bool MicroProfileEnsureLiveCapture();
// The flip's step: one capture update of the live writer, when it exists.
void MicroProfileUpdateLiveCapture(bool paused);
// With FFlag LibKzExperimentalContentMode on: a live writer exists and
// content mode is set or the writer holds no frames yet.
bool MicroProfileLiveCaptureNeedsFullUpdate();
bool MicroProfileIsLiveCaptureOpen();
// The control channel is active, the live writer is open, a recording is
// requested or a capture stream is active.
bool MicroProfileIsCaptureInUse();
// Destroys the live writer; when no slot changed and no memory target is
// requested, forgets the capture context id. Takes the mutex.
void MicroProfileResetLiveCapture();
// Keeps the live writer's capture counter and resets it: the next live
// writer starts the next capture number. Takes the mutex.
void MicroProfileRestartLiveCapture();
// The frame log positions were all moved (a reset of the frame records):
// the live writer's frame references no longer match them, so it is
// restarted and the next use writes a fresh capture from the new
// positions. Takes the mutex.
void MicroProfileLiveCaptureResync();
// Channel 0 while FFlag LibKzEnabledOne is on: whether the live writer
// exists; when it does, `updated` is its updated byte, `reserved` 0 and
// bit 0 of `flags` set when updated. Other channels give false. Takes the
// mutex.
bool MicroProfileGetLiveCaptureUpdated(uint32_t channel, uint8_t* updated, uint32_t* reserved,
                                       uint32_t* flags);
// The live writer itself (null when none); for the capture update's tests
// and the stream. The caller holds the mutex.
MicroProfileLiveWriter* MicroProfileGetLiveWriter();

// ---------------------------------------------------------------------------
// The capture context watch.

// The host's capture context: a u64 naming what is being profiled, 0 for
// nothing. An empty callback counts as 0. Takes the mutex. (The
// service-context label the raw image carries is set through
// MicroProfileSetServiceContextLabelCallback, profiler/export/host_hooks.h.)
void MicroProfileSetCaptureContextIdCallback(std::function<uint64_t()> callback);
// The callback's value now (0 without one).
uint64_t MicroProfileQueryCaptureContextId();
// The id the watch last stored.
uint64_t MicroProfileGetCaptureContextId();
// The flip's watch: when the profiled context ends (a non-zero id turns 0),
// collection stops unless the stream's starter controls it or the view is
// showing, the live capture and the capture settings are reset, the stream
// is stopped unless controllable, and the memory-target request withdrawn.
// Otherwise the id is stored and copied into the live writer.
void MicroProfileUpdateCaptureContext();

// ---------------------------------------------------------------------------
// Capture settings, content mode, flags.

struct MicroProfileCaptureSettings {
  uint32_t framesPerCapture = kMicroProfileCaptureFramesDefault;
  bool skipCounterValues = false;
  // Copied into every new live writer; the capture library's.
  bool writerFlagA = true;
  bool writerFlagB = true;
};
MicroProfileCaptureSettings MicroProfileGetCaptureSettings();
void MicroProfileSetCaptureSettings(const MicroProfileCaptureSettings& settings);
// Command 40: frames per capture becomes n for 1 <= n <= 512, else 256.
// A live writer with another count is released (and, with DFFlag
// LibKzFxLimitRst on, made again at once, continuing the capture
// numbers). Takes the mutex.
void MicroProfileSetLiveCaptureFrameCount(uint32_t frames);

// Content mode: the live writer records no frames, only values.
bool MicroProfileGetContentMode();
// Stores the mode; when it changed and a live writer exists, the writer is
// restarted with the next capture number. Whether it changed. Takes the
// mutex.
bool MicroProfileSetContentMode(bool on);

// Set by the control channel whenever it handles a message.
void MicroProfileSetControlActive(bool active);
bool MicroProfileIsControlActive();
// Set whenever a slot receives a record.
bool MicroProfileGetSlotsChanged();

// What to do with the next finished recording. The caller holds the mutex
// for every call.
struct MicroProfilePublishRequest {
  bool pending = false;
  bool asMemory = false;
  uint32_t targetSlot = 0;  // 1-5, or 0 for none
  std::string targetPath;
};
MicroProfilePublishRequest MicroProfileGetPublishRequest();
void MicroProfileSetPublishRequest(const MicroProfilePublishRequest& request);
void MicroProfileClearPublishRequest();

// The stream stop request (caller holds the mutex).
bool MicroProfileGetStreamStopRequest();
void MicroProfileSetStreamStopRequest(bool stop);

// The record request: start a recording at the next flip. Atomic: any
// thread may set it (release store); readers load it relaxed.
bool MicroProfileGetRecordRequest();
void MicroProfileSetRecordRequest(bool start);

// Publishes a finished recording (under the mutex, while a publication is
// pending and no stream is active): into its target slot as a memory or a
// file record, or, without a slot, its file into the completed recordings.
// The request is cleared either way. Takes the mutex.
void MicroProfilePublishStream();

// ---------------------------------------------------------------------------
// The completed recordings: final paths of finished stream files no slot
// holds, oldest first. The caller holds the mutex.

void MicroProfileAddCompletedStreamFile(const std::string& path);
uint32_t MicroProfileCompletedStreamFileCount();
// Entry `index` (0 the oldest); empty beyond the count.
std::string MicroProfileGetCompletedStreamFile(uint32_t index);
// Removes the oldest entry's file; when that succeeds, drops the entry.
// Whether it did (false for an empty list too).
bool MicroProfileRemoveOldestCompletedStreamFile();
void MicroProfileClearCompletedStreamFiles();

// ---------------------------------------------------------------------------
// Complete captures in memory (telemetry).

// Builds a complete capture of the last `frames` frames (0 = frames per
// capture, clamped to 1..512) in the text form with the viewer page, in
// 64 KiB chunks, and replaces the in-memory capture with it. Whether it
// holds any bytes. Takes the mutex.
bool MicroProfileCaptureToMemory(uint32_t frames);
// The in-memory capture's size in bytes. Takes the mutex.
uint64_t MicroProfileGetMemoryCaptureSize();
// Takes the in-memory capture (it is cleared) and calls `function` with
// each chunk in order, without the mutex, while it returns true. False
// without function or capture; else the last result.
using MicroProfileMemoryChunkFunction = bool (*)(void* userData, uint32_t length,
                                                 const void* bytes);
bool MicroProfileTakeMemoryCapture(MicroProfileMemoryChunkFunction function, void* userData);
// The same capture returned as its chunk list (empty when writing failed),
// after the frame check when FFlag LibKzRemoteCaptureCompleteFramesOne is
// on. Takes the mutex.
MicroProfileMemoryChunks MicroProfileDumpLibKzToMemory(uint32_t frames);

// Builds a complete capture of `frames` frames (0 = frames per capture,
// clamped to 1..512) and writes its container in `form` (0-3) into
// `output`. Whether both the update and the write succeeded. The caller
// holds the mutex.
bool MicroProfileWriteCompleteCapture(uint32_t frames, uint32_t form,
                                      QDMX::IStreamProcessor* output);

// ---------------------------------------------------------------------------
// Recent dumps: entry n of the recent-dump list opened with its default
// application or shown in the file manager. An n at or beyond the count
// does nothing. Whether the helper was started.

bool MicroProfileOpenRecentDump(uint32_t index);
bool MicroProfileRevealRecentDump(uint32_t index);

// For tests: every slot freed, the live writer destroyed, the state and
// settings back to their initial values. Takes the mutex.
void MicroProfileResetCaptureSlotsForTest();
