/*
 * Exercises the log sinks against real files in temporary folders, captured standard output and a
 * telemetry factory that records what it is sent. A FileSink needs its identifier before `open`,
 * which computes the path, and the file itself appears with the first write, so the tests keep
 * that order and then read the file back. The telemetry tests write lines, call `report` and look
 * at the records the factory kept. The flags, the server kind query and the factory are
 * process-wide, so the tests that load flags run in a child process and leave the others with
 * unloaded flags.
 */
#include "base/flags/log_sinks.h"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/log_test_util.h"
#include "platform/files/file_open.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Log {
namespace {

using testing::fileExists;
using testing::fileMode;
using testing::readFile;
using testing::RecordingFactory;
using ZVT::test::TempFolder;

// The second byte, 3, is the channel's own severity: the telemetry sink counts this channel's
// lines under 3 whatever severity `write` is given.
const FLog::Channel kChannel{6 | (3 << 8), "SinkTest"};

// The opened callback is a plain function pointer and cannot capture, so it records into this
// global; a test that checks it clears it first.
std::vector<std::string> g_opened;
void recordOpened(const char* path) { g_opened.emplace_back(path); }

TEST(FileSink, CreatesPrivateFoldersAndFilesAndCallsTheOpenedCallbackAtEveryTry) {
  TempFolder temp;
  const std::string folder = temp.child("a/b");
  g_opened.clear();
  auto sink = std::make_shared<DefaultFileLogSink>(folder, &recordOpened);
  sink->setLogFileId("ID");
  sink->open();
  EXPECT_EQ(sink->path(), folder + "/ID_last.log");
  EXPECT_EQ(fileMode(temp.child("a")), 0700u);
  EXPECT_EQ(fileMode(folder), 0700u);
  EXPECT_EQ(sink->kind(), LogSinkKind::File);

  // The first write makes the file and the second finds it open, so the callback runs once. With
  // the line ends the two lines take 6 + 7 = 13 bytes.
  sink->write(kChannel, 4, "first");
  sink->write(kChannel, 4, "second");
  EXPECT_EQ(readFile(sink->path()), "first\nsecond\n");
  EXPECT_EQ(fileMode(sink->path()), 0600u);
  EXPECT_EQ(g_opened, std::vector<std::string>{sink->path()});
  EXPECT_EQ(sink->totalBytesWritten(), 13);

  // A reopened file appends, and its position counts the bytes already there.
  sink->reopen();
  EXPECT_EQ(sink->totalBytesWritten(), 13);
  sink->write(kChannel, 4, "third");
  EXPECT_EQ(readFile(sink->path()), "first\nsecond\nthird\n");
  EXPECT_EQ(g_opened.size(), 1u) << "reopen does not call the opened callback";

  // A fresh sink on the same file continues it.
  auto again = std::make_shared<DefaultFileLogSink>(folder, nullptr);
  again->setLogFileId("ID");
  again->open();
  // `again` has written nothing yet, so the 19 (13 plus 6 for "third" and its line end) comes from
  // the file and not from a count of its own writes.
  EXPECT_EQ(again->totalBytesWritten(), 19);
  EXPECT_NE(again->typeTag(), nullptr);
  EXPECT_EQ(again->typeTag(), sink->typeTag());
}

TEST(FileSink, AFailedOpenDropsTheLineAndIsTriedAgain) {
  TempFolder temp;
  g_opened.clear();
  auto sink = std::make_shared<DefaultFileLogSink>(temp.path(), &recordOpened);
  sink->setLogFileId("ID");
  // Must come before the mkdir below, which needs the computed path. It makes no log file; if it
  // did, the mkdir would fail.
  sink->open();
  // A folder where the file should be: every open fails.
  ASSERT_EQ(::mkdir(sink->path().c_str(), 0700), 0);
  // A failed open gives 0 and leaves no lasting state: each write tries again, so the callback
  // count is 2 here and 3 once the folder is gone and "kept" gets through.
  EXPECT_EQ(sink->write(kChannel, 4, "lost"), 0);
  EXPECT_EQ(sink->write(kChannel, 4, "lost too"), 0);
  EXPECT_EQ(g_opened.size(), 2u);
  EXPECT_EQ(sink->totalBytesWritten(), 0);
  ASSERT_EQ(::rmdir(sink->path().c_str()), 0);
  sink->write(kChannel, 4, "kept");
  EXPECT_EQ(readFile(sink->path()), "kept\n");
  EXPECT_EQ(g_opened.size(), 3u);
}

TEST(FileSink, RefusesToWriteThroughAPlantedLink) {
  TempFolder temp;
  const std::string target = temp.child("elsewhere");
  auto sink = std::make_shared<DefaultFileLogSink>(temp.path(), nullptr);
  sink->setLogFileId("ID");
  sink->open();
  // The target does not exist, so an open that followed the link would create it; that it is still
  // missing after the write shows the link was refused.
  ASSERT_EQ(::symlink(target.c_str(), sink->path().c_str()), 0);
  sink->write(kChannel, 4, "secret");
  EXPECT_FALSE(fileExists(target));
}

TEST(FileSink, OpenRaisesWhenTheFolderCannotBeMade) {
  TempFolder temp;
  // A regular file where a parent folder is needed: nothing can be made below it, whatever rights
  // the user running the test has.
  std::FILE* plain = std::fopen((temp.child("plain")).c_str(), "w");
  ASSERT_NE(plain, nullptr);
  std::fclose(plain);
  auto sink = std::make_shared<DefaultFileLogSink>(temp.child("plain/sub"), nullptr);
  sink->setLogFileId("ID");
  EXPECT_THROW(sink->open(), boost::filesystem::filesystem_error);
}

TEST(RotateLogFile, MovesTheFileToNumberedChunksAndKeepsItWhenTheRenameFails) {
  TempFolder temp;
  const std::string path = temp.child("ID_last.log");
  uint32_t index = 1;
  FILE* file = openLogFileForAppend(path);
  ASSERT_NE(file, nullptr);
  std::fputs("0123456789", file);
  std::fflush(file);
  // The file holds 10 bytes: 0 turns rotation off, 11 is not reached and 10 is met exactly, so the
  // limit is inclusive. The two calls that do nothing must leave `file` open, because the third
  // works on the same handle.
  EXPECT_FALSE(rotateLogFile(&file, path, temp.path(), "ID", &index, 0)) << "0: no rotation";
  EXPECT_FALSE(rotateLogFile(&file, path, temp.path(), "ID", &index, 11));
  EXPECT_TRUE(rotateLogFile(&file, path, temp.path(), "ID", &index, 10));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(readFile(temp.child("ID_1.log")), "0123456789");
  EXPECT_FALSE(fileExists(path));

  // The next chunk's name is taken by a folder: the rename fails and the
  // file stays with its lines, to be appended to; the rotation after the
  // next line goes to the chunk after.
  ASSERT_EQ(platform::makePrivateFolder(temp.child("ID_2.log").c_str()), 0);
  file = openLogFileForAppend(path);
  std::fputs("abcdefghij", file);
  std::fflush(file);
  EXPECT_FALSE(rotateLogFile(&file, path, temp.path(), "ID", &index, 10));
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(readFile(path), "abcdefghij");
  file = openLogFileForAppend(path);
  std::fputs("k", file);
  std::fflush(file);
  // The failed rotation used up index 2. With "k" the kept file has 11 bytes, above the limit of
  // 10, and moves whole to ID_3.log, so a chunk can be larger than the limit.
  EXPECT_TRUE(rotateLogFile(&file, path, temp.path(), "ID", &index, 10));
  EXPECT_EQ(readFile(temp.child("ID_3.log")), "abcdefghijk");
  EXPECT_EQ(index, 4u);
}

TEST(StdoutSink, PrintsEachLineAndCountsItWithoutTheLineEnd) {
  DefaultStdoutSink sink;
  ::testing::internal::CaptureStdout();
  // The lines have 5 + 0 + 8 = 13 bytes without their three line ends. The braces check that a
  // line is printed as it is and not taken as a format.
  sink.write(kChannel, 4, "hello");
  sink.write(kChannel, 4, "");
  sink.write(kChannel, 4, "{} stays");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "hello\n\n{} stays\n");
  EXPECT_EQ(sink.totalBytesWritten(), 13);
  EXPECT_EQ(sink.kind(), LogSinkKind::Stdout);
}

TEST(TelemetrySink, CountsLinesUnderTheChannelsOwnSeverityAndReportsThem) {
  auto factory = RecordingFactory::install();
  const FLog::Channel other{6 | (5 << 8), "Other"};
  {
    DefaultTelemetrySink sink;
    EXPECT_EQ(sink.kind(), LogSinkKind::Telemetry);
    EXPECT_EQ(sink.totalBytesWritten(), 0);
    // The severities 1 and 6 do not choose the counter: both lines land under the channel's 3,
    // with 3 + 5 = 8 bytes. `addChannelThrottled` gets only a name, so its severity 2 is used as
    // given.
    sink.write(kChannel, 1, "abc");
    sink.write(kChannel, 6, "defgh");
    sink.write(other, 2, "x");
    sink.addChannelThrottled(kChannel.name, 2);
    auto stats = sink.statistics();
    ASSERT_EQ(stats.size(), 2u);
    // The statistics are keyed by the name's address, so the lookup has to use the pointer the
    // writes used; an equal string elsewhere would not be found.
    const auto& counters = stats.at(kChannel.name).at(3);
    EXPECT_EQ(counters.LinesWritten, 2u);
    EXPECT_EQ(counters.BytesWritten, 8u);
    EXPECT_EQ(stats.at(kChannel.name).at(2).ChannelThrottled, 1u);
    EXPECT_EQ(stats.at(other.name).at(5).LinesWritten, 1u);

    sink.report();
    EXPECT_TRUE(sink.statistics().empty()) << "a report starts new counts";
    const auto total = factory->sent("EngineTotalLogBytesWritten");
    ASSERT_EQ(total.size(), 1u);
    // No manager in this process.
    EXPECT_EQ(total[0].get<int64_t>("TotalBytesWrittenCumulative"), -1);
    const auto metrics = factory->sent("EngineFastLogGroupMetrics");
    // One record for each pair of channel and severity: SinkTest at 3, SinkTest at 2 and Other at
    // 5. They come from unordered maps, so the loop searches for the one it checks instead of
    // relying on a position.
    ASSERT_EQ(metrics.size(), 3u);
    bool sawWarning = false;
    for (const auto& m : metrics) {
      EXPECT_EQ(m.backends, uint32_t{Telemetry::Points});
      EXPECT_EQ(m.field("messagesThrottled"), nullptr) << "only with critical-line reports";
      if (m.get<std::string>("LogGroupName") == "SinkTest" &&
          m.get<std::string>("LogSeverity") == "Warning") {
        sawWarning = true;
        EXPECT_EQ(m.get<uint64_t>("LinesWritten"), 2u);
        EXPECT_EQ(m.get<uint64_t>("BytesWritten"), 8u);
        EXPECT_EQ(m.get<uint64_t>("ChannelThrottled"), 0u);
      }
    }
    EXPECT_TRUE(sawWarning);

    // A throttled gate swaps nothing: the counts wait for a later report.
    sink.write(kChannel, 3, "later");
    factory->throttle("EngineFastLogGroupMetrics");
    // The byte total goes out even while the group metrics are throttled, so this call sends the
    // second of the three totals counted after the block.
    sink.report();
    EXPECT_EQ(sink.statistics().size(), 1u);
  }
  // The destructor ran one more report.
  EXPECT_EQ(factory->sent("EngineTotalLogBytesWritten").size(), 3u);
  // The callback is process-wide; left in place, it would keep receiving the records of later
  // tests.
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
}

TEST(TelemetrySink, WithoutAFactoryRecordsAreSkipped) {
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
  DefaultTelemetrySink sink;
  sink.write(kChannel, 3, "line");
  sink.report();
  EXPECT_EQ(sink.statistics().size(), 1u) << "no gate event, so nothing was swapped";
}

TEST(TelemetrySink, SeverityNamesOfTheReports) {
  // 1 and 6 are the outermost of the consecutive named severities, with 0 and 7 just outside them;
  // 255 has a name of its own.
  const struct {
    uint8_t severity;
    const char* name;
  } cases[] = {{0, "invalid"}, {1, "Critical"}, {6, "Verbose"}, {7, "invalid"}, {255, "None"}};
  for (const auto& c : cases) {
    auto factory = RecordingFactory::install();
    {
      DefaultTelemetrySink sink;
      sink.addChannelThrottled(kChannel.name, c.severity);
      sink.report();
    }
    // Read after the sink is gone: its destructor reports again, but empty counts send no group
    // metrics, so there is still one record.
    const auto metrics = factory->sent("EngineFastLogGroupMetrics");
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].get<std::string>("LogSeverity"), c.name) << int{c.severity};
  }
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
}

class TelemetrySinkProcess : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of continuing in a
  // fork of a process that may have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TelemetrySinkProcess, ReportsPeriodicallyAndOnceMoreWhenDestroyed) {
  // With an interval of 1 second the loop polls every 50 ms, for 10 seconds at most, until the
  // first group record arrives. Reports without counts send no such record, so there is exactly
  // one. "counted later" has 13 bytes, which identifies the second record. std::_Exit(0) provides
  // the exit code that EXPECT_EXIT waits for.
  EXPECT_EXIT(
      {
        Flag::setFlagsLoaded();
        FInt::LogTelemetrySinkIntervalSeconds.value = 1;
        auto factory = RecordingFactory::install();
        {
          DefaultTelemetrySink sink;
          sink.startReporting();
          ZVT_CHILD_CHECK(sink.isReporting());
          sink.write(kChannel, 3, "counted");
          for (int i = 0; i < 200 && factory->sent("EngineFastLogGroupMetrics").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ZVT_CHILD_CHECK(factory->sent("EngineFastLogGroupMetrics").size() == 1);
          sink.write(kChannel, 3, "counted later");
        }
        // The destructor stopped the thread and sent what was left.
        const auto metrics = factory->sent("EngineFastLogGroupMetrics");
        ZVT_CHILD_CHECK(metrics.size() == 2);
        ZVT_CHILD_CHECK(metrics[1].get<uint64_t>("BytesWritten") == 13);

        // No final report when asked not to.
        FFlag::LogTelemetrySinkSkipReportOnDestroy.word = 1;
        {
          DefaultTelemetrySink sink;
          sink.write(kChannel, 3, "dropped");
        }
        ZVT_CHILD_CHECK(factory->sent("EngineFastLogGroupMetrics").size() == 2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(JobSegmentSink, WritesNothingWithoutASegment) {
  ZVT::JobSegmentFileLogSink sink;
  EXPECT_EQ(sink.kind(), LogSinkKind::File);
  EXPECT_EQ(sink.write(kChannel, 4, "dropped"), 0);
  EXPECT_EQ(sink.totalBytesWritten(), 0);
  // Job segments are off until the flags say otherwise.
  EXPECT_FALSE(ZVT::JobSegmentFileLogSink::isEnabled());
  // Relies on unloaded flags; the tests here that load them do so in a child process.
  EXPECT_FALSE(sink.openSegment("job"));
}

int tkzaasServer() { return 0; }
int gameServer() { return 1; }

class JobSegmentSinkProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Meant for a child process: it changes flags, the folder setting and the server kind query for
// the whole process and does not restore them.
void openOnlyPlainNames(const TempFolder& temp) {
  Flag::setFlagsLoaded();
  FFlag::LogEnableJobSegmentSink.word = 1;
  FString::LogJobSegmentDir.set(temp.child("jobs"));
  ZVT_CHILD_CHECK(platform::makePrivateFolder(temp.child("jobs").c_str()) == 0);
  ZVT::JobSegmentFileLogSink sink;
  // The server kind is unknown until it is given.
  ZVT_CHILD_CHECK(!ZVT::JobSegmentFileLogSink::isEnabled());
  setServerKindQuery(&gameServer);
  ZVT_CHILD_CHECK(!sink.openSegment("job"));
  setServerKindQuery(&tkzaasServer);
  ZVT_CHILD_CHECK(ZVT::JobSegmentFileLogSink::isEnabled());

  // ".." is refused anywhere in a name, so "x..y" and "..hidden" fail too, although neither would
  // leave the folder. Had "../up" been accepted, its file would be up.joblog beside the jobs
  // folder, which the next check looks for.
  for (const char* bad : {"", "a/b", "/abs", "..", "../up", "x..y", "..hidden"})
    ZVT_CHILD_CHECK(!sink.openSegment(bad));
  ZVT_CHILD_CHECK(!testing::fileExists(temp.child("up.joblog")));

  ZVT_CHILD_CHECK(sink.openSegment("job-1"));
  // Line ends count here, unlike in StdoutSink: 4 after "one", 8 after "two" and, with 6 more for
  // "three", 14 at the end, still readable once the segment is closed.
  ZVT_CHILD_CHECK(sink.write(kChannel, 4, "one") == 4);
  ZVT_CHILD_CHECK(sink.write(kChannel, 4, "two") == 8);
  // Reopening appends.
  ZVT_CHILD_CHECK(sink.openSegment("job-1"));
  sink.write(kChannel, 4, "three");
  sink.closeSegment();
  ZVT_CHILD_CHECK(sink.write(kChannel, 4, "dropped") == 0);
  const std::string file = temp.child("jobs/job-1.joblog");
  ZVT_CHILD_CHECK(testing::readFile(file) == "one\ntwo\nthree\n");
  ZVT_CHILD_CHECK(testing::fileMode(file) == 0600);
  ZVT_CHILD_CHECK(sink.totalBytesWritten() == 14);

  // An empty folder setting closes the open segment and opens none.
  ZVT_CHILD_CHECK(sink.openSegment("job-2"));
  FString::LogJobSegmentDir.set("");
  ZVT_CHILD_CHECK(!sink.openSegment("job-3"));
  ZVT_CHILD_CHECK(!sink.hasOpenSegment());
}

TEST_F(JobSegmentSinkProcess, OpensOnlyPlainNamesInTheSegmentFolder) {
  // std::_Exit runs no destructors, so `temp` sits in a block of its own and is destroyed before
  // the child ends.
  EXPECT_EXIT(
      {
        {
          TempFolder temp;
          openOnlyPlainNames(temp);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZVT::Log
