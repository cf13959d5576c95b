/*
 * Drives the capture counters with an injected clock, so that intervals pass without waiting, and
 * checks what reaches the two reporters. The fixture switches both kinds of counting on, sets an
 * interval of 60 s and gives each of its tests a counter object of its own. The tests count, move
 * the clock, flush, and then read what the reporter functions stored in a Reports record. The last
 * test goes through the process-wide functions instead, whose counts are shared by the whole
 * program.
 */
#include "profiler/recording/capture_counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"

ZVT_DECLARE_FFLAG(LibKzDataSourceTelemetry)
ZVT_DECLARE_DFFLAG(LibKzTelemetryOne)
ZVT_DECLARE_DFINT(LibKzTelemetryIntervalSeconds)

namespace ZVT::Profiler::Recording {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// The injected clock, in seconds.
std::atomic<int64_t> g_captureNow{1000};
int64_t captureNow() { return g_captureNow.load(); }

struct Reports {
  std::vector<CaptureTelemetryReport> stream;
  struct Io {
    uint64_t requests, bytes;
    double since, interval;
  };
  std::vector<Io> io;
};
// The read-totals reporter gets no context argument, so it finds the running test's record through
// this pointer; it is null between tests, and onIo must not run then.
Reports* g_ioReports = nullptr;

void onStream(void* context, const CaptureTelemetryReport* report) {
  // Copies the whole report, so that the checks can still read it after flush() has returned.
  static_cast<Reports*>(context)->stream.push_back(*report);
}
void onIo(uint64_t requests, uint64_t bytes, double since, double interval) {
  g_ioReports->io.push_back({requests, bytes, since, interval});
}

class CaptureCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counting needs loaded flags as well as the right flag values, so this comes before a test's
    // first count.
    Flag::setFlagsLoaded();
    // The tests share this clock; each starts again at 1000, the base of the times used below.
    g_captureNow = 1000;
    g_ioReports = &reports_;
  }
  void TearDown() override { g_ioReports = nullptr; }

  ScopedFlag enabled_{FFlag::LibKzDataSourceTelemetry, true};
  ScopedFlag io_{DFFlag::LibKzTelemetryOne, true};
  ScopedInt interval_{DFInt::LibKzTelemetryIntervalSeconds, 60};
  // The fixture is built anew for each test, so neither counts nor noted report times carry over
  // from one test to the next.
  CaptureTelemetry telemetry_{&captureNow};
  Reports reports_;
};

TEST_F(CaptureCountersTest, StreamReportsComeOncePerIntervalWithWhatChanged) {
  telemetry_.setReporter(&onStream, &reports_);
  telemetry_.countStart(2, true, false);
  telemetry_.addBytes(2, true, false, 300);
  telemetry_.addBytes(2, true, false, 0);
  // A stream that fails after it started.
  telemetry_.countStart(0, false, true);
  telemetry_.countFailure(0, false, true);
  telemetry_.addRequestBytes(3, 4096);
  // A request that added 0 bytes must not make an entry: the report below holds counter 3 alone.
  telemetry_.addRequestBytes(1, 0);
  EXPECT_TRUE(telemetry_.pending());

  struct Step {
    const char* what;
    int64_t now;
    size_t reports;
  };
  // The times are clock values and `reports` is the running total, not what one step sends. With
  // the interval at 60, 1059 - 1000 = 59 is too early and 1060 - 1000 = 60 is just enough. The
  // next interval is then measured from 1060.
  const Step steps[] = {
      {"the first flush notes the time", 1000, 0},
      {"59 s later: within the interval", 1059, 0},
      {"60 s later: the report", 1060, 1},
      {"at once again: within the next interval", 1061, 1},
      {"a whole interval with no count: nothing sent", 1200, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    g_captureNow = step.now;
    telemetry_.flush();
    EXPECT_EQ(reports_.stream.size(), step.reports);
  }
  ASSERT_EQ(reports_.stream.size(), 1u);
  const CaptureTelemetryReport& report = reports_.stream[0];
  ASSERT_EQ(report.streamCount, 2u);
  // Slots in order of kind, then memory, then counters only.
  const CaptureStreamEntry& failed = report.streams[0];
  // The failed stream was counted second, but its kind 0 puts it before the stream of kind 2.
  EXPECT_EQ((std::vector<uint64_t>{failed.kind, failed.memory, failed.countersOnly, failed.starts,
                                   failed.finishes, failed.failures, failed.bytesWritten}),
            (std::vector<uint64_t>{0, 0, 1, 1, 0, 1, 0}));
  const CaptureStreamEntry& written = report.streams[1];
  EXPECT_EQ((std::vector<uint64_t>{written.kind, written.memory, written.countersOnly,
                                   written.starts, written.bytesWritten, written.finishes}),
            (std::vector<uint64_t>{2, 1, 0, 1, 300, 0}));
  EXPECT_EQ(report.streams[2].starts, 0u) << "the rest zero";
  ASSERT_EQ(report.requestCount, 1u);
  EXPECT_EQ(report.requests[0].index, 3);
  EXPECT_EQ(report.requests[0].bytes, 4096u);
  EXPECT_FALSE(telemetry_.pending());
  EXPECT_EQ(telemetry_.streamCounts(2, true, false).bytesWritten, 0u) << "cleared by the report";

  // A finish in the next interval is reported alone.
  telemetry_.countFinish(2, true, false, 900);
  // 1300 is 100 s after the flush at 1200, so a report is due again.
  g_captureNow = 1300;
  telemetry_.flush();
  ASSERT_EQ(reports_.stream.size(), 2u);
  ASSERT_EQ(reports_.stream[1].streamCount, 1u);
  EXPECT_EQ(reports_.stream[1].streams[0].finishes, 1u);
  EXPECT_EQ(reports_.stream[1].streams[0].bytesFinished, 900u);
  EXPECT_EQ(reports_.stream[1].requestCount, 0u);
}

TEST_F(CaptureCountersTest, WithoutReportersCountsAccumulateAndAreNeverCleared) {
  telemetry_.countStart(4, false, false);
  telemetry_.addBytes(4, false, false, 10);
  telemetry_.addIo(1, 100);
  // These times lie far more than 60 s apart, so it is the missing reporter, not the interval,
  // that keeps the flushes from clearing anything.
  for (const int64_t now : {1000, 5000, 90000}) {
    g_captureNow = now;
    telemetry_.flush();
    telemetry_.flushIo();
  }
  EXPECT_FALSE(telemetry_.pending()) << "nobody to report to";
  telemetry_.countStart(4, false, false);
  telemetry_.addBytes(4, false, false, 5);
  telemetry_.addIo(1, 50);
  // The counts from before the flushes are still in the totals: 10 + 5 = 15 bytes written and 100
  // + 50 = 150 bytes read.
  EXPECT_EQ(telemetry_.streamCounts(4, false, false).starts, 2u);
  EXPECT_EQ(telemetry_.streamCounts(4, false, false).bytesWritten, 15u);
  EXPECT_EQ(telemetry_.ioRequests(), 2u);
  EXPECT_EQ(telemetry_.ioBytes(), 150u);
  EXPECT_TRUE(reports_.stream.empty());
  EXPECT_TRUE(reports_.io.empty());
}

TEST_F(CaptureCountersTest, TheSwitchesGateTheCounting) {
  {
    ScopedFlag off(FFlag::LibKzDataSourceTelemetry, false);
    EXPECT_FALSE(CaptureTelemetry::enabled());
    // The reporter stays installed after this block; without one, pending() could not turn true
    // further down.
    telemetry_.setReporter(&onStream, &reports_);
    telemetry_.countStart(1, false, false);
    telemetry_.addRequestBytes(0, 8);
    EXPECT_FALSE(telemetry_.pending());
    EXPECT_EQ(telemetry_.streamCounts(1, false, false).starts, 0u);
    EXPECT_EQ(telemetry_.requestBytes(0), 0u);
  }
  {
    ScopedFlag off(DFFlag::LibKzTelemetryOne, false);
    telemetry_.addIo(3, 30);
    EXPECT_EQ(telemetry_.ioRequests(), 0u);
  }
  // Kinds and indexes beyond the tables are not counted.
  telemetry_.countStart(kStreamKinds, false, false);
  // The tables have 5 kinds and 4 request counters, so 5 and 4 are the first values past the last
  // valid ones, 4 and 3.
  telemetry_.addRequestBytes(kRequestKinds, 8);
  EXPECT_FALSE(telemetry_.pending());
  // A null callback clears the reporter.
  telemetry_.countStart(1, false, false);
  EXPECT_TRUE(telemetry_.pending());
  // The count above is still unreported, yet pending() turns false, because nobody is left to
  // report it to; the context passed along makes no difference.
  telemetry_.setReporter(nullptr, &reports_);
  EXPECT_FALSE(telemetry_.pending());
}

TEST_F(CaptureCountersTest, ReadTotalsAreReportedOncePerIntervalWhenNotZero) {
  telemetry_.setIoReporter(&onIo);
  // A read that returned nothing still counts as a request: 1 + 1 = 2 requests, 0 + 512 = 512
  // bytes.
  telemetry_.addIo(1, 0);
  telemetry_.addIo(1, 512);
  telemetry_.flushIo();  // notes the time
  g_captureNow = 1030;
  telemetry_.flushIo();
  EXPECT_TRUE(reports_.io.empty());
  // The flush at 1030 was within the interval and did not move its start, so the reported time is
  // 1075 - 1000 = 75, neither 45 nor the interval of 60.
  g_captureNow = 1075;
  telemetry_.flushIo();
  ASSERT_EQ(reports_.io.size(), 1u);
  EXPECT_EQ(reports_.io[0].requests, 2u);
  EXPECT_EQ(reports_.io[0].bytes, 512u);
  EXPECT_EQ(reports_.io[0].since, 75.0);
  EXPECT_EQ(reports_.io[0].interval, 60.0);
  g_captureNow = 1200;
  telemetry_.flushIo();
  EXPECT_EQ(reports_.io.size(), 1u) << "both totals 0: no report";
  EXPECT_EQ(telemetry_.ioRequests(), 0u);
}

// Counters added on four threads while the flip thread flushes with the
// clock moving: every count is reported once or still held, none lost.
TEST_F(CaptureCountersTest, ConcurrentCountsAreReportedExactlyOnce) {
  // The loop below moves the clock by 1 s before each flush, so with this interval each flush
  // after the first is due to report.
  ScopedInt everySecond(DFInt::LibKzTelemetryIntervalSeconds, 1);
  telemetry_.setReporter(&onStream, &reports_);
  constexpr int kThreads = 4;
  constexpr uint64_t kAdds = 100000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kAdds; ++i) {
        // Thread t adds to kind t and request counter t alone, so what is put to the test is an
        // add against the flush's exchange, not two adds against each other.
        telemetry_.addBytes(static_cast<uint32_t>(t), t % 2 == 0, false, 3);
        telemetry_.addRequestBytes(static_cast<uint32_t>(t), 1);
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() != 0) {
    g_captureNow.fetch_add(1);
    telemetry_.flush();
  }
  for (std::thread& thread : threads) thread.join();
  g_captureNow.fetch_add(1);
  telemetry_.flush();
  uint64_t bytes = 0;
  uint64_t requests = 0;
  for (const CaptureTelemetryReport& report : reports_.stream) {
    for (uint32_t i = 0; i < report.streamCount; ++i) bytes += report.streams[i].bytesWritten;
    for (uint32_t i = 0; i < report.requestCount; ++i) requests += report.requests[i].bytes;
  }
  // 4 × 100000 × 3 = 1200000 bytes. A count lost between reading and clearing would make the sum
  // smaller, one reported twice larger.
  EXPECT_EQ(bytes, kThreads * kAdds * 3);
  EXPECT_EQ(requests, kThreads * kAdds);
}

TEST(CaptureCounters, TheProcessWideOperationsShareOneRecord) {
  Flag::setFlagsLoaded();
  ScopedFlag enabled(FFlag::LibKzDataSourceTelemetry, true);
  // Compared as a difference, since earlier counts in the same process may already be in this
  // object.
  const uint64_t before = captureTelemetry().streamCounts(1, false, true).failures;
  MicroProfileCaptureTelemetryCountFailure(1, false, true);
  EXPECT_TRUE(MicroProfileCaptureTelemetryEnabled());
  EXPECT_EQ(captureTelemetry().streamCounts(1, false, true).failures, before + 1);
  EXPECT_FALSE(MicroProfileCaptureTelemetryPending()) << "this program registers no reporter";
}

}  // namespace
}  // namespace ZVT::Profiler::Recording
