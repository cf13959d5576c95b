// The capture stream's control side: the one process-wide stream context,
// its state machine, the start operations, the per-frame step that arms,
// starts, feeds and stops the writer, the stop, the status queries and the
// tag mask.
//
// The state byte is the only gate between callers: claims and transitions
// are compare-and-swap or exchange, the queries read it without a lock.
// The per-frame step, the starts of the recording interface and the stop
// run under the profiler mutex; the paths, the writer state, the work queue
// and the published result are under "KzStreamGuard". The writer thread
// (stream_writer.h) only reads the active parameters, which do not change
// while recording.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "profiler/capture/stream_processor.h"

namespace QDMX {
class DataContextFile;
}  // namespace QDMX

enum class MicroProfileStreamState : uint8_t {
  Idle = 0,       // no stream
  Claimed = 1,    // a start operation owns the context and fills it in
  Armed = 2,      // parameters complete; the next per-frame step starts
  Starting = 3,   // pool, output and writer are being set up
  Recording = 4,  // frames are captured
  Stopping = 5,   // a stop is in progress; not active
};

// Who started a stream; selects the size limit and the telemetry slot.
enum MicroProfileStreamKind : uint8_t {
  kMicroProfileStreamKindUi = 0,           // the on-screen profiler's command
  kMicroProfileStreamKindHttp = 1,         // the HTTP API, maybe counters only
  kMicroProfileStreamKindRequested = 2,    // a start requested for the next frame
  kMicroProfileStreamKindAutoCapture = 3,  // the automatic capture at start-up
  kMicroProfileStreamKindChannel = 4,      // the capture library's control channel
};

// What the stream does to the profiler's settings while it records.
enum MicroProfileStreamPolicy : uint8_t {
  kMicroProfileStreamPolicyForce = 0,         // profiler on with all groups
  kMicroProfileStreamPolicyForceRestore = 1,  // the same, and let it pause again after
  kMicroProfileStreamPolicyLeave = 2,         // leave the profiler's settings alone
};

// Origins: 0 started locally, 1 through the capture library's channel.
constexpr uint8_t kMicroProfileStreamOriginLocal = 0;
constexpr uint8_t kMicroProfileStreamOriginChannel = 1;

// Chunks of a finished memory stream, in order (8 MiB each, the last one
// partly used).
using MicroProfileStreamMemoryChunks = std::deque<QDMX::StreamProcessorChunkedMemory::MemoryChunk>;

// What a finished publish or memory stream leaves for a capture slot.
struct MicroProfileStreamResult {
  // A publish file stream: the finished file, still open, readable here.
  std::unique_ptr<QDMX::DataContextFile> dataContext;
  std::string writingName;
  std::string finalName;
  // A memory stream: its chunks (empty otherwise).
  MicroProfileStreamMemoryChunks memoryChunks;

  MicroProfileStreamResult();
  ~MicroProfileStreamResult();
  MicroProfileStreamResult(MicroProfileStreamResult&&) noexcept;
  MicroProfileStreamResult& operator=(MicroProfileStreamResult&&) noexcept;
};

// ---- start operations
// Each creates the context on first use and claims it; a failed claim (a
// stream is active, or a memory-target change is pending) gives the empty
// or false result at once and changes nothing.

// "microprofile-%Y%m%d-%H%M%S" of the local time in the logs folder:
// written as .qdmx, renamed to .x.html when finished. Empty when a capture
// slot holds either path. Returns the writing path.
std::string MicroProfileStreamStartFile(uint8_t origin, uint8_t policy, uint8_t kind,
                                        bool countersOnly);
// Writes under `writingPath` and renames to `finalPath` at the end (nothing
// is renamed when they are equal); with `publish` the finished file is
// kept open for a capture slot instead. Returns a copy of the writing path.
std::string MicroProfileStreamStartNamed(const std::string& writingPath,
                                         const std::string& finalPath, uint8_t origin,
                                         uint8_t policy, uint8_t kind, bool publish,
                                         bool countersOnly);
// MicroProfileStreamStartNamed with `path` twice and no publish.
std::string MicroProfileStreamStartPath(const std::string& path, uint8_t origin, uint8_t policy,
                                        uint8_t kind, bool countersOnly);
// Into chunked memory, for publication (MicroProfileStreamTakeResult).
bool MicroProfileStreamStartMemory(uint8_t origin, uint8_t policy, uint8_t kind, bool countersOnly);
// Idle -> Claimed and the pending parameters (the start operations' first
// step). False when not Idle, or when a memory-target change is pending
// and the stream memory budget did not take the stream.
bool MicroProfileStreamClaim(uint8_t origin, uint8_t policy, uint8_t kind, bool countersOnly);

// ---- per frame, stop and results

// Once per frame from the flip's recording service, under the profiler
// mutex; `final` = a stop is requested for this frame.
void MicroProfileStreamTick(bool final);
// Armed -> Starting -> Recording: pool, start blocks, output and writer.
// False (and Idle) when the start failed or the stream was not Armed.
bool MicroProfileStreamBeginRecording();
// The stop: any state -> Stopping -> Idle. True when a stream that was
// starting or recording finished with neither aborted nor failed set.
bool MicroProfileStreamFinish();
bool MicroProfileStreamStop();
// When recording with the initial catch-up still pending: waits for the
// writer and writes the catch-up synchronously (before a stop).
void MicroProfileStreamCompleteInitialWrite();
// Moves out the published result (under the stream lock).
MicroProfileStreamResult MicroProfileStreamTakeResult();

// ---- tags: bit n-1 stands for tag n (1..32)
void MicroProfileStreamSetTag(uint32_t n);
void MicroProfileStreamEnableTag(uint32_t n, bool on);
uint32_t MicroProfileStreamGetTags();

// ---- queries (no lock unless said)
MicroProfileStreamState MicroProfileStreamGetState();
bool MicroProfileStreamIsRecording();
bool MicroProfileStreamIsActive();  // Claimed .. Recording
bool MicroProfileStreamIsControllable(bool force);
bool MicroProfileStreamIsBusy();
bool MicroProfileStreamHasFailed();  // aborted or failed
uint64_t MicroProfileStreamGetBytesWritten();
bool MicroProfileStreamUsesPayloadPool();
uint64_t MicroProfileStreamGetPoolBytes();  // under the pool lock
bool MicroProfileStreamIsMemory();
uint8_t MicroProfileStreamGetKind();
double MicroProfileStreamGetElapsedSeconds();
uint32_t MicroProfileStreamGetElapsedMs();  // 0xFFFFFFFF past 4,294,966 s
uint32_t MicroProfileStreamGetFrameCount();
bool MicroProfileStreamHasPolicy(uint8_t policy);
bool MicroProfileStreamIsCountersOnly();
int32_t MicroProfileStreamGetMaxSizeMB();
std::string MicroProfileStreamGetPath();  // under the stream lock
// Whether a finished stream reached its size limit (its output stopped
// growing at the limit's next frame).
bool MicroProfileStreamSizeLimitReached();

// ---- the profiler override (policy 0 and 1)
void MicroProfileStreamForceProfiler();
void MicroProfileStreamRestoreProfiler();

namespace ZVT::Profiler::Recording {

// The elapsed-milliseconds rule, apart for its edge: ticks at `rate` per
// second as whole seconds x 1000 + remainder x 1000 / rate; 0 for no
// positive span, 0xFFFFFFFF once the seconds exceed 4,294,966.
uint32_t MicroProfileStreamElapsedMsFromTicks(int64_t ticks, int64_t ticksPerSecond);

// Test seams.
// Sets the elapsed clock's start tick as if recording had begun `ticksAgo`
// ticks ago (only while active).
void MicroProfileStreamTestSetStartTick(uint64_t startTick);

}  // namespace ZVT::Profiler::Recording
