/*
 * Makes real mapped files fail and checks the analytics point that comes out at the other end. A
 * capture collects the points and a scoped flag sets the sample rate, so a failure travels from
 * `MappedFileUnix` or `reportMappedFileError` through the installed reporter into the capture. The
 * last test takes the shared reporter out and has to put it back, because the other tests rely on
 * it being installed.
 */
#include "analytics/mapped_file_error_points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/points_capture_test_util.h"
#include "base/data/mapped_file.h"
#include "base/data/mapped_file_errors.h"
#include "base/flags/flags_test_util.h"
#include "platform/files/file_io.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Memory {
namespace {

using Analytics::testing::CapturedPoint;
using Analytics::testing::PointsCapture;
using FLog::testing::LogCapture;
using FLog::testing::ScopedInt;

// The capture for one test; emptied at its end.
struct CaptureScope {
  CaptureScope() : capture(PointsCapture::install()) {}
  // `uninstall` names no capture, so scopes must follow one another and not nest; the last test
  // closes its inner scope before it opens the next.
  ~CaptureScope() { PointsCapture::uninstall(); }
  std::shared_ptr<PointsCapture> capture;
};

bool makeRegularFile(const std::string& path) {
  const platform::ScopedFd fd =
      platform::openFile(path.c_str(), platform::OpenMode::kReadWriteEmpty);
  return static_cast<bool>(fd);
}

// The points a mapped file's failure sends at the full rate.
struct Failure {
  const char* name;
  // Makes the file fail; the folder is a fresh one; false: skip (with the
  // reason in `skip`).
  std::function<bool(MappedFileUnix&, const std::string& folder, std::string* skip)> fail;
  const char* errorName;
  const char* errorReason;
  // nullopt means the point must lack the field; 0 means the field must be there and hold 0.
  std::optional<uint64_t> mappedFileSize;
};

TEST(MappedFileErrorPoints, EachFailureOfAMappedFileSendsItsPoint) {
  const Failure failures[] = {
      {"a mapping opened under a regular file",
       [](MappedFileUnix& file, const std::string& folder, std::string*) {
         EXPECT_TRUE(makeRegularFile(folder + "/plain"));
         // A path that goes through a regular file as if it were a folder gives ENOTDIR, whose
         // text is the expected reason.
         EXPECT_FALSE(file.open(folder + "/plain/profile", 4096));
         return true;
       },
       "MappedFileUnixOpenFailed", "Not a directory", std::nullopt},
      {"a resize to a length no file can have",
       [](MappedFileUnix& file, const std::string& folder, std::string*) {
         EXPECT_TRUE(file.open(folder + "/blob", 8192));
         // 2^63 is one more than a signed 64-bit file offset can hold, hence "Invalid argument".
         // The open before it succeeded, so the point carries the 8192 bytes still mapped.
         EXPECT_FALSE(file.resize(uint64_t{1} << 63));
         return true;
       },
       "MappedFileFCntlFailed", "Invalid argument", uint64_t{8192}},
      {"a mapping of 1 MiB on a tmpfs of 64 KiB",
       [](MappedFileUnix& file, const std::string& folder, std::string* skip) {
         platform::testing::SmallTmpfs volume(folder + "/small", 64 * 1024);
         if (!volume.ok()) {
           *skip = volume.skipReason();
           return false;
         }
         // The 1 MiB asked for is sixteen times what the volume holds, so reserving the space
         // fails.
         EXPECT_FALSE(file.open(folder + "/small/profile", 1024 * 1024));
         return true;
       },
       // The object is not mapped yet: its mapped size is 0.
       "MappedFileFCntlFailed", "No space left on device", uint64_t{0}},
  };
  CaptureScope scope;
  // 10000 hundredths of a percent is 100 %, so no point is lost to sampling.
  ScopedInt rate(DFInt::MappedFileThrottleHundrethPercent, 10000);
  std::string skipped;
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    ZVT::test::TempFolder folder("zvt-mapped-points");
    // The capture is shared by all cases; the count taken here lets the points of earlier cases be
    // cut off below.
    const size_t before = scope.capture->points().size();
    // Declared after the folder, so the mapping is destroyed before its folder is.
    MappedFileUnix file;
    std::string skip;
    if (!f.fail(file, folder.path(), &skip)) {
      // A case that cannot run here is noted and passed over; the others still run.
      skipped += std::string(f.name) + ": " + skip + "; ";
      continue;
    }
    std::vector<CapturedPoint> sent = scope.capture->points();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    // Only the named error: the resize's own failure point follows it.
    ASSERT_GE(sent.size(), 1u);
    const CapturedPoint& point = sent[0];
    EXPECT_EQ(point.measurement, "mappedFileErrors");
    EXPECT_EQ(point.throttle, 10000);
    EXPECT_EQ(point.record.get<std::string>("errorName"), f.errorName);
    EXPECT_EQ(point.record.get<std::string>("errorReason"), f.errorReason);
    EXPECT_EQ(point.record.field("mappedFileSize") != nullptr, f.mappedFileSize.has_value());
    if (f.mappedFileSize) {
      EXPECT_EQ(point.record.get<uint64_t>("mappedFileSize"), *f.mappedFileSize);
    }
    EXPECT_EQ(point.record.get<std::string>("RESERVED_ADAPTED_FROM"), "legacy_points");
    for (const CapturedPoint& p : sent) EXPECT_EQ(p.measurement, "mappedFileErrors");
  }
  // Skipping waits until after the loop, so one unavailable case does not hide the checks of the
  // rest.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Sets no rate, so the flag's default of 0 applies while the reporter stays installed.
TEST(MappedFileErrorPoints, AtTheDefaultRateNothingIsSentAndTheFailureStands) {
  CaptureScope scope;
  ZVT::test::TempFolder folder("zvt-mapped-points");
  ASSERT_TRUE(makeRegularFile(folder.child("plain")));
  LogCapture log;
  MappedFileUnix file;
  EXPECT_FALSE(file.open(folder.child("plain/profile"), 4096));
  EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
  EXPECT_TRUE(scope.capture->points().empty());
  // The failure is still logged; the point is no longer a log line.
  EXPECT_EQ(log.count("[FLog::Error] Failed to open file for mmap at " +
                      folder.child("plain/profile") + " : errno (Not a directory)"),
            1u);
  EXPECT_EQ(log.count("mappedFileErrors"), 0u);
}

TEST(MappedFileErrorPoints, TheReporterIsInstalledAndCanBeReplaced) {
  // Installed by this library's static initialiser.
  const MappedFileErrorReporter installed = setMappedFileErrorReporter(nullptr);
  // The setter hands back the reporter it replaces; that is how the test sees what static
  // initialisation installed.
  EXPECT_EQ(installed, &reportMappedFileErrorPoint);
  {
    // Without a reporter: the log line.
    CaptureScope scope;
    ScopedInt rate(DFInt::MappedFileThrottleHundrethPercent, 10000);
    LogCapture log;
    reportMappedFileError("SomeName", "some reason");
    EXPECT_EQ(log.count("mappedFileErrors errorName=SomeName errorReason=some reason"), 1u);
    EXPECT_TRUE(scope.capture->points().empty());
  }
  // Puts the reporter back for the tests that follow; the nullptr returned is the one set above.
  EXPECT_EQ(setMappedFileErrorReporter(installed), nullptr);
  CaptureScope scope;
  ScopedInt rate(DFInt::MappedFileThrottleHundrethPercent, 10000);
  // A null reason must arrive as an empty string, and a size that was not given must leave no
  // field.
  reportMappedFileError("SomeName", nullptr);
  const std::vector<CapturedPoint> sent = scope.capture->points("mappedFileErrors");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].record.get<std::string>("errorName"), "SomeName");
  EXPECT_EQ(sent[0].record.get<std::string>("errorReason"), "");
  EXPECT_EQ(sent[0].record.field("mappedFileSize"), nullptr);
}

}  // namespace
}  // namespace ZVT::Memory
