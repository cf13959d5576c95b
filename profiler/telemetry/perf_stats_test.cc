/*
 * Tests the path from a report's event to the stats sent from it, along with helpers that fill and
 * number such reports and the frame statistics behind them. The stat tests write fields into a
 * readable event, call sendPerfDataStats and inspect what a recording factory caught. The
 * scheduler tests feed raw counter blocks in pairs, since rates come from the difference between
 * two samples, and the last test checks which keys the builder writes.
 */
#include "profiler/telemetry/perf_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "analytics/profile_telemetry_record.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "profiler/telemetry/data_collectors.h"
#include "profiler/telemetry/frame_statistics.h"
#include "profiler/telemetry/perf_sampling.h"
#include "profiler/telemetry/telemetry_data.h"
#include "profiler/telemetry/telemetry_test_util.h"

namespace ZVT::Profiler {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// The 64-bit type matters: 64 * kGiB is 2 to the 36th, which 32 bits cannot hold.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Pairs the last byte below each boundary with the boundary itself, where the group changes.
TEST(PerfDataStats, MemoryGroups) {
  const struct {
    uint64_t bytes;
    const char* group;
  } cases[] = {
      {0, "-2G"},          {2 * kGiB - 1, "-2G"},   {2 * kGiB, "2G-4G"},  {4 * kGiB - 1, "2G-4G"},
      {4 * kGiB, "4G-8G"}, {8 * kGiB - 1, "4G-8G"}, {8 * kGiB, "Over8G"}, {64 * kGiB, "Over8G"},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryGroupOf(c.bytes), c.group) << c.bytes;
}

// Events of the telemetry module (whose fields can be read back), stats of
// the recording factory.
class PerfDataStatsTest : public ::testing::Test {
 protected:
  // The recording factory is already installed when this body runs, so the slots read here are its
  // own. Replacing bothEvent alone leaves the stats recorded while events come from the telemetry
  // module.
  PerfDataStatsTest() {
    Telemetry::TelemetryFactorySlots slots = Telemetry::ZorvatTelemetryFactory::getSlots();
    slots.bothEvent = testing::telemetryModuleCreators().bothEvent;
    Telemetry::ZorvatTelemetryFactory::setSlots(std::move(slots));
  }
  ~PerfDataStatsTest() override { Telemetry::ZorvatTelemetryFactory::setSlots(saved_); }
  std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event() {
    return Telemetry::ZorvatTelemetryFactory::create(
        Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>{
            {"perfdata", "ProfileTelemetryScope", nullptr}});
  }
  // Must stay declared before factory_: members are initialized in order of declaration, and after
  // the install this would save the recording slots, which the destructor would then put back as
  // the originals.
  const Telemetry::TelemetryFactorySlots saved_ = Telemetry::ZorvatTelemetryFactory::getSlots();
  std::shared_ptr<Log::testing::RecordingFactory> factory_ =
      Log::testing::RecordingFactory::install();
};

// Four of the 26 table fields are present and two of them are in range, so two stats are expected.
// They arrive in table order: stepAnimation is the first row and GC the last.
TEST_F(PerfDataStatsTest, CategoryStatsKeepTheirRange) {
  ScopedFlag grouping(DFFlag::PerfDataCategoryGrouping, true);
  ScopedInt valueMax(DFInt::PerfDataValueMax, 100);
  auto e = event();
  e->addField("memory/os/total", 4 * kGiB, 1);
  e->addField("prof/Physics/stepAnimation", 100.0, 1);  // at the maximum: sent
  e->addField("prof/Physics/stepHumanoid", 100.5, 1);   // above: not sent
  e->addField("prof/Physics/stepIK", -1.0, 1);          // negative: not sent
  e->addField("prof/Script/GC", 0.0, 1);
  sendPerfDataStats(*e);
  const auto stats = factory_->sent("PerfDataStat");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].value, 100.0);
  EXPECT_EQ(stats[0].get<std::string>("category"), "animation");
  EXPECT_EQ(stats[0].get<std::string>("sub_category"), "prof-Physics-stepAnimation");
  EXPECT_EQ(stats[0].get<std::string>("memory_group"), "4G-8G");
  EXPECT_EQ(stats[1].get<std::string>("sub_category"), "prof-Script-GC");
  EXPECT_TRUE(factory_->sent("PerfDataMetric").empty());
}

// Grouping is not set here, so the test relies on that flag being off. The maximum of 1 would stop
// both 5.0 and -2.0 if it applied to metric stats. The same event is sent twice, first without and
// then with the memory total, so that field alone makes the difference.
TEST_F(PerfDataStatsTest, MetricStatsWithoutGroupingAndNothingWithoutMemory) {
  ScopedInt valueMax(DFInt::PerfDataValueMax, 1);
  auto e = event();
  e->addField("prof/total/scripts", 5.0, 1);
  e->addField("prof/total/scripts_max", -2.0, 1);
  sendPerfDataStats(*e);
  EXPECT_TRUE(factory_->sent("PerfDataMetric").empty()) << "no total memory: no stats";
  e->addField("memory/os/total", kGiB, 1);
  sendPerfDataStats(*e);
  const auto metrics = factory_->sent("PerfDataMetric");
  ASSERT_EQ(metrics.size(), 2u) << "metric stats have no range check";
  EXPECT_EQ(metrics[0].get<std::string>("metric_name"), "prof/total/scripts");
  EXPECT_EQ(metrics[1].value, -2.0);
  EXPECT_EQ(metrics[1].get<std::string>("memory_group"), "-2G");
}

TEST_F(PerfDataStatsTest, EventCollectorWidensAndTheDiscardingOneDropsAll) {
  auto e = event();
  ZorvatTelemetryEventCollector collector(e);
  // Widening has to keep the value: -1 stays -1 in 64 bits, and the largest unsigned 32-bit number
  // must not turn negative.
  collector.writeInt32("i32", -1);
  collector.writeUInt32("u32", 4294967295u);
  collector.writeText("text", "view");
  // A null pointer is stored as an empty string, so the field exists and can be read back.
  collector.writeCString("cstring", nullptr);
  EXPECT_EQ(e->findInt64Field("i32"), -1);
  EXPECT_EQ(e->findUInt64Field("u32"), 4294967295u);
  EXPECT_EQ(e->findStringField("text"), "view");
  EXPECT_EQ(e->findStringField("cstring"), "");
  IDataCollector& discarding = discardingCollector();
  discarding.writeDouble("x", 1.0);
  discarding.writeText("y", "z");
  EXPECT_EQ(&discarding, &discardingCollector());
}

// The suffix goes only when everything before it is digits: "12i" becomes "12", but "1.5i", "x2u"
// and a lone "i" stay whole. The event counter returns the number before counting up, and a new
// session id begins at 0.
TEST(PerfDataReport, PointFieldSuffixAndEventCounter) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"12i", "12"},  {"7u", "7"},  {"1.5i", "1.5i"}, {"i", "i"},
               {"x2u", "x2u"}, {"42", "42"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(stripPointFieldTypeSuffix(c.in), c.out) << c.in;
  EXPECT_EQ(nextPerfDataEventCounter("session-a"), 0u);
  EXPECT_EQ(nextPerfDataEventCounter("session-a"), 1u);
  EXPECT_EQ(nextPerfDataEventCounter("session-b"), 0u);
}

// Two raw statistics blocks a second apart, as the task scheduler gives them.
struct SchedulerSample {
  // Starts at zero, so a word that a test leaves alone shows no change between two samples.
  uint64_t words[SchedulerStatisticsBlock::kWords] = {};
};

// Work rises by 1000 in one second, which is 250 per worker for four workers and 1000 for one.
// With no workers the division has no finite result; the NaN in the table merely marks that case,
// in which the digest must stay empty.
TEST(FrameStatistics, SchedulerValuesFromTwoBlocks) {
  const struct {
    int32_t workers;
    double work;  // expected mean of the work digest
  } cases[] = {{4, 250.0}, {1, 1000.0}, {0, std::numeric_limits<double>::quiet_NaN()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    SchedulerStatisticsBlock block;
    SchedulerSample first, second;
    first.words[0] = 1000;
    second.words[0] = 2000;  // work: 1000 a second over the workers
    second.words[4] = 500;   // tasks
    second.words[11] = 77;   // object: the current value
    second.words[738] = 30;  // conditions created
    second.words[745] = 10;  // conditions deleted
    second.words[752] = 3;   // alive stacks of 64 KiB
    // Delay histogram bucket 2: 4 more waits summing 40 more.
    first.words[17 + 3 * 2] = 6;
    // A bucket takes three words from word 17 on, so bucket 2 begins at word 23 with its count,
    // followed by its sum. The differences 10 - 6 = 4 and 100 - 60 = 40 give the mean 10 and the
    // weight 4 expected of digest 16.
    first.words[17 + 3 * 2 + 1] = 60;
    second.words[17 + 3 * 2] = 10;
    second.words[17 + 3 * 2 + 1] = 100;
    // Stamps are in microseconds, so the two calls lie one second apart and differences equal
    // rates per second. This first call has nothing to subtract from and just leaves its words for
    // the next.
    addSchedulerSample(block, first.words, 1000000, c.workers);
    EXPECT_EQ(block.digests[0]->getTotalWeight(), 0.0) << "the first sample only stores";
    addSchedulerSample(block, second.words, 2000000, c.workers);
    EXPECT_EQ(block.workerCount, c.workers);
    if (std::isnan(c.work)) {
      EXPECT_EQ(block.digests[0]->getTotalWeight(), 0.0) << "a non-finite rate is rejected";
    } else {
      EXPECT_DOUBLE_EQ(block.digests[0]->getMean(), c.work);
      EXPECT_DOUBLE_EQ(block.digests[3]->getMean(), 500.0 / c.workers);
    }
    // The values that do not divide by the workers are there in every case.
    EXPECT_DOUBLE_EQ(block.digests[10]->getMean(), 77.0);
    EXPECT_DOUBLE_EQ(block.digests[16]->getMean(), 10.0);
    EXPECT_DOUBLE_EQ(block.digests[16]->getTotalWeight(), 4.0);
    EXPECT_DOUBLE_EQ(block.digests[18]->getMean(), 3.0);
    EXPECT_DOUBLE_EQ(block.digests[22]->getMean(), 30.0) << "created per second";
    EXPECT_DOUBLE_EQ(block.digests[29]->getMean(), 10.0) << "deleted per second";
    // The count alive is the created total less the deleted one, 30 - 10 = 20.
    EXPECT_DOUBLE_EQ(block.digests[36]->getMean(), 20.0) << "alive";
  }
  // Equal stamps divide by a microsecond.
  SchedulerStatisticsBlock block;
  SchedulerSample a, b;
  b.words[738] = 1;
  addSchedulerSample(block, a.words, 5, 1);
  addSchedulerSample(block, b.words, 5, 1);
  // One condition created in an assumed microsecond is a rate of 1 / 0.000001, or a million per
  // second, where a zero interval would give no finite rate.
  EXPECT_DOUBLE_EQ(block.digests[22]->getMean(), 1000000.0);
}

TEST(FrameStatistics, BuilderKeysOfASchedulerRecord) {
  ScopedFlag tvq(DFFlag::PerfDataIncludeTvq, true);
  // Declared before the record that points to it as owner, so it is destroyed after the record.
  ProfileTelemetryDataPerfData data;
  auto record = std::make_unique<ProfileTelemetryRecord>();
  record->owner = &data;
  record->sendNow = 1;
  record->sampledIn = 1;
  GraphicsSnapshot snapshot;
  // The builder takes the mutex along with the snapshot; in the service it is the lock under which
  // getGraphicsSnapshot copies that snapshot.
  TVQ::Mutex lock("GfxQualityFpsGuard");
  buildFrameStatistics(*record, snapshot, lock);
  size_t tvqKeys = 0;
  // Adding a bool counts 1 per match. Only doubles are counted, so the signed "tvq/workers" is not
  // among the 79.
  for (const auto& v : record->doubles()) tvqKeys += std::string_view(v.name).starts_with("tvq/");
  EXPECT_EQ(tvqKeys, 79u);
  EXPECT_TRUE(record->findDouble("tvq/alive_thread_max"));
  // Deleted threads have no maximum key, unlike threads alive. No frames were fed in, so these
  // checks concern which keys exist and not their values.
  EXPECT_FALSE(record->findDouble("tvq/deleted_thread_max"));
  EXPECT_TRUE(record->findSigned("tvq/workers"));
  EXPECT_TRUE(record->findDouble("agg/frametime_jitter_1_p50"));
  EXPECT_FALSE(record->findDouble("agg/frametime_ms_p99"));
}

}  // namespace
}  // namespace ZVT::Profiler
