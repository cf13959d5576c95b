/*
 * Controls the process's one capture stream. A start claims the idle stream, stores its parameters
 * as pending and arms it; the next frame step copies them to the active set, writes the first
 * blocks and starts recording, and later steps feed it new frames or counter samples. Payloads are
 * prepared here and either written directly, while no writer thread exists yet, or queued for that
 * thread. A failure while feeding marks the stream failed and lets the frame step finish it.
 * Finishing queues the last blocks, joins the writer, gives the profiler its settings back and
 * returns the stream to idle.
 */
#include "profiler/recording/stream_control.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/file_system_helpers.h"
#include "profiler/capture/container_library.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/export/capture_dumps.h"
#include "profiler/profiler.h"
#include "profiler/recording/capture_counters.h"
#include "profiler/recording/frame_stats.h"
#include "profiler/recording/stream_context.h"
#include "profiler/recording/stream_seams.h"

// Read into the context once when recording begins, so a change during a stream takes effect with
// the next one.
ZVT_DFFLAG(MicroProfilerStreamZeroCopyPayloads, false)
ZVT_DFINT(MicroProfilerStreamPayloadInitialWaitTimeoutMs, 0)
ZVT_FFLAG(MicroProfilerStreamSkipSynchronousStart, false)
ZVT_DFINT(MicroProfilerStreamMaxSizeMB, 256)
ZVT_DFINT(LibKzExperimentalFileStreamMaxSizeMB, 256)
ZVT_DFINT(LibKzExperimentalMemoryStreamMaxSizeMB, 128)
ZVT_FFLAG(MicroProfilerExperimentalHttpApi, false)
ZVT_DECLARE_FFLAG(LibKzHttpCountersOnlyNoScopesOne)

using ZVT::Profiler::Recording::MicroProfileStreamContext;
using ZVT::Profiler::Recording::MicroProfileStreamGetContext;
using ZVT::Profiler::Recording::MicroProfileStreamLoadState;
using ZVT::Profiler::Recording::MicroProfileStreamSetState;
using State = MicroProfileStreamState;

namespace ZVT::Profiler::Recording {

MicroProfileStreamContext::MicroProfileStreamContext() = default;
MicroProfileStreamContext::~MicroProfileStreamContext() = default;

namespace {

// Stops a writer that still runs when the process ends, so that the file
// gets its end and its viewer page. The context itself stays: threads may
// still record while static destructors run, and the profiler mutex it
// pairs with is kept for the same reason.
void streamExitStop() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // The exchange succeeds from Recording alone. A stream that is merely armed, or that another
  // thread is already stopping, is left as it is.
  uint8_t expected = static_cast<uint8_t>(State::Recording);
  if (!c.state.compare_exchange_strong(expected, static_cast<uint8_t>(State::Stopping))) return;
  c.pool.close();
  std::unique_ptr<MicroProfileStreamPayload> payload = MicroProfileStreamTakePayload();
  {
    // Covers the preparation only and is released before the join, so that this thread does not
    // wait for the writer while holding the profiler mutex.
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    if (!MicroProfileStreamPutFinalBlocks(*payload)) {
      MicroProfileStreamRecyclePayload(std::move(payload));
      payload = nullptr;
    }
  }
  // The finish item goes out even when there are no final blocks, because the join after it waits
  // for the writer to end.
  MicroProfileStreamEnqueue(kStreamWorkFinish, std::move(payload));
  // The state stays at Stopping afterwards, and a new claim needs Idle.
  MicroProfileStreamJoinWriter();
}

}  // namespace

MicroProfileStreamContext& MicroProfileStreamGetContext() {
  // The initialiser runs once even when several threads come first together, so the exit handler
  // is registered once.
  static MicroProfileStreamContext* const context = [] {
    auto* made = new MicroProfileStreamContext();
    std::atexit(streamExitStop);
    return made;
  }();
  return *context;
}

// Whole seconds and the remainder are converted apart, so that multiplying by 1000 does not
// overflow for large tick counts. At 3 ticks per second, 10 ticks are 3 seconds and 1 tick over:
// 3000 + 333 = 3333 ms.
uint32_t MicroProfileStreamElapsedMsFromTicks(int64_t ticks, int64_t ticksPerSecond) {
  if (ticks <= 0 || ticksPerSecond <= 0) return 0;
  const int64_t seconds = ticks / ticksPerSecond;
  // 4294966 seconds and 999 ms are 4294966999, which still fits 32 bits. One second more could
  // pass 4294967295, so the result sticks at the maximum from there.
  if (seconds > 4294966) return 0xFFFFFFFFu;
  const int64_t remainder = ticks % ticksPerSecond;
  return static_cast<uint32_t>(seconds * 1000 + remainder * 1000 / ticksPerSecond);
}

// Lets a test choose the start of the elapsed time. Zero reads as not started, and the elapsed
// queries still give 0 unless the stream is active.
void MicroProfileStreamTestSetStartTick(uint64_t startTick) {
  MicroProfileStreamGetContext().startTick.store(startTick, std::memory_order_release);
}

}  // namespace ZVT::Profiler::Recording

namespace {

namespace R = ZVT::Profiler::Recording;

// Moves the state only if it is still `from`, so of several threads trying the same step one wins.
// The strong form does not fail by chance, so false means that the state was a different one.
bool casState(MicroProfileStreamContext& c, State from, State to) {
  uint8_t expected = static_cast<uint8_t>(from);
  return c.state.compare_exchange_strong(expected, static_cast<uint8_t>(to),
                                         std::memory_order_acq_rel);
}

// Relies on the order in which the states are declared: a state added between Claimed and
// Recording will count as active.
bool isActiveState(State s) { return s >= State::Claimed && s <= State::Recording; }

// The raw tick less the profiler's base, as the start tick keeps it.
uint64_t elapsedClockNow() { return MicroProfileTick(); }

// Called while the stream is claimed. Relaxed stores are enough, as the later exchange to Armed
// releases them and the one from Armed to Starting acquires them. The memory and publish
// parameters are set by the callers afterwards.
void storeParams(MicroProfileStreamContext& c, uint8_t origin, uint8_t policy, uint8_t kind,
                 bool countersOnly) {
  c.origin.store(origin, std::memory_order_relaxed);
  c.pending.policy.store(policy, std::memory_order_relaxed);
  c.pending.kind.store(kind, std::memory_order_relaxed);
  c.pending.countersOnly.store(countersOnly ? 1 : 0, std::memory_order_relaxed);
}

// What every start clears: the flags, the start tick, the output counts.
void resetForStart(MicroProfileStreamContext& c) {
  // Runs between claim and arming, so recording cannot begin on old values. The tag mask is left
  // out on purpose of this list: tags chosen before a start apply to the stream that follows.
  c.aborted.store(0);
  c.failed.store(0);
  c.stopLogged.store(0);
  c.sizeLimitReached.store(0);
  c.startTick.store(0);
  c.bytesWritten.store(0);
  c.bytesReported.store(0);
  c.openedReported.store(0);
  c.startReported.store(0);
  c.endReported.store(0);
}

std::string claimedStartNamed(MicroProfileStreamContext& c, const std::string& writingPath,
                              const std::string& finalPath, bool publish) {
  {
    // The paths are strings that MicroProfileStreamGetPath may copy on another thread, hence the
    // guard; the parameters after them are atomics and need none.
    const TVQ::UniqueLock<TVQ::Mutex> lock(c.guard);
    c.writingPath = writingPath;
    c.finalPath = finalPath;
  }
  c.pending.memory.store(0);
  c.pending.publish.store(publish ? 1 : 0);
  resetForStart(c);
  // Arming comes last, since from then on the frame step may begin recording. If a finish on
  // another thread has taken the state since the claim, the start gives up and returns an empty
  // path.
  if (!casState(c, State::Claimed, State::Armed)) return {};
  return writingPath;
}

bool flagsLoaded() { return Flag::areFlagsLoaded(); }

// The setting counts only once flags are loaded and when positive. Its default of 0 therefore
// means 1000 ms.
uint32_t initialWaitTimeout() {
  const int32_t value = DFInt::MicroProfilerStreamPayloadInitialWaitTimeoutMs.get();
  return flagsLoaded() && value > 0 ? static_cast<uint32_t>(value) : 1000;
}

bool activeCountersOnly(const MicroProfileStreamContext& c) {
  return c.active.countersOnly.load(std::memory_order_relaxed) != 0;
}
bool zeroCopy(const MicroProfileStreamContext& c) {
  return c.zeroCopy.load(std::memory_order_relaxed) != 0;
}

// Joins a writer left from this or an earlier stream, drops what it left
// queued and gives the profiler its settings back.
void joinReleaseRestore() {
  // The join comes first, so the queue is not dropped under a running writer.
  R::MicroProfileStreamJoinWriter();
  R::MicroProfileStreamReleaseQueuedWork();
  MicroProfileStreamRestoreProfiler();
}

// Milliseconds left of `timeoutMs` since `startMicros`, never negative.
int64_t remainingMs(uint64_t startMicros, uint32_t timeoutMs) {
  // Elapsed time is cut to whole milliseconds: with a timeout of 1000 and 400700 microseconds
  // gone, 600 are left. At or past the timeout the result is 0, which also keeps the unsigned
  // subtraction from wrapping.
  const uint64_t elapsed = (TVQ::getMonotonicTimeMicros() - startMicros) / 1000;
  return elapsed >= timeoutMs ? 0 : static_cast<int64_t>(timeoutMs - elapsed);
}

// Whether ring frame `index` is the last of `range`, or completes a segment
// of 256 frames: both sample every counter.
bool samplesAll(const MicroProfileStreamContext& c, uint32_t position, uint32_t count) {
  // For 300 frames beginning with an empty segment these are positions 255 and 299: the first
  // fills the segment, the second ends the range.
  return position + 1 == count ||
         c.segment.framesInSegment + 1 == R::MicroProfileStreamSegment::kFramesPerSegment;
}

// The byte count is logged only when reserving memory failed; for other failures it would say
// nothing about the cause.
void logPrepareFailure(int result, uint64_t requested) {
  if (result == R::kStreamPrepareReserveFailed) {
    R::MicroProfileStreamLogStop("payload capacity wait or allocation limit exhausted", requested);
  } else {
    R::MicroProfileStreamLogStop("preparing libkz capture blocks failed", 0);
  }
}

// Prepares ring frame `index` into a new payload; the payload on success,
// null (failed set, the stop line logged) otherwise.
std::unique_ptr<R::MicroProfileStreamPayload> prepare(MicroProfileStreamContext& c, uint32_t index,
                                                      bool copy, bool sampleAll, int64_t waitMs) {
  std::unique_ptr<R::MicroProfileStreamPayload> payload = R::MicroProfileStreamTakePayload();
  const int result = R::MicroProfileStreamPrepareFrame(*payload, index, copy, sampleAll, waitMs);
  if (result == R::kStreamPrepareDone) return payload;
  // Read before the payload is handed back. If the blocks reserved nothing, the size the last
  // prepared frame asked for is logged in their place.
  const uint64_t requested =
      payload->blocks.reservedBytes != 0 ? payload->blocks.reservedBytes : c.lastRequestedBytes;
  R::MicroProfileStreamRecyclePayload(std::move(payload));
  // Only marks the failure. The state is left to the callers, which pass the false result up to
  // whoever finishes or unwinds the stream.
  c.failed.store(1);
  logPrepareFailure(result, requested);
  return nullptr;
}

// The catch-up written on the starting thread: each frame prepared in
// place and written to the output directly.
bool writeRangeDirect(MicroProfileStreamContext& c, MicroProfileFrameRange range) {
  for (uint32_t i = 0; i < range.count; ++i) {
    // Reaching the size limit is not a failure: the frames written so far stand, and the next
    // ordinary frame step finishes the stream.
    if (c.sizeLimitReached.load() != 0) return true;
    const uint32_t index = (range.first + i) % ZVT::Profiler::Core::kMaxFrames;
    std::unique_ptr<R::MicroProfileStreamPayload> payload =
        prepare(c, index, false, samplesAll(c, i, range.count), 0);
    if (!payload) return false;
    const bool written = R::MicroProfileStreamWritePayload(*payload);
    R::MicroProfileStreamRecyclePayload(std::move(payload));
    if (!written) return false;
  }
  return true;
}

// The catch-up handed to the writer: each frame copied into the pool
// (during its synchronous phase, which may grow past the retained limit)
// within what remains of the initial wait.
bool queueRangeCopied(MicroProfileStreamContext& c, MicroProfileFrameRange range) {
  const bool pooled = !zeroCopy(c);
  if (pooled) c.pool.enterSynchronousPhase();
  // Taken once for the whole range, so the frames share one time budget: if the first ones used
  // 400 of 1000 ms, the next may wait 600.
  const uint64_t start = TVQ::getMonotonicTimeMicros();
  for (uint32_t i = 0; i < range.count && c.sizeLimitReached.load() == 0; ++i) {
    const uint32_t index = (range.first + i) % ZVT::Profiler::Core::kMaxFrames;
    std::unique_ptr<R::MicroProfileStreamPayload> payload = prepare(
        c, index, true, samplesAll(c, i, range.count), remainingMs(start, c.initialWaitTimeoutMs));
    if (!payload) {
      // On this path the marker that ends the phase is not queued, so the phase has to be left
      // here.
      if (pooled) c.pool.leaveSynchronousPhase();
      return false;
    }
    R::MicroProfileStreamEnqueue(R::kStreamWorkWrite, std::move(payload));
  }
  // Queued behind the copied frames, so the phase ends when the writer reaches the marker and not
  // while those frames still wait.
  if (pooled) R::MicroProfileStreamEnqueue(R::kStreamWorkEndSynchronousPhase, nullptr);
  return true;
}

// New complete frames since the last one written, each copied into the
// pool with its own wait and queued.
bool feedNewFrames(MicroProfileStreamContext& c) {
  const MicroProfileFrameRange range = MicroProfileGetStreamFrameRange(512);
  if (range.count == 0) return true;
  constexpr uint32_t kRing = ZVT::Profiler::Core::kMaxFrames;
  const ZVT::Profiler::Core::FrameState& frames = ZVT::Profiler::Core::MicroProfileFrames();
  // Collected in full before the first frame is prepared, so the choice rests on one view of the
  // segment's last written frame.
  std::vector<uint32_t> indexes;
  if (c.segment.frameWritten) {
    const uint32_t newest = (range.first + range.count - 1) % kRing;
    const uint32_t last = c.segment.lastFrameIndex;
    if (newest == last) {
      // The ring came round to the same index: a new frame lies there only
      // when its number moved.
      if (frames.frames[newest].serial != c.segment.lastProfilerFrame) indexes.push_back(newest);
    } else {
      // Walks from the slot after the last written one up to and including the newest, wrapping at
      // the end of the ring: last 5 and newest 8 give 6, 7, 8. The two differ here, so the loop
      // reaches newest and stops.
      for (uint32_t i = (last + 1) % kRing;; i = (i + 1) % kRing) {
        indexes.push_back(i);
        if (i == newest) break;
      }
    }
  } else {
    for (uint32_t i = 0; i < range.count; ++i) {
      const uint32_t index = (range.first + i) % kRing;
      // Before the first written frame, frames older than the recording are skipped. The
      // difference is read as signed: with a start at 100, frame 99 gives -1 and is left out,
      // while 100 gives 0 and is taken.
      const int32_t delta =
          static_cast<int32_t>(frames.frames[index].serial - c.segment.recordingStartFrame);
      if (delta >= 0) indexes.push_back(index);
    }
  }
  for (const uint32_t index : indexes) {
    if (c.sizeLimitReached.load() != 0) break;
    // These frames are copied, as the writer handles them later, and each samples every counter.
    std::unique_ptr<R::MicroProfileStreamPayload> payload = prepare(c, index, true, true, -1);
    if (!payload) return false;
    R::MicroProfileStreamEnqueue(R::kStreamWorkWrite, std::move(payload));
  }
  return true;
}

// Step 1 of the frame step: a channel stream follows its configuration;
// true when it is to stop.
bool configurationEnds(MicroProfileStreamContext& c) {
  std::string text;
  uint8_t state = 0;
  if (!R::streamSeamCaptureConfig(&text, &state)) return false;
  // No snapshot yet: the first configuration seen becomes the one later steps compare with, and
  // the stream goes on.
  if (c.configText.empty()) {
    c.configText = std::move(text);
    c.configState = state;
    return false;
  }
  if (text.empty() || (text == c.configText && state == c.configState)) return false;
  // With both states non-zero a change usually just replaces the snapshot: ("a", 2) to ("b", 2)
  // goes on. A new state of 1 is ignored and the old snapshot kept; going from 3 to 2 stops the
  // stream.
  if (c.configState != 0 && state != 0) {
    if (state == 1) return false;
    if (c.configState == 3 && state == 2) return true;
    c.configText = std::move(text);
    c.configState = state;
    return false;
  }
  // Something changed and at least one of the two states is 0, so the stream ends: ("a", 0) to
  // ("b", 0) stops here.
  return true;
}

void refreshPoolConfig(MicroProfileStreamContext& c) {
  // Counters-only and zero-copy streams do not use the pool, and before the flags are loaded there
  // is nothing new to read.
  if (activeCountersOnly(c) || zeroCopy(c) || !flagsLoaded()) return;
  const R::MicroProfileStreamPoolConfig config = R::MicroProfileStreamComputePoolConfig();
  c.initialWaitTimeoutMs = initialWaitTimeout();
  // A stream begun before the flags were loaded gets one reconfiguration once they are, even if
  // the computed values turn out equal; after that only a difference triggers one.
  if (!(config == c.poolConfig) || c.flagsLoadedAtStart == 0) {
    c.poolConfig = config;
    c.flagsLoadedAtStart = 1;
    c.pool.reconfigure(config);
  }
}

bool writeCounterSample(MicroProfileStreamContext& c) {
  const ZVT::Profiler::Core::FrameState& frames = ZVT::Profiler::Core::MicroProfileFrames();
  // No flip since the last sample: writing again would record the same frame twice, so the step
  // counts as done.
  if (c.segment.frameWritten && c.segment.lastProfilerFrame == frames.flipSerial) return true;
  // Must precede the sample below, which would otherwise carry the values of an earlier refresh.
  MicroProfileRefreshCountersOnly();
  std::unique_ptr<R::MicroProfileStreamPayload> payload = R::MicroProfileStreamTakePayload();
  if (!R::MicroProfileStreamPutCounterSample(*payload)) {
    R::MicroProfileStreamRecyclePayload(std::move(payload));
    c.failed.store(1);
    R::MicroProfileStreamLogStop("preparing libkz counter samples failed", 0);
    return false;
  }
  // Nothing was produced, neither chunks nor a capture writer, so the payload goes back without
  // passing through the queue. This still counts as success.
  if (payload->container.chunks.empty() && !payload->captureWriter) {
    R::MicroProfileStreamRecyclePayload(std::move(payload));
  } else {
    R::MicroProfileStreamEnqueue(R::kStreamWorkWrite, std::move(payload));
  }
  return true;
}

bool writeCatchUp(MicroProfileStreamContext& c) {
  const MicroProfileFrameRange range = MicroProfileGetDumpFrameRange(512);
  // Cleared before the frames are queued, so a failed catch-up is not tried a second time.
  c.initialCatchUpPending = 0;
  return queueRangeCopied(c, range);
}

}  // namespace

MicroProfileStreamResult::MicroProfileStreamResult() = default;
MicroProfileStreamResult::~MicroProfileStreamResult() = default;
MicroProfileStreamResult::MicroProfileStreamResult(MicroProfileStreamResult&&) noexcept = default;
MicroProfileStreamResult& MicroProfileStreamResult::operator=(MicroProfileStreamResult&&) noexcept =
    default;

// ---- start operations

bool MicroProfileStreamClaim(uint8_t origin, uint8_t policy, uint8_t kind, bool countersOnly) {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // Taken before the profiler mutex, so a start that loses to another stream returns without
  // waiting for the lock.
  if (!casState(c, State::Idle, State::Claimed)) return false;
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  c.configText.clear();
  c.configState = 0;
  // With the stream's budget in use a local start may be claimed although a memory target change
  // is pending; MicroProfileStreamTick then keeps it armed until the change is done.
  if (origin == kMicroProfileStreamOriginLocal && MicroProfileUseStreamMemoryBudget()) {
    storeParams(c, origin, policy, kind, countersOnly);
    return true;
  }
  // Other starts are refused during a pending change. The claim is given back, so that a later
  // attempt can succeed.
  if (MicroProfileIsMemoryTargetChangePending()) {
    MicroProfileStreamSetState(c, State::Idle);
    return false;
  }
  storeParams(c, origin, policy, kind, countersOnly);
  // The configuration at the start is the snapshot that configurationEnds compares with. If none
  // is available yet, it stays empty and the first one seen later is adopted.
  if (origin == kMicroProfileStreamOriginChannel) {
    std::string text;
    uint8_t state = 0;
    if (R::streamSeamCaptureConfig(&text, &state)) {
      c.configText = std::move(text);
      c.configState = state;
    }
  }
  return true;
}

std::string MicroProfileStreamStartFile(uint8_t origin, uint8_t policy, uint8_t kind,
                                        bool countersOnly) {
  if (!MicroProfileStreamClaim(origin, policy, kind, countersOnly)) return {};
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // Stays empty when the lookup throws, so a missing folder takes the same way out as a missing
  // name.
  std::string base;
  try {
    base = ZVT::FileSystem::getLogsDirectory();
  } catch (const std::exception& e) {
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
             "[FLog::Output] MicroProfiler stream has no logs folder: {}", e.what());
  }
  const std::string name = MicroProfileCaptureFileName("microprofile-%Y%m%d-%H%M%S");
  if (base.empty() || name.empty()) {
    // From the claim on, each early return has to set Idle again, or the stream would stay claimed
    // and refuse later starts.
    MicroProfileStreamSetState(c, State::Idle);
    return {};
  }
  const std::string stem = base + "/" + name;
  const std::string writing = stem + ".qdmx";
  const std::string final = stem + ".x.html";
  // The name goes down to the second, so two captures close together can get the same one. Either
  // name being in use refuses the start.
  if (R::streamSeamIsCaptureFileInUse(writing) || R::streamSeamIsCaptureFileInUse(final)) {
    MicroProfileStreamSetState(c, State::Idle);
    return {};
  }
  return claimedStartNamed(c, writing, final, false);
}

std::string MicroProfileStreamStartNamed(const std::string& writingPath,
                                         const std::string& finalPath, uint8_t origin,
                                         uint8_t policy, uint8_t kind, bool publish,
                                         bool countersOnly) {
  if (!MicroProfileStreamClaim(origin, policy, kind, countersOnly)) return {};
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // Checked after the claim, so this refusal too has to give the claim back.
  if (writingPath.empty() || finalPath.empty()) {
    // Nothing could be written or renamed: no stream.
    MicroProfileStreamSetState(c, State::Idle);
    return {};
  }
  return claimedStartNamed(c, writingPath, finalPath, publish);
}

std::string MicroProfileStreamStartPath(const std::string& path, uint8_t origin, uint8_t policy,
                                        uint8_t kind, bool countersOnly) {
  // Both names are the same, so the path returned to the caller is also the final one.
  return MicroProfileStreamStartNamed(path, path, origin, policy, kind, false, countersOnly);
}

bool MicroProfileStreamStartMemory(uint8_t origin, uint8_t policy, uint8_t kind,
                                   bool countersOnly) {
  if (!MicroProfileStreamClaim(origin, policy, kind, countersOnly)) return false;
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  {
    const TVQ::UniqueLock<TVQ::Mutex> lock(c.guard);
    // Without this, MicroProfileStreamGetPath would still report the file of an earlier stream.
    c.writingPath.clear();
    c.finalPath.clear();
  }
  c.pending.memory.store(1);
  c.pending.publish.store(0);
  resetForStart(c);
  return casState(c, State::Claimed, State::Armed);
}

// ---- recording

bool MicroProfileStreamBeginRecording() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  if (!casState(c, State::Armed, State::Starting)) return false;
  // Must come before the parameters are copied: restoring the profiler reads the active policy,
  // which still has to be that of the earlier stream.
  joinReleaseRestore();

  for (auto [from, to] :
       {std::pair{&c.pending.policy, &c.active.policy},
        std::pair{&c.pending.countersOnly, &c.active.countersOnly},
        std::pair{&c.pending.kind, &c.active.kind}, std::pair{&c.pending.memory, &c.active.memory},
        std::pair{&c.pending.publish, &c.active.publish}})
    to->store(from->load());
  // Cleared again although the start did so, since a writer left from an earlier stream could run
  // until the join above.
  c.failed.store(0);
  c.stopLogged.store(0);

  const bool loaded = flagsLoaded();
  c.zeroCopy.store(loaded && DFFlag::MicroProfilerStreamZeroCopyPayloads.get() ? 1 : 0);
  c.poolConfig = R::MicroProfileStreamComputePoolConfig();
  c.initialWaitTimeoutMs = initialWaitTimeout();
  c.flagsLoadedAtStart = loaded ? 1 : 0;

  const uint8_t kind = c.active.kind.load();
  const bool memory = c.active.memory.load() != 0;
  const bool countersOnly = activeCountersOnly(c);
  // Counters-only and zero-copy streams skip the pool. A failure here sets aborted and returns to
  // Idle; the profiler has not been forced yet, so there is nothing to restore.
  if (!countersOnly && !zeroCopy(c) && !c.pool.initialise(c.poolConfig)) {
    R::MicroProfileStreamLogStop("initial payload-pool allocation failed", 0);
    c.aborted.store(1);
    MicroProfileCaptureTelemetryCountFailure(kind, memory, countersOnly);
    MicroProfileStreamSetState(c, State::Idle);
    return false;
  }

  LibKZ::Initialize();
  std::string platformInfo = R::streamSeamPlatformInfoText();
  {
    // A result that nobody took from the previous stream is dropped here, so it has to be fetched
    // before the next recording begins.
    const TVQ::UniqueLock<TVQ::Mutex> lock(c.guard);
    c.queue.clear();
    c.published = MicroProfileStreamResult();
  }
  // The current flip serial marks where the recording starts; MicroProfileStreamTick's feeding
  // skips older frames by it.
  R::MicroProfileStreamResetSegments(std::move(platformInfo),
                                     ZVT::Profiler::Core::MicroProfileFrames().flipSerial);
  c.initialCatchUpPending = 0;

  // Prepared before the profiler is forced on, so a failure needs to undo only the queued work and
  // the state.
  std::unique_ptr<R::MicroProfileStreamPayload> start = R::MicroProfileStreamTakePayload();
  if (!R::MicroProfileStreamPutStartBlocks(*start)) {
    R::MicroProfileStreamRecyclePayload(std::move(start));
    R::MicroProfileStreamLogStop("preparing initial libkz capture blocks failed", 0);
    c.aborted.store(1);
    MicroProfileCaptureTelemetryCountFailure(kind, memory, countersOnly);
    R::MicroProfileStreamReleaseQueuedWork();
    MicroProfileStreamSetState(c, State::Idle);
    return false;
  }

  MicroProfileStreamForceProfiler();
  // At least 1, because 0 means not started to the elapsed-time queries.
  c.startTick.store(std::max<uint64_t>(elapsedClockNow(), 1));
  MicroProfileStreamSetState(c, State::Recording);

  if (FFlag::MicroProfilerStreamSkipSynchronousStart.get()) {
    // The older frames are left to a later step or to MicroProfileStreamCompleteInitialWrite. A
    // counters-only stream has no frames to catch up on.
    c.initialCatchUpPending = countersOnly ? 0 : 1;
    R::MicroProfileStreamStartWriter(R::kStreamWriterOpensOutput);
    // The queue was cleared above, so the start blocks are the first thing the writer gets.
    R::MicroProfileStreamEnqueue(R::kStreamWorkWrite, std::move(start));
    return true;
  }

  // No writer thread exists yet, so this thread can open the output and write the start blocks and
  // older frames itself. The writer is started only after that and finds the output open.
  bool ok = R::MicroProfileStreamOpenOutput();
  if (ok) ok = R::MicroProfileStreamWritePayload(*start);
  R::MicroProfileStreamRecyclePayload(std::move(start));
  if (ok && !countersOnly) ok = writeRangeDirect(c, MicroProfileGetDumpFrameRange(512));
  if (!ok) {
    // The writer has not been started on this path, so there is nothing to join; the queued work
    // and the profiler settings are undone directly.
    R::MicroProfileStreamFail("synchronous initialization failed");
    R::MicroProfileStreamReleaseQueuedWork();
    MicroProfileStreamRestoreProfiler();
    return false;
  }
  c.initialCatchUpPending = 0;
  R::MicroProfileStreamStartWriter(R::kStreamWriterOutputOpen);
  return true;
}

// One frame step, in a fixed order: stop for a changed configuration, clean up after an ended
// stream, begin an armed one, stop at the size limit, then feed. A final step skips both stop
// checks, so that it still writes what is there.
void MicroProfileStreamTick(bool final) {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  if (!final && c.origin.load() == kMicroProfileStreamOriginChannel &&
      isActiveState(MicroProfileStreamLoadState(c)) && configurationEnds(c)) {
    MicroProfileStreamFinish();
    return;
  }
  // The stream can have left Recording by itself, for example after a failure. A remaining writer
  // is joined here; without one, a profiler override still in force is undone.
  if (MicroProfileStreamLoadState(c) != State::Recording) {
    if (R::MicroProfileStreamHasWriterThread()) {
      joinReleaseRestore();
    } else if (c.overrideActive != 0) {
      R::MicroProfileStreamReleaseQueuedWork();
      MicroProfileStreamRestoreProfiler();
    }
  }
  // Remembered from before a possible begin, since the feeding below must tell a stream that began
  // in this step from one already running.
  const State remembered = MicroProfileStreamLoadState(c);
  if (remembered == State::Armed) {
    // The other half of the budget rule in the claim: the stream stays armed, and a later step
    // tries again.
    if (MicroProfileIsStreamMemoryBudgetOn() && c.origin.load() == kMicroProfileStreamOriginLocal &&
        MicroProfileIsMemoryTargetChangePending())
      return;
    if (!MicroProfileStreamBeginRecording()) return;
  }
  if (!final && MicroProfileStreamLoadState(c) == State::Recording &&
      c.sizeLimitReached.load() != 0) {
    MicroProfileStreamFinish();
    return;
  }
  if (MicroProfileStreamLoadState(c) != State::Recording) return;
  refreshPoolConfig(c);

  // With the start left to the writer, the catch-up waits until the output is open. A timeout
  // counts as a failure and ends the stream.
  if (c.initialCatchUpPending != 0 && !R::MicroProfileStreamWriterReady()) {
    if (!R::MicroProfileStreamWaitWriterReady(c.initialWaitTimeoutMs)) {
      c.failed.store(1);
      R::MicroProfileStreamLogStop("writer initialization timed out", 0);
      MicroProfileStreamFinish();
      return;
    }
  }

  bool ok = true;
  if (activeCountersOnly(c)) {
    ok = writeCounterSample(c);
  } else {
    // Returns with the catch-up still pending, so it is made up for once a complete frame exists.
    if (ZVT::Profiler::Core::MicroProfileFrames().completeFrames == 0) return;
    if (c.initialCatchUpPending != 0) {
      ok = writeCatchUp(c);
    } else if (remembered == State::Armed) {
      // The synchronous start has already written the available frames in this same step.
      return;
    } else {
      ok = feedNewFrames(c);
    }
  }
  if (!ok) MicroProfileStreamFinish();
}

bool MicroProfileStreamFinish() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // Taken by exchange, so the old state decides alone what is left to do. A stream that never got
  // past Armed has no output and takes the short way at the end.
  const State old = static_cast<State>(c.state.exchange(static_cast<uint8_t>(State::Stopping)));
  if (old == State::Starting || old == State::Recording) {
    // No further frames are wanted, so the pool is closed before the final blocks are prepared, in
    // the same order as at exit.
    c.pool.close();
    std::unique_ptr<R::MicroProfileStreamPayload> payload = R::MicroProfileStreamTakePayload();
    if (!R::MicroProfileStreamPutFinalBlocks(*payload)) {
      c.failed.store(1);
      R::MicroProfileStreamLogStop("preparing final libkz capture blocks failed", 0);
      R::MicroProfileStreamRecyclePayload(std::move(payload));
      payload = nullptr;
    }
    // The writer is told to finish even if the final blocks are missing, as the join below waits
    // for it.
    if (R::MicroProfileStreamHasWriterThread()) {
      R::MicroProfileStreamEnqueue(R::kStreamWorkFinish, std::move(payload));
    } else {
      // The writer never came up (or ended): the output, if any, is
      // finished here.
      if (payload) R::MicroProfileStreamRecyclePayload(std::move(payload));
    }
    joinReleaseRestore();
    if (c.aborted.load() != 0) {
      MicroProfileStreamSetState(c, State::Idle);
      return false;
    }
    // Only ordinary files enter the recent dumps. Memory and published streams do not, and neither
    // does the HTTP stream's file while its flag is on.
    if (c.active.memory.load() == 0 && c.active.publish.load() == 0) {
      const std::string path = MicroProfileStreamGetPath();
      bool enter = !path.empty();
      if (enter && FFlag::MicroProfilerExperimentalHttpApi.get()) {
        enter = path != R::streamSeamHttpStreamPath();
      }
      if (enter) {
        const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
        MicroProfileAddRecentDump(path.c_str());
      }
    }
    MicroProfileStreamSetState(c, State::Idle);
    // The state is back at Idle, but the failed mark stays readable until the next start clears
    // it.
    return c.failed.load() == 0;
  }
  // Also run for an idle or armed stream, so a writer or an override left from before does not
  // survive a stop.
  joinReleaseRestore();
  MicroProfileStreamSetState(c, State::Idle);
  return false;
}

bool MicroProfileStreamStop() { return MicroProfileStreamFinish(); }

// Writes the pending older frames now, without waiting for the next frame step. On a failure the
// stream is not finished here: the failed mark is set, the pool is closed and the state stays
// Recording.
void MicroProfileStreamCompleteInitialWrite() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  if (MicroProfileStreamLoadState(c) != State::Recording || c.initialCatchUpPending == 0) return;
  if (!R::MicroProfileStreamWaitWriterReady(c.initialWaitTimeoutMs)) {
    c.failed.store(1);
    R::MicroProfileStreamLogStop("writer initialization timed out", 0);
    c.pool.close();
  } else if (!writeCatchUp(c)) {
    c.pool.close();
  }
  c.initialCatchUpPending = 0;
}

MicroProfileStreamResult MicroProfileStreamTakeResult() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  const TVQ::UniqueLock<TVQ::Mutex> lock(c.guard);
  MicroProfileStreamResult result = std::move(c.published);
  // Reset explicitly, since plain fields keep their values after a move; a second call thus gets
  // an empty result.
  c.published = MicroProfileStreamResult();
  return result;
}

// ---- tags

void MicroProfileStreamSetTag(uint32_t n) {
  // Replaces the whole mask: 3 gives 1 << 2. A number outside 1 to 32, such as 0 or 33, clears it.
  MicroProfileStreamGetContext().tagMask.store(n >= 1 && n <= 32 ? 1u << (n - 1) : 0u);
}

void MicroProfileStreamEnableTag(uint32_t n, bool on) {
  // Unlike the setter, this ignores numbers out of range. The check also keeps the shifts below
  // within 32 bits.
  if (n < 1 || n > 32) return;
  std::atomic<uint32_t>& mask = MicroProfileStreamGetContext().tagMask;
  if (on) {
    mask.fetch_or(1u << (n - 1));
  } else {
    mask.fetch_and(~(1u << (n - 1)));
  }
}

uint32_t MicroProfileStreamGetTags() { return MicroProfileStreamGetContext().tagMask.load(); }

// ---- queries

MicroProfileStreamState MicroProfileStreamGetState() {
  return MicroProfileStreamLoadState(MicroProfileStreamGetContext());
}

bool MicroProfileStreamIsRecording() { return MicroProfileStreamGetState() == State::Recording; }

// Already true from the claim on, so before anything has been written.
bool MicroProfileStreamIsActive() { return isActiveState(MicroProfileStreamGetState()); }

bool MicroProfileStreamIsControllable(bool force) {
  if (force) return true;
  return MicroProfileStreamIsActive() &&
         MicroProfileStreamGetContext().origin.load() == kMicroProfileStreamOriginLocal;
}

bool MicroProfileStreamIsBusy() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  const bool writer = R::MicroProfileStreamHasWriterThread();
  // A local stream armed under the budget may be waiting for the memory target change, so by
  // itself it does not count as busy. The state is read again, as it may have moved to Recording
  // meanwhile.
  if (MicroProfileIsStreamMemoryBudgetOn() && MicroProfileStreamLoadState(c) == State::Armed &&
      c.origin.load() == kMicroProfileStreamOriginLocal)
    return MicroProfileStreamLoadState(c) == State::Recording || writer;
  return MicroProfileStreamIsActive() || writer;
}

bool MicroProfileStreamHasFailed() {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // Aborted means the setup did not succeed, failed covers later errors. Both outlast the return
  // to Idle until the next start.
  return c.aborted.load() != 0 || c.failed.load() != 0;
}

uint64_t MicroProfileStreamGetBytesWritten() {
  return MicroProfileStreamGetContext().bytesWritten.load();
}

bool MicroProfileStreamUsesPayloadPool() {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // While recording, the choice made at the beginning counts; otherwise the flag tells what a new
  // stream would do. Before the flags are loaded that is the pool.
  if (MicroProfileStreamLoadState(c) == State::Recording) return !zeroCopy(c);
  if (flagsLoaded()) return !DFFlag::MicroProfilerStreamZeroCopyPayloads.get();
  return true;
}

uint64_t MicroProfileStreamGetPoolBytes() {
  return MicroProfileStreamGetContext().pool.figures().allocatedBytes;
}

bool MicroProfileStreamIsMemory() {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // The active set describes a running stream. In any other state the pending one is read, which
  // after a stop still holds the last start's values.
  const auto& params = MicroProfileStreamLoadState(c) == State::Recording ? c.active : c.pending;
  return params.memory.load() != 0;
}

uint8_t MicroProfileStreamGetKind() {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  const auto& params = MicroProfileStreamLoadState(c) == State::Recording ? c.active : c.pending;
  return params.kind.load();
}

namespace {

int64_t ticksPerSecondCached() {
  // The tick rate is asked for once and kept for later calls.
  static const int64_t rate = static_cast<int64_t>(MicroProfileTicksPerSecondCpu());
  return rate;
}

int64_t elapsedTicks() {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  const uint64_t start = c.startTick.load();
  // An armed stream has a start tick of 0 and so shows no elapsed time; without this check the
  // whole clock value would come out.
  if (!isActiveState(MicroProfileStreamLoadState(c)) || start == 0) return 0;
  return static_cast<int64_t>(elapsedClockNow() - start);
}

}  // namespace

double MicroProfileStreamGetElapsedSeconds() {
  const int64_t ticks = elapsedTicks();
  const int64_t rate = ticksPerSecondCached();
  if (ticks <= 0 || rate <= 0) return 0;
  return static_cast<double>(ticks) / static_cast<double>(rate);
}

uint32_t MicroProfileStreamGetElapsedMs() {
  return R::MicroProfileStreamElapsedMsFromTicks(elapsedTicks(), ticksPerSecondCached());
}

uint32_t MicroProfileStreamGetFrameCount() {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  // The counter may still hold the frames of the last stream, so it is hidden outside Recording.
  if (MicroProfileStreamLoadState(c) != State::Recording) return 0;
  return c.framesWritten.load(std::memory_order_acquire);
}

bool MicroProfileStreamHasPolicy(uint8_t policy) {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  return MicroProfileStreamLoadState(c) == State::Recording && c.active.policy.load() == policy;
}

bool MicroProfileStreamIsCountersOnly() {
  // Does not look at the state, so after a stop it keeps answering for the last recording until
  // the next one begins.
  return activeCountersOnly(MicroProfileStreamGetContext());
}

int32_t MicroProfileStreamGetMaxSizeMB() {
  const MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  const auto& params = MicroProfileStreamLoadState(c) == State::Recording ? c.active : c.pending;
  // Memory is checked before the kind, so a memory stream uses its own limit whatever its kind.
  // Values of 0 or less are returned as they are.
  if (params.memory.load() != 0) return DFInt::LibKzExperimentalMemoryStreamMaxSizeMB.get();
  if (params.kind.load() == kMicroProfileStreamKindChannel)
    return DFInt::LibKzExperimentalFileStreamMaxSizeMB.get();
  return DFInt::MicroProfilerStreamMaxSizeMB.get();
}

std::string MicroProfileStreamGetPath() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  const TVQ::UniqueLock<TVQ::Mutex> lock(c.guard);
  return c.writingPath;
}

bool MicroProfileStreamSizeLimitReached() {
  return MicroProfileStreamGetContext().sizeLimitReached.load() != 0;
}

// ---- the profiler override

void MicroProfileStreamForceProfiler() {
  // Switches collection and groups on for the recording, unless the policy leaves the profiler
  // alone or an HTTP stream only wants counters. On those ways out overrideActive stays 0, so the
  // restore later does nothing.
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  const uint8_t policy = c.active.policy.load();
  if (policy == kMicroProfileStreamPolicyLeave) return;
  if (flagsLoaded() && FFlag::LibKzHttpCountersOnlyNoScopesOne.get() &&
      c.active.kind.load() == kMicroProfileStreamKindHttp && activeCountersOnly(c))
    return;
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Saved before anything is changed: the restore compares this count to see whether an enable
  // command arrived during the recording.
  c.savedEnableCommandCount = R::streamSeamEnableCommandCount();
  c.savedCollectNext = R::streamSeamGetCollectNext() ? 1 : 0;
  MicroProfileIncrementEnableCount(true);
  c.overrideActive = 1;
  R::streamSeamSetCollectNext(true);
  MicroProfileSetAllGroupsEnabled(1);
}

void MicroProfileStreamRestoreProfiler() {
  MicroProfileStreamContext& c = MicroProfileStreamGetContext();
  if (c.overrideActive == 0) return;
  // Cleared first, so each override is undone once even though several paths call this.
  c.overrideActive = 0;
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Balances the increment made when forcing, whatever is decided below.
  const bool reachedZero = MicroProfileDecrementEnableCount();
  const bool drawing = MicroProfileIsDrawing();
  const bool enabled = MicroProfileIsEnabled();
  // Collection goes off only if nobody else wants it: the enable count is at zero, no enable
  // command came in since, nothing is drawn or enabled, the policy asks for a restore, and
  // collection was off before. One enable command during the recording is enough to keep it on.
  if (reachedZero && R::streamSeamEnableCommandCount() == c.savedEnableCommandCount && !drawing &&
      c.active.policy.load() == kMicroProfileStreamPolicyForceRestore && !enabled &&
      c.savedCollectNext == 0) {
    R::streamSeamSetCollectNext(false);
    return;
  }
  // The profiler stays in use here, so its groups are switched on again.
  if ((reachedZero && R::streamSeamGetCollectNext()) || drawing || enabled)
    MicroProfileSetAllGroupsEnabled(1);
}
