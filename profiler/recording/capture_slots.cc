/*
 * Keeps the process's captures: slot 0 is the live capture, written by a writer made on demand,
 * and the other slots hold records in memory or on file. The state sits in one structure under the
 * profiler's recursive mutex, so the functions can call each other with the lock held; only the
 * record request is an atomic beside it. Readers look up a slot's data context and read from it
 * under the lock, since releasing or replacing a slot frees it. A recorded stream enters a slot
 * through a publish request, which is set first and used up once the stream is no longer active.
 * When the context id drops to 0, the live writer goes and the settings return to their defaults.
 */
#include "profiler/recording/capture_slots.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/data/file_system.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/system_util.h"
#include "profiler/capture/capture_export.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/data_context_mem_chunks.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/recording/capture_counters.h"
#include "profiler/recording/live_capture.h"
#include "profiler/recording/recording.h"
#include "profiler/recording/stream_control.h"

// The live capture's content mode may be switched on through the control
// channel; the snapshot count change of the channel restarts the writer at
// once when this is on; complete remote captures first check which frames
// are complete.
ZVT_FFLAG(LibKzExperimentalContentMode, false)
ZVT_DFFLAG(LibKzFxLimitRst, false)
ZVT_FFLAG(LibKzRemoteCaptureCompleteFramesOne, false)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)

namespace {

using Lock = std::lock_guard<TVQ::RecursiveMutex>;

// The process-wide capture state. Never destroyed: a flip or a reader on
// another thread at exit still finds it whole.
struct CaptureSlotsState {
  std::unique_ptr<MicroProfileLiveWriter> live;
  // Entry 0 stays empty: slot 0 is read from `live`, and validRecordSlot turns index 0 away.
  MicroProfileSlotRecord slots[kMicroProfileLibKzSlotCount];
  // Set by storing a record, not by releasing one. While it is set, the context watch keeps
  // running and a reset of the live capture keeps contextId.
  bool slotsChanged = false;
  bool controlActive = false;
  uint64_t contextId = 0;
  // The number of the last writer that was restarted; the next writer begins at this plus 1, so 7
  // here gives 8. destroyLiveWriter alone does not update it.
  uint32_t counterCarry = 0;
  bool contentMode = false;
  // Holds one request at a time: setting another overwrites the one that waits.
  MicroProfilePublishRequest publish;
  bool streamStop = false;
  // Filled by MicroProfileCaptureToMemory and handed out once; the size beside it is 0 whenever
  // there are no chunks.
  MicroProfileMemoryChunks memoryCapture;
  uint64_t memoryCaptureSize = 0;
  MicroProfileCaptureSettings settings;
  std::function<uint64_t()> contextCallback;
  // Oldest first: new paths go to the back and removal takes the front.
  std::deque<std::string> completed;
};

CaptureSlotsState& slotsState() {
  static CaptureSlotsState* const state = new CaptureSlotsState;
  return *state;
}

std::atomic<uint8_t> gRecordRequest{0};

// Must be recursive: MicroProfileCaptureLiveToSlot, for one, calls MicroProfileReleaseSlot and
// MicroProfileStoreSlotRecord while it holds the lock, and both lock again.
TVQ::RecursiveMutex& slotsMutex() { return MicroProfileGetMutex(); }

bool validRecordSlot(uint32_t index) { return index >= 1 && index < kMicroProfileLibKzSlotCount; }

void destroyLiveWriter(CaptureSlotsState& s) {
  if (s.live) MicroProfileReleaseCaptureWriter(std::move(s.live));
}

// Keeps the live writer's capture number for the next one and destroys it.
void restartLiveWriter(CaptureSlotsState& s) {
  // The number is read first, since it goes away with the writer.
  if (s.live) s.counterCarry = s.live->captureCounter;
  destroyLiveWriter(s);
}

// Returns at once when a writer exists. A new one is set up in a local first: the settings go in
// before BeginCapture, and a first update follows once it is installed, so that a reader finds
// content.
bool createLiveWriter(CaptureSlotsState& s) {
  if (s.live) return true;
  MicroProfileSetDefaultMemoryTarget();
  std::unique_ptr<MicroProfileLiveWriter> live =
      MicroProfileInitCaptureWriter(s.settings.framesPerCapture);
  live->framesPerCapture = s.settings.framesPerCapture;
  live->skipCounterValues = s.settings.skipCounterValues;
  live->writerFlagA = s.settings.writerFlagA;
  live->writerFlagB = s.settings.writerFlagB;
  live->BeginCapture(s.counterCarry + 1);
  // Installed before the context update, which writes the context id into the live writer. That
  // update may also find that the context has ended and destroy the writer again, which is why
  // s.live is tested afterwards.
  s.live = std::move(live);
  MicroProfileUpdateCaptureContext();
  if (s.live) MicroProfileUpdateCapture(*s.live, false, false, s.contentMode);
  return s.live != nullptr;
}

// The live writer's published reader context (refreshed first), or null.
QDMX::IDataContext* liveContext(CaptureSlotsState& s) {
  if (!MicroProfileEnsureLiveCapture() || !s.live) return nullptr;
  return s.live->writer.ReaderContext();
}

// The pointer is borrowed from the live writer or the record and holds only while the caller keeps
// the mutex. For index 0 the lookup creates the live writer if there is none.
QDMX::IDataContext* slotContext(CaptureSlotsState& s, uint32_t index) {
  if (index == 0) return liveContext(s);
  const MicroProfileSlotRecord& record = s.slots[index];
  return record ? record->data.get() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot records

MicroProfileCaptureSlot::MicroProfileCaptureSlot() = default;
MicroProfileCaptureSlot::~MicroProfileCaptureSlot() {
  // The context reads the chunks: it goes before them.
  data.reset();
}

// Takes over the chunks and builds a reader context on pointers into them, so the chunks must live
// as long as the context. The context gets the used size of each chunk, while totalBytes adds up
// the capacity: a 65536-byte chunk with 1000 bytes used offers 1000 but counts as 65536. Returns
// null when the context refuses the chunks, which are then freed with the record.
MicroProfileSlotRecord MicroProfileMakeMemorySlot(MicroProfileMemoryChunks&& chunks,
                                                  uint8_t origin) {
  auto record = std::make_unique<MicroProfileCaptureSlot>();
  record->kind = kMicroProfileSlotMemory;
  record->origin = origin;
  record->chunks = std::move(chunks);
  std::vector<const uint8_t*> pointers;
  std::vector<uint32_t> sizes;
  pointers.reserve(record->chunks.size());
  sizes.reserve(record->chunks.size());
  for (const auto& chunk : record->chunks) {
    pointers.push_back(chunk.data.get());
    sizes.push_back(chunk.used);
    record->totalBytes += chunk.capacity;
  }
  auto context = std::make_unique<QDMX::DataContextMemChunks>();
  if (!context->AddChunks(pointers.data(), sizes.data(), static_cast<uint32_t>(pointers.size())))
    return nullptr;
  record->data = std::move(context);
  return record;
}

// Null data gives a null record, which MicroProfileStoreSlotRecord refuses, so the two can be
// chained. The paths are only remembered here; the file gets its final name when the slot is
// released.
MicroProfileSlotRecord MicroProfileMakeFileSlot(std::unique_ptr<QDMX::IDataContext> data,
                                                std::string writingPath, std::string finalPath,
                                                bool addToCompleted) {
  if (!data) return nullptr;
  auto record = std::make_unique<MicroProfileCaptureSlot>();
  record->kind = kMicroProfileSlotFile;
  record->origin = kMicroProfileOriginFileStream;
  record->data = std::move(data);
  record->writingPath = std::move(writingPath);
  record->finalPath = std::move(finalPath);
  record->addToCompleted = addToCompleted;
  return record;
}

void MicroProfileFreeSlotRecord(MicroProfileSlotRecord record) { record.reset(); }

// Empties a slot. A memory record is just freed; a file record also has its file renamed to the
// final name, listed among the recent dumps and, if so marked, among the completed recordings. An
// empty slot is left as it is, and slotsChanged is not touched.
void MicroProfileReleaseSlot(uint32_t index) {
  if (!validRecordSlot(index)) return;
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  MicroProfileSlotRecord record = std::move(s.slots[index]);
  if (!record) return;
  if (record->kind != kMicroProfileSlotFile) {
    MicroProfileFreeSlotRecord(std::move(record));
    return;
  }
  // Moved out now, because the record that holds these strings is freed before the rename needs
  // them.
  std::string path = std::move(record->writingPath);
  const std::string finalPath = std::move(record->finalPath);
  const bool addToCompleted = record->addToCompleted;
  // The data context holds the file open: closed before it is renamed.
  MicroProfileFreeSlotRecord(std::move(record));
  // No rename without two different names. If it fails, `path` keeps the writing name, so the
  // lists point to where the file still lies: "a.part" and not "a.bin".
  if (!path.empty() && path != finalPath && !finalPath.empty()) {
    ZVT::FileSystem::ErrorCode ec;
    ZVT::FileSystem::rename(path, finalPath, ec);
    if (!ec) path = finalPath;
  }
  if (path.empty()) return;
  MicroProfileAddRecentDump(path.c_str());
  if (addToCompleted) s.completed.push_back(path);
}

// Frees a replaced record directly, without the rename and the listing that
// MicroProfileReleaseSlot does, so a caller that may replace a file record releases the slot
// first. A record that is refused is destroyed with the parameter.
bool MicroProfileStoreSlotRecord(uint32_t index, MicroProfileSlotRecord record) {
  if (!validRecordSlot(index) || !record) return false;
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  MicroProfileSlotRecord replaced = std::exchange(s.slots[index], std::move(record));
  MicroProfileFreeSlotRecord(std::move(replaced));
  s.slotsChanged = true;
  return true;
}

// 0 stands for an empty slot as well as for slot 0 and an index out of range.
uint8_t MicroProfileSlotRecordKind(uint32_t index) {
  if (!validRecordSlot(index)) return 0;
  const Lock lock(slotsMutex());
  const MicroProfileSlotRecord& record = slotsState().slots[index];
  return record ? record->kind : 0;
}

uint32_t MicroProfileCountFileSlots() {
  const Lock lock(slotsMutex());
  uint32_t count = 0;
  for (const MicroProfileSlotRecord& record : slotsState().slots) {
    if (record && record->kind == kMicroProfileSlotFile) ++count;
  }
  return count;
}

bool MicroProfileIsSlotPublishing(uint32_t index) {
  const Lock lock(slotsMutex());
  const MicroProfilePublishRequest& publish = slotsState().publish;
  // A request with target slot 0 goes to a path instead of a slot, so index 0 never counts as
  // publishing.
  return publish.pending && publish.targetSlot == index && index != 0;
}

// Copies the live capture, as it stands, into a memory slot. A slot that waits for a stream is
// refused, since publishing the stream would release the copy again.
bool MicroProfileCaptureLiveToSlot(uint32_t slot, int32_t form) {
  if (!validRecordSlot(slot) || form < 0 || form > 3) return false;
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  if (MicroProfileIsSlotPublishing(slot)) return false;
  if (!MicroProfileEnsureLiveCapture() || !s.live) return false;
  QDMX::StreamProcessorChunkedMemory output(kMicroProfileCaptureChunkSize);
  if (!LibKZ::WriteContainer(*s.live->writer.Container(), static_cast<uint32_t>(form), &output))
    return false;
  MicroProfileSlotRecord record =
      MicroProfileMakeMemorySlot(output.TakeChunks(), kMicroProfileOriginSnapshot);
  if (!record) return false;
  // Reached only with a finished record, so any failure above leaves the old one in place. The
  // release comes before the store so that a replaced file is still renamed and listed.
  MicroProfileReleaseSlot(slot);
  return MicroProfileStoreSlotRecord(slot, std::move(record));
}

// ---------------------------------------------------------------------------
// Reading the slots

uint32_t MicroProfileGetLibKzSlotCount() { return kMicroProfileLibKzSlotCount; }

// Unlike the size and read functions, this does not create the live writer: slot 0 always has the
// live kind, but is present only when an open writer exists. An index out of range gives the
// default values.
MicroProfileLibKzSlotInfo MicroProfileGetLibKzSlotInfo(uint32_t index) {
  MicroProfileLibKzSlotInfo info;
  if (index >= kMicroProfileLibKzSlotCount) return info;
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  if (index == 0) {
    info.kind = kMicroProfileSlotLive;
    if (s.live && s.live->open) {
      info.present = 1;
      s.live->writer.Publish();
      if (QDMX::IDataContext* context = s.live->writer.ReaderContext())
        info.dataSize = context->GetSize();
    }
    return info;
  }
  // A slot can be publishing and present at once, because the old record stays until the stream's
  // record replaces it.
  info.publishing = MicroProfileIsSlotPublishing(index) ? 1 : 0;
  if (const MicroProfileSlotRecord& record = s.slots[index]) {
    info.kind = record->kind;
    info.present = 1;
    // For a memory slot this is the capacity of the chunks, which can exceed the readable size
    // below.
    info.total = record->totalBytes;
    info.dataSize = record->data ? record->data->GetSize() : 0;
  }
  return info;
}

uint8_t MicroProfileGetLibKzSlotKind(uint32_t index) {
  if (index >= kMicroProfileLibKzSlotCount || !FFlag::LibKzEnabledOne.get()) return 0;
  if (index == 0) return kMicroProfileSlotLive;
  return MicroProfileSlotRecordKind(index);
}

// Asking for the size of slot 0 creates the live writer when there is none. The request is counted
// before the lookup, so an empty slot adds one too, with 0 bytes.
uint64_t MicroProfileGetLibKzSlotSize(uint32_t index) {
  if (index >= kMicroProfileLibKzSlotCount || !FFlag::LibKzEnabledOne.get()) return 0;
  MicroProfileCaptureTelemetryAddIo(1, 0);
  const Lock lock(slotsMutex());
  QDMX::IDataContext* context = slotContext(slotsState(), index);
  return context != nullptr ? context->GetSize() : 0;
}

// Reads from one chunk when chunkId is not 0, otherwise from the slot's data as a whole. The lock
// is held throughout, so no other thread can free the context during the read. The result is the
// number of bytes read, and 0 also stands for refused arguments and an empty slot.
uint32_t MicroProfileReadLibKzSlot(uint32_t index, uint32_t chunkId, uint64_t offset,
                                   uint32_t length, void* destination, uint32_t capacity) {
  if (index >= kMicroProfileLibKzSlotCount || !FFlag::LibKzEnabledOne.get()) return 0;
  if (destination == nullptr) return 0;
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  QDMX::IDataContext* context = slotContext(s, index);
  if (context == nullptr) return 0;
  uint32_t read = 0;
  if (chunkId != 0) {
    // A chunk's payload is addressed by a 32-bit offset.
    if (offset <= UINT32_MAX) {
      // The cast keeps the value only up to 4294967295; 4294967296 would become 0 and read the
      // start of the chunk, so from there on nothing is read.
      read =
          context->ReadChunk(chunkId, static_cast<uint32_t>(offset), length, destination, capacity);
    }
  } else {
    read = context->Read(offset, length, destination, capacity);
  }
  MicroProfileCaptureTelemetryAddIo(1, read);
  // The context was found, so for an index other than 0 the record exists and can be dereferenced.
  // Slot 0 adds to request counter 0, the others to the counter of their record's origin.
  const uint8_t origin = index == 0 ? 0 : s.slots[index]->origin;
  MicroProfileCaptureTelemetryAddRequestBytes(origin, read);
  return read;
}

// Both names count, because the file lies under its writing name until the slot is released. The
// strings are compared as they are, so the path must be spelled as it was recorded.
bool MicroProfileIsCaptureFileInUse(const std::string& path) {
  const Lock lock(slotsMutex());
  for (const MicroProfileSlotRecord& record : slotsState().slots) {
    if (record && record->kind == kMicroProfileSlotFile &&
        (record->writingPath == path || record->finalPath == path))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The live capture

bool MicroProfileEnsureLiveCapture() {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  if (!createLiveWriter(s)) return false;
  // A thread may have gone since the last flip (its ring waits for the
  // flip to be freed, and a flip that skips the capture frees it all the
  // same): no reader gets a reference to it.
  if (s.live->descriptorsWritten) MicroProfileDropGoneThreadData(*s.live, true);
  // Published after the drop above, so that the readers' view is refreshed without the data of
  // threads that are gone.
  s.live->writer.Publish();
  return s.live->writer.ReaderContext() != nullptr;
}

// Updates a writer that exists but does not create one.
void MicroProfileUpdateLiveCapture(bool paused) {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  if (s.live) MicroProfileUpdateCapture(*s.live, paused, false, s.contentMode);
}

// True in content mode and while the writer has no block yet. With the flag off it is false in
// both cases, without taking the lock.
bool MicroProfileLiveCaptureNeedsFullUpdate() {
  if (!FFlag::LibKzExperimentalContentMode.get()) return false;
  const Lock lock(slotsMutex());
  const CaptureSlotsState& s = slotsState();
  return s.live && (s.contentMode || s.live->writer.GetBlockCount() == 0);
}

bool MicroProfileIsLiveCaptureOpen() {
  const Lock lock(slotsMutex());
  const CaptureSlotsState& s = slotsState();
  return s.live && s.live->open;
}

// Control, an open live writer, a record request or an active stream is each enough. The last two
// are asked after the lock taken here is released.
bool MicroProfileIsCaptureInUse() {
  {
    const Lock lock(slotsMutex());
    const CaptureSlotsState& s = slotsState();
    if (s.controlActive || (s.live && s.live->open)) return true;
  }
  return MicroProfileGetRecordRequest() || MicroProfileStreamIsActive();
}

// Does not save the writer's number; a caller that wants the numbering to go on sets counterCarry
// first. The context id is forgotten only when neither a changed slot nor a requested memory
// target still needs it.
void MicroProfileResetLiveCapture() {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  destroyLiveWriter(s);
  if (!s.slotsChanged && !MicroProfileIsMemoryTargetRequested()) s.contextId = 0;
}

// Saves the number and drops the writer, but makes no new one: the next
// MicroProfileEnsureLiveCapture does that, starting at the saved number plus 1.
void MicroProfileRestartLiveCapture() {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  if (s.live) s.counterCarry = s.live->captureCounter;
  MicroProfileResetLiveCapture();
}

void MicroProfileLiveCaptureResync() {
  const Lock lock(slotsMutex());
  if (slotsState().live) MicroProfileRestartLiveCapture();
}

// Only channel 0 is answered. Each output pointer may be null, and when the result is false
// nothing is written through them.
bool MicroProfileGetLiveCaptureUpdated(uint32_t channel, uint8_t* updated, uint32_t* reserved,
                                       uint32_t* flags) {
  if (channel != 0 || !FFlag::LibKzEnabledOne.get()) return false;
  const Lock lock(slotsMutex());
  const CaptureSlotsState& s = slotsState();
  if (!s.live) return false;
  if (reserved != nullptr) *reserved = 0;
  if (updated != nullptr) *updated = s.live->updated;
  if (flags != nullptr) *flags = s.live->updated != 0 ? 1u : 0u;
  return true;
}

// Takes no lock and returns a borrowed pointer: the caller must hold the mutex for as long as it
// uses the writer, since a reset on another thread frees it.
MicroProfileLiveWriter* MicroProfileGetLiveWriter() { return slotsState().live.get(); }

// ---------------------------------------------------------------------------
// The capture context watch

void MicroProfileSetCaptureContextIdCallback(std::function<uint64_t()> callback) {
  const Lock lock(slotsMutex());
  slotsState().contextCallback = std::move(callback);
}

// The callback is copied under the lock and called after that lock is released.
// MicroProfileUpdateCaptureContext calls this with the mutex held, however, so a callback must
// cope with running under it. Without a callback the id is 0.
uint64_t MicroProfileQueryCaptureContextId() {
  std::function<uint64_t()> callback;
  {
    const Lock lock(slotsMutex());
    callback = slotsState().contextCallback;
  }
  return callback ? callback() : 0;
}

uint64_t MicroProfileGetCaptureContextId() {
  const Lock lock(slotsMutex());
  return slotsState().contextId;
}

// Follows the id of the profiled context. From 5 to 7 the new id is only noted, also in the live
// writer; from 5 to 0 the context has ended and everything tied to it is torn down; from 0 to 0
// nothing ends.
void MicroProfileUpdateCaptureContext() {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  // Without a live writer, a changed slot, a memory target, a record request or a stream there is
  // nothing to watch, so the callback is not asked and the kept id stays.
  if (!s.live && !s.slotsChanged && !MicroProfileIsMemoryTargetRequested() &&
      !MicroProfileGetRecordRequest() && !MicroProfileStreamIsActive())
    return;
  const uint64_t id = MicroProfileQueryCaptureContextId();
  if (s.contextId != 0 && id == 0) {
    // What was profiled has ended.
    const bool controllable = MicroProfileStreamIsControllable(false);
    // Collecting is left alone while the stream can be controlled or the profiler is visible.
    if (!controllable && !MicroProfileIsVisible()) {
      ZVT::Profiler::Core::State& state = *MicroProfileGetState();
      const bool collecting = state.collecting.load(std::memory_order_relaxed) != 0;
      // Collecting 1 with toggle 0 would stay on, so a toggle is requested; 0 with 1 would switch
      // on, so the toggle is withdrawn; 0 with 0 and 1 with 1 already end at 0.
      const bool toggle = state.pauseToggleRequest.load(std::memory_order_relaxed) != 0;
      // Collecting after the next flip = collecting XOR toggle: make it 0.
      if (collecting != toggle) state.pauseToggleRequest.store(toggle ? 0 : 1);
    }
    s.controlActive = false;
    destroyLiveWriter(s);
    // Only the mark goes: the records stay in their slots and readable, but no longer keep the
    // watch running.
    s.slotsChanged = false;
    s.contextId = 0;
    s.settings = MicroProfileCaptureSettings();
    s.contentMode = false;
    if (!controllable) MicroProfileStopRecording();
    MicroProfileClearMemoryTarget();
    return;
  }
  s.contextId = id;
  if (s.live) s.live->captureContextId = id;
}

// ---------------------------------------------------------------------------
// Settings, modes, requests

MicroProfileCaptureSettings MicroProfileGetCaptureSettings() {
  const Lock lock(slotsMutex());
  return slotsState().settings;
}

// A frame count out of range becomes the default, not the nearest limit. A live writer that exists
// keeps its old settings; the new ones take effect with the next writer.
void MicroProfileSetCaptureSettings(const MicroProfileCaptureSettings& settings) {
  const Lock lock(slotsMutex());
  MicroProfileCaptureSettings& kept = slotsState().settings;
  kept = settings;
  if (kept.framesPerCapture < 1 || kept.framesPerCapture > kMicroProfileCaptureFramesMax)
    kept.framesPerCapture = kMicroProfileCaptureFramesDefault;
}

void MicroProfileSetLiveCaptureFrameCount(uint32_t frames) {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  s.settings.framesPerCapture = frames >= 1 && frames <= kMicroProfileCaptureFramesMax
                                    ? frames
                                    : kMicroProfileCaptureFramesDefault;
  if (!s.live || s.live->framesPerCapture == s.settings.framesPerCapture) return;
  // With the flag on, the numbering goes on and a writer is made at once: 4 is followed by 5. With
  // it off, the writer just goes, counterCarry keeps its older value, and the next writer is made
  // when a reader asks.
  if (DFFlag::LibKzFxLimitRst.get()) {
    restartLiveWriter(s);
    createLiveWriter(s);
  } else {
    destroyLiveWriter(s);
  }
}

bool MicroProfileGetContentMode() {
  const Lock lock(slotsMutex());
  return slotsState().contentMode;
}

// Returns whether the mode changed. The mode enters a writer with its first update in
// createLiveWriter, so a running writer is replaced, with its numbering continued.
bool MicroProfileSetContentMode(bool on) {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  if (s.contentMode == on) return false;
  s.contentMode = on;
  if (s.live) {
    restartLiveWriter(s);
    createLiveWriter(s);
  }
  return true;
}

void MicroProfileSetControlActive(bool active) {
  const Lock lock(slotsMutex());
  slotsState().controlActive = active;
}

bool MicroProfileIsControlActive() {
  const Lock lock(slotsMutex());
  return slotsState().controlActive;
}

bool MicroProfileGetSlotsChanged() {
  const Lock lock(slotsMutex());
  return slotsState().slotsChanged;
}

MicroProfilePublishRequest MicroProfileGetPublishRequest() {
  const Lock lock(slotsMutex());
  return slotsState().publish;
}

void MicroProfileSetPublishRequest(const MicroProfilePublishRequest& request) {
  const Lock lock(slotsMutex());
  slotsState().publish = request;
}

void MicroProfileClearPublishRequest() {
  const Lock lock(slotsMutex());
  slotsState().publish = MicroProfilePublishRequest();
}

bool MicroProfileGetStreamStopRequest() {
  const Lock lock(slotsMutex());
  return slotsState().streamStop;
}

void MicroProfileSetStreamStopRequest(bool stop) {
  const Lock lock(slotsMutex());
  slotsState().streamStop = stop;
}

bool MicroProfileGetRecordRequest() {
  return (gRecordRequest.load(std::memory_order_relaxed) & 1) != 0;
}

void MicroProfileSetRecordRequest(bool start) {
  gRecordRequest.store(start ? 1 : 0, std::memory_order_release);
}

// Hands an ended stream to its target. While the stream is active it returns with the request
// kept, so it can be called again until the stream is done.
void MicroProfilePublishStream() {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  if (!s.publish.pending || MicroProfileStreamIsActive()) return;
  // Taken out before anything is stored, so the request is used up even when publishing fails, and
  // MicroProfileIsSlotPublishing is false for the slot from here on.
  const MicroProfilePublishRequest request = std::exchange(s.publish, {});
  if (request.targetSlot != 0) {
    MicroProfileStreamResult result = MicroProfileStreamTakeResult();
    bool stored = false;
    if (request.asMemory) {
      if (!result.memoryChunks.empty()) {
        MicroProfileSlotRecord record = MicroProfileMakeMemorySlot(std::move(result.memoryChunks),
                                                                   kMicroProfileOriginMemoryStream);
        // The old record is released only once the new one exists, so a stream that gave no usable
        // chunks leaves the slot as it was.
        if (record) {
          MicroProfileReleaseSlot(request.targetSlot);
          stored = MicroProfileStoreSlotRecord(request.targetSlot, std::move(record));
        }
      }
    } else if (validRecordSlot(request.targetSlot) && result.dataContext) {
      // The context was checked above, so the file record cannot come out null. Its last argument,
      // true, puts the file on the completed list when the slot is released later, not now.
      MicroProfileReleaseSlot(request.targetSlot);
      stored = MicroProfileStoreSlotRecord(
          request.targetSlot,
          MicroProfileMakeFileSlot(std::move(result.dataContext), std::move(result.writingName),
                                   std::move(result.finalName), true));
    }
    // Covers a stream that did not fail but left nothing to store, or whose target slot is out of
    // range; a failed stream gets no message here.
    if (!stored && !MicroProfileStreamHasFailed()) {
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Info,
               "[FLog::Output] MicroProfiler stream could not be published to slot {}",
               request.targetSlot);
    }
    return;
  }
  // Target slot 0 means the stream went to a path, which is listed right away, but only if a
  // regular file is really there.
  if (!MicroProfileStreamHasFailed() && !request.targetPath.empty()) {
    ZVT::FileSystem::ErrorCode ec;
    if (ZVT::FileSystem::isRegularFile(request.targetPath, ec) && !ec)
      s.completed.push_back(request.targetPath);
  }
}

// ---------------------------------------------------------------------------
// The completed recordings

void MicroProfileAddCompletedStreamFile(const std::string& path) {
  // The path is kept as given: neither a duplicate nor a missing file is turned away.
  const Lock lock(slotsMutex());
  slotsState().completed.push_back(path);
}

uint32_t MicroProfileCompletedStreamFileCount() {
  const Lock lock(slotsMutex());
  return static_cast<uint32_t>(slotsState().completed.size());
}

std::string MicroProfileGetCompletedStreamFile(uint32_t index) {
  const Lock lock(slotsMutex());
  const std::deque<std::string>& completed = slotsState().completed;
  // Index 0 is the oldest, and each removal moves the others down by one. Past the end the result
  // is an empty string.
  return index < completed.size() ? completed[index] : std::string();
}

// Deletes the file first and drops its entry only after that: on an error the path stays in front,
// and the next call tries it again.
bool MicroProfileRemoveOldestCompletedStreamFile() {
  const Lock lock(slotsMutex());
  std::deque<std::string>& completed = slotsState().completed;
  if (completed.empty()) return false;
  ZVT::FileSystem::ErrorCode ec;
  ZVT::FileSystem::remove(completed.front(), ec);
  // A file already gone is as good as removed.
  if (ec) return false;
  completed.pop_front();
  return true;
}

// Forgets the paths only; unlike the removal above, it leaves the files on disk.
void MicroProfileClearCompletedStreamFiles() {
  const Lock lock(slotsMutex());
  slotsState().completed.clear();
}

// ---------------------------------------------------------------------------
// Complete captures in memory

bool MicroProfileWriteCompleteCapture(uint32_t frames, uint32_t form,
                                      QDMX::IStreamProcessor* output) {
  if (output == nullptr || form > 3) return false;
  const Lock lock(slotsMutex());
  // A writer of its own, numbered 1, so the live capture and its numbering are not touched.
  std::unique_ptr<MicroProfileLiveWriter> writer = MicroProfileInitCaptureWriter(frames);
  writer->BeginCapture(1);
  MicroProfileUpdateCapture(*writer, false, true, false);
  // The result is kept in a local so that the writer is released after a failure as well as after
  // a success.
  const bool written =
      writer->open && LibKZ::WriteContainer(*writer->writer.Container(), form, output);
  MicroProfileReleaseCaptureWriter(std::move(writer));
  return written;
}

namespace {

// A complete capture in text form with the viewer page, in 64 KiB chunks,
// with the size the processor counted. Empty when writing failed.
MicroProfileMemoryChunks buildMemoryCapture(uint32_t frames, uint64_t* size) {
  QDMX::StreamProcessorChunkedMemory output(kMicroProfileCaptureChunkSize);
  if (!MicroProfileWriteCompleteCapture(frames, LibKZ::kExportTextWithPage, &output)) {
    *size = 0;
    return {};
  }
  *size = output.GetOutputSize();
  // Taken last, because the size above is asked while the output still holds its chunks.
  return output.TakeChunks();
}

}  // namespace

bool MicroProfileCaptureToMemory(uint32_t frames) {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  // The old capture is freed before the new one is built, so the two are not held in memory
  // together; after a failure neither is left.
  s.memoryCapture.clear();
  s.memoryCaptureSize = 0;
  uint64_t size = 0;
  s.memoryCapture = buildMemoryCapture(frames, &size);
  s.memoryCaptureSize = s.memoryCapture.empty() ? 0 : size;
  return s.memoryCaptureSize != 0;
}

uint64_t MicroProfileGetMemoryCaptureSize() {
  const Lock lock(slotsMutex());
  return slotsState().memoryCaptureSize;
}

// Passes the kept capture to the callback chunk by chunk, once: it is gone afterwards, even if the
// callback stops early by returning false. With three chunks and false on the second, the third is
// not passed and the result is false. The chunks are freed on return, so the callback must copy
// what it wants to keep.
bool MicroProfileTakeMemoryCapture(MicroProfileMemoryChunkFunction function, void* userData) {
  if (function == nullptr) return false;
  MicroProfileMemoryChunks chunks;
  {
    const Lock lock(slotsMutex());
    CaptureSlotsState& s = slotsState();
    // Swapped out under the lock and passed on after it, so the callback does not run under the
    // lock taken here.
    chunks.swap(s.memoryCapture);
    s.memoryCaptureSize = 0;
  }
  if (chunks.empty()) return false;
  bool result = false;
  for (const auto& chunk : chunks) {
    result = function(userData, chunk.used, chunk.data.get());
    if (!result) break;
  }
  return result;
}

// Gives the chunks straight to the caller; the capture kept for MicroProfileTakeMemoryCapture
// stays as it is.
MicroProfileMemoryChunks MicroProfileDumpLibKzToMemory(uint32_t frames) {
  const Lock lock(slotsMutex());
  if (FFlag::LibKzRemoteCaptureCompleteFramesOne.get()) MicroProfileFrameCheck();
  uint64_t size = 0;
  return buildMemoryCapture(frames, &size);
}

// ---------------------------------------------------------------------------
// Recent dumps

bool MicroProfileOpenRecentDump(uint32_t index) {
  if (index >= MicroProfileGetRecentDumpCount()) return false;
  const std::string path = MicroProfileGetRecentDump(index).path;
  return !path.empty() && ZVT::SystemUtil::openFileWithDefaultApplication(path);
}

bool MicroProfileRevealRecentDump(uint32_t index) {
  if (index >= MicroProfileGetRecentDumpCount()) return false;
  const std::string path = MicroProfileGetRecentDump(index).path;
  return !path.empty() && ZVT::FileSystem::revealInFinder(path);
}

// Returns each field to its starting value, so that no test sees what another left. File records
// are freed without being renamed or listed.
void MicroProfileResetCaptureSlotsForTest() {
  const Lock lock(slotsMutex());
  CaptureSlotsState& s = slotsState();
  // The test comes before the decrement, so for 4 slots the body sees 3, 2, 1, 0 and the unsigned
  // index does not wrap inside it.
  for (uint32_t i = kMicroProfileLibKzSlotCount; i-- > 0;)
    MicroProfileFreeSlotRecord(std::move(s.slots[i]));
  destroyLiveWriter(s);
  s.slotsChanged = false;
  s.controlActive = false;
  s.contextId = 0;
  s.counterCarry = 0;
  s.contentMode = false;
  s.publish = MicroProfilePublishRequest();
  s.streamStop = false;
  s.memoryCapture.clear();
  s.memoryCaptureSize = 0;
  s.settings = MicroProfileCaptureSettings();
  s.contextCallback = nullptr;
  s.completed.clear();
  gRecordRequest.store(0, std::memory_order_release);
}
