// The Macroprofile: profiler data written to disk without the on-screen
// view. A stream file ("MAD5") receives every frame's log entries; a
// processing thread serialises the frames the per-frame step hands over
// and a writer thread writes the filled buffers, so that the frame thread
// only copies a frame's entries. Beside it: periodic raw dumps of the last
// frames, dumps of frame ranges scheduled ahead and a start/stop capture
// toggle, all driven once a frame from the per-frame step.
//
// Stream file, little-endian, packed: "MAD5", then one frame block per
// frame handed over:
//   u64 start tick;
//   u16 N, then N new timers {u32 colour, u32 L, L name bytes, u32 G, G
//       group-name bytes} in timer index order after those already written;
//   u8 T, then T renamed thread-log slots {u8 slot, u64 thread id, u8 K, K
//       name bytes};
//   u8 P, then P occupied slots {u8 slot, u32 C, C 64-bit log entries}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// --- Stream file -------------------------------------------------------------

// Starts the stream into `path` (created 0600, never through a link).
// True when a stream runs afterwards, also when one ran already (the path
// is then ignored). False when the file cannot be opened or its magic
// cannot be written; no thread starts then.
bool MicroProfileStartMacroprofile(const char* path);
// Stops the stream: the frames handed over are serialised and written,
// both threads are joined and the file closed. Nothing when none runs.
void MicroProfileStopMacroprofile();
bool MicroProfileIsMacroprofileRunning();
// The per-frame step's hand-over: when a stream runs and the last
// processed frame record carries a flip serial not handed over before, its
// entries (from the record before it to it) are copied and queued for the
// processing thread. Blocks while 507 frames are queued. True when a frame
// was queued.
bool MicroProfileMacroprofileHandOver();
// Frames the processing thread has serialised since the stream started.
uint32_t MicroProfileMacroprofileProcessedFrames();
// Tests: while held, the processing thread leaves queued frames waiting.
// A stop ends the hold, and a new stream starts unheld.
void MicroProfileMacroprofileHoldProcessingForTest(bool hold);

// --- Auto-capture, scheduled dumps, toggle -----------------------------------
// These run on the thread of the per-frame step only.

// One step of the periodic raw dump (while FFlag
// DebugMicroProfilerAutoCaptureRawEnabled is on): counts frames and, every
// interval + 1 calls, writes the last frames as a raw image into the
// auto-capture folder. Returns the frame counter.
uint32_t MicroProfileAutoCaptureRaw();
// Tests: gives back the enable count the set-up holds and forgets the
// set-up and the frame counter, so that the next step sets up afresh.
void MicroProfileResetAutoCaptureForTest();
// Writes the capture files of the scheduled dump that ends at the current
// frame count, if any, and lowers the enable count for it.
void MicroProfileServeScheduledDumps();
// The scheduled dumps: frame number → frame count. Under the profiler
// mutex; the dump-scheduling entry point fills it.
std::unordered_map<uint32_t, uint32_t>& MicroProfileScheduledDumps();
// Starts or ends a capture of the frames between two toggles.
bool MicroProfileToggleCapture();
// 0 idle, 1 capturing.
uint8_t MicroProfileGetToggleState();
// The frame count at which a delayed toggle ends the capture, 0xFFFFFFFF
// when none; the per-frame step toggles again when it is reached.
uint32_t MicroProfileGetToggleEndFrame();
void MicroProfileSetToggleEndFrame(uint32_t frame);
// Writes the last n frames as a viewer page and a detailed CSV file into
// the captures folder. True when both were written whole.
bool MicroProfileDumpCaptureFiles(uint32_t frames);
// "<logs>/ProfilerCaptures/Capture-<UTC time without ':'><suffix><extension>".
std::string MicroProfileCaptureFilePath(const char* extension, const char* suffix);
// Applies FString DebugMicroProfilerAutoCaptureEnabledGroups.
void MicroProfileApplyAutoCaptureGroups();

namespace ZVT::Profiler::Export {

// The auto-capture folder from the flags' values. With `useCustom` off, or
// a base or sub-directory that is refused, "<logs>/ProfilerCaptures". A
// base must name the logs folder or a folder below it (empty: the logs
// folder); a sub-directory must be one component of [A-Za-z0-9._-] other
// than "." and "..". `refused` (when not null) is set when a value was
// refused.
std::string autoCaptureDirectory(const std::string& logsDirectory, bool useCustom,
                                 std::string_view base, int64_t select, std::string_view subDir0,
                                 std::string_view subDir1, bool* refused);

// What a toggle does. `delayedMode`: the profiler is available, FFlag
// DebugDurationLoggerKZMilestones is on and FInt ToggleCaptureDelayFrames
// is above 0.
enum class ToggleAction {
  kScheduleEnd,   // the end is scheduled at frame count + delay; the state stays
  kEndScheduled,  // a scheduled end has come: the capture ends and the state becomes 0
  kEnd,           // the capture ends and the state becomes 0
  kStart,         // a capture starts and the state becomes 1
};
ToggleAction toggleCaptureAction(bool delayedMode, uint8_t toggleState, uint32_t scheduledEnd);

// The range a capture of `frames` frames ending at `frameCount` covers, as
// the capture-file suffix "_first_last".
std::string captureFileSuffix(uint32_t frameCount, uint32_t frames);

}  // namespace ZVT::Profiler::Export
