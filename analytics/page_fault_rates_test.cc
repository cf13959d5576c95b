/*
 * Drives the page-fault rate runs with set clock and count values and checks which stats reach a
 * recording telemetry factory, and with what value. The fixture swaps the process-wide sources for
 * ones that read the g_ atomics, so a test stores its figures there and then calls
 * updatePageFaultRates. The rate state outlives a test, which is why it is emptied around each one
 * and before each case of the table. One test goes back to the process's own sources and touches
 * fresh pages; its bounds come from measured time and counts instead of exact figures.
 */
#include "analytics/page_fault_rates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/fresh_pages_test_util.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/system_util.h"
#include "base/runtime/time.h"

namespace ZVT::Memory {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Log::testing::RecordingFactory;
using Log::testing::SentRecord;

// The figures the driven sources give.
std::atomic<double> g_now{0};
std::atomic<uint64_t> g_total{0};
std::atomic<uint64_t> g_major{0};

// PageFaultSources holds plain function pointers, so these lambdas can capture nothing and the
// figures have to be globals.
const PageFaultSources kDriven{[] { return g_now.load(); }, [] { return g_total.load(); },
                               [] { return g_major.load(); }};

// For one test: the driven sources (or the process's), an empty state, a
// recording factory; all put back at the end.
class PageFaultRatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset goes with the swap: a reading left from other sources would otherwise be compared
    // with the driven figures, and its lastRun with the driven clock.
    saved_ = setPageFaultSources(kDriven);
    resetPageFaultRates();
    factory_ = RecordingFactory::install();
  }
  void TearDown() override {
    Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
    // The readings taken from the driven figures go too, so the next run on the restored sources
    // only reads.
    setPageFaultSources(saved_);
    resetPageFaultRates();
  }

  PageFaultSources saved_{};
  std::shared_ptr<RecordingFactory> factory_;
};

// One run at `now` seconds with the two counts, and the rates it must send
// (nothing: no stat of that name).
struct Step {
  double now;
  uint64_t total;
  uint64_t major;
  // Empty means that no stat may be sent, which differs from 0.0: a stat sent with the value zero.
  std::optional<double> totalRate;
  std::optional<double> majorRate;
};

struct Case {
  const char* name;
  int intervalMs;
  std::vector<Step> steps;
};

TEST_F(PageFaultRatesTest, RunsSendTheRatesOfCountsThatGrewSinceTheLastRunThatPassed) {
  // In the second case the run at 100.5 is 500 ms after the last one, below 1000, and returns
  // before it reads the counts, so 9999 and 99 are never kept. The run at 104 then gives (5000 -
  // 1000) / 4 = 1000 and (30 - 10) / 4 = 5. With interval 0 the second run at 100 does pass and
  // stores 20 and 2, though it sends nothing, so the run at 101 gives (30 - 20) / 1 = 10.
  const Case cases[] = {
      {"the first run only reads; the next sends",
       1000,
       {{100, 1000, 10, {}, {}}, {102, 3000, 14, 1000.0, 2.0}}},
      {"a run 0.5 s after the last one does nothing; the rate spans both",
       1000,
       {{100, 1000, 10, {}, {}}, {100.5, 9999, 99, {}, {}}, {104, 5000, 30, 1000.0, 5.0}}},
      {"a count that went down sends nothing and becomes the reading",
       1000,
       {{100, 5000, 50, {}, {}},
        {101, 100, 60, {}, 10.0},
        {103, 300, 20, 100.0, {}},
        {105, 700, 24, 200.0, 2.0}}},
      {"a longer interval holds the runs within it back",
       5000,
       {{100, 0, 0, {}, {}}, {104, 400, 4, {}, {}}, {110, 1000, 10, 100.0, 1.0}}},
      {"no time passed: nothing, even with no interval",
       0,
       {{100, 10, 1, {}, {}}, {100, 20, 2, {}, {}}, {101, 30, 3, 10.0, 1.0}}},
      {"the clock stepping back stops the run",
       1000,
       {{100, 10, 1, {}, {}}, {50, 20, 2, {}, {}}, {102, 30, 3, 10.0, 1.0}}},
      {"unchanged counts send a rate of 0", 1000, {{100, 10, 1, {}, {}}, {102, 10, 1, 0.0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its clock at 100, earlier than the case before it ended. Without the reset
    // its first step would count as the clock stepping back and would not be read.
    resetPageFaultRates();
    ScopedInt interval(DFInt::MemoryPageFaultsReportIntervalMs, c.intervalMs);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // The factory keeps the records of all steps, so only those past this index belong to the
      // step.
      const size_t before = factory_->sent().size();
      g_now = step.now;
      g_total = step.total;
      g_major = step.major;
      updatePageFaultRates();
      const std::vector<SentRecord> sent = factory_->sent();
      std::vector<SentRecord> now(sent.begin() + before, sent.end());
      size_t expected = 0;
      // The records are matched by name, so the order in which the two stats are sent is left
      // open.
      for (const auto& [name, rate] : {std::pair{"MemoryTotalPageFaults", step.totalRate},
                                       std::pair{"MemoryMajorPageFaults", step.majorRate}}) {
        std::vector<const SentRecord*> named;
        for (const SentRecord& r : now)
          if (r.name == name) named.push_back(&r);
        if (!rate) {
          EXPECT_TRUE(named.empty()) << name;
          continue;
        }
        ++expected;
        ASSERT_EQ(named.size(), 1u) << name;
        EXPECT_TRUE(named[0]->isStat);
        EXPECT_DOUBLE_EQ(named[0]->value, *rate) << name;
      }
      // Catches a stat of any other name, which the two lookups by name would miss.
      EXPECT_EQ(now.size(), expected);
    }
  }
}

TEST_F(PageFaultRatesTest, TheFlagsAddTheUniverseAndPlaceIdFields) {
  struct FieldCase {
    bool universe;
    bool place;
  };
  for (const FieldCase c :
       {FieldCase{false, false}, FieldCase{true, false}, FieldCase{false, true}, {true, true}}) {
    SCOPED_TRACE(std::to_string(c.universe) + std::to_string(c.place));
    ScopedFlag universe(DFFlag::MemoryPageFaultsIncludeUniverseId, c.universe);
    ScopedFlag place(DFFlag::MemoryPageFaultsIncludePlaceId, c.place);
    const size_t before = factory_->sent().size();
    // Called directly, so one call gives one stat without the two runs that a rate needs.
    reportPageFaultStat(kMemoryMajorPageFaultsStat, 2.5);
    const std::vector<SentRecord> sent = factory_->sent();
    ASSERT_EQ(sent.size(), before + 1);
    const SentRecord& stat = sent.back();
    EXPECT_EQ(stat.name, "MemoryMajorPageFaults");
    EXPECT_EQ(stat.value, 2.5);
    EXPECT_EQ(stat.field("universeid") != nullptr, c.universe);
    // The place id comes from the context: the field is asked with an
    // empty text.
    EXPECT_EQ(stat.field("placeid") != nullptr, c.place);
    if (c.place) {
      EXPECT_EQ(stat.get<std::string>("placeid"), "");
    }
    // The bools count as 0 or 1, so both flags together allow two fields and no more.
    EXPECT_EQ(stat.fields.size(), size_t{c.universe} + size_t{c.place});
  }
}

TEST_F(PageFaultRatesTest, WithoutAFactoryNothingIsSentAndTheReadingStillMoves) {
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
  // g_major is not set here: it stays the same over the three runs, and the lookup by name below
  // leaves its stat out.
  g_now = 100;
  g_total = 10;
  updatePageFaultRates();
  g_now = 102;
  g_total = 30;
  updatePageFaultRates();  // no stat can be made: skipped
  factory_ = RecordingFactory::install();
  g_now = 104;
  g_total = 70;
  updatePageFaultRates();
  // The third run gives (70 - 30) / 2 = 20. Had the second run left the state alone for want of a
  // stat, the result would be (70 - 10) / 4 = 15.
  const std::vector<SentRecord> sent = factory_->sent("MemoryTotalPageFaults");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(sent[0].value, 20.0) << "from the reading of the run that sent nothing";
}

TEST_F(PageFaultRatesTest, FreshPagesTouchedBetweenTwoRunsShowInTheProcessRate) {
  // Replaces the driven sources from SetUp. The returned ones are dropped, since TearDown restores
  // from saved_.
  setPageFaultSources(processPageFaultSources());
  resetPageFaultRates();
  ScopedInt interval(DFInt::MemoryPageFaultsReportIntervalMs, 1);
  constexpr size_t kPages = 10000;
  // The process's clock starts at its first reading: wait out the interval
  // since its zero, so that the first run passes.
  (void)Time::nowPrecise();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Before the first run's reading: the time between the runs is within.
  const auto opened = std::chrono::steady_clock::now();
  updatePageFaultRates();
  // Both direct readings lie between the two runs, so the faults they show are part of what the
  // second run counts. They prove that the touches did fault before the rate is judged.
  const uint64_t faultsBefore = SystemUtil::getPageFaults();
  testing::FreshPages pages(kPages);
  ASSERT_TRUE(pages.ok());
  pages.touch();
  const uint64_t faultsAfter = SystemUtil::getPageFaults();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  updatePageFaultRates();
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  EXPECT_GE(faultsAfter - faultsBefore, kPages);

  const std::vector<SentRecord> total = factory_->sent("MemoryTotalPageFaults");
  const std::vector<SentRecord> major = factory_->sent("MemoryMajorPageFaults");
  // The first run has no previous reading, so one stat of each name comes from the second. The
  // major one is sent even if no major fault happened, with the value 0.
  ASSERT_EQ(total.size(), 1u);
  ASSERT_EQ(major.size(), 1u);
  // At least the touched pages over at most the time between the runs.
  EXPECT_GE(total[0].value, static_cast<double>(kPages) / spent);
  EXPECT_GE(major[0].value, 0.0);
  EXPECT_LE(major[0].value, total[0].value);
}

}  // namespace
}  // namespace ZVT::Memory
