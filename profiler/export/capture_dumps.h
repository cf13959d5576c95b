// When captures are written to files, under which names, and what the
// caller learns of them. Three kinds of request live side by side:
//
//  - a file dump request: a path, a type and a frame count are stored, and
//    the next frame flip writes the raw image or the viewer page there;
//  - immediate dumps, written at once on the calling thread;
//  - the queued capture-container dumps, run by the next flip: a fresh
//    complete capture in a page, or a copy of the live capture slot.
//
// Every capture file is created owner-only (0600) without following a
// link, and every write and the close are checked: a dump that fails
// removes its partial file, joins no recent-dump list and fires no capture
// callback. Only files written whole are entered into the recent-dump
// list (at most 10 entries, newest first), which the on-screen view shows.
//
// The request, the recent-dump list and the queued-dump result are kept
// under the profiler mutex "MicroProfileGuard".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "profiler/export/write_callbacks.h"

// Frames a capture takes when asked for 0.
constexpr uint32_t kMicroProfileDefaultDumpFrames = 256;
// Longest path a request or a recent entry keeps, and the longest name.
constexpr size_t kMicroProfileMaxDumpPath = 511;
constexpr size_t kMicroProfileMaxDumpName = 127;
constexpr uint32_t kMicroProfileMaxRecentDumps = 10;

// The folder captures go to: "ProfilerCaptures" in the logs folder
// (made 0700 when missing).
std::string MicroProfileCaptureDirectory();
// A capture file's name from the local time now, through strftime with
// `pattern` (e.g. "microprofile-%Y%m%d-%H%M%S.raw"); and that name in the
// capture folder.
std::string MicroProfileCaptureFileName(const char* pattern);
std::string MicroProfileCapturePath(const char* pattern);

// Creates `path` owner-only without following a link (an existing regular
// file is emptied), hands the open stream to `write`, then checks the
// stream's error indicator and the close. False when the file could not be
// made, `write` returned false, a write failed or the close failed; the
// partial file is then removed.
bool MicroProfileWriteCaptureFile(const std::string& path, const std::function<bool(FILE*)>& write);

// Builds the raw image of the last `frames` frames under the profiler
// mutex (the dump marked in progress) and writes it, or the viewer page
// made from it when `raw` is false, through `write` with `handle`.
void MicroProfileWriteCapture(MicroProfileWriteCallback write, void* handle, uint32_t frames,
                              bool raw);
// The same into the file at `path` (owner-only, through
// MicroProfileWriteCaptureFile): whether it was written whole.
bool MicroProfileWriteCaptureToPath(const std::string& path, uint32_t frames, bool raw);

// The host's capture callback, called with the frame count after a
// requested file was written whole (while FFlag
// MicroProfilerDumpCapturedTelemetry is on). An empty one clears it.
void MicroProfileSetCaptureCallback(std::function<void(uint32_t frames)> callback);

// The dump menu's raw-form choice: a requested dump writes the raw image
// instead of the viewer page when it is on and DFFlag
// DebugMicroprofilerOutputRaw is on.
void MicroProfileSetRawDumpForm(bool raw);
bool MicroProfileGetRawDumpForm();
void MicroProfileToggleRawDumpForm();

// The file dump request. A path of more than 511 characters is ignored; a
// second request before the flip replaces the first.
void MicroProfileRequestDump(const char* path, uint32_t type, uint32_t frames);
bool MicroProfileIsFileDumpPending();
// What the request holds (for the view and tests).
struct MicroProfileDumpRequestInfo {
  bool pending = false;
  uint32_t type = 0;
  uint32_t frames = 0;
  std::string path;
};
MicroProfileDumpRequestInfo MicroProfileGetDumpRequest();
// Writes the requested file under the profiler mutex and clears the
// request: the raw image ("wb" form) or the viewer page. Whether the file
// was written whole (false, and no file, when nothing was requested or
// anything failed).
bool MicroProfileDumpToFile();
// The flip's step: a pending request is written (and cleared).
void MicroProfileRunPendingFileDump();
// Writes `path` at once with the viewer page of `frames` frames (type 1)
// and then switches the profiler's enabled flag off in every case. Whether
// the file was written whole.
bool MicroProfileDumpFileImmediately(const char* path, uint32_t frames);
// Writes the viewer page of min(frames, 512) frames (0 gives 1) to a new
// ".html" file in the capture folder; its path, or the empty text when it
// could not be written whole.
std::string MicroProfileDumpHtmlNow(uint32_t frames);

// The queued capture-container dumps (while FFlag LibKzEnabledOne is on):
// the next flip writes a fresh complete capture of `frames` frames (0 =
// 256, at most 512) as its container in an HTML comment followed by the
// viewer page (".x.html"), or a copy of the live capture slot (".qdmx").
// The path, or the empty text when a dump is already queued or the path is
// too long. Both files are written whole or removed.
std::string MicroProfileQueueDump(uint32_t frames);
std::string MicroProfileQueueQdmxDump();
bool MicroProfileIsDumpQueued();
// The flip's call while a dump is queued: writes it, records the result.
void MicroProfileRunQueuedDump();
struct MicroProfileDumpResult {
  uint32_t sequence = 0;  // grows after every queued dump attempt
  bool success = false;
  std::string path;
};
MicroProfileDumpResult MicroProfileGetLastDumpResult();

// The recent-dump list. Adding does nothing for an empty path, while
// DFFlag MicroprofilerShowRecentDumps is off or DFInt
// MicroprofilerRecentDumpCount (at most 10 count) is 0 or less.
struct MicroProfileRecentDump {
  std::string name;  // the text after the last '/' or '\'
  std::string path;
};
void MicroProfileAddRecentDump(const char* path);
uint32_t MicroProfileGetRecentDumpCount();
// Entry `index` (0 the newest); an empty entry beyond the count.
MicroProfileRecentDump MicroProfileGetRecentDump(uint32_t index);
void MicroProfileClearRecentDumps();

// The newest complete frames a capture of at most `frames` frames can
// take: the ring index of the first and the count. The dump range keeps 8
// frames of margin (at most 504 frames), the stream range 3 (at most 509);
// both end at the frame four behind the last processed one. The caller
// holds the profiler mutex.
struct MicroProfileFrameRange {
  uint32_t first = 0;
  uint32_t count = 0;
};
MicroProfileFrameRange MicroProfileGetDumpFrameRange(uint32_t frames);
MicroProfileFrameRange MicroProfileGetStreamFrameRange(uint32_t frames);
