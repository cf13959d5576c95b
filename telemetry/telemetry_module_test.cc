/*
 * Tests the module's hooks, its start-up and shutdown, and the default creators it installs in the
 * factory. CountingRouter takes the place of the real router while a ScopedCountingRouter is
 * alive, and counts the calls that the module forwards. The factory's slots, the once-only
 * installation and the loaded state of the flags belong to the process and not to one test, so
 * what a test leaves behind is seen by the next. Calls made on a background thread are awaited by
 * polling with a deadline.
 */
#include "telemetry/telemetry_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "telemetry/events.h"
#include "telemetry/telemetry_common.h"
#include "telemetry/telemetry_router.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;

// Compared with the captured log as text, so it has to change together with the factory's message.
const char kNoCallbackLine[] =
    "[FLog::ZorvatTelemetryFactory] create called with no factory callback set (pre-startup or "
    "post-shutdown)";

// Counts what the module hooks ask of the router.
class CountingRouter final : public IZorvatTelemetryImpl {
 public:
  // The counters are static because the tests read them after the router itself has been released,
  // and atomic because the dynamic update is counted on another thread.
  static std::atomic<int>& created() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& flagsLoaded() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& dynamicUpdates() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& shutdowns() {
    static std::atomic<int> n{0};
    return n;
  }
  // Needed before each use: the counts would otherwise carry over from an earlier router in the
  // same process.
  static void reset() {
    created() = 0;
    flagsLoaded() = 0;
    dynamicUpdates() = 0;
    shutdowns() = 0;
  }

  CountingRouter() { created().fetch_add(1); }
  void sendEventIngest(ZorvatTelemetryEvent&, TelemetryCompletion) override {}
  void sendEphemeralCounter(ZorvatTelemetryEphemeralCounter&) override {}
  void sendEphemeralStat(ZorvatTelemetryStat&) override {}
  void sendCounter(ZorvatTelemetryCounter&, TelemetryCompletion) override {}
  void sendStat(ZorvatTelemetryStat&, TelemetryCompletion) override {}
  void sendPoint(ZorvatTelemetryEvent&, TelemetryCompletion) override {}
  bool isThrottled(IZorvatTelemetryCommon&, uint32_t) override { return false; }
  void shutdown(int64_t) override { shutdowns().fetch_add(1); }
  void flush(bool) override {}
  void onFlagsLoaded() override { flagsLoaded().fetch_add(1); }
  void onDynamicFlagsUpdated() override { dynamicUpdates().fetch_add(1); }
};

class ScopedCountingRouter {
 public:
  ScopedCountingRouter() {
    CountingRouter::reset();
    // Resetting comes first, so that the constructor's own count starts from zero when the
    // subsystem later calls this creator.
    setTelemetryRouterCreator([]() -> IZorvatTelemetryImpl* { return new CountingRouter(); });
  }
  ~ScopedCountingRouter() { setTelemetryRouterCreator(nullptr); }
  ScopedCountingRouter(const ScopedCountingRouter&) = delete;
  ScopedCountingRouter& operator=(const ScopedCountingRouter&) = delete;
};

// Reads the count through the subsystem's handle rather than through tryGet, whose result would
// itself hold a reference while it lived. No handle counts as zero.
uint32_t routerReferences() {
  subsysDetail::SubsystemHandleImpl* handle = IZorvatTelemetryImpl::getCurrentHandle();
  return handle != nullptr ? handle->referenceCount() : 0;
}

// Waits (bounded) until `counter` reaches `value`.
bool waitFor(const std::atomic<int>& counter, int value) {
  // The steady clock keeps the limit at five seconds even if the wall clock is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (counter.load() < value && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Loads once more, so a value reached just as the time ran out still counts as success.
  return counter.load() >= value;
}

TEST(TelemetryModule, EachCreateWithAnEmptySlotLogsOneLine) {
  // Empties every slot, so the result does not depend on an installation made earlier in the
  // process.
  ZorvatTelemetryFactory::setSlots({});
  LogCapture capture;
  const CounterConfig counter{{"C", "default", nullptr}};
  const StatConfig stat{{"S", "default", nullptr}};
  const EventConfig<EventIngest> ingest{{"E1", "default", nullptr}};
  const EventConfig<Points> points{{"E2", "default", nullptr}};
  const EventConfig<EventIngest | Points> both{{"E3", "default", nullptr}};
  size_t expected = 0;
  // The create call is an argument of check, so its line is already in the log when the body runs.
  // Raising the expected total by one per call then proves one line per create, neither none nor
  // two.
  const auto check = [&](bool empty, const char* what) {
    EXPECT_TRUE(empty) << what;
    EXPECT_EQ(capture.count(kNoCallbackLine), ++expected) << what;
  };
  check(ZorvatTelemetryFactory::create(counter) == nullptr, "counter");
  check(ZorvatTelemetryFactory::create(stat) == nullptr, "stat");
  check(ZorvatTelemetryFactory::create(ingest) == nullptr, "event over 1");
  check(ZorvatTelemetryFactory::create(points) == nullptr, "event over 2");
  check(ZorvatTelemetryFactory::create(both) == nullptr, "event over 3");
  EXPECT_EQ(ZorvatTelemetryFactory::createFieldsContainer(), nullptr);
  // Counts by the channel prefix alone, so a line with any other wording for the fields container
  // would show up as well.
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetryFactory]"), expected) << "silently";
}

TEST(TelemetryModule, InstallPutsTheDefaultCreatorsInOnce) {
  // This has to be the first install of the process: the once flag is never rearmed, and the test
  // above leaves the slots empty.
  ZorvatTelemetryFactory::install();
  const EventConfig<Points> points{{"PointsOnly", "default", nullptr}};
  std::shared_ptr<IZorvatTelemetryEvent> event = ZorvatTelemetryFactory::create(points);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->getName(), "PointsOnly");
  EXPECT_TRUE(event->isBackendEnabled(Points));
  EXPECT_FALSE(event->isBackendEnabled(EventIngest));
  // Compares the whole mask, so an extra backend bit would be noticed too. The mask is read from
  // the implementation class, hence the cast.
  EXPECT_EQ(std::dynamic_pointer_cast<ZorvatTelemetryEvent>(event)->getEnabledBackends(),
            uint32_t{Points});
  std::shared_ptr<IZorvatTelemetryCounter> counter =
      ZorvatTelemetryFactory::create(CounterConfig{{"Made", "default", nullptr}});
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->getName(), "Made");
  EXPECT_NE(ZorvatTelemetryFactory::createFieldsContainer(), nullptr);

  // A second install runs nothing: slots emptied since stay empty.
  ZorvatTelemetryFactory::setSlots({});
  ZorvatTelemetryFactory::install();
  EXPECT_EQ(ZorvatTelemetryFactory::create(points), nullptr);
  EXPECT_EQ(ZorvatTelemetryFactory::createFieldsContainer(), nullptr);
}

TEST(TelemetryModule, HooksWithoutARouterOnlyLog) {
  ScopedChannel channel(FLog::ZorvatTelemetry, 6, 6);
  // With a router alive, onFlagsLoaded would forward to it and return before logging the second
  // line expected below.
  ASSERT_EQ(IZorvatTelemetryImpl::tryGet().get(), nullptr);
  LogCapture capture;
  onFlagsLoaded();
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] ZVT::Telemetry::onFlagsLoaded() invoked"), 1u);
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] onFlagsLoaded called without an initialized "
                          "telemetry subsystem"),
            1u);
  EXPECT_EQ(routerReferences(), 0u) << "a hook never creates a router";
  // A shutdown without a start-up gives nothing back.
  shutdownZorvatTelemetry();
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] shutdownZorvatTelemetry called"), 1u);
  EXPECT_EQ(routerReferences(), 0u);
}

TEST(TelemetryModule, StartupHoldsOneRouterUntilShutdown) {
  ScopedChannel channel(FLog::ZorvatTelemetry, 6, 6);
  // Has to come before start-up, which is the call that creates the router.
  ScopedCountingRouter creator;
  // A telemetry flag counts as off until the flags are loaded, so without this the forwarded
  // update below would never start.
  Flag::setFlagsLoaded();
  LogCapture capture;
  startupZorvatTelemetry();
  EXPECT_EQ(CountingRouter::created(), 1);
  // The one reference is the handle that start-up moved into the module's list.
  EXPECT_EQ(routerReferences(), 1u);
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] startupZorvatTelemetry called"), 1u);
  // Matches only the start of the line, since the session id after it is not fixed.
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] logguid: "), 1u);

  onFlagsLoaded();
  EXPECT_EQ(CountingRouter::flagsLoaded(), 1);
  EXPECT_EQ(capture.count("without an initialized"), 0u);

  {
    // Off: the update is not forwarded at all.
    ScopedFlag forward(FFlag::TelemetryEnableOnDynamicFlagsUpdated, false);
    onDynamicFlagsUpdated();
  }
  {
    ScopedFlag forward(FFlag::TelemetryEnableOnDynamicFlagsUpdated, true);
    onDynamicFlagsUpdated();
    // The flag is read on the calling thread but the router is called on the background one, so
    // the count may rise only after the hook has returned.
    EXPECT_TRUE(waitFor(CountingRouter::dynamicUpdates(), 1)) << "on its own thread";
  }
  // The background call gives its reference back right after the hook.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The background call still holds its handle just after counting, so the total can be 2 for a
  // moment. Going on at once could leave that thread as the last holder when the module shuts
  // down.
  while (routerReferences() != 1u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(routerReferences(), 1u);
  EXPECT_EQ(CountingRouter::dynamicUpdates(), 1) << "the update with the switch off never ran";

  // The module's end shuts the router down itself (so the batch leaves even
  // when another thread holds the router last), then the last release
  // shuts it down again on its way out, which the batch manager ignores.
  shutdownZorvatTelemetry();
  EXPECT_EQ(CountingRouter::shutdowns(), 2);
  EXPECT_EQ(routerReferences(), 0u);
  EXPECT_EQ(IZorvatTelemetryImpl::tryGet().get(), nullptr);
  // Still 1 after the tryGet above, which only looks for a router and does not make one.
  EXPECT_EQ(CountingRouter::created(), 1);
}

TEST(TelemetryModule, BackendDisplayNames) {
  struct Case {
    uint32_t mask;
    const char* names;
  };
  // 18 is 16 + 2, and its names come in ascending bit order. 63 sets all six bits but yields four
  // names, as 4 and 8 add neither text nor a stray comma.
  const Case cases[] = {
      {3, "Event Ingest,Points"},
      {18, "Points,Ephemeral Counter"},
      {4, ""},
      {8, ""},
      {63, "Event Ingest,Points,Ephemeral Counter,Ephemeral Stat"},
  };
  for (const Case& c : cases) EXPECT_EQ(getBackendDisplayNames(c.mask), c.names) << c.mask;
}

}  // namespace
}  // namespace ZVT::Telemetry
