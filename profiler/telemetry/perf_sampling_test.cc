/*
 * Checks how a draw, compared with throttle flags, decides which telemetry backends receive the
 * performance report, and what that decision sets off. The tests fix the draw with setDrawsForTest
 * and the limits with scoped flags, then compare the predicates and the bit mask of backendChoice
 * with a table. A decision outlives the call that made it, so resetForTest separates one case from
 * the next. The later tests cover the stored "PerfdataEnabled" item, the summary draw and the
 * answer the application gives through UpwardFunctions.
 */
#include "profiler/telemetry/perf_sampling.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/influx_points.h"
#include "analytics/telemetry_information.h"
#include "analytics/upward_functions.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/allocation_stats.h"
#include "base/tasks/profiler.h"

namespace ZVT::Profiler::PerfSampling {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using FLog::testing::ScopedString;

// Place 1818 is what the place filters in the tests are matched against. The initializer of
// storage_ runs before the constructor body, so setMetricStorage receives a live object.
class PerfSamplingTest : public ::testing::Test {
 protected:
  PerfSamplingTest() {
    Flag::setFlagsLoaded();
    Analytics::setPlaceId(1818);
    Analytics::setAppVersion("2.650.1");
    Analytics::setLocation("DE");
    ClientSessionTracker::setMetricStorage(storage_);
    resetForTest();
  }
  // Gives up the fixed draws and detaches the storage, so that neither carries over into the next
  // test of the process.
  ~PerfSamplingTest() override {
    setDrawsForTest(std::nullopt, std::nullopt);
    resetForTest();
    ClientSessionTracker::setMetricStorage(nullptr);
  }
  std::string perfdataEnabled() { return storage_->getItem("PerfdataEnabled"); }

  std::shared_ptr<InMemoryClientSessionMetricStorage> storage_ =
      std::make_shared<InMemoryClientSessionMetricStorage>();
};

// A draw passes a throttle when it is at most equal to it: 100 passes 100, 101 does not, and 0
// passes even a throttle of 0. Points and EventIngest also need the place filter to match,
// TelemetryV2 does not: draw 7 with all throttles at 10000 and the filter "5;6" leaves TelemetryV2
// alone.
TEST_F(PerfSamplingTest, ThrottlesFiltersAndGrouping) {
  const struct {
    const char* what;
    uint32_t draw;
    int32_t global, hive, v2;
    // With grouping on, the V2 throttle settles the filter result: draw 30 against 50 passes
    // although "5;6" lacks place 1818, and draw 60 fails although the filter is empty.
    bool grouping;
    const char* placeFilter;
    bool filters, points, eventIngest, telemetryV2;
  } cases[] = {
      {"every throttle 0: draw 0 passes", 0, 0, 0, 0, false, "", true, true, true, true},
      {"every throttle 0: draw 1 does not", 1, 0, 0, 0, false, "", false, false, false, false},
      {"draw at the Points throttle", 100, 100, 0, 0, false, "", true, true, false, false},
      {"draw above every throttle", 101, 100, 100, 100, false, "", false, false, false, false},
      {"a place filter that lists the place", 7, 10000, 10000, 0, false, "5;1818", true, true, true,
       false},
      {"a place filter without the place", 7, 10000, 10000, 10000, false, "5;6", false, false,
       false, true},
      {"grouping within the V2 throttle skips the filters", 30, 0, 0, 50, true, "5;6", true, false,
       false, true},
      {"grouping above the V2 throttle", 60, 0, 0, 50, true, "", false, false, false, false},
      {"a negative throttle lets nobody through", 0, -1, -1, -1, false, "", false, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedInt global(DFInt::PerfDataGlobalThrottleHundredthsPercent, c.global);
    ScopedInt hive(DFInt::PerfDataOnHiveGlobalThrottleHundredthsPercent, c.hive);
    ScopedInt v2(DFInt::PerfDataOnTelemetryV2ThrottleHundredthsPercent, c.v2);
    ScopedFlag grouping(DFFlag::PerfDataCategoryGrouping, c.grouping);
    ScopedFlag v2On(FFlag::PerfDataOnTelemetryV2, true);
    ScopedString place(DFString::PerfFilterPlaceId, c.placeFilter);
    // Comes after the flags and before the first predicate, so that the decision is made from this
    // row and not kept from the previous one.
    resetForTest();
    setDrawsForTest(c.draw, 5000);
    EXPECT_EQ(filtersPass(), c.filters);
    EXPECT_EQ(isPointsSampled(), c.points);
    EXPECT_EQ(isEventIngestSampled(), c.eventIngest);
    EXPECT_EQ(isTelemetryV2Sampled(), c.telemetryV2);
    const uint32_t choice = backendChoice();
    EXPECT_EQ((choice & kPoints) != 0, c.points);
    EXPECT_EQ((choice & kEventIngest) != 0, c.eventIngest);
    EXPECT_EQ((choice & kTelemetryV2) != 0, c.telemetryV2);
    EXPECT_EQ(anyBackend(true), c.points || c.eventIngest || c.telemetryV2);
  }
}

TEST_F(PerfSamplingTest, FilterDecisionSwitchesCollectionOnAndIsStored) {
  ScopedInt global(DFInt::PerfDataGlobalThrottleHundredthsPercent, 10000);
  setDrawsForTest(12, 5000);
  const uint8_t before = Memory::AllocationTracker::get().getSamplingMode();
  // The call itself has the effects checked below: deciding in favour also turns on the frame
  // timers and allocation sampling and writes the stored item.
  ASSERT_TRUE(filtersPass());
  EXPECT_TRUE(ProfileFrameTime::isEnabled());
  EXPECT_NE(Memory::AllocationTracker::get().getSamplingMode(), 0) << "was " << int{before};
  EXPECT_EQ(perfdataEnabled(), "1");

  ScopedString place(DFString::PerfFilterPlaceId, "77");
  resetForTest();
  EXPECT_FALSE(filtersPass());
  EXPECT_EQ(perfdataEnabled(), "0");
}

// Here the comparison yields 0 for a draw within the percentage and 1 above it: 500 against 500
// gives 0, 501 gives 1.
TEST_F(PerfSamplingTest, SummaryModeDraw) {
  const struct {
    uint32_t draw;
    int32_t summaryPercent;
    int32_t sampledIn;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {500, 500, 0}, {501, 500, 1}, {9999, 10000, 0}};
  for (const auto& c : cases) {
    ScopedInt summary(DFInt::PerfDataSummaryModeHundredthsPercent, c.summaryPercent);
    resetForTest();
    setDrawsForTest(0, c.draw);
    EXPECT_EQ(sampledInDraw(), c.sampledIn) << c.draw << " against " << c.summaryPercent;
  }
}

// An answer from the application replaces the ordinary throttles. In the third case EventIngest is
// chosen although its throttle is 0 and the draw is 6, while Points is left out although its
// throttle is 10000.
TEST_F(PerfSamplingTest, AdaptiveChoiceFollowsTheApplication) {
  ScopedFlag adaptive(DFFlag::PerfDataUseAdaptiveSampling, true);
  ScopedFlag v2On(FFlag::PerfDataOnTelemetryV2, true);
  ScopedInt global(DFInt::PerfDataGlobalThrottleHundredthsPercent, 10000);
  ScopedInt hive(DFInt::PerfDataOnHiveGlobalThrottleHundredthsPercent, 0);
  SubsystemHandle<UpwardFunctions> upward = UpwardFunctions::get();
  const struct {
    const char* what;
    uint32_t draw;
    std::optional<bool> collect;
    std::optional<bool> creator;
    uint32_t choice;
  } cases[] = {
      {"collect false turns Points and EventIngest off", 3, false, std::nullopt, 0},
      {"collect true within the adaptive throttles", 3, true, true,
       kPoints | kEventIngest | kTelemetryV2},
      {"collect true above the ES throttle", 6, true, false, kEventIngest},
      {"no value: the throttles", 6, std::nullopt, std::nullopt, kPoints},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetForTest();
    setDrawsForTest(c.draw, 5000);
    // Local copies are captured by value, so the callback does not refer to the loop's variables
    // once the iteration is over.
    const std::optional<bool> collect = c.collect;
    const std::optional<bool> creator = c.creator;
    upward->setCallback(&UpwardFunctions::Table::analyticsCollection,
                        UpwardFunctions::AnalyticsCollectionFunction([collect, creator] {
                          UpwardFunctions::AnalyticsCollectionMap map;
                          // The key is inserted even when the optional is empty, so the last case
                          // tests a present key without a value.
                          map.insert(std::string("collect"), std::optional<bool>(collect));
                          map.insert(std::string("collect-creator-analytics"),
                                     std::optional<bool>(creator));
                          return map;
                        }));
    EXPECT_EQ(backendChoice(), c.choice);
    // A change of the adaptive result is stored.
    if (c.choice != 0) {
      EXPECT_EQ(perfdataEnabled(), "1");
    }
  }
  // An empty function takes the last case's callback out of the table, which would otherwise go on
  // answering after this test.
  upward->setCallback(&UpwardFunctions::Table::analyticsCollection,
                      UpwardFunctions::AnalyticsCollectionFunction());
}

}  // namespace
}  // namespace ZVT::Profiler::PerfSampling
