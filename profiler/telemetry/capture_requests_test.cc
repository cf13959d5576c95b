/*
 * Queues raw and memory captures, steps the profiler by hand with `frameUpdate` and checks when
 * the callbacks run. The callbacks write into locals of the test through reference captures, so
 * the queue must be served before the test body ends. The first update must answer the pending
 * requests, and the second must find nothing left to answer.
 */
#include "profiler/telemetry/capture_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "base/flags/flags_loaded.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "profiler/telemetry/telemetry_test_util.h"
#include "profiler/export/raw_capture.h"

namespace ZVT::Profiler {
namespace {

TEST(CaptureRequests, RawCapturesAreServedAtTheNextFrameAndEmptyCallbacksSkipped) {
  // The frames are the test's own, not a running task scheduler's.
  testing::keepSchedulerFramesOut();
  std::unique_ptr<MicroProfileDumpContext> kept;
  int served = 0;
  requestRawCapture(10, RawCaptureCallback());  // empty: skipped, no throw
  requestRawCapture(10, [&](std::unique_ptr<MicroProfileDumpContext>& context) {
    ++served;
    kept = std::move(context);  // the callback takes the context
  });
  requestRawCapture(5, [&](std::unique_ptr<MicroProfileDumpContext>& context) {
    ++served;
    EXPECT_NE(context, nullptr);  // left with the queue, destroyed after the call
  });
  requestLibKzCapture(0, LibKzCaptureCallback());
  int memoryAnswers = 0;
  size_t memoryBytes = 0;
  // Adds up the used bytes over all chunks, so the later check holds however the capture is split.
  requestLibKzCapture(0, [&](MicroProfileMemoryChunks& chunks) {
    ++memoryAnswers;
    for (const auto& chunk : chunks) memoryBytes += chunk.used;
  });
  EXPECT_EQ(served, 0) << "nothing before the frame update serves the queue";
  frameUpdate();
  EXPECT_EQ(served, 2);
  EXPECT_EQ(memoryAnswers, 1);
  EXPECT_GT(memoryBytes, 0u) << "the memory capture holds the container's bytes";
  // Fatal checks, because the lines below dereference the kept context.
  ASSERT_NE(kept, nullptr);
  ASSERT_GE(kept->size(), 208u);
  std::ostringstream raw;
  writeRawCapture(*kept, raw);
  EXPECT_EQ(raw.str().size(), kept->size());
  EXPECT_EQ(std::memcmp(raw.str().data(), kept->data(), kept->size()), 0);
  // A second update with no new request: a queue that was not emptied would raise the count to 4.
  frameUpdate();
  EXPECT_EQ(served, 2) << "each request is served once";
}

}  // namespace
}  // namespace ZVT::Profiler
