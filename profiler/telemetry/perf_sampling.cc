/*
 * Turns one random draw per process, a set of throttles and the place and device filters into a
 * bit mask of the backends that receive performance data. backendChoice builds the mask, either
 * from the answers of an upward callback or from the three is...Sampled functions, and anyBackend
 * reduces it to yes or no. Those three share the draw and, where they need it, the result of
 * filtersPass, so a low draw tends to pass several throttles together. Results are kept in one
 * mutex-guarded state, but a result that lacks a place id stays open and is tried again on the
 * next call.
 */
#include "profiler/telemetry/perf_sampling.h"

#include <atomic>
#include <mutex>

#include "analytics/client_session_tracker.h"
#include "analytics/influx_points.h"
#include "analytics/influx_points_text.h"
#include "analytics/telemetry_information.h"
#include "analytics/upward_functions.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/allocation_stats.h"
#include "base/runtime/random.h"
#include "base/runtime/system_util.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/profiler.h"

ZVT_DFINT(PerfDataSummaryModeHundredthsPercent, 0)
ZVT_FFLAG(PerfDataOnTelemetryV2, false)
ZVT_DFINT(PerfDataGlobalThrottleHundredthsPercent, 0)
ZVT_DFINT(PerfDataOnHiveGlobalThrottleHundredthsPercent, 0)
ZVT_DFINT(PerfDataOnTelemetryV2ThrottleHundredthsPercent, 0)
ZVT_DFFLAG(PerfDataCategoryGrouping, false)
ZVT_DFINT(PerfDataAdaptiveESThrottleHundredthsPercent, 5)
ZVT_DFINT(PerfDataAdaptiveHiveThrottleHundredthsPercent, 10000)
ZVT_DFINT(PerfDataAdaptiveTelemetryV2ThrottleHundredthsPercent, 10000)

namespace ZVT::Profiler::PerfSampling {

namespace {

// -1: not yet computed (or not kept). Every kept value is computed once;
// the mutex makes the computations of concurrent first callers one.
struct SamplingState {
  // Recursive because the functions nest while holding it: isPointsSampled calls filtersPass,
  // which calls perfDataDraw, and each locks again.
  std::recursive_mutex mutex;
  // Wider than the 32-bit draw so that -1 can mean "not drawn" without clashing with a real value.
  int64_t draw = -1;
  int64_t summaryDraw = -1;
  std::optional<uint32_t> fixedDraw;
  std::optional<uint32_t> fixedSummaryDraw;
  // Three states: -1 open, 0 no, 1 yes. The same holds for the three results below.
  int8_t filters = -1;
  int8_t points = -1;
  int8_t eventIngest = -1;
  int8_t telemetryV2 = -1;
  bool collectionOn = false;
};

// Allocated once and not deleted, so callers that run during static destruction still find a live
// mutex.
SamplingState& samplingState() {
  static auto* state = new SamplingState;
  return *state;
}

TVQ::Mutex& adaptiveMutex() {
  static auto* mutex = new TVQ::Mutex("PerfDataAdaptiveTransitionMutex");
  return *mutex;
}
// The last adaptive outcome, kept so that only a change is acted on. It starts false, so a first
// outcome of "no backend" records nothing.
std::atomic<bool> gLastAdaptive{false};

// The bound is inclusive: a throttle of 5 admits draws 0 to 5, six in 10000, and 9999 or more
// admits every draw.
bool withinThrottle(uint32_t d, int32_t throttle) {
  // A negative throttle lets nobody through; 0 only the draw 0.
  return throttle >= 0 && d <= static_cast<uint32_t>(throttle);
}

void recordEnabled(bool enabled) {
  if (ClientSessionTracker::kPerfdataEnabled)
    ClientSessionTracker::setValue(ClientSessionTracker::kPerfdataEnabled, enabled, true);
}

}  // namespace

uint32_t perfDataDraw() {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.draw < 0) s.draw = s.fixedDraw ? *s.fixedDraw % 10000 : Random::getGlobalUInt32() % 10000;
  return static_cast<uint32_t>(s.draw);
}

int32_t sampledInDraw() {
  if (!Flag::areFlagsLoaded()) return 1;
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Only the draw is kept; the throttle is read on each call, so a changed flag can change the
  // answer. With the throttle at 0, draw 0 gives summary mode and draws 1 to 9999 give detail.
  if (s.summaryDraw < 0)
    s.summaryDraw =
        s.fixedSummaryDraw ? *s.fixedSummaryDraw % 10000 : Random::getGlobalUInt32() % 10000;
  return s.summaryDraw > DFInt::PerfDataSummaryModeHundredthsPercent.get() ? 1 : 0;
}

void switchCollectionOn() {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.collectionOn) return;
  s.collectionOn = true;
  ProfileFrameTime::enable();
  Memory::AllocationTracker::get().addSamplingRequest(true);
}

bool filtersPass() {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Past this check the work below, including the sampling request, is not repeated.
  if (s.filters >= 0) return s.filters == 1;
  const uint32_t d = perfDataDraw();
  const bool grouping = DFFlag::PerfDataCategoryGrouping.get();
  const bool global = withinThrottle(d, DFInt::PerfDataGlobalThrottleHundredthsPercent.get());
  const bool hive = withinThrottle(d, DFInt::PerfDataOnHiveGlobalThrottleHundredthsPercent.get());
  const bool v2 = withinThrottle(d, DFInt::PerfDataOnTelemetryV2ThrottleHundredthsPercent.get());
  // Returns without keeping the result, so a later throttle change can still count. With draw 50,
  // global and hive at 0 and v2 at 10000, this stops when grouping is off and goes on when it is
  // on.
  if (!global && !hive && (!grouping || !v2)) return false;
  const std::string placeId = Analytics::getPlaceId();
  if (placeId.empty()) return false;
  bool pass = true;
  // A session admitted by the v2 throttle under grouping skips all six lists; otherwise every list
  // must accept it.
  if (!(grouping && v2)) {
    pass =
        Analytics::InfluxDb::isListed(placeId, DFString::PerfFilterPlaceId.value()) &&
        Analytics::InfluxDb::isListed(SystemUtil::getPlatformName(),
                                      DFString::PerfFilterPlatform.value()) &&
        Analytics::InfluxDb::isListed(Analytics::getAppVersion(),
                                      DFString::PerfFilterAppVersion.value()) &&
        Analytics::InfluxDb::isListed(SystemUtil::getOSVersion(), DFString::PerfFilterOS.value()) &&
        Analytics::InfluxDb::isListed(Analytics::getLocation(),
                                      DFString::PerfFilterLocation.value()) &&
        Analytics::InfluxDb::isListed(SystemUtil::getDeviceModel(),
                                      DFString::PerfFilterDevice.value());
  }
  if (pass) {
    ProfileFrameTime::enable();
    Memory::AllocationTracker::get().addSamplingRequest(true);
  }
  recordEnabled(pass);
  s.filters = pass ? 1 : 0;
  return pass;
}

bool isPointsSampled() {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.points >= 0) return s.points == 1;
  // Without a place id the answer is no for now and is not kept. Once there is one, even a no is
  // final until a reset.
  if (Analytics::getPlaceId().empty()) return false;
  const bool v =
      filtersPass() &&
      withinThrottle(perfDataDraw(), DFInt::PerfDataGlobalThrottleHundredthsPercent.get());
  s.points = v ? 1 : 0;
  return v;
}

bool isEventIngestSampled() {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.eventIngest >= 0) return s.eventIngest == 1;
  if (Analytics::getPlaceId().empty()) return false;
  const bool v =
      filtersPass() &&
      withinThrottle(perfDataDraw(), DFInt::PerfDataOnHiveGlobalThrottleHundredthsPercent.get());
  s.eventIngest = v ? 1 : 0;
  return v;
}

bool isTelemetryV2Sampled() {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.telemetryV2 >= 0) return s.telemetryV2 == 1;
  const bool grouping = DFFlag::PerfDataCategoryGrouping.get();
  // Only grouping needs the place id, since only then are the filters consulted. Without grouping,
  // the draw and throttle alone settle the result on the first call.
  if (grouping && Analytics::getPlaceId().empty()) return false;
  const bool v =
      (!grouping || filtersPass()) &&
      withinThrottle(perfDataDraw(), DFInt::PerfDataOnTelemetryV2ThrottleHundredthsPercent.get());
  s.telemetryV2 = v ? 1 : 0;
  return v;
}

uint32_t backendChoice() {
  const bool v2On = FFlag::PerfDataOnTelemetryV2.get();
  bool points = false;
  bool eventIngest = false;
  bool telemetryV2 = false;
  bool adaptiveDone = false;
  if (DFFlag::PerfDataUseAdaptiveSampling.get()) {
    UpwardFunctions::AnalyticsCollectionFunction callback;
    if (SubsystemHandle<UpwardFunctions> upward = UpwardFunctions::tryGet())
      callback = upward->callback(&UpwardFunctions::Table::analyticsCollection);
    if (callback) {
      // Held across the callback and the transition below, so concurrent callers cannot interleave
      // their on and off changes. The state mutex is taken inside this one; taking them the other
      // way round could deadlock.
      TVQ::UniqueLock<TVQ::Mutex> lock(adaptiveMutex());
      UpwardFunctions::AnalyticsCollectionMap choices = callback();
      const uint32_t d = perfDataDraw();
      std::optional<bool> collect;
      std::optional<bool> creator;
      if (auto found = choices.find(std::string("collect")); found != choices.end())
        collect = found->value;
      if (auto found = choices.find(std::string("collect-creator-analytics"));
          found != choices.end())
        creator = found->value;
      if (collect.has_value()) {
        // The callback's answer replaces the filters, but the draw must still pass. Clamping to 0
        // means a negative throttle here still admits draw 0, unlike in the non-adaptive path.
        points = *collect &&
                 withinThrottle(
                     d, std::max(DFInt::PerfDataAdaptiveESThrottleHundredthsPercent.get(), 0));
        eventIngest =
            *collect &&
            withinThrottle(d,
                           std::max(DFInt::PerfDataAdaptiveHiveThrottleHundredthsPercent.get(), 0));
      } else {
        // No "collect" answer: these two backends fall back to the process's own kept decisions.
        points = isPointsSampled();
        eventIngest = isEventIngestSampled();
      }
      if (v2On) {
        if (creator.has_value())
          telemetryV2 =
              *creator &&
              withinThrottle(
                  d,
                  std::max(DFInt::PerfDataAdaptiveTelemetryV2ThrottleHundredthsPercent.get(), 0));
        else
          telemetryV2 = isTelemetryV2Sampled();
      }
      const bool any = points || eventIngest || telemetryV2;
      // Relaxed order is enough, as this block runs under the adaptive mutex. A change to "none"
      // is recorded but does not switch collection off.
      if (any != gLastAdaptive.load(std::memory_order_relaxed)) {
        gLastAdaptive.store(any, std::memory_order_relaxed);
        if (any) switchCollectionOn();
        recordEnabled(any);
      }
      adaptiveDone = true;
    }
  }
  // Reached when adaptive sampling is off or no callback is available.
  if (!adaptiveDone) {
    points = isPointsSampled();
    eventIngest = isEventIngestSampled();
    telemetryV2 = v2On && isTelemetryV2Sampled();
  }
  // Points together with TelemetryV2, for example, gives 1 + 65536 = 65537.
  return (points ? kPoints : 0) | (eventIngest ? kEventIngest : 0) |
         (telemetryV2 ? kTelemetryV2 : 0);
}

bool anyBackend(bool countTelemetryV2) {
  const uint32_t choice = backendChoice();
  // Under the adaptive flag the parameter is ignored: a choice of 65536 counts even if
  // countTelemetryV2 is false, whereas below it would not.
  if (DFFlag::PerfDataUseAdaptiveSampling.get()) return choice != 0;
  return (choice & (kPoints | kEventIngest)) != 0 ||
         (countTelemetryV2 && (choice & kTelemetryV2) != 0);
}

// Leaves the fixed draws and collectionOn alone, so a later switchCollectionOn still does nothing
// if it ran before.
void resetForTest() {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.draw = -1;
  s.summaryDraw = -1;
  s.filters = s.points = s.eventIngest = s.telemetryV2 = -1;
  gLastAdaptive.store(false);
}

// Clears the kept draws but not the results derived from them, so a test also needs resetForTest,
// in either order. Values are reduced on use: 12345 acts as draw 2345.
void setDrawsForTest(std::optional<uint32_t> perfData, std::optional<uint32_t> summary) {
  SamplingState& s = samplingState();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.fixedDraw = perfData;
  s.fixedSummaryDraw = summary;
  s.draw = -1;
  s.summaryDraw = -1;
}

}  // namespace ZVT::Profiler::PerfSampling
