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
using Http::testing::ScopedCollectorClient;
using Http::testing::TelemetryCollectorPeer;
using Http::testing::TestCertificates;

class PerfDataWireTest : public ProfileTelemetryTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
    ASSERT_TRUE(telemetryModuleCreators().stat) << "the telemetry module made no stat creator";
    Telemetry::ZorvatTelemetryFactory::setSlots(telemetryModuleCreators());
  }
  void TearDown() override {
    handle_.reset();
    Telemetry::ZorvatTelemetryFactory::setSlots(saved_);
    client_.reset();
    collector_.reset();
  }

  const Telemetry::TelemetryFactorySlots saved_ = Telemetry::ZorvatTelemetryFactory::getSlots();
  ScopedFlag v2On_{FFlag::PerfDataOnTelemetryV2, true};
  ScopedInt v2Throttle_{DFInt::PerfDataOnTelemetryV2ThrottleHundredthsPercent, 10000};
  ScopedFlag grouping_{DFFlag::PerfDataCategoryGrouping, true};
  TestCertificates certs_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
};

TEST_F(PerfDataWireTest, StatsArriveWithTheirMemoryGroup) {
  makeService();
  frames(240);
  const std::vector<std::string> stats =
      Http::testing::waitForEntries(*collector_, "stats", "PerfDataStat", 1, 30000);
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
