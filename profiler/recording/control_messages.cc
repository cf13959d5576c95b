/*
 * Carries out capture control requests against the profiler. A request enters through
 * MicroProfileHandleControlMessage, which hands its bytes to one shared channel, and the channel
 * calls back the handler that MicroProfileControlHost lists for the command. On that path a
 * handler already runs under the profiler mutex, so handlers that lock it again depend on its
 * being recursive. A stream start leaves a publish request saying where the finished recording
 * goes, and a stop just raises a flag. Refusals travel in the result byte, not in the return
 * value.
 */
#include "profiler/recording/control_messages.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/data/file_system.h"
#include "base/flags/fast_flags.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/tvq_lock.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/recording/capture_counters.h"
#include "profiler/recording/capture_slots.h"
#include "profiler/recording/recording.h"
#include "profiler/recording/stream_control.h"

ZVT_DECLARE_FFLAG(LibKzEnabledOne)
ZVT_DECLARE_FFLAG(LibKzExperimentalContentMode)
ZVT_FFLAG(LibKzExperimentalV1Api, false)
ZVT_FFLAG(LibKzExperimentalFileStream, false)
ZVT_FFLAG(LibKzExperimentalFileStreamToSlot, false)
ZVT_FFLAG(LibKzExperimentalMemoryStream, false)
ZVT_DFINT(LibKzExperimentalStreamCompletedCaptureLimit, 0)

namespace {

using ControlProfilerLock = std::lock_guard<TVQ::RecursiveMutex>;

// The channel and its lock, both made on first use and kept for the
// process's life (a request may come in while the process exits).
struct ControlChannelHolder {
  // Taken after the profiler mutex where both are held; the opposite order could deadlock against
  // a request in progress.
  TVQ::Mutex lock{"LibKzControlChannelGuard"};
  std::unique_ptr<LibKZ::ControlChannel> channel;  // guarded by lock
};

ControlChannelHolder& controlChannelHolder() {
  static ControlChannelHolder* const holder = new ControlChannelHolder;
  return *holder;
}

constexpr uint32_t kControlStreamNameMax = 16;
// Used when the limit flag is below 1, so the flag's default of 0 means 5.
constexpr int32_t kDefaultCompletedCaptureLimit = 5;
constexpr uint8_t kChannelOrigin = kMicroProfileStreamOriginChannel;
constexpr uint8_t kChannelPolicy = kMicroProfileStreamPolicyLeave;
constexpr uint8_t kChannelKind = kMicroProfileStreamKindChannel;

// `index` counts in units of T, not bytes: index 2 of an int32_t reads bytes 8 to 11. There is no
// length check here, so the payload must already be known to be long enough. The copy avoids
// reading the bytes through a pointer of another type.
template <typename T>
T readControlWord(const uint8_t* payload, uint32_t index) {
  T value;
  std::memcpy(&value, payload + index * sizeof(T), sizeof(T));
  return value;
}

// Slot 0 is no target: the file stream command uses it to say "no slot".
bool isSlotIndex(uint32_t slot) { return slot >= 1 && slot < kMicroProfileLibKzSlotCount; }

bool v1ApiOn() { return FFlag::LibKzExperimentalV1Api.get(); }

// Returns true for a refusal as well, because the return value tells the channel that there is a
// reply, while the byte says how it went.
bool finish(uint8_t* result, bool done) {
  result[0] = done ? 1 : 0;
  return true;
}

// The refusals shared by the two stream starts, after a finished recording
// was published: a queued container dump, a requested recording, an active
// stream or a pending memory-target change.
bool channelStreamStartRefused() {
  // Comes before the tests so that they see the state publishing leaves. A start that is then
  // refused may still have published an earlier recording.
  MicroProfilePublishStream();
  return MicroProfileIsDumpQueued() || MicroProfileGetRecordRequest() ||
         MicroProfileStreamIsActive() || MicroProfileIsMemoryTargetChangePending();
}

// Builds the stem both stream files share: "run1" at noon on 1 January 2026 gives
// "microprofile-20260101-120000-run1". An empty name ends after the time, without a trailing dash.
std::string channelStreamName(const char* text, uint32_t length) {
  char stamp[64] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string name = "microprofile-";
  name += stamp;
  if (length != 0) {
    name += '-';
    name.append(text, length);
  }
  return name;
}

// Whether something is at `path`, or it cannot be told.
bool pathIsTaken(const std::string& path) {
  // The error code overload reports a failure instead of throwing. A missing file counts as free,
  // but an error such as denied access counts as taken, so the start is refused rather than
  // risking an overwrite.
  ZVT::FileSystem::ErrorCode ec;
  const bool there = ZVT::FileSystem::exists(ZVT::FileSystem::Path(path), ec);
  return there || (ec && ec != boost::system::errc::no_such_file_or_directory);
}

}  // namespace

// ---------------------------------------------------------------------------

bool MicroProfileIsValidStreamName(const char* name, uint32_t length) {
  if (length > kControlStreamNameMax) return false;
  if (length != 0 && name == nullptr) return false;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = name[i];
    // The ranges are spelled out because isalnum depends on the locale and is undefined for
    // negative chars. The text becomes part of a file name, so letting in a slash or a dot could
    // lead out of the logs folder.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Serves two commands. Turning collection on also sets the default memory target, turning it off
// leaves the target alone, and both are counted.
bool MicroProfileCtlEnable(const uint8_t* payload, uint32_t, uint8_t* result) {
  const bool on = payload[0] != 0;
  if (on) (void)MicroProfileSetDefaultMemoryTarget();
  (void)MicroProfileSetCollectNext(on);
  MicroProfileCountEnableCommand();
  return finish(result, true);
}

bool MicroProfileCtlShowView(const uint8_t* payload, uint32_t, uint8_t* result) {
  MicroProfileSetOnScreenVisible(payload[0] != 0, true);
  return finish(result, true);
}

bool MicroProfileCtlSetFrameCount(const uint8_t* payload, uint32_t, uint8_t* result) {
  MicroProfileSetLiveCaptureFrameCount(readControlWord<uint32_t>(payload, 0));
  return finish(result, true);
}

bool MicroProfileCtlCaptureToSlot(const uint8_t* payload, uint32_t, uint8_t* result) {
  const uint32_t slot = readControlWord<uint32_t>(payload, 0);
  // Word 1 is not read. The form is read as signed, so 0xFFFFFFFF arrives as -1 and fails the
  // lower bound.
  const int32_t form = readControlWord<int32_t>(payload, 2);
  // A negative form names no container form either.
  if (!isSlotIndex(slot) || form < 0 || form > 3) return finish(result, false);
  return finish(result, MicroProfileCaptureLiveToSlot(slot, form));
}

bool MicroProfileCtlReleaseSlot(const uint8_t* payload, uint32_t, uint8_t* result) {
  const uint32_t slot = readControlWord<uint32_t>(payload, 0);
  if (!isSlotIndex(slot)) return finish(result, false);
  // Held over both the check and the release, so that no publish into the slot can be set up
  // between them by another thread holding this mutex.
  const ControlProfilerLock lock(MicroProfileGetMutex());
  if (MicroProfileIsSlotPublishing(slot)) return finish(result, false);
  MicroProfileReleaseSlot(slot);
  return finish(result, true);
}

bool MicroProfileCtlSetMemoryTarget(const uint8_t* payload, uint32_t, uint8_t* result) {
  // A 1 means the target was accepted, not that it is in effect: the change may stay pending, and
  // stream starts are refused while it does.
  return finish(result, MicroProfileSetMemoryTarget(readControlWord<int32_t>(payload, 0)));
}

bool MicroProfileCtlStartFileStream(const uint8_t* payload, uint32_t length, uint8_t* result) {
  if (!v1ApiOn() || !FFlag::LibKzExperimentalFileStream.get()) return finish(result, false);
  LibKZ::StreamRequest request;
  if (!LibKZ::ControlChannel::ReadStreamTable(payload, length, &request))
    return finish(result, false);
  if (!MicroProfileIsValidStreamName(request.name, request.nameLength))
    return finish(result, false);
  const uint32_t slot = request.slot;
  if (slot != 0 && (!isSlotIndex(slot) || !FFlag::LibKzExperimentalFileStreamToSlot.get()))
    return finish(result, false);

  // Held to the end, so that what the checks below find still holds when the stream starts and its
  // publish request is stored.
  const ControlProfilerLock lock(MicroProfileGetMutex());
  if (channelStreamStartRefused()) return finish(result, false);
  // Without a logs folder the names would be relative to whatever the
  // working directory is.
  const std::string logs = ZVT::FileSystem::getLogsDirectory();
  if (logs.empty()) return finish(result, false);
  const std::string name = channelStreamName(request.name, request.nameLength);
  const std::string writingPath = (ZVT::FileSystem::Path(logs) / (name + ".qdmx")).string();
  const std::string finalPath = (ZVT::FileSystem::Path(logs) / (name + ".x.html")).string();
  if (MicroProfileIsCaptureFileInUse(writingPath) || MicroProfileIsCaptureFileInUse(finalPath))
    return finish(result, false);
  // Names go by the second: a second stream of the same name within it
  // would be renamed over the first one's finished capture.
  if (pathIsTaken(writingPath) || pathIsTaken(finalPath)) return finish(result, false);

  int32_t limit = DFInt::LibKzExperimentalStreamCompletedCaptureLimit.get();
  if (limit < 1) limit = kDefaultCompletedCaptureLimit;
  // Files held by slots count toward the limit, but the loop makes room by removing completed
  // stream files. With limit 3, no held files and three completed ones, 3 < 3 fails, the oldest
  // goes, and 2 < 3 lets the stream start.
  const uint32_t held = MicroProfileCountFileSlots();
  for (;;) {
    if (held + MicroProfileCompletedStreamFileCount() < static_cast<uint32_t>(limit)) {
      const std::string started =
          MicroProfileStreamStartNamed(writingPath, finalPath, kChannelOrigin, kChannelPolicy,
                                       kChannelKind, slot != 0, MicroProfileGetContentMode());
      // The target slot is released after this check, so a start that fails leaves the slot's
      // earlier capture in place.
      if (started.empty()) return finish(result, false);
      if (slot != 0) MicroProfileReleaseSlot(slot);
      MicroProfilePublishRequest publish;
      publish.pending = true;
      publish.asMemory = false;
      publish.targetSlot = slot;
      publish.targetPath = finalPath;
      MicroProfileSetPublishRequest(publish);
      // Clears a stop request left from before, which would otherwise apply to the new stream.
      MicroProfileSetStreamStopRequest(false);
      return finish(result, true);
    }
    if (MicroProfileCompletedStreamFileCount() == 0) return finish(result, false);
    // Without this exit a file that cannot be deleted would be tried again without end.
    if (!MicroProfileRemoveOldestCompletedStreamFile()) return finish(result, false);
  }
}

bool MicroProfileCtlStopStream(const uint8_t*, uint32_t, uint8_t* result) {
  if (!v1ApiOn()) return finish(result, false);
  const ControlProfilerLock lock(MicroProfileGetMutex());
  // A recording that is requested but not yet running can be stopped too. Who started it is not
  // checked.
  if (!MicroProfileGetRecordRequest() && !MicroProfileStreamIsActive())
    return finish(result, false);
  MicroProfileSetStreamStopRequest(true);
  return finish(result, true);
}

bool MicroProfileCtlEnableTag(const uint8_t* payload, uint32_t, uint8_t* result) {
  const int32_t tag = readControlWord<int32_t>(payload, 0);
  const int32_t on = readControlWord<int32_t>(payload, 1);
  if (!v1ApiOn() || tag < 1 || tag > 5) return finish(result, false);
  // The range check has passed, so the cast keeps the value; any nonzero second word switches the
  // tag on.
  MicroProfileStreamEnableTag(static_cast<uint32_t>(tag), on != 0);
  return finish(result, true);
}

bool MicroProfileCtlStreamStatus(const uint8_t*, uint32_t, uint8_t* result) {
  if (!v1ApiOn()) return false;
  MicroProfileStreamProgress progress;
  MicroProfileGetChannelStreamProgress(&progress);
  std::memset(result, 0, LibKZ::kStreamStatusSize);
  result[0] = progress.active;
  // Bytes 4 to 27 are copied straight from the struct, so its layout from offset 4 is the reply's
  // format: moving or resizing a field there changes what clients read. Bytes 1 to 3 stay zero
  // from the memset.
  std::memcpy(result + 4, reinterpret_cast<const uint8_t*>(&progress) + 4,
              LibKZ::kStreamStatusSize - 4);
  return true;
}

bool MicroProfileCtlStartMemoryStream(const uint8_t* payload, uint32_t, uint8_t* result) {
  const uint32_t slot = readControlWord<uint32_t>(payload, 0);
  // Unlike the file stream, a memory stream must name a slot, since it has no file to end up in.
  if (!v1ApiOn() || !FFlag::LibKzExperimentalMemoryStream.get() || !isSlotIndex(slot))
    return finish(result, false);
  const ControlProfilerLock lock(MicroProfileGetMutex());
  if (channelStreamStartRefused()) return finish(result, false);
  if (!MicroProfileStreamStartMemory(kChannelOrigin, kChannelPolicy, kChannelKind,
                                     MicroProfileGetContentMode())) {
    return finish(result, false);
  }
  MicroProfileReleaseSlot(slot);
  MicroProfilePublishRequest publish;
  publish.pending = true;
  publish.asMemory = true;
  publish.targetSlot = slot;
  MicroProfileSetPublishRequest(publish);
  MicroProfileSetStreamStopRequest(false);
  return finish(result, true);
}

bool MicroProfileCtlSetContentMode(const uint8_t* payload, uint32_t, uint8_t* result) {
  const uint32_t mode = readControlWord<uint32_t>(payload, 0);
  if (!v1ApiOn() || !FFlag::LibKzExperimentalContentMode.get() || mode > 1)
    return finish(result, false);
  (void)MicroProfileSetContentMode(mode == 1);
  return finish(result, true);
}

const LibKZ::ControlHostCallbacks& MicroProfileControlHost() {
  static const LibKZ::ControlHostCallbacks host = [] {
    LibKZ::ControlHostCallbacks callbacks;
    // Entries 0-2 (transport, host status, log) stay empty: the host end
    // only answers, and an empty host status reports the functions
    // available.
    const LibKZ::ControlHandler handlers[LibKZ::kControlCommandCount] = {
        MicroProfileCtlEnable,          MicroProfileCtlEnable,
        MicroProfileCtlShowView,        MicroProfileCtlSetFrameCount,
        MicroProfileCtlCaptureToSlot,   MicroProfileCtlReleaseSlot,
        MicroProfileCtlSetMemoryTarget, MicroProfileCtlStartFileStream,
        MicroProfileCtlStopStream,      MicroProfileCtlEnableTag,
        MicroProfileCtlStreamStatus,    MicroProfileCtlStartMemoryStream,
        MicroProfileCtlSetContentMode,
    };
    // Handlers are matched to commands by position, so a handler put in the wrong place answers
    // another command. An array with too few entries would end in null ones.
    for (uint32_t i = 0; i < LibKZ::kControlCommandCount; ++i) callbacks.handlers[i] = handlers[i];
    return callbacks;
  }();
  return host;
}

uint32_t MicroProfileHandleControlMessage(const void* request, uint32_t length, void* reply,
                                          uint32_t capacity) {
  if (!FFlag::LibKzEnabledOne.get()) return 0;
  // The profiler mutex comes first, as in the reset below. Handlers run inside HandleMessage with
  // both locks held, so a handler must not send a request through this function again.
  const ControlProfilerLock profilerLock(MicroProfileGetMutex());
  ControlChannelHolder& holder = controlChannelHolder();
  TVQ::UniqueLock<TVQ::Mutex> channelLock(holder.lock);
  if (!holder.channel) {
    holder.channel = std::make_unique<LibKZ::ControlChannel>();
    holder.channel->SetHostCallbacks(MicroProfileControlHost());
  }
  // Done before the request is parsed, so malformed and refused requests are marked and counted as
  // well.
  MicroProfileSetControlActive(true);
  MicroProfileCaptureTelemetryAddIo(1, 0);
  return holder.channel->HandleMessage(request, length, reply, capacity);
}

void MicroProfileResetControlChannelForTesting() {
  const ControlProfilerLock profilerLock(MicroProfileGetMutex());
  ControlChannelHolder& holder = controlChannelHolder();
  TVQ::UniqueLock<TVQ::Mutex> channelLock(holder.lock);
  holder.channel.reset();
}
