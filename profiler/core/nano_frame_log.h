// A minimal frame-time recorder beside the profiler: once started, it keeps
// the begin and end tick of every frame in a growing chain of pages, and
// writes the recorded frame times as JSON. The frame update marks every
// frame while FFlag DebugNanoProfilerEnable is on; starting, writing and
// resetting are for an embedding application (these programs never start
// it, so marking does nothing here).
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>

namespace ZVT::Profiler::Core {

// The recorder; the process has one (below), tests make their own.
// Every operation takes the recorder's lock: a frame loop marks while an
// application writes or resets from another thread.
class FrameTimeLog {
 public:
  static constexpr uint32_t kPageEntries = 4096;

  FrameTimeLog() = default;
  FrameTimeLog(const FrameTimeLog&) = delete;
  FrameTimeLog& operator=(const FrameTimeLog&) = delete;
  ~FrameTimeLog();

  // Only the first call does anything: a fresh chain whose first frame
  // begins at `now`. Later calls, also after a reset, do nothing.
  void start(uint64_t now);
  // Ends the running frame at `now` and begins the next one there; nothing
  // without a chain.
  void mark(uint64_t now);
  // {"frames":[{"frametime":MS},...]} of every ended frame, in order; the
  // running frame is left out. `ticksPerSecond` converts the ticks.
  void writeJson(std::ostream& out, uint64_t ticksPerSecond);
  // Frees the chain (the position and the started mark stay).
  void reset();

  // For tests: the position in the current page, and the pages chained.
  uint64_t position();
  uint32_t pageCount();

 private:
  struct Page;
  static Page* newPage();
  void freeChainLocked();

  std::mutex mutex_;
  Page* first_ = nullptr;    // under mutex_; owns the chain
  Page* current_ = nullptr;  // under mutex_
  uint64_t position_ = 0;    // under mutex_
  bool started_ = false;     // under mutex_
};

// The process's recorder.
FrameTimeLog& frameTimeLog();

}  // namespace ZVT::Profiler::Core

// The process's recorder with the raw tick (platform/tick_clock.h).
void MicroProfileFrameTimeLogStart();
void MicroProfileFrameTimeLogMark();
void MicroProfileFrameTimeLogWriteJson(std::ostream& out);
void MicroProfileFrameTimeLogReset();
