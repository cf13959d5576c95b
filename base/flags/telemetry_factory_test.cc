/*
 * Checks how ZorvatTelemetryFactory turns event, stat and counter configs into records, with and
 * without a factory callback. The callback is state the tests share, so each test first sets the
 * state it needs and ends with the callback cleared. With a recording factory installed, records
 * are created, filled and sent, and the tests then read them back from that factory.
 */
#include "base/flags/telemetry_factory.h"

#include <gtest/gtest.h>

#include "base/flags/flags_test_util.h"
#include "base/flags/flog.h"
#include "base/flags/log_test_util.h"

namespace ZVT::Telemetry {
namespace {

// The backend set is a template argument, so create() learns it from the config's type; the record
// sent later must carry the same two bits.
const EventConfig<EventIngest | Points> kEvent{{"TestEvent", "default", nullptr}};
const StatConfig kStat{{"TestStat", "default", nullptr}};
const CounterConfig kCounter{{"TestCounter", "default", nullptr}};

TEST(ZorvatTelemetryFactory, WithoutACallbackCreatesNothingAndSaysSo) {
  ZorvatTelemetryFactory::setFactoryCallback(nullptr);
  FLog::testing::LogCapture capture;
  EXPECT_EQ(ZorvatTelemetryFactory::create(kEvent), nullptr);
  EXPECT_EQ(ZorvatTelemetryFactory::create(kStat), nullptr);
  EXPECT_EQ(ZorvatTelemetryFactory::create(kCounter), nullptr);
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetryFactory] create called with no factory callback "
                          "set (pre-startup or post-shutdown)"),
            3u);
  // A stand-alone container is asked for without a word.
  EXPECT_EQ(ZorvatTelemetryFactory::createFieldsContainer(), nullptr);
  // Searching for the bare prefix would also catch a differently worded message, so a count still
  // at 3 shows that createFieldsContainer logged nothing.
  EXPECT_EQ(capture.count("[FLog::ZorvatTelemetryFactory]"), 3u);
}

TEST(ZorvatTelemetryFactory, AnInstalledCallbackMakesTheRecords) {
  auto factory = Log::testing::RecordingFactory::install();
  auto event = ZorvatTelemetryFactory::create(kEvent);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->getName(), "TestEvent");
  EXPECT_TRUE(event->isBackendEnabled(EventIngest));
  EXPECT_FALSE(event->isBackendEnabled(Stat));
  event->addField("n", int64_t{-3});
  event->addField("s", "text");
  event->send();
  auto stat = ZorvatTelemetryFactory::create(kStat);
  ASSERT_NE(stat, nullptr);
  stat->setValue(2.5);
  stat->addOsFields();
  stat->send();
  const auto sent = factory->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].backends, uint32_t{EventIngest | Points});
  EXPECT_EQ(sent[0].get<int64_t>("n"), -3);
  EXPECT_EQ(sent[0].get<std::string>("s"), "text");
  EXPECT_TRUE(sent[1].isStat);
  EXPECT_EQ(sent[1].value, 2.5);
  EXPECT_NE(sent[1].field("osname"), nullptr);
  ZorvatTelemetryFactory::setFactoryCallback(nullptr);
}

TEST(ZorvatTelemetryFactory, SlotsTakenOutAndPutBackMakeTheSameRecords) {
  auto factory = Log::testing::RecordingFactory::install();
  // Held by value, so clearing the callback on the next line leaves this copy intact to be put
  // back later.
  const TelemetryFactorySlots saved = ZorvatTelemetryFactory::getSlots();
  ZorvatTelemetryFactory::setFactoryCallback(nullptr);
  EXPECT_EQ(ZorvatTelemetryFactory::create(kStat), nullptr);
  EXPECT_FALSE(ZorvatTelemetryFactory::getSlots().stat);
  ZorvatTelemetryFactory::setSlots(saved);
  auto stat = ZorvatTelemetryFactory::create(kStat);
  ASSERT_NE(stat, nullptr);
  stat->setValue(4);
  stat->send();
  // The recording factory was installed only once; the restored slots alone must lead back to it.
  const auto sent = factory->sent("TestStat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, 4);
  ZorvatTelemetryFactory::setFactoryCallback(nullptr);
}

}  // namespace
}  // namespace ZVT::Telemetry
