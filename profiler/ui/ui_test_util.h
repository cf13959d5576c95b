// Test support for the on-screen profiler: a drawing interface that
// records every call as one line of text, a comparison of such lines with
// a golden list, input helpers, and a fixed synthetic capture that the
// views draw deterministically.
//
// The capture is made once per process (tests run one per process under
// ctest): three groups, seven timers (one a '$' placeholder whose label
// reads "Animation Step"; "Step Physics", "Integrate Step" and that label
// are the three names with "Step"), two CPU thread logs "Main" and
// "Worker" with nested scopes, three counters and a meta counter, written
// with injected ticks of a clock of 10^9 ticks a second and closed by real
// flips; every frame record then gets its synthetic begin, jobs end,
// render end and figures, so that frame durations and positions are the
// same on every machine. Profiling is paused afterwards (the crosshair,
// tooltips and bands of a paused profiler show), and nothing flips again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "platform/tick_clock.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/counters.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/labels.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_views.h"

namespace ZVT::Profiler::UiTest {

// --- Recording drawing interface ---------------------------------------------------

// Each call as one line:
//   "text X Y AARRGGBB TEXT"
//   "box X0 Y0 X1 Y1 AARRGGBB AARRGGBB"
//   "lines N AARRGGBB X,Y X,Y ..."  (coordinates with %g)
class RecordingDraw : public MicroProfileDrawInterface {
 public:
  void drawText(uint32_t x, uint32_t y, uint32_t colour, const char* text, uint32_t length,
                uint32_t glyphWidth, uint32_t glyphHeight) override {
    char head[64];
    std::snprintf(head, sizeof head, "text %u %u %08x ", x, y, colour);
    calls.push_back(std::string(head) + std::string(text, length));
    if (glyphWidth != kMicroProfileGlyphWidth || glyphHeight != kMicroProfileGlyphHeight)
      badGlyphs = true;
  }
  void drawBox(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t colour0,
               uint32_t colour1) override {
    char line[96];
    std::snprintf(line, sizeof line, "box %u %u %u %u %08x %08x", x0, y0, x1, y1, colour0, colour1);
    calls.emplace_back(line);
  }
  void drawLines(uint32_t count, const float* points, uint32_t colour) override {
    char head[48];
    std::snprintf(head, sizeof head, "lines %u %08x", count, colour);
    std::string line = head;
    for (uint32_t i = 0; i < count; ++i) {
      char point[48];
      std::snprintf(point, sizeof point, " %g,%g", static_cast<double>(points[2 * i]),
                    static_cast<double>(points[2 * i + 1]));
      line += point;
    }
    calls.push_back(line);
  }

  void clear() { calls.clear(); }
  // The calls whose line starts with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls)
      if (call.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
    return out;
  }
  // Whether a call equals `line`.
  bool has(const std::string& line) const {
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  }
  // The index of the first call equal to `line` at or after `from`; -1.
  int find(const std::string& line, size_t from = 0) const {
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i] == line) return static_cast<int>(i);
    return -1;
  }
  // The texts drawn, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.compare(0, 5, "text ") != 0) continue;
      // "text X Y COLOUR " then the text.
      size_t at = 0;
      for (int field = 0; field < 4 && at != std::string::npos; ++field)
        at = call.find(' ', at + 1);
      out.push_back(at == std::string::npos ? std::string() : call.substr(at + 1));
    }
    return out;
  }

  std::vector<std::string> calls;
  bool badGlyphs = false;
};

inline std::string joinCalls(const std::vector<std::string>& calls) {
  std::string out;
  for (const std::string& call : calls) out += call + "\n";
  return out;
}

// Whether `calls` equal `golden` line for line; a failure lists both.
inline ::testing::AssertionResult matchesGolden(const std::vector<std::string>& calls,
                                                const std::vector<std::string>& golden) {
  if (calls == golden) return ::testing::AssertionSuccess();
  size_t first = 0;
  while (first < calls.size() && first < golden.size() && calls[first] == golden[first]) ++first;
  return ::testing::AssertionFailure() << "first difference at line " << first << "\n--- drawn:\n"
                                       << joinCalls(calls) << "--- golden:\n"
                                       << joinCalls(golden);
}

// Whether `golden` appears in `calls` as one unbroken run.
inline ::testing::AssertionResult containsRun(const std::vector<std::string>& calls,
                                              const std::vector<std::string>& golden) {
  if (golden.empty()) return ::testing::AssertionSuccess();
  for (size_t i = 0; i + golden.size() <= calls.size(); ++i) {
    if (std::equal(golden.begin(), golden.end(), calls.begin() + static_cast<long>(i)))
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "run not drawn:\n"
                                       << joinCalls(golden) << "--- drawn:\n"
                                       << joinCalls(calls);
}

// --- Input ---------------------------------------------------------------------------

inline void moveMouse(int32_t x, int32_t y) {
  MicroProfileMouseInput(kMicroProfileMousePosition, x, y, 0, 0);
}
inline void pressButton(int32_t x, int32_t y, uint32_t button = 0) {
  MicroProfileMouseInput(kMicroProfileMousePosition | kMicroProfileMouseDown, x, y, 0, button);
}
inline void releaseButton(int32_t x, int32_t y, uint32_t button = 0) {
  MicroProfileMouseInput(kMicroProfileMousePosition | kMicroProfileMouseUp, x, y, 0, button);
}
inline void turnWheel(int32_t x, int32_t y, int32_t delta) {
  MicroProfileMouseInput(kMicroProfileMousePosition | kMicroProfileMouseWheel, x, y, delta, 0);
}
inline bool keyDown(uint32_t key, uint32_t extraFlags = 0) {
  return MicroProfileKeyInput(kMicroProfileKeyDown | extraFlags, key);
}
inline bool keyUp(uint32_t key, uint32_t extraFlags = 0) {
  return MicroProfileKeyInput(extraFlags, key);
}

// --- The synthetic capture -----------------------------------------------------------

class SyntheticCapture {
 public:
  static constexpr uint32_t kFixtureFrames = 8;  // frames with scopes
  // Empty frames after them: the last fixture frame is then the last one
  // the flips processed (the table's "last frame").
  static constexpr uint32_t kTrailingFrames = 2;
  static constexpr double kTicksPerMs = 1e6;
  static constexpr uint32_t kStepFrame = 5;  // the fixture frame with the three "Step" scopes
  static constexpr uint64_t kMainThreadId = 0x1a01;
  static constexpr uint64_t kWorkerThreadId = 0x2b02;
  // Durations of the fixture frames in ms; every other frame record is
  // 16 ms long.
  static constexpr double kFrameMs[kFixtureFrames] = {16, 16, 20, 33.25, 16, 12, 16, 8};

  // The placeholder's label (logged by address).
  static constexpr const char* kAnimationLabel = "Animation Step";

  // Made on the first call.
  static SyntheticCapture& get() {
    static SyntheticCapture* capture = new SyntheticCapture();
    return *capture;
  }

  // The on-screen profiler as at process start (its record set up, no draw
  // yet), hidden, with the capture's
  // groups shown, no graphs, the reference at 33.33 ms and the columns of
  // a new profiler; profiling paused.
  void resetView() const {
    MicroProfileResetUiForTest();
    MicroProfileInitUi();
    MicroProfileState& s = *MicroProfileGetState();
    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    s.displayMode.store(0);
    s.allGroups.store(0);
    s.categoryGroupMask.store(groupMask);
    s.requestedColumnFlags.store(0x16);
    s.referenceTimeMs = 33.33f;
    s.referenceTimeMsInverse = 1.0f / 33.33f;
    s.collecting.store(0);
    s.pauseToggleRequest.store(0);
    s.overflowIndicator.store(0);
    Core::AggregateState& aggregates = Core::MicroProfileAggregates();
    for (Core::TimerGraph& graph : aggregates.graphs) {
      if (graph.timerIndex >= 0 && static_cast<uint32_t>(graph.timerIndex) < s.timerCount)
        s.timers[graph.timerIndex].viewMark = 0;
      graph.timerIndex = -1;
    }
  }

  // Draws one frame into `draw` (cleared first).
  static void drawFrame(RecordingDraw& draw, uint32_t width = 1280, uint32_t height = 720) {
    draw.clear();
    MicroProfileDraw(&draw, width, height);
  }

  // The absolute tick `ms` from the newest frame record's begin.
  int64_t tickAt(double ms) const { return newestStart + static_cast<int64_t>(ms * kTicksPerMs); }
  // The begin tick of frame record `index`.
  int64_t frameStart(uint32_t index) const {
    return static_cast<int64_t>(
        Core::MicroProfileFrames().frames[index % Core::kMaxFrames].startTick);
  }
  // Log positions of the `nth` scope (0 first) of `token` in `log`: its
  // enter entry and its leave entry; {0, 0} when there is none.
  struct ScopePositions {
    uint32_t enter = 0;
    uint32_t leave = 0;
  };
  static ScopePositions findScope(const MicroProfileThreadLog* log, MicroProfileTimerToken token,
                                  uint32_t nth = 0) {
    const uint64_t* ring = log->buffer.load();
    const uint32_t put = log->put.load();
    const uint32_t index = indexOf(token) + 1;
    for (uint32_t i = 0; i < put; ++i) {
      if (Core::logEntryType(ring[i]) != Core::kEntryTypeEnter ||
          Core::logEntryIndex(ring[i]) != index)
        continue;
      if (nth-- != 0) continue;
      uint32_t depth = 0;
      for (uint32_t j = i + 1; j < put; ++j) {
        const uint64_t type = Core::logEntryType(ring[j]);
        if (type == Core::kEntryTypeEnter) ++depth;
        if (type != Core::kEntryTypeLeave) continue;
        if (depth == 0) return {i, j};
        --depth;
      }
    }
    return {};
  }

  // The record index of fixture frame `f`.
  uint32_t fixtureRecord(uint32_t f) const { return (firstRecord + f) % Core::kMaxFrames; }

  MicroProfileTimerToken frame = 0, drawScene = 0, present = 0;        // group "Render"
  MicroProfileTimerToken stepPhysics = 0, collide = 0, integrate = 0;  // group "Physics"
  MicroProfileTimerToken animation = 0;                                // group "Script", '$'
  uint32_t renderGroup = 0, physicsGroup = 0, scriptGroup = 0;
  uint64_t groupMask = 0;
  MicroProfileThreadLog* mainLog = nullptr;
  MicroProfileThreadLog* workerLog = nullptr;
  int32_t textureCounter = -1, meshCounter = -1, budgetCounter = -1;
  int32_t drawCallsMeta = -1;
  uint32_t firstRecord = 0;   // the record of fixture frame 0
  uint32_t newestRecord = 0;  // the frame being recorded
  int64_t newestStart = 0;

 private:
  static uint32_t indexOf(MicroProfileTimerToken token) { return Core::tokenTimerIndex(token); }
  static uint32_t groupOf(MicroProfileTimerToken token) {
    return MicroProfileGetState()->timerToGroup[Core::tokenTimerIndex(token)];
  }
  static void put(MicroProfileThreadLog* log, uint64_t type, MicroProfileTimerToken token,
                  int64_t tick) {
    MicroProfileLogPut(log,
                       Core::makeLogEntry(type, indexOf(token) + 1,
                                          static_cast<uint64_t>(tick) & Core::kEntryPayloadMask));
  }
  static void scopeEnter(MicroProfileThreadLog* log, MicroProfileTimerToken token, int64_t tick) {
    put(log, Core::kEntryTypeEnter, token, tick);
  }
  static void scopeLeave(MicroProfileThreadLog* log, MicroProfileTimerToken token, int64_t tick) {
    put(log, Core::kEntryTypeLeave, token, tick);
  }

  // The scopes of fixture frame `f`, which begins at `start`.
  void writeFrame(uint32_t f, int64_t start) {
    auto at = [start](double ms) { return start + static_cast<int64_t>(ms * kTicksPerMs); };
    // Main: Frame ⊃ (Draw Scene ⊃ Present), and in the step frame the
    // placeholder with its label.
    scopeEnter(mainLog, frame, at(0.5));
    scopeEnter(mainLog, drawScene, at(1.0));
    MicroProfileLogPut(
        mainLog,
        Core::makeLogEntry(Core::kEntryTypeMeta, static_cast<uint64_t>(drawCallsMeta) + 1, 40 + f));
    scopeEnter(mainLog, present, at(6.0));
    scopeLeave(mainLog, present, at(7.0));
    scopeLeave(mainLog, drawScene, at(8.0));
    if (f == kStepFrame) {
      scopeEnter(mainLog, animation, at(9.0));
      MicroProfileLogPut(mainLog,
                         Core::makeLogEntry(Core::kEntryTypeLabelLiteral, indexOf(animation) + 1,
                                            reinterpret_cast<uintptr_t>(kAnimationLabel)));
      scopeLeave(mainLog, animation, at(10.5));
    }
    scopeLeave(mainLog, frame, at(7.5 + kFrameMs[f] / 2));
    // Worker: Collide, and in the step frame Step Physics ⊃ Integrate Step.
    scopeEnter(workerLog, collide, at(1.0));
    scopeLeave(workerLog, collide, at(3.0));
    if (f == kStepFrame) {
      scopeEnter(workerLog, stepPhysics, at(3.5));
      scopeEnter(workerLog, integrate, at(4.0));
      scopeLeave(workerLog, integrate, at(5.0));
      scopeLeave(workerLog, stepPhysics, at(6.5));
    }
  }

  SyntheticCapture() {
    Flag::setFlagsLoaded();
    MicroProfileInit();
    platform::forceTickSourceForTest(platform::TickSource::kMonotonicRaw);
    MicroProfileState& s = *MicroProfileGetState();
    Core::FrameState& frames = Core::MicroProfileFrames();
    {
      const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      // Ticks of the new clock from now on.
      s.startTick = platform::readTick();
    }
    frame = MicroProfileGetToken("Render", "Frame", 0x3377cc, Core::kCpu, 255);
    drawScene = MicroProfileGetToken("Render", "Draw Scene", 0xcc7733, Core::kCpu, 255);
    present = MicroProfileGetToken("Render", "Present", 0x33cc77, Core::kCpu, 128);
    stepPhysics = MicroProfileGetToken("Physics", "Step Physics", 0x9944aa, Core::kCpu, 255);
    collide = MicroProfileGetToken("Physics", "Collide", 0xaaaa44, Core::kCpu, 255);
    integrate = MicroProfileGetToken("Physics", "Integrate Step", 0x44aaaa, Core::kCpu, 255);
    animation = MicroProfileGetToken("Script", "$UserToken_Animation", 0xee5555, Core::kCpu, 255);
    renderGroup = groupOf(frame);
    physicsGroup = groupOf(collide);
    scriptGroup = groupOf(animation);
    groupMask =
        (uint64_t{1} << renderGroup) | (uint64_t{1} << physicsGroup) | (uint64_t{1} << scriptGroup);
    drawCallsMeta = MicroProfileMetaRegister("Draw Calls");

    textureCounter = MicroProfileGetCounterToken("memory/textures");
    meshCounter = MicroProfileGetCounterToken("memory/meshes");
    budgetCounter = MicroProfileGetCounterToken("frame/budget");
    MicroProfileCounterSetLimit(textureCounter, 64 << 20);
    MicroProfileCounterSet(textureCounter, 48 << 20);
    MicroProfileCounterSet(meshCounter, 12 << 20);
    MicroProfileCounterSet(budgetCounter, 7);
    MicroProfileEnsureCounterHistory();

    {
      const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      mainLog = MicroProfileCreateThreadLog("Main", Core::kThreadLogSmall);
      workerLog = MicroProfileCreateThreadLog("Worker", Core::kThreadLogSmall);
      mainLog->threadId = kMainThreadId;
      workerLog->threadId = kWorkerThreadId;
      s.allGroups.store(0);
      s.categoryGroupMask.store(groupMask);
      s.collecting.store(1);
      s.pauseToggleRequest.store(0);
    }
    Core::MicroProfileSetAggregateFrames(0);
    s.aggregateResetRequest.store(1);
    MicroProfileFlip();  // the groups become active; the aggregate starts afresh

    // Begins of every record: the newest is the frame being recorded once
    // the fixture's and the trailing frames are closed.
    firstRecord = frames.current.load();
    newestRecord = (firstRecord + kFixtureFrames + kTrailingFrames) % Core::kMaxFrames;
    double durations[Core::kMaxFrames];
    for (double& d : durations) d = 16.0;
    for (uint32_t f = 0; f < kFixtureFrames; ++f) durations[fixtureRecord(f)] = kFrameMs[f];
    int64_t starts[Core::kMaxFrames];
    const int64_t base = static_cast<int64_t>(MicroProfileTick()) + 1000 * 1000 * 1000;
    int64_t at = base;
    for (uint32_t k = 1; k <= Core::kMaxFrames; ++k) {
      const uint32_t index = (newestRecord + k) % Core::kMaxFrames;  // oldest first
      starts[index] = at;
      at += static_cast<int64_t>(durations[index] * kTicksPerMs);
    }
    newestStart = starts[newestRecord];

    for (uint32_t f = 0; f < kFixtureFrames; ++f) {
      writeFrame(f, starts[fixtureRecord(f)]);
      MicroProfileFlip();
    }
    for (uint32_t f = 0; f < kTrailingFrames; ++f) MicroProfileFlip();

    const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
    const uint32_t firstPositions[2] = {frames.frames[firstRecord].logPositions[mainLog->slot],
                                        frames.frames[firstRecord].logPositions[workerLog->slot]};
    for (uint32_t index = 0; index < Core::kMaxFrames; ++index) {
      Core::FrameRecord& record = frames.frames[index];
      const uint32_t age = (firstRecord + Core::kMaxFrames - index) % Core::kMaxFrames;
      const bool beforeFixture =
          age != 0 && age <= Core::kMaxFrames - kFixtureFrames - kTrailingFrames - 1;
      record.startTick = static_cast<uint64_t>(starts[index]);
      record.gpuTick = 0;
      record.gpuQuery = -1;
      record.incomplete = 0;
      record.resumed = 0;
      record.waitOnGpuTime = 0;
      record.jobsEnd =
          static_cast<uint64_t>(starts[index]) + static_cast<uint64_t>(4 * kTicksPerMs);
      record.renderEnd =
          static_cast<uint64_t>(starts[index]) + static_cast<uint64_t>(6 * kTicksPerMs);
      record.cpuFrequencyMHz = 3000.0f;
      record.processFootprintMiB = 512.0f;
      record.availableMemoryMiB = 2048.0f;
      if (beforeFixture) {
        record.logPositions[mainLog->slot] = firstPositions[0];
        record.logPositions[workerLog->slot] = firstPositions[1];
      }
    }
    // Frame colours of the strip: one jobs-bound frame, one waiting for the
    // GPU.
    Core::FrameRecord& jobsBound = frames.frames[fixtureRecord(2)];
    jobsBound.jobsEnd = jobsBound.renderEnd + static_cast<uint64_t>(2 * kTicksPerMs);
    frames.frames[fixtureRecord(3)].waitOnGpuTime = static_cast<float>(3 * kTicksPerMs);
    // The frame figures of the menu bar: the last processed frame and an
    // aggregate over the fixture.
    frames.lastFrameTime = static_cast<uint64_t>(kFrameMs[kFixtureFrames - 1] * kTicksPerMs);
    frames.lastAggregateFrameTimeSum = static_cast<uint64_t>(160 * kTicksPerMs);
    frames.lastAggregateFrameTimeMax = static_cast<uint64_t>(33.25 * kTicksPerMs);
    s.framesInLastAggregate = 10;
    s.collecting.store(0);
  }
};

}  // namespace ZVT::Profiler::UiTest
