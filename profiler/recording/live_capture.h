// Bringing a LibKZ capture writer up to date with the profiler: the newest
// frames as frame records referencing the thread logs' ring buffers (never
// copied), the label ring, the descriptor records when they changed, and
// the per-frame values (counters, capture context, wall-clock time).
//
// The live capture of slot 0 runs the update once per flip; a complete
// capture (the dumps, the in-memory captures, the snapshots) runs it once
// with `full` on a fresh writer. Everything here runs under the profiler
// mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "profiler/capture/capture_writer.h"

// A capture writer and what its updates remember between flips.
struct MicroProfileLiveWriter {
  explicit MicroProfileLiveWriter(uint32_t frames);

  LibKZ::CaptureWriter writer;
  // No update runs unless set (BeginCapture sets it).
  bool open = false;
  // Cleared at the start of every update, set when the capture changed.
  uint8_t updated = 0;
  uint32_t lastFlip = UINT32_MAX;
  uint64_t captureContextId = 0;
  uint32_t framesPerCapture = 256;
  bool skipCounterValues = false;
  bool writerFlagA = true;
  bool writerFlagB = true;
  bool descriptorsWritten = false;
  bool noFrames = false;
  // What the descriptors were last written from.
  struct ChangeMarks {
    uint32_t timerNameGeneration = 0;
    uint32_t timerCount = 0;
    uint32_t namedTimerCount = 0;
    uint32_t counterCount = 0;
    uint32_t threadLogsCreated = 0;
    uint32_t threadLogsOccupied = 0;
  } marks;
  // The capture number BeginCapture started.
  uint32_t captureCounter = 0;
  // The writer's running frame number and its window of held frames.
  uint32_t captureFrame = 0;
  uint32_t firstHeldFrame = 0;
  uint32_t lastHeldFrame = 0;
  // Frames currently held (the writer's window).
  uint32_t heldFrames = 0;

  // Starts capture `counter` (chunk ids from the writer's next id).
  void BeginCapture(uint32_t counter);
};

// A writer of `frames` frames per capture (0 counts as the live capture's
// setting, clamped to 1..512), not yet begun.
std::unique_ptr<MicroProfileLiveWriter> MicroProfileInitCaptureWriter(uint32_t frames);
// Releases the writer's stores, chunks, reader context and container.
void MicroProfileReleaseCaptureWriter(std::unique_ptr<MicroProfileLiveWriter> writer);

// Withdraws from the held frames the log entries of threads whose logs
// are gone (their rings are about to be freed), when the set of logs
// changed since the writer last looked. The caller holds the mutex.
void MicroProfileDropGoneThreadData(MicroProfileLiveWriter& writer, bool publish);

// One update. `paused`: the profiler is not collecting and no full update
// is needed; `full`: a complete capture is being made; `contentMode`: no
// frames, only values. The writer's `updated` byte says whether anything
// changed. The caller holds the profiler mutex.
void MicroProfileUpdateCapture(MicroProfileLiveWriter& writer, bool paused, bool full,
                               bool contentMode);
