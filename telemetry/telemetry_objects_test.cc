/*
 * Checks what counters, stats and events hand to the router and what they keep for themselves. The
 * sending tests install a recording router for their scope, fill an object made from a record,
 * send it and then read back the hand-overs with their operation, value, fields and memory
 * category. No test here starts the module, so a send takes a router and gives it back afterwards,
 * and reference counts are expected to return to zero. The remaining tests query objects directly:
 * copies, throttles and sample rates, and the name helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <optional>
#include <functional>
#include <thread>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/memory.h"
#include "telemetry/counters.h"
#include "telemetry/events.h"
#include "telemetry/stats.h"
#include "telemetry/telemetry_router.h"
#include "telemetry/telemetry_router_test_util.h"
#include "telemetry/v2_events.h"

namespace ZVT::Telemetry {
namespace {

using testing::categoryIndex;
using testing::Handover;
using testing::RecordingRouter;
using testing::ScopedRecordingRouter;

// The null last member means the record has no throttle to point to, which reads as 10000, so
// these objects are never sampled out.
const CounterConfig kCounter{{"TestCounter", "default", nullptr}};
const StatConfig kStat{{"TestStat", "default", nullptr}};
const EventConfig<EventIngest | Points> kBoth{{"TestEvent", "default", nullptr}};
const EventConfig<Points> kPointsOnly{{"PointsEvent", "default", nullptr}};

// A field list can hold the same key twice, which a lookup by name would hide, so the matches are
// counted. Each comparison adds 0 or 1.
size_t countOf(const FieldList<std::string>& fields, std::string_view name) {
  size_t n = 0;
  for (const auto& [key, value] : fields) n += key == name;
  return n;
}

uint32_t routerReferences() {
  subsysDetail::SubsystemHandleImpl* handle = IZorvatTelemetryImpl::getCurrentHandle();
  return handle != nullptr ? handle->referenceCount() : 0;
}

TEST(TelemetryObjects, ACounterSentTwiceReportsOneEachTimeWithEachApplicationFieldOnce) {
  ScopedRecordingRouter router;
  ZorvatTelemetryCounter counter(kCounter);
  counter.addField("own", int64_t{7});
  // Each callback adds 10 plus its result, so one number shows both how often and with what it
  // ran: 10 is one call with 0, 20 would be two calls, 11 one call with 1.
  int results = 0;
  counter.send([&](int result) { results += 10 + result; });
  counter.send();
  const std::vector<Handover> sent = RecordingRouter::taken();
  ASSERT_EQ(sent.size(), 2u);
  for (const Handover& h : sent) {
    EXPECT_EQ(h.operation, "counter");
    EXPECT_EQ(h.value, 1.0);
    EXPECT_EQ(countOf(h.fields.getStringFields(), "tag_application"), 1u);
    EXPECT_EQ(h.fields.findStringField("tag_application"), "Vantry");
    EXPECT_EQ(countOf(h.fields.getStringFields(), "tag_channel"), 1u);
    // Only the producer's own field is an int64, so a copy left over from the first send would
    // make this 2.
    EXPECT_EQ(h.fields.getInt64Fields().size(), 1u);
    EXPECT_EQ(h.category, categoryIndex("telemetry/counter"));
  }
  EXPECT_EQ(results, 10) << "the callback ran once, with 0";
  // The counter itself keeps only what its producer gave it.
  EXPECT_TRUE(counter.getStringFields().empty());
  EXPECT_EQ(routerReferences(), 0u);
  EXPECT_EQ(RecordingRouter::created(), 2) << "no reference held: one router per send";
}

TEST(TelemetryObjects, AStatWithTwoSamplesReachesTheRouterAsAHistogram) {
  ScopedRecordingRouter router;
  ZorvatTelemetryStat stat(kStat);
  stat.addSample(2);
  stat.addSample(20);
  stat.send();
  const std::vector<Handover> sent = RecordingRouter::taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].operation, "stat");
  EXPECT_EQ(sent[0].valueKind, 2);
  // The sum of the samples, 2 + 20.
  EXPECT_EQ(sent[0].value, 22);
  ASSERT_EQ(sent[0].counts.size(), 545u);
  // A slot is the offset plus the bucket index. Zero has index -1 and slot 271, so the offset is
  // 272, the 545 slots cover indexes -272 to 272, and the two samples sit at indexes 79 and 97.
  for (int i = 0; i < 545; ++i) EXPECT_EQ(sent[0].counts[i], (i == 351 || i == 369) ? 1 : 0) << i;
  EXPECT_EQ(sent[0].category, categoryIndex("telemetry/stat"));
}

TEST(TelemetryObjects, StatValuesAndSamples) {
  ZorvatTelemetryStat stat(kStat);
  stat.setValue(3);
  stat.setValue(5);
  EXPECT_EQ(stat.getValueKind(), ZorvatTelemetryStat::kSingleValue);
  EXPECT_EQ(stat.getValue(), 5);
  // The first sample turns the stat into a histogram and takes the single value along: the 5 gets
  // a bucket of its own, and the sum stays 5 + 0.
  stat.addSample(0);
  EXPECT_EQ(stat.getValueKind(), ZorvatTelemetryStat::kHistogram);
  EXPECT_EQ(stat.getBucketCounts()[271], 1) << "0 has bucket index -1";
  EXPECT_EQ(stat.getBucketCounts()[stat.kBucketOffset + histogramBucketIndex(5)], 1);

  FLog::testing::LogCapture capture;
  stat.setValue(4);
  EXPECT_EQ(stat.getValue(), 5) << "the sum of the samples stays";
  EXPECT_TRUE(capture.contains(
      "[FLog::ZorvatTelemetry] Called setValue when histogram is already bucketing"));
  stat.addSample(std::nan(""));
  stat.setValue(std::nan(""));
  // One line from addSample and one from setValue, which reports NaN even though the stat is
  // already bucketing. A NaN let into the sum would make every later sum NaN.
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] Ignoring NaN"), 2u);
  EXPECT_EQ(stat.getValue(), 5);

  ZorvatTelemetryStat copy(stat);
  copy.addSample(1000);
  // The copy owns its bucket counts, so a sample added to it leaves the original's slot at 0.
  EXPECT_EQ(stat.getBucketCounts()[stat.kBucketOffset + histogramBucketIndex(1000)], 0);
  EXPECT_EQ(copy.getBucketCounts()[stat.kBucketOffset + histogramBucketIndex(1000)], 1);
}

TEST(TelemetryObjects, EveryCallbackIsCalledOnce) {
  ScopedRecordingRouter router;
  FLog::testing::LogCapture capture;
  struct Case {
    const char* what;
    bool disabled;
    bool withValue;
    int expected;
  };
  const Case cases[] = {
      {"sent stat", false, true, kTelemetrySent},
      {"empty stat", false, false, kTelemetryFailed},
      {"disabled", true, true, kTelemetryThrottled},
  };
  for (const Case& c : cases) {
    // Telemetry is switched off before the sends, so the callbacks have to be answered without a
    // hand-over to the router.
    if (c.disabled) disableTelemetry();
    ZorvatTelemetryStat stat(kStat);
    if (c.withValue) stat.setValue(1);
    std::vector<int> results;
    stat.send([&](int result) { results.push_back(result); });
    ZorvatTelemetryCounter counter(kCounter);
    counter.send([&](int result) { results.push_back(result); });
    // Comes before the assertion, because a failing ASSERT leaves the test at once and would keep
    // telemetry disabled for the tests after it.
    enableTelemetry();
    // One result from the stat and one from the counter. A callback that was dropped or called
    // twice changes the size.
    ASSERT_EQ(results.size(), 2u) << c.what;
    EXPECT_EQ(results[0], c.expected) << c.what;
  }
  // Only the middle case sends a stat without a value, so the line appears once over the whole
  // table.
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] Histogram (TestStat) values not valid "
                          "(count == 0)"),
            1u);
}

TEST(TelemetryObjects, AnEventForBothBackendsGoesToPointsFirstWithoutWellKnownFields) {
  ScopedRecordingRouter router;
  ZorvatTelemetryEvent event(kBoth);
  event.addField("own", "value");
  std::vector<std::string> order;
  event.setPointsCallback([&](int) { order.push_back("points"); });
  event.setEventIngestCallback([&](int) { order.push_back("ingest"); });
  event.send();
  event.send();
  const std::vector<Handover> sent = RecordingRouter::taken();
  // Two sends over two backends each, in the order point, ingest, point, ingest.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].operation, "point");
  EXPECT_EQ(sent[1].operation, "eventIngest");
  EXPECT_EQ(sent[0].fields.findStringField("tag.application"), std::nullopt);
  // The single string field is the producer's own, so nothing was added for Points.
  EXPECT_EQ(sent[0].fields.getStringFields().size(), 1u);
  // Index 3 belongs to the second send and would show a field twice if the first send had left its
  // additions in the event.
  for (const Handover& h : {sent[1], sent[3]}) {
    EXPECT_EQ(countOf(h.fields.getStringFields(), "tag.application"), 1u);
    EXPECT_EQ(h.fields.findStringField("label.engineversion"), "0.748.0.7481526");
    // The multiplier is 10000 divided by the throttle, and a null throttle reads as 10000, giving
    // 1.
    EXPECT_EQ(h.fields.findDoubleField("label.mult"), 1.0);
    EXPECT_EQ(h.fields.findStringField("sessionid"), std::string(getTelemetrySessionId()));
    EXPECT_EQ(h.category, categoryIndex("telemetry/event"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"points", "ingest"})) << "the first send took them";
  EXPECT_TRUE(event.getStringFields().size() == 1);
}

TEST(TelemetryObjects, EventCallbacksAndCopies) {
  ZorvatTelemetryEvent event(kPointsOnly);
  TelemetryCompletion callback = [](int) {};
  event.setEventIngestCallback(std::move(callback));
  // std::move is only a cast, so the callback stays usable when the setter declines it.
  EXPECT_TRUE(static_cast<bool>(callback)) << "not taken for a backend the event lacks";
  event.setPointType(4);
  event.addField("a", int64_t{1});
  // The event has only the Points backend, yet the override is stored, copied and used for the
  // multiplier below.
  event.setThrottling(EventIngest, 2500);
  ZorvatTelemetryEvent copy(event);
  EXPECT_EQ(copy.getPointType(), 4);
  EXPECT_EQ(copy.findInt64Field("a"), 1);
  EXPECT_EQ(copy.getThrottling(EventIngest), 2500);
  copy.addWellKnownFields();
  // 10000 / 2500 = 4: each event that gets through represents four.
  EXPECT_EQ(copy.findDoubleField("label.mult"), 4.0);
  EXPECT_EQ(copy.findInt64Field("tag.serverPartitionId"), std::nullopt) << "unset";
  // One shared bit is enough: the event has only Points, and the mask asks for either.
  EXPECT_TRUE(event.isBackendEnabled(EventIngest | Points));
}

// Every member of a telemetry object, made or copied, is charged to the
// fields category, and the caller's category is back afterwards, also when
// two hooked bases (the common part and the fields) nest in one object.
TEST(TelemetryObjects, MadeAndCopiedMembersAreChargedToTheFieldsCategory) {
  static const uint32_t caller = Memory::registerCategory("test/telemetry_objects", 0);
  ASSERT_NE(caller, 0u);
  const uint32_t fields = fieldsContainerCategory();
  const std::string longText(200, 'x');  // beyond a string's inline buffer
  ZorvatTelemetryEvent event(kBoth);
  for (int i = 0; i < 8; ++i) event.addField("text" + std::to_string(i), longText);
  event.setName(longText);

  // Runs the work with the test's own category current and returns the heap allocations charged to
  // it and to the fields category. The std::function is built before the counts are reset, so its
  // own storage is not counted.
  const auto charged = [&](const std::function<void()>& work) {
    Memory::resetCategoryAllocationCount(caller, Memory::kMemoryTypeHeap);
    Memory::resetCategoryAllocationCount(fields, Memory::kMemoryTypeHeap);
    const Memory::CategoryScope scope(caller);
    work();
    EXPECT_EQ(Memory::getCurrentCategory(), caller) << "the caller's category came back";
    return std::make_pair(Memory::getCategoryAllocationCount(caller, Memory::kMemoryTypeHeap),
                          Memory::getCategoryAllocationCount(fields, Memory::kMemoryTypeHeap));
  };
  // The optional holds the object in place, so emplace itself takes nothing from the heap and only
  // the members' allocations are measured.
  std::optional<ZorvatTelemetryEvent> copy;
  const auto [toCaller, toFields] = charged([&] { copy.emplace(event); });
  EXPECT_EQ(toCaller, 0u);
  // Eight long fields and the long name make nine. It is a lower bound because the lists need
  // storage as well.
  EXPECT_GE(toFields, 9u) << "the name and each long field";
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->findStringField("text7"), longText);
  EXPECT_EQ(copy->name(), longText);

  FieldsContainer container;
  container.addField("text", longText);
  std::optional<FieldsContainer> containerCopy;
  const auto [alsoToCaller, alsoToFields] = charged([&] { containerCopy.emplace(container); });
  EXPECT_EQ(alsoToCaller, 0u);
  EXPECT_GE(alsoToFields, 1u);
  // Made after a copy, an object still finds the caller's category again.
  const auto [afterToCaller, afterToFields] = charged([&] { ZorvatTelemetryEvent fresh(kBoth); });
  EXPECT_EQ(afterToCaller, 0u);
  (void)afterToFields;
}

TEST(TelemetryObjects, TheHandleCountsBackToZeroAndTwoConcurrentSendsShareOneRouter) {
  ScopedRecordingRouter router;
  EXPECT_EQ(IZorvatTelemetryImpl::tryGet().get(), nullptr);
  std::atomic<int> inside{0};
  // Each hand-over waits (bounded) for the other: both are inside one router.
  RecordingRouter::onCounter() = [&] {
    inside.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline makes the test fail instead of hang if the second send never arrives.
    while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread a([] { ZorvatTelemetryCounter(kCounter).send(); });
  std::thread b([] { ZorvatTelemetryCounter(kCounter).send(); });
  a.join();
  b.join();
  EXPECT_EQ(inside.load(), 2);
  // The first send still holds its router while it waits in the hook, so the second finds that one
  // and does not create another.
  EXPECT_EQ(RecordingRouter::created(), 1);
  EXPECT_EQ(routerReferences(), 0u);
  EXPECT_EQ(IZorvatTelemetryImpl::tryGet().get(), nullptr);
}

TEST(TelemetryObjectsDeathTest, OneReleaseTooManyIsFatal) {
  // This style runs the test binary afresh for the child process, which suits a program whose
  // other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The router is made inside the statement, so only the child's count is damaged. The handle does
  // not know that its reference was given back by hand, so its reset releases a second time and
  // takes the count below zero.
  EXPECT_DEATH(
      {
        ScopedRecordingRouter router;
        TelemetryRouterHandle handle = IZorvatTelemetryImpl::get();
        handle.handle()->release();
        handle.reset();
      },
      "Reference count corrupt or negative");
}

TEST(TelemetryObjects, EphemeralCounterIsCountedUnderItsChangedName) {
  ScopedRecordingRouter router;
  ZorvatTelemetryEphemeralCounter counter(EphemeralCounterConfig{{"Crash", "label", nullptr}});
  // getName returns a copy, so building the new name from it does not touch the string being
  // replaced.
  counter.setName(counter.getName() + "-Tainted");
  counter.value = 3;
  counter.send();
  const std::vector<Handover> sent = RecordingRouter::taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "Crash-Tainted");
  EXPECT_EQ(sent[0].value, 3);
}

// --- Throttles and sample rates ----------------------------------------------------

TEST(TelemetryThrottles, OverridesAndSampleRates) {
  FLog::testing::LogCapture capture;
  ZorvatTelemetryEvent event(kBoth);
  // Counter and Stat are not backends of this event, and asking for them still gives the default.
  for (uint32_t backend : {EventIngest, Points, Counter, Stat})
    EXPECT_EQ(event.getThrottling(backend), 10000) << "a null throttle lets all through";
  event.setThrottling(EventIngest, 2500);
  EXPECT_EQ(event.getThrottling(EventIngest), 2500);
  EXPECT_EQ(event.getThrottling(Points), 10000);
  // A mask that covers both backends reports the override although only one of the two has it.
  EXPECT_EQ(event.getThrottling(EventIngest | Points), 2500);
  event.setThrottling(EventIngest | Points, 500);
  EXPECT_EQ(event.getThrottling(EventIngest), 500);
  EXPECT_EQ(event.getThrottling(Points), 500);

  // The objects keep this address and not the number, so the variable has to outlive both of them.
  int32_t recordThrottle = 4000;
  ZorvatTelemetryCounter counter(CounterConfig{{"C", "default", &recordThrottle}});
  ZorvatTelemetryStat stat(StatConfig{{"S", "default", &recordThrottle}});
  struct Case {
    bool sampling;
    double counterRate;
    double statRate;
    int32_t statThrottle;
  };
  // Without metric sampling a counter or stat override changes nothing.
  counter.setThrottling(Counter, 2500);
  stat.setThrottling(Stat, 15);
  // The rate is the throttle over 10000: 4000 gives 0.4, where the ignored override would have
  // given 0.25.
  EXPECT_EQ(counter.getSampleRate(Counter), 0.4);
  EXPECT_EQ(stat.getThrottling(Stat), 4000);
  recordThrottle = 5000;
  EXPECT_EQ(counter.getSampleRate(Counter), 0.5) << "read through the pointer at every query";

  // Turning the flag on is not enough, as it counts as off until the flags are loaded.
  Flag::setFlagsLoaded();
  FLog::testing::ScopedFlag sampling(FFlag::ZorvatTelemetryMetricSampling, true);
  // The same call as before, now honoured because metric sampling is on.
  stat.setThrottling(Stat, 15);
  counter.setThrottling(Stat, 15);
  EXPECT_EQ(stat.getThrottling(Stat), 15);
  // 15 / 10000 = 0.0015.
  EXPECT_DOUBLE_EQ(stat.getSampleRate(Stat), 0.0015);
  EXPECT_EQ(counter.getThrottling(Stat), 5000) << "backend 8 is not the counter's";
  EXPECT_EQ(capture.count("Invalid telemetry sample rate"), 0u);

  struct Bad {
    int32_t throttle;
    double rate;
  };
  // 12000 gives 1.2 and is cut to 1, -5 gives -0.0005 and is raised to 0. Both come from the
  // record, so the counter's override of 2500, made while sampling was off, was not kept for
  // later.
  for (const Bad& bad : {Bad{12000, 1.0}, Bad{-5, 0.0}}) {
    // Clearing per case ties the one expected line to this rate.
    capture.clear();
    recordThrottle = bad.throttle;
    EXPECT_EQ(counter.getSampleRate(Counter), bad.rate) << bad.throttle;
    EXPECT_EQ(capture.count("[FLog::ZorvatTelemetry] Invalid telemetry sample rate for 'C'"), 1u)
        << bad.throttle;
  }
}

TEST(TelemetryNames, ValidNamesAndDisplayNames) {
  EXPECT_FALSE(isValidTelemetryName(""));
  EXPECT_FALSE(isValidTelemetryName("1abc"));
  EXPECT_FALSE(isValidTelemetryName("a b"));
  EXPECT_TRUE(isValidTelemetryName("a1-._Z"));
  EXPECT_EQ(getBackendDisplayNames(3), "Event Ingest,Points");
  EXPECT_EQ(getBackendDisplayNames(18), "Points,Ephemeral Counter");
  EXPECT_EQ(getBackendDisplayNames(4), "");
  EXPECT_EQ(getBackendDisplayNames(63), "Event Ingest,Points,Ephemeral Counter,Ephemeral Stat");
  EXPECT_STREQ(getRamTierName(0), "invalid");
  // The tiers count 1000 MB to the GB, so 1999 is still below 2 GB and 2000 is not.
  EXPECT_STREQ(getRamTierName(1999), "< 2GB");
  EXPECT_STREQ(getRamTierName(2000), "2 - 3 GB");
  EXPECT_STREQ(getRamTierName(8000), ">= 8GB");
  EXPECT_STREQ(getDeviceTierName(0), "invalid");
  EXPECT_STREQ(getDeviceTierName(1), "High");
}

TEST(NameLists, WholePiecesMatchAndNeverTheEmptyName) {
  struct Case {
    const char* list;
    const char* name;
    bool listed;
  };
  // "abc" shows that a prefix is no match, and "a, b" that the piece is " b" with its space. The
  // lists with an empty piece show that an empty name still finds nothing.
  const Case cases[] = {
      {"a,b,c", "b", true}, {"a,b,c", "c", true}, {"abc", "ab", false},
      {"a, b", "b", false}, {"", "", false},      {"a,,b", "", false},
      {"a,", "", false},    {"", "a", false},     {"Event_1", "Event_1", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isNameInList(c.list, c.name), c.listed) << '"' << c.list << "\" / \"" << c.name;
}

}  // namespace
}  // namespace ZVT::Telemetry
