/*
 * Checks the router's throttling, sampling, point names and disk backup through the completion
 * codes and log lines that each send leaves. Tests that build a router switch telemetry off first,
 * so kTelemetryThrottled comes from the router itself, while kTelemetryFailed shows that the
 * object got past it to the batch manager. The draws are fixed per process but not known in
 * advance, so the tables are either computed from the draw or use throttles whose outcome does not
 * depend on it.
 */
#include "telemetry/zorvat_telemetry_impl.h"

#include <gtest/gtest.h>

#include <vector>

#include "analytics/influx_points_text.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "telemetry/counters.h"
#include "telemetry/events.h"
#include "telemetry/outbox_storage.h"
#include "telemetry/stats.h"

ZVT_DECLARE_DFSTRING(PerfPlaytestId)

namespace ZVT::Telemetry {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;

// One config for both event backends. The null last field names no throttle variable, so an event
// passes unless the test calls setThrottling.
const EventConfig<EventIngest | Points> kBoth{{"TestEvent", "default", nullptr}};

// Telemetry switched off for the scope: whatever the router hands on, the
// batch manager drops at once with 2 (a sampled-out object gets 1 from the
// router itself), and nothing leaves the process.
class ScopedTelemetryOff {
 public:
  // Each test declares this before the router, so the router is destroyed first and telemetry
  // comes back on only afterwards.
  ScopedTelemetryOff() { disableTelemetry(); }
  ~ScopedTelemetryOff() { enableTelemetry(); }
  ScopedTelemetryOff(const ScopedTelemetryOff&) = delete;
  ScopedTelemetryOff& operator=(const ScopedTelemetryOff&) = delete;
};

// The results a callback received.
struct Results {
  // A list and not a single value, so that a callback that never ran, or ran twice, fails the
  // comparison.
  std::vector<int> seen;
  TelemetryCompletion callback() {
    // Captures this object's address, so the Results must outlive every completion made from it.
    return [this](int result) { seen.push_back(result); };
  }
};

TEST(TelemetryRouter, ThrottleDecisions) {
  // Converted to signed because the throttles it is compared with are signed.
  const int32_t draw = static_cast<int32_t>(eventIngestDraw());
  const int32_t pointsDraw = Analytics::InfluxDb::getSampleValue();
  struct Case {
    int32_t throttle;
    bool eventIngestThrottled;
    bool pointsThrottled;
  };
  // The rows sit on both sides of each draw. With an event-ingest draw of 3000 and a points draw
  // of 7000, throttle 3000 stops both, 3001 and 7000 pass event ingest only, and 7001 passes both.
  const Case cases[] = {
      {10000, false, false},
      {0, true, true},
      {-1, true, true},
      {draw, true, draw <= pointsDraw},
      {draw + 1, false, draw + 1 <= pointsDraw},
      {pointsDraw, draw >= pointsDraw, true},
      {pointsDraw + 1, draw >= pointsDraw + 1, false},
  };
  ScopedTelemetryOff off;
  ZorvatTelemetryImpl router;
  for (const Case& c : cases) {
    EXPECT_EQ(isEventIngestThrottled(c.throttle), c.eventIngestThrottled) << c.throttle;
    EXPECT_EQ(isPointsThrottled(c.throttle), c.pointsThrottled) << c.throttle;
    ZorvatTelemetryEvent event(kBoth);
    event.setThrottling(EventIngest | Points, c.throttle);
    // The router's answer must match the free function's for the same throttle.
    EXPECT_EQ(router.isThrottled(event, EventIngest), c.eventIngestThrottled) << c.throttle;
    EXPECT_EQ(router.isThrottled(event, Points), c.pointsThrottled) << c.throttle;
    // Only the two event backends are throttled here.
    for (uint32_t backend : {Counter, Stat, EphemeralCounter, EphemeralStat})
      EXPECT_FALSE(router.isThrottled(event, backend)) << c.throttle << " backend " << backend;
  }
  // Read again after all the decisions: a fresh draw per call would almost surely differ.
  EXPECT_EQ(static_cast<int32_t>(eventIngestDraw()), draw) << "drawn once per process";
}

TEST(TelemetryRouter, AThrottledEventCompletesAtOnceWith1) {
  // The throttle lines are logged at Debug severity, so the channel is opened for them while the
  // test runs.
  ScopedChannel channel(FLog::ZorvatTelemetry, 6, 6);
  ScopedTelemetryOff off;
  ZorvatTelemetryImpl router;
  LogCapture capture;
  struct Case {
    bool points;
    const char* line;
  };
  const Case cases[] = {
      {false,
       "[FLog::ZorvatTelemetry] sendEventIngest throttled event 'TestEvent' (EventIngest, "
       "throttle=0)"},
      {true, "[FLog::ZorvatTelemetry] sendPoint throttled event 'TestEvent' (Points, throttle=0)"},
  };
  for (const Case& c : cases) {
    ZorvatTelemetryEvent event(kBoth);
    // No draw is below 0, so this throttle stops the event on both backends in every process.
    event.setThrottling(EventIngest | Points, 0);
    Results results;
    if (c.points)
      router.sendPoint(event, results.callback());
    else
      router.sendEventIngest(event, results.callback());
    EXPECT_EQ(results.seen, std::vector<int>{kTelemetryThrottled}) << c.line;
    // Exactly one line per send: the capture spans both cases, and each case has its own text.
    EXPECT_EQ(capture.count(c.line), 1u) << c.line;
  }
  // 10000 passes: the event reaches the batch manager, which drops it (2).
  ZorvatTelemetryEvent event(kBoth);
  Results results;
  router.sendPoint(event, results.callback());
  EXPECT_EQ(results.seen, std::vector<int>{kTelemetryFailed});
}

TEST(TelemetryRouter, MetricSampling) {
  struct Pure {
    double rate;
    double draw;
    bool passes;
  };
  // The rows cover the edges: a rate of 1 passes a draw just below 1, a rate of 0 stops even a
  // draw of 0, and a draw equal to the rate does not pass.
  const Pure pure[] = {
      {1.0, 0.9999999999, true},
      {0.0, 0.0, false},
      {0.5, 0.49, true},
      {0.5, 0.5, false},
  };
  for (const Pure& p : pure)
    EXPECT_EQ(passesMetricSampling(p.rate, p.draw), p.passes) << p.rate << " " << p.draw;

  ScopedChannel channel(FLog::ZorvatTelemetry, 6, 6);
  ScopedTelemetryOff off;
  ZorvatTelemetryImpl router;
  Flag::setFlagsLoaded();
  // The configs below point at these variables, so they must outlive the configs. The two values
  // give sample rates of 0 and 1, where the outcome does not depend on the process's draw.
  int32_t none = 0;
  int32_t all = 10000;
  const CounterConfig noneCounter{{"C0", "default", &none}};
  const CounterConfig allCounter{{"C1", "default", &all}};
  const StatConfig noneStat{{"S0", "default", &none}};
  struct Case {
    bool sampling;
    bool stat;
    // `stat` tells which config type this really points to; the casts in the loop rely on the two
    // agreeing.
    const TelemetryRecord* record;
    int expected;
    const char* line;  // the throttle line, or null for none
  };
  const Case cases[] = {
      // Off: a throttle of 0 changes nothing.
      {false, false, &noneCounter, kTelemetryFailed, nullptr},
      {false, true, &noneStat, kTelemetryFailed, nullptr},
      {true, false, &noneCounter, kTelemetryThrottled,
       "[FLog::ZorvatTelemetry] Throttled telemetry 'C0' (Counter, sample_rate=0)"},
      {true, true, &noneStat, kTelemetryThrottled,
       "[FLog::ZorvatTelemetry] Throttled telemetry 'S0' (Stat, sample_rate=0)"},
      // A rate of exactly 1 passes whatever the draw.
      {true, false, &allCounter, kTelemetryFailed, nullptr},
  };
  for (const Case& c : cases) {
    ScopedFlag sampling(FFlag::ZorvatTelemetryMetricSampling, c.sampling);
    LogCapture capture;
    Results results;
    if (c.stat) {
      ZorvatTelemetryStat stat(*static_cast<const StatConfig*>(c.record));
      // Without a value, sendStat would complete with kTelemetryFailed before it looked at
      // sampling, and the throttled row would fail.
      stat.setValue(2);
      router.sendStat(stat, results.callback());
    } else {
      ZorvatTelemetryCounter counter(*static_cast<const CounterConfig*>(c.record));
      router.sendCounter(counter, results.callback());
    }
    EXPECT_EQ(results.seen, std::vector<int>{c.expected}) << c.record->name << c.sampling;
    // Counts by the shared part of the text, so a throttle line for the wrong name or kind is
    // noticed too; the exact line is checked next.
    EXPECT_EQ(capture.count("Throttled telemetry"), c.line != nullptr ? 1u : 0u)
        << c.record->name << c.sampling;
    if (c.line != nullptr) {
      EXPECT_TRUE(capture.contains(c.line));
    }
  }
}

TEST(TelemetryRouter, PointNamesArePrefixedOnlyForAPerformancePlaytest) {
  Flag::setFlagsLoaded();
  struct Case {
    bool perfMode;
    const char* playtest;
    const char* name;
  };
  // The prefix needs both the flag and a playtest string, so each of the first two rows leaves one
  // of them out.
  const Case cases[] = {
      {false, "run1", "Ev"},
      {true, "", "Ev"},
      {true, "run1", "kestrum-Ev"},
  };
  for (const Case& c : cases) {
    ScopedFlag perf(DFFlag::DebugPerfMode, c.perfMode);
    DFString::PerfPlaytestId.set(c.playtest);
    EXPECT_EQ(pointNameFor("Ev"), c.name) << c.perfMode << " '" << c.playtest << "'";
  }
  // The string is set directly and not through a scoped helper, so it is emptied by hand for the
  // tests that follow.
  DFString::PerfPlaytestId.set("");
  EXPECT_STREQ(telemetryKindName(2), "Point");
  EXPECT_STREQ(telemetryKindName(3), "Event");
  // 4 is the first number past the known kinds.
  EXPECT_STREQ(telemetryKindName(4), "Unknown");
}

TEST(TelemetryRouter, DiskBackupLogsAndTheSendGoesOn) {
  ScopedChannel channel(FLog::ZorvatTelemetry, 6, 6);
  ScopedChannel storageChannel(FLog::TelemetryStorage, 6, 6);
  ScopedTelemetryOff off;
  Flag::setFlagsLoaded();
  ZorvatTelemetryImpl router;
  EXPECT_EQ(router.diagnosticName(), "ZorvatTelemetryImpl");
  ASSERT_NE(router.storage(), nullptr);
  ASSERT_NE(router.batchManager(), nullptr);
  struct Case {
    bool on;
    size_t lines;
  };
  // `lines` is how often each backup message must appear: not at all with the flag off, once with
  // it on. Storing always fails here, so the flag-on case also yields the failure messages.
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    ScopedFlag disk(FFlag::TelemetryStorageEnableWritingToDisk, c.on);
    LogCapture capture;
    Results results;
    ZorvatTelemetryCounter counter(CounterConfig{{"Backed", "default", nullptr}});
    router.sendCounter(counter, results.callback());
    ZorvatTelemetryStat stat(StatConfig{{"BackedStat", "default", nullptr}});
    // A stat without a value would return before reaching the backup.
    stat.setValue(1);
    router.sendStat(stat, results.callback());
    ZorvatTelemetryEvent event(kBoth);
    router.sendPoint(event, results.callback());
    // One result per send, in either flag state: a failed backup neither stops a send nor
    // completes its callback a second time.
    EXPECT_EQ(results.seen, std::vector<int>(3, kTelemetryFailed)) << "every send went on";
    // The closing quote after the name keeps the stat 'BackedStat' out of this count.
    EXPECT_EQ(capture.count("[FLog::TelemetryStorage] storeRecord (unimplemented): 'Backed' (0 "
                            "bytes) would be persisted"),
              c.lines);
    EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] failed to back up counter 'Backed' to disk"),
              c.lines);
    EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] failed to back up stat 'BackedStat' to disk"),
              c.lines);
    EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] failed to back up point 'TestEvent' to disk"),
              c.lines);

    // Drops the lines from the sends, so the counts below see only what onFlagsLoaded() writes.
    capture.clear();
    router.onFlagsLoaded();
    // Logged before the flag is tested, so it appears once whether backup is on or off.
    EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] ZorvatTelemetryImpl::onFlagsLoaded() invoked"),
              1u);
    EXPECT_EQ(capture.count("[FLog::TelemetryStorage] retrieveRecords (unimplemented): returning "
                            "std::nullopt"),
              c.lines);
    EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] ZorvatTelemetryImpl::onFlagsLoaded() failed "
                            "to retrieve records from disk-outbox storage"),
              c.lines);
  }
}

}  // namespace
}  // namespace ZVT::Telemetry
