// The memory telemetry as the ingestion service receives it: the page-fault
// rate stats and the "mappedFileErrors" point made through the telemetry
// module's own creators, sent by its router and batch manager over the real
// HTTP client and TLS to the local telemetry collector
// (tools/telemetry-collector) on 127.0.0.1. What arrived is read back by
// protoc over the schema tree.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/mapped_file_error_points.h"
#include "analytics/page_fault_rates.h"
#include "base/data/mapped_file.h"
#include "base/flags/flags_loaded.h"
#include "analytics/fresh_pages_test_util.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/time.h"
#include "net/http/client/engine_batch_test_util.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/files/file_io.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Memory {
namespace {

using FLog::testing::ScopedInt;
using Http::testing::CollectedRequest;
using Http::testing::entryNamed;
using Http::testing::ModuleCollectorSession;
using Http::testing::runProgram;
using Http::testing::sumOf;
using Http::testing::TelemetryCollectorPeer;
using Http::testing::valueOf;
using Http::testing::waitForEntries;

class MemoryTelemetryWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<ModuleCollectorSession>();
    ASSERT_EQ(session_->error(), "");
  }
  void TearDown() override { session_.reset(); }
  TelemetryCollectorPeer& collector() { return session_->collector(); }

  std::unique_ptr<ModuleCollectorSession> session_;
};

TEST_F(MemoryTelemetryWireTest, PageFaultRatesArriveAfterFreshPagesAreTouchedBetweenTwoRuns) {
  const PageFaultSources saved = setPageFaultSources(processPageFaultSources());
  resetPageFaultRates();
  ScopedInt interval(DFInt::MemoryPageFaultsReportIntervalMs, 1);
  constexpr size_t kPages = 10000;
  // The process's clock starts at its first reading: the first run must
  // come an interval after that.
  (void)Time::nowPrecise();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto opened = std::chrono::steady_clock::now();
  updatePageFaultRates();
  auto pages = std::make_unique<testing::FreshPages>(kPages);
  ASSERT_TRUE(pages->ok());
  pages->touch();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  updatePageFaultRates();
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  // Gone before protoc is started: a child copies every mapping of ours.
  pages.reset();
  setPageFaultSources(saved);
  resetPageFaultRates();

  const std::vector<std::string> total =
      waitForEntries(collector(), "stats", "MemoryTotalPageFaults", 1);
  const std::vector<std::string> major =
      waitForEntries(collector(), "stats", "MemoryMajorPageFaults", 1);
  ASSERT_EQ(total.size(), 1u);
  ASSERT_EQ(major.size(), 1u);
  EXPECT_GE(sumOf(total[0]), static_cast<double>(kPages) / spent) << total[0];
  EXPECT_GE(sumOf(major[0]), 0.0) << major[0];
  EXPECT_LE(sumOf(major[0]), sumOf(total[0]));
  EXPECT_NE(total[0].find("\n  count: 1\n"), std::string::npos) << total[0];
}

// A failure of a mapped file that the test brings about.
struct MappedFailure {
  const char* name;
  // Makes `file` fail under the fresh `folder`; false (and the reason in
  // `skip`) when it cannot here.
  bool (*fail)(MappedFileUnix& file, const std::string& folder, std::string* skip);
  const char* errorName;
  const char* errorReason;
  const char* mappedFileSize;  // null: no such field
};

bool openUnderARegularFile(MappedFileUnix& file, const std::string& folder, std::string*) {
  EXPECT_TRUE(platform::openFile((folder + "/plain").c_str(), platform::OpenMode::kReadWriteEmpty));
  EXPECT_FALSE(file.open(folder + "/plain/profile", 4096));
  return true;
}

bool openLargerThanItsVolume(MappedFileUnix& file, const std::string& folder, std::string* skip) {
  platform::testing::SmallTmpfs volume(folder + "/small", 64 * 1024);
  if (!volume.ok()) {
    *skip = "no tmpfs of 64 KiB: " + volume.skipReason();
    return false;
  }
  EXPECT_FALSE(file.open(folder + "/small/profile", 1024 * 1024));
  return true;
}

TEST_F(MemoryTelemetryWireTest, MappedFileErrorsArriveAsAdaptedLegacyPoints) {
  const MappedFailure failures[] = {
      {"a mapping opened under a regular file", &openUnderARegularFile, "MappedFileUnixOpenFailed",
       "Not a directory", nullptr},
      // Space is reserved before the object holds a mapping: its mapped
      // size is still 0.
      {"a mapping of 1 MiB on a tmpfs of 64 KiB", &openLargerThanItsVolume, "MappedFileFCntlFailed",
       "No space left on device", "0"},
  };
  ScopedInt rate(DFInt::MappedFileThrottleHundrethPercent, 10000);
  std::string skipped;
  size_t arrived = 0;
  for (const MappedFailure& f : failures) {
    SCOPED_TRACE(f.name);
    ZVT::test::TempFolder folder("zvt-mapped-wire");
    MappedFileUnix file;
    std::string skip;
    if (!f.fail(file, folder.path(), &skip)) {
      skipped += std::string(f.name) + ": " + skip + "; ";
      continue;
    }
    EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
    const std::vector<std::string> points =
        waitForEntries(collector(), "points", "mappedFileErrors", ++arrived);
    ASSERT_EQ(points.size(), arrived);
    const std::string& point = points.back();
    EXPECT_EQ(valueOf(point, "errorName"), f.errorName) << point;
    EXPECT_EQ(valueOf(point, "errorReason"), f.errorReason) << point;
    // The points adapter's event, sent over the points backend.
    EXPECT_EQ(valueOf(point, "RESERVED_ADAPTED_FROM"), "legacy_points") << point;
    EXPECT_EQ(valueOf(point, "RESERVED_DATA_SOURCE"), "v2_point") << point;
    if (f.mappedFileSize != nullptr) {
      EXPECT_NE(point.find("uint64_fields {\n      key: \"mappedFileSize\"\n      value: " +
                           std::string(f.mappedFileSize) + "\n"),
                std::string::npos)
          << point;
    } else {
      EXPECT_EQ(point.find("mappedFileSize"), std::string::npos) << point;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(MemoryTelemetryWireTest, AtTheDefaultRateNoMappedFileErrorArrives) {
  ZVT::test::TempFolder folder("zvt-mapped-wire");
  MappedFileUnix file;
  openUnderARegularFile(file, folder.path(), nullptr);
  EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
  // A stat sent after it arrives; the point, had it been sent, would have
  // left before it.
  reportPageFaultStat(kMemoryMajorPageFaultsStat, 1);
  ASSERT_EQ(waitForEntries(collector(), "stats", "MemoryMajorPageFaults", 1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(entriesArrived(collector(), "points", "mappedFileErrors").empty());
  EXPECT_EQ(collector().requests().size(), 1u);
}

}  // namespace
}  // namespace ZVT::Memory
