#include "profiler/core/nano_frame_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/program_test_util.h"

namespace ZVT::Profiler::Core {
namespace {

// The frame times of `text` as python3's json reads them, one a line; a
// text of any other shape than {"frames":[{"frametime":NUMBER},...]}
// fails the script.
std::vector<double> parsedFrameTimes(const std::string& text) {
  const platform::testing::ProgramResult result = platform::testing::runProgram(
      {"python3", "-c",
       "import json, sys\n"
       "doc = json.loads(sys.stdin.read())\n"
       "assert list(doc.keys()) == ['frames'], doc.keys()\n"
       "for frame in doc['frames']:\n"
       "    assert list(frame.keys()) == ['frametime'], frame\n"
       "    value = frame['frametime']\n"
       "    assert isinstance(value, (int, float)) and not isinstance(value, bool)\n"
       "    print(repr(float(value)))\n"},
      text, 30000);
  EXPECT_EQ(result.exitCode, 0) << result.errors << "\n" << text.substr(0, 300);
  std::vector<double> times;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);)
    times.push_back(std::strtod(line.c_str(), nullptr));
  return times;
}

std::string json(FrameTimeLog& log, uint64_t ticksPerSecond) {
  std::ostringstream out;
  log.writeJson(out, ticksPerSecond);
  return out.str();
}

// Milliseconds as the log writes them: rounded to single precision.
double ms(double ticks, double ticksPerSecond) {
  return static_cast<double>(static_cast<float>(ticks / ticksPerSecond * 1000.0));
}

TEST(FrameTimeLog, FrameTimesInMillisecondsParseAsJsonAndTheRunningFrameIsLeftOut) {
  FrameTimeLog log;
  log.mark(5);  // before a start: nothing
  EXPECT_EQ(log.pageCount(), 0u);
  EXPECT_EQ(json(log, 1000), "{\"frames\":[]}");

  // 3 GHz ticks: frames of 16.67 ms, 33.3 ms, 1 tick and 0 ticks.
  constexpr uint64_t kRate = 3000000000u;
  const uint64_t ends[] = {1000 + 50000000, 1000 + 150000000, 1000 + 150000001, 1000 + 150000001};
  log.start(1000);
  log.start(777);  // only the first start counts
  for (uint64_t end : ends) log.mark(end);
  log.mark(ends[3]);
  // ... and that last mark's frame is still running at the write.
  EXPECT_EQ(
      parsedFrameTimes(json(log, kRate)),
      (std::vector<double>{ms(50000000, kRate), ms(100000000, kRate), ms(1, kRate), 0.0, 0.0}));
  EXPECT_EQ(log.position(), 5u);
}

TEST(FrameTimeLog, A4097thFrameBeginsASecondPageAndEveryEndedFrameIsWritten) {
  FrameTimeLog log;
  log.start(0);
  uint64_t now = 0;
  // Frame i lasts i % 7 + 1 ms (1000 ticks a second).
  const uint32_t frames = FrameTimeLog::kPageEntries + 3;
  for (uint32_t i = 0; i < frames; ++i) {
    now += i % 7 + 1;
    log.mark(now);
  }
  EXPECT_EQ(log.pageCount(), 2u);
  EXPECT_EQ(log.position(), 3u);
  const std::vector<double> times = parsedFrameTimes(json(log, 1000));
  ASSERT_EQ(times.size(), frames);
  for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(times[i], i % 7 + 1) << i;

  // A reset frees the chain for good: a new start does nothing, marks
  // neither.
  log.reset();
  EXPECT_EQ(log.pageCount(), 0u);
  log.start(5);
  log.mark(9);
  EXPECT_EQ(log.pageCount(), 0u);
  EXPECT_EQ(json(log, 1000), "{\"frames\":[]}");
}

TEST(FrameTimeLog, TheProcesssLogRunsOnTheRawTick) {
  // Started once a process: a run of this test after the first finds the
  // log reset for good.
  static bool ranBefore = false;
  if (ranBefore) {
    MicroProfileFrameTimeLogStart();
    MicroProfileFrameTimeLogMark();
    EXPECT_EQ(frameTimeLog().pageCount(), 0u);
    return;
  }
  ranBefore = true;
  MicroProfileFrameTimeLogMark();  // not started: nothing
  EXPECT_EQ(frameTimeLog().pageCount(), 0u);
  MicroProfileFrameTimeLogStart();
  MicroProfileFrameTimeLogMark();
  MicroProfileFrameTimeLogMark();
  std::ostringstream out;
  MicroProfileFrameTimeLogWriteJson(out);
  const std::vector<double> times = parsedFrameTimes(out.str());
  ASSERT_EQ(times.size(), 2u);
  for (double time : times) {
    EXPECT_GE(time, 0.0);
    EXPECT_LT(time, 10000.0);
  }
  MicroProfileFrameTimeLogReset();
  EXPECT_EQ(frameTimeLog().pageCount(), 0u);
}

}  // namespace
}  // namespace ZVT::Profiler::Core
