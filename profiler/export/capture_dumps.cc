/*
 * Writes profiler captures to files, either at once or as a request recorded now and written by a
 * later call. Two independent requests share one mutex-guarded record: a file dump, set by path
 * and run by MicroProfileRunPendingFileDump, and a container dump, queued under a generated name
 * and run by MicroProfileRunQueuedDump. File output from both goes through
 * MicroProfileWriteCaptureFile, which deletes whatever it could not finish. Successful dumps enter
 * a short newest-first list, and the container path also records its last result. Functions here
 * call one another with the mutex held, so it has to stay recursive.
 */
#include "profiler/export/capture_dumps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/date_time.h"
#include "base/runtime/file_system_helpers.h"
#include "platform/files/file_open.h"
#include "profiler/capture/capture_export.h"
#include "profiler/capture/stream_processor.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/viewer_page.h"
#include "profiler/export/write_callbacks.h"
#include "profiler/recording/capture_slots.h"

ZVT_DFFLAG(DebugMicroprofilerOutputRaw, false)
ZVT_DFFLAG(MicroprofilerShowRecentDumps, true)
ZVT_DFINT(MicroprofilerRecentDumpCount, 5)
ZVT_FFLAG(MicroProfilerDumpCapturedTelemetry, false)
ZVT_DECLARE_FFLAG(LibKzEnabledOne)

namespace {

struct DumpRecords {
  // The file dump request.
  bool pending = false;
  // Handed back by MicroProfileGetDumpRequest; the choice between raw and HTML output comes from
  // rawForm, not from this.
  uint32_t type = 0;
  uint32_t frames = 0;
  std::string path;
  bool rawForm = false;
  std::function<void(uint32_t)> captureCallback;
  // Newest first; only the first recentCount entries are valid.
  MicroProfileRecentDump recent[kMicroProfileMaxRecentDumps];
  uint32_t recentCount = 0;
  // Describes queued container dumps only; file dumps report through their return value.
  MicroProfileDumpResult lastResult;
  // The queued capture-container dump.
  bool queued = false;
  uint32_t queuedFrames = 0;
  uint8_t queuedForm = 0;  // 0 a fresh container page, 1 a copy of the live slot
  std::string queuedPath;
};

// Under the profiler mutex.
DumpRecords& records() {
  // Built on the first call. The reference reaches shared state, so callers take the lock first
  // and keep it for as long as they use the reference.
  static DumpRecords r;
  return r;
}

using Lock = std::lock_guard<TVQ::RecursiveMutex>;

// The loaded check comes first, so the flag's value is not consulted before flags are ready.
bool outputRaw() { return Flag::areFlagsLoaded() && DFFlag::DebugMicroprofilerOutputRaw.get(); }

uint32_t clampFrames(uint32_t frames) {
  if (frames == 0) return 1;
  return std::min(frames, ZVT::Profiler::Core::kMaxFrames);
}

// Picks a window of finished frames in the ring of kMaxFrames, keeping margin frames out of the
// count. The margin must be at least 3: that holds count to kMaxFrames - 3, so the unsigned
// subtraction for first cannot wrap.
MicroProfileFrameRange frameRange(uint32_t frames, uint32_t margin) {
  using namespace ZVT::Profiler::Core;
  FrameState& state = MicroProfileFrames();
  const uint64_t flips = state.flipCount.load(std::memory_order_relaxed);
  // The newest four flips are left out; with fewer than four, the result is 0 instead of a huge
  // unsigned number.
  const uint64_t settled = flips < 4 ? 0 : flips - 4;
  const uint64_t usable = std::min<uint64_t>(settled, state.completeFrames);
  // With 50 usable frames and a margin of 8, at most 42 are offered; a request for 32 then gets
  // 32. Usable frames at or below the margin give an empty range.
  uint32_t count = usable > margin ? static_cast<uint32_t>(usable - margin) : 0;
  count = std::min({count, frames, kMaxFrames - margin});
  const uint32_t last = state.lastProcessed.load(std::memory_order_relaxed);
  MicroProfileFrameRange range;
  // Equals last - 3 - count, with kMaxFrames added before the modulo so it stays non-negative. For
  // last 100 and count 32, first is 65; for last 10 it wraps to kMaxFrames - 25.
  range.first = (last + (kMaxFrames - 3) - count) % kMaxFrames;
  range.count = count;
  return range;
}

}  // namespace

void MicroProfileWriteCapture(MicroProfileWriteCallback write, void* handle, uint32_t frames,
                              bool raw) {
  // Held through the write callback as well, so the capture is built and delivered as one step
  // with respect to other holders of the mutex.
  const Lock lock(MicroProfileGetMutex());
  MicroProfileDumpContext context;
  MicroProfileDumpRaw(&context, frames, nullptr, 0);
  if (raw) {
    write(handle, context.size(), reinterpret_cast<const char*>(context.data()));
  } else {
    MicroProfileDumpHtmlWithViewer(context, write, handle);
  }
}

bool MicroProfileWriteCaptureToPath(const std::string& path, uint32_t frames, bool raw) {
  return MicroProfileWriteCaptureFile(path, [&](FILE* file) {
    MicroProfileWriteCapture(&MicroProfileWriteToFile, file, frames, raw);
    // The callback's outcome is not passed back by MicroProfileWriteCapture, so the stream's error
    // flag is what reveals a failed write.
    return std::ferror(file) == 0;
  });
}

std::string MicroProfileCaptureDirectory() {
  std::string folder = ZVT::FileSystem::getLogsDirectory() + "/ProfilerCaptures";
  ZVT::platform::makePrivateFolders(folder);
  return folder;
}

std::string MicroProfileCaptureFileName(const char* pattern) {
  ZVT::Time::DateFields fields{};
  if (ZVT::Time::toLocalFields(ZVT::Time::currentEpochSeconds(), &fields) == nullptr) return {};
  char name[128];
  const size_t length = ZVT::Time::formatFields(name, sizeof name, pattern, fields);
  // Built from the returned length, so a length of 0 gives an empty name whatever the buffer
  // holds.
  return std::string(name, length);
}

std::string MicroProfileCapturePath(const char* pattern) {
  return MicroProfileCaptureDirectory() + "/" + MicroProfileCaptureFileName(pattern);
}

bool MicroProfileWriteCaptureFile(const std::string& path,
                                  const std::function<bool(FILE*)>& write) {
  FILE* file =
      ZVT::platform::openOwnerOnlyStream(path.c_str(), ZVT::platform::CreateMode::kTruncate);
  if (file == nullptr) return false;
  bool ok = write(file);
  // Each call stands to the left of && so that it runs even when ok is already false; swapping the
  // operands would skip fclose after a failure and leak the stream. Flushing first brings out
  // errors on buffered bytes, such as a full disk.
  ok = std::fflush(file) == 0 && ok;
  ok = std::ferror(file) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}

void MicroProfileSetCaptureCallback(std::function<void(uint32_t)> callback) {
  const Lock lock(MicroProfileGetMutex());
  // The callback later runs on the dumping thread with the mutex held, so it must not wait for
  // another thread that needs the mutex.
  records().captureCallback = std::move(callback);
}

void MicroProfileSetRawDumpForm(bool raw) {
  const Lock lock(MicroProfileGetMutex());
  records().rawForm = raw;
}
bool MicroProfileGetRawDumpForm() {
  const Lock lock(MicroProfileGetMutex());
  return records().rawForm;
}
void MicroProfileToggleRawDumpForm() {
  const Lock lock(MicroProfileGetMutex());
  records().rawForm = !records().rawForm;
}

void MicroProfileRequestDump(const char* path, uint32_t type, uint32_t frames) {
  // A rejected path leaves an earlier request as it was; an accepted one replaces it.
  if (path == nullptr || std::strlen(path) > kMicroProfileMaxDumpPath) return;
  const Lock lock(MicroProfileGetMutex());
  DumpRecords& r = records();
  r.path = path;
  r.type = type;
  r.frames = frames;
  r.pending = true;
}

bool MicroProfileIsFileDumpPending() {
  const Lock lock(MicroProfileGetMutex());
  return records().pending;
}

MicroProfileDumpRequestInfo MicroProfileGetDumpRequest() {
  const Lock lock(MicroProfileGetMutex());
  const DumpRecords& r = records();
  return {r.pending, r.type, r.frames, r.path};
}

bool MicroProfileDumpToFile() {
  const Lock lock(MicroProfileGetMutex());
  DumpRecords& r = records();
  // Cleared before the attempt, so a failed dump is not retried. The path stays in the record.
  r.pending = false;
  if (r.path.empty()) return false;
  const std::string path = r.path;
  const uint32_t frames = r.frames;
  // Raw output needs both the chosen form and the debug flag; otherwise the dump is HTML.
  const bool raw = r.rawForm && outputRaw();
  const bool written = MicroProfileWriteCaptureToPath(path, frames, raw);
  if (!written) return false;
  MicroProfileAddRecentDump(path.c_str());
  if (r.captureCallback && Flag::areFlagsLoaded() &&
      FFlag::MicroProfilerDumpCapturedTelemetry.get()) {
    r.captureCallback(frames);
  }
  return true;
}

void MicroProfileRunPendingFileDump() {
  if (MicroProfileIsFileDumpPending()) MicroProfileDumpToFile();
}

bool MicroProfileDumpFileImmediately(const char* path, uint32_t frames) {
  bool written = false;
  if (path != nullptr && path[0] != '\0' && std::strlen(path) <= kMicroProfileMaxDumpPath) {
    // Held from setting the path until clearing it, so no other thread can swap the request in
    // between. An earlier file request is overwritten and its pending mark dropped.
    const Lock lock(MicroProfileGetMutex());
    DumpRecords& r = records();
    r.path = path;
    r.type = 1;
    r.frames = frames;
    written = MicroProfileDumpToFile();
    // With the path emptied, a later MicroProfileDumpToFile without a new request returns false
    // instead of writing this file again.
    r.path.clear();
  }
  // Reached on every path, including a rejected file name or a failed write.
  MicroProfileSetEnabled(0);
  return written;
}

std::string MicroProfileDumpHtmlNow(uint32_t frames) {
  const std::string path = MicroProfileCapturePath("microprofile-%Y%m%d-%H%M%S.html");
  const uint32_t count = clampFrames(frames);
  const Lock lock(MicroProfileGetMutex());
  // Writes directly, leaving any pending file request untouched.
  if (!MicroProfileWriteCaptureToPath(path, count, false)) return {};
  MicroProfileAddRecentDump(path.c_str());
  return path;
}

namespace {

std::string queueContainerDump(const char* pattern, uint32_t frames, uint8_t form) {
  if (!FFlag::LibKzEnabledOne.get()) return {};
  const Lock lock(MicroProfileGetMutex());
  DumpRecords& r = records();
  // One container dump waits at a time; an empty return tells the caller that nothing was queued.
  // A returned path names a file that is yet to be written.
  if (r.queued) return {};
  const std::string path = MicroProfileCapturePath(pattern);
  if (path.empty() || path.size() > kMicroProfileMaxDumpPath) return {};
  r.queued = true;
  r.queuedFrames = frames;
  r.queuedForm = form;
  r.queuedPath = path;
  return path;
}

// The live slot's bytes, as a reader of slot 0 gets them, in 64 KiB pieces.
bool copyLiveSlot(FILE* file) {
  const uint64_t size = MicroProfileGetLibKzSlotSize(0);
  if (size == 0) return false;
  std::vector<uint8_t> buffer(kMicroProfileCaptureChunkSize);
  for (uint64_t copied = 0; copied < size;) {
    // A slot of 150000 bytes is copied as 65536, 65536 and 18928. A short read or write fails the
    // whole copy, and the caller then removes the file.
    const uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(size - copied, kMicroProfileCaptureChunkSize));
    const uint32_t got =
        MicroProfileReadLibKzSlot(0, 0, copied, want, buffer.data(), kMicroProfileCaptureChunkSize);
    if (got != want || std::fwrite(buffer.data(), 1, got, file) != got) return false;
    copied += got;
  }
  return true;
}

// A fresh complete capture: its container in text form, the viewer page after.
bool writeFreshContainer(FILE* file, uint32_t frames) {
  // The capture is completed in memory before any byte reaches the file; only the used part of
  // each chunk is written.
  QDMX::StreamProcessorChunkedMemory output(kMicroProfileCaptureChunkSize);
  if (!MicroProfileWriteCompleteCapture(frames, LibKZ::kExportTextWithPage, &output)) return false;
  for (const auto& chunk : output.Chunks()) {
    if (std::fwrite(chunk.data.get(), 1, chunk.used, file) != chunk.used) return false;
  }
  return true;
}

}  // namespace

std::string MicroProfileQueueDump(uint32_t frames) {
  // Zero means the default here, whereas MicroProfileDumpHtmlNow turns zero into one frame.
  uint32_t count = frames == 0 ? kMicroProfileDefaultDumpFrames : frames;
  count = std::max<uint32_t>(1, std::min(count, ZVT::Profiler::Core::kMaxFrames));
  return queueContainerDump("microprofile-%Y%m%d-%H%M%S.x.html", count, 0);
}

std::string MicroProfileQueueQdmxDump() {
  return queueContainerDump("microprofile-%Y%m%d-%H%M%S.qdmx", 0, 1);
}

bool MicroProfileIsDumpQueued() {
  const Lock lock(MicroProfileGetMutex());
  return records().queued;
}

void MicroProfileRunQueuedDump() {
  if (!FFlag::LibKzEnabledOne.get()) return;
  const Lock lock(MicroProfileGetMutex());
  DumpRecords& r = records();
  if (!r.queued) return;
  const std::string path = r.queuedPath;
  const uint32_t frames = r.queuedFrames;
  const uint8_t form = r.queuedForm;
  // Freed before writing, so a failed dump does not block the next one.
  r.queued = false;
  r.queuedFrames = 0;
  r.queuedForm = 0;
  // Either form is written whole or not at all: the file is owner-only,
  // made without following a link, and a partial one is removed.
  bool success = false;
  if (form == 1) {
    // No file for an empty live slot.
    if (MicroProfileGetLibKzSlotSize(0) != 0)
      success = MicroProfileWriteCaptureFile(path, [](FILE* file) { return copyLiveSlot(file); });
  } else {
    success = MicroProfileWriteCaptureFile(
        path, [frames](FILE* file) { return writeFreshContainer(file, frames); });
  }
  if (success) MicroProfileAddRecentDump(path.c_str());
  r.lastResult.success = success;
  r.lastResult.path = path;
  // Counts failures too, so a caller polling the result can tell a new outcome from the previous
  // one.
  r.lastResult.sequence += 1;
}

MicroProfileDumpResult MicroProfileGetLastDumpResult() {
  const Lock lock(MicroProfileGetMutex());
  return records().lastResult;
}

void MicroProfileAddRecentDump(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  if (!DFFlag::MicroprofilerShowRecentDumps.get()) return;
  const int32_t wanted = DFInt::MicroprofilerRecentDumpCount.get();
  if (wanted <= 0) return;
  // The sign was checked above, as a negative value cast to unsigned would become a very large
  // limit.
  const uint32_t limit = std::min(static_cast<uint32_t>(wanted), kMicroProfileMaxRecentDumps);
  const Lock lock(MicroProfileGetMutex());
  DumpRecords& r = records();
  const std::string text(path);
  const size_t slash = text.find_last_of("/\\");
  MicroProfileRecentDump entry;
  entry.name = (slash == std::string::npos ? text : text.substr(slash + 1))
                   .substr(0, kMicroProfileMaxDumpName);
  entry.path = text.substr(0, kMicroProfileMaxDumpPath);
  // Leaves room for the new entry: with a limit of 5 and 5 stored, 4 are kept and the oldest drops
  // out. If the limit falls to 3, 2 are kept and the count becomes 3.
  const uint32_t kept = std::min(r.recentCount, limit - 1);
  // Runs from the back, so each entry is moved on before its place is overwritten.
  for (uint32_t i = kept; i > 0; --i) r.recent[i] = std::move(r.recent[i - 1]);
  r.recent[0] = std::move(entry);
  r.recentCount = std::min(r.recentCount + 1, limit);
}

uint32_t MicroProfileGetRecentDumpCount() {
  const Lock lock(MicroProfileGetMutex());
  return records().recentCount;
}

MicroProfileRecentDump MicroProfileGetRecentDump(uint32_t index) {
  const Lock lock(MicroProfileGetMutex());
  const DumpRecords& r = records();
  // Returned by value, so it stays valid after the lock is released; an index past the end gives
  // an empty entry.
  return index < r.recentCount ? r.recent[index] : MicroProfileRecentDump{};
}

void MicroProfileClearRecentDumps() {
  const Lock lock(MicroProfileGetMutex());
  DumpRecords& r = records();
  for (MicroProfileRecentDump& entry : r.recent) entry = {};
  r.recentCount = 0;
}

MicroProfileFrameRange MicroProfileGetDumpFrameRange(uint32_t frames) {
  // The wider margin costs five frames: with 40 usable frames, a dump gets at most 32 and a stream
  // at most 37.
  return frameRange(frames, 8);
}
MicroProfileFrameRange MicroProfileGetStreamFrameRange(uint32_t frames) {
  return frameRange(frames, 3);
}
