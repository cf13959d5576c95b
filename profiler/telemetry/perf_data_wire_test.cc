// The performance report as the ingestion service receives it: made through
// the telemetry module's own creators, sent by its router and batch manager
// over the real HTTP client and TLS to the local telemetry collector on
// 127.0.0.1, and read back by protoc over the schema tree.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/http/client/engine_batch_test_util.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "profiler/telemetry/telemetry_test_util.h"

namespace ZVT::Profiler::testing {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Http::testing::ModuleCollectorSession;
using Http::testing::TelemetryCollectorPeer;

class PerfDataWireTest : public ProfileTelemetryTest {
 protected:
  void SetUp() override {
    session_ = std::make_unique<ModuleCollectorSession>();
    ASSERT_EQ(session_->error(), "");
  }
  void TearDown() override {
    handle_.reset();
    session_.reset();
  }
  TelemetryCollectorPeer& collector() { return session_->collector(); }

  ScopedFlag v2On_{FFlag::PerfDataOnTelemetryV2, true};
  ScopedInt v2Throttle_{DFInt::PerfDataOnTelemetryV2ThrottleHundredthsPercent, 10000};
  ScopedFlag grouping_{DFFlag::PerfDataCategoryGrouping, true};
  std::unique_ptr<ModuleCollectorSession> session_;
};

TEST_F(PerfDataWireTest, StatsArriveWithTheirMemoryGroup) {
  makeService();
  frames(240);
  const std::vector<std::string> stats =
      Http::testing::waitForEntries(collector(), "stats", "PerfDataStat", 1, 30000);
  ASSERT_FALSE(stats.empty()) << "no PerfDataStat arrived";
  const std::set<std::string> groups = {"-2G", "2G-4G", "4G-8G", "Over8G"};
  bool simulationOther = false;
  for (const std::string& stat : stats) {
    EXPECT_EQ(groups.count(Http::testing::valueOf(stat, "memory_group")), 1u) << stat;
    simulationOther |=
        Http::testing::valueOf(stat, "sub_category") == "prof-Physics-Simulation_other";
  }
  EXPECT_TRUE(simulationOther) << "the composite's stat is among them";
}

}  // namespace
}  // namespace ZVT::Profiler::testing
