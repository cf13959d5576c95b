/*
 * Runs the log manager from start-up to file contents. Each scenario with a manager sets its
 * flags, starts the manager, installs it into the logging core, sends lines and compares files,
 * forwarded text, counters and telemetry records with exact values. The order matters: installing
 * already sends the legal notice as the first line, so settings meant to affect that line come
 * earlier, and expected file texts often begin with the notice. Scenarios leave globals and flags
 * changed, since their process ends with them.
 */
#include "base/flags/log_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/log_test_util.h"
#include "base/flags/native_log_observers.h"
#include "base/runtime/file_system_helpers.h"
#include "platform/files/file_open.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Log {
namespace {

using testing::fileExists;
using testing::fileMode;
using testing::readFile;
using testing::RecordingFactory;
using ZVT::test::TempFolder;

// The manager is one per process and installs itself into the logging core,
// so every scenario with a manager runs in a child process of its own.
class LogManagerProcess : public ::testing::Test {
 protected:
  // In this style gtest starts the test program afresh for the child and runs the one test there,
  // instead of only forking. Statics such as the manager, the once-flags and the file names
  // therefore begin unset in each scenario.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The inner braces end the life of temp before std::_Exit, which runs no destructors. _Exit also
// skips static destruction, so a thread still running in the child cannot meet destroyed globals.
// The scenario passes when the child reaches exit code 0.
#define RUN_IN_CHILD(scenario) \
  EXPECT_EXIT(                 \
      {                        \
        {                      \
          TempFolder temp;     \
          scenario(temp);      \
        }                      \
        std::_Exit(0);         \
      },                       \
      ::testing::ExitedWithCode(0), "")

// Points the logs folder into `temp` and makes the manager.
std::string startManager(const TempFolder& temp) {
  ::setenv("XDG_STATE_HOME", temp.path().c_str(), 1);
  ::unsetenv("ZVT_VANTRY_LOG_FILE_IDENTIFIER");
  // The environment is set before the manager exists, so that the logs folder, looked up later,
  // lies inside temp and not in the user's own state folder.
  createLogManager();
  return temp.path() + "/Zorvat/Logs";
}

// Calls the manager's callback directly, past the logging core, so the line arrives without the
// prefix the core adds and can be compared exactly. The default severity 4 equals
// FLog::LogSeverity::Info, as the forwarded notice "Output:4:" in throttleAChannel confirms.
void dispatch(const char* channel, const char* line, uint8_t severity = 4) {
  dispatchLogLine(6 | (3 << 8), channel, severity, line);
}

// The legal notice goes to "Output", so the counters of this channel hold just the lines a
// scenario sends itself.
const char kQuietChannel[] = "Quiet";

// The notice as it stands in a file, with the line end that the writer adds.
std::string notice() { return std::string(FLog::getLegalNotice()) + "\n"; }

// "0.748.0.7481526_<8 digits>T<6 digits>Z_Vantry_<5 hex digits>" and then
// `rest`.
bool isDefaultId(const std::string& text, const std::string& rest = "") {
  // Has to change together with the program's version text.
  const std::string version = "0.748.0.7481526_";
  // After the version come 16 characters of time (8 digits, 'T', 6 digits, 'Z'), 8 of "_Vantry_"
  // and 5 hex digits. Checking the whole length first keeps the reads through p below inside the
  // text.
  if (text.size() != version.size() + 16 + 8 + 5 + rest.size()) return false;
  if (text.compare(0, version.size(), version) != 0) return false;
  const char* p = text.c_str() + version.size();
  // Moves p past n characters of the given set. The test for 0 is needed because strchr also finds
  // the terminating NUL of set and would accept the end of the text as a digit.
  auto digits = [&p](int n, const char* set) {
    for (int i = 0; i < n; ++i, ++p)
      if (*p == 0 || std::strchr(set, *p) == nullptr) return false;
    return true;
  };
  // The order of the operands matters: each one moves p on to where the next begins, and && stops
  // at the first mismatch.
  return digits(8, "0123456789") && *p++ == 'T' && digits(6, "0123456789") && *p++ == 'Z' &&
         std::string(p, 8) == "_Vantry_" && (p += 8, digits(5, "0123456789abcdef")) &&
         std::string(p) == rest;
}

// Runs in the parent process, which has no manager because the scenarios create theirs in
// children. The calls without an expectation only have to return.
TEST(LogManager, WithoutAManagerTheOperationsDoNothing) {
  EXPECT_FALSE(isLogManagerInitialized());
  EXPECT_EQ(getTotalLogBytesWritten(), -1);
  EXPECT_FALSE(enableLogSink(LogSinkKind::Stdout));
  EXPECT_FALSE(openJobSegmentLog("job"));
  EXPECT_EQ(getTelemetrySink(), nullptr);
  disableLogSink(LogSinkKind::File);
  reopenLogFiles();
  closeJobSegmentLog();
  cullLogFiles();
  reportLogDirectorySize();
  startLogTelemetryReporting();
}

void rotateIntoChunks(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  // Set before the install, because the notice sent by the install is already subject to rotation.
  DFInt::LogChunkSize.value = 100;
  installNativeLogObservers();
  ZVT_CHILD_CHECK(isLogManagerInitialized());
  const std::string id = getLogFileId();
  ZVT_CHILD_CHECK(isDefaultId(id));
  ZVT_CHILD_CHECK(fileMode(logs) == 0700);
  ZVT_CHILD_CHECK(fileMode(temp.path() + "/Zorvat") == 0700);
  const std::string last = logs + "/" + id + "_last.log";

  // The legal notice alone reaches 100 bytes: it is the first chunk.
  ZVT_CHILD_CHECK(readFile(logs + "/" + id + "_1.log") == notice());
  ZVT_CHILD_CHECK(!fileExists(last));

  // Lines of 39 characters and a line end: the third reaches 100 bytes and
  // is the last of its chunk.
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    char text[64];  // room the compiler can prove; the text is 39 characters
    std::snprintf(text, sizeof text, "line %d %032d", i, i);
    lines.emplace_back(text);
    dispatch("Output", text);
  }
  ZVT_CHILD_CHECK(readFile(logs + "/" + id + "_2.log") ==
                  lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  ZVT_CHILD_CHECK(readFile(logs + "/" + id + "_3.log") ==
                  lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n");
  ZVT_CHILD_CHECK(readFile(last) == lines[6] + "\n");
  // The next chunk would be number 4, but the last log holds just 40 bytes and has not been
  // rotated.
  ZVT_CHILD_CHECK(!fileExists(logs + "/" + id + "_4.log"));
  for (const char* name : {"_1.log", "_2.log", "_3.log", "_last.log"})
    ZVT_CHILD_CHECK(fileMode(logs + "/" + id + name) == 0600);
  // Every rotated chunk counts as one full chunk.
  ZVT_CHILD_CHECK(getTotalLogBytesWritten() == 40 + 3 * 100);

  // A line of the logging core goes the same way, with its prefix.
  DFInt::LogChunkSize.value = 0;
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning, "[FLog::Output] through the core");
  // Searched for and not compared, because the core puts text of its own in front of the message.
  ZVT_CHILD_CHECK(readFile(last).find("[FLog::Output] through the core\n") != std::string::npos);
}

TEST_F(LogManagerProcess, RotationMovesTheLastLogIntoNumberedChunks) {
  RUN_IN_CHILD(rotateIntoChunks);
}

void keepTheLogWhenTheRenameFails(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  DFInt::LogChunkSize.value = 100;
  const std::string id = getLogFileId();
  ZVT_CHILD_CHECK(ZVT::FileSystem::getLogsDirectory() == logs);
  // The first chunk's name is taken by a folder: the legal notice's rotation
  // fails and the notice stays in the last log.
  ZVT_CHILD_CHECK(platform::makePrivateFolder((logs + "/" + id + "_1.log").c_str()) == 0);
  installNativeLogObservers();
  const std::string last = logs + "/" + id + "_last.log";
  ZVT_CHILD_CHECK(readFile(last) == notice());
  // The next line joins it, and that rotation makes the second chunk.
  dispatch("Output", "kept line 0");
  // The failed rename used up number 1: the index moves on even when no file was renamed, so the
  // next rotation does not run into the same obstacle.
  ZVT_CHILD_CHECK(readFile(logs + "/" + id + "_2.log") == notice() + "kept line 0\n");
  std::string expected;
  // Each line is 11 characters and a line end, so four take 48 bytes, stay below 100 and cause no
  // further rotation.
  for (int i = 1; i < 5; ++i) {
    const std::string line = "kept line " + std::to_string(i);
    dispatch("Output", line.c_str());
    expected += line + "\n";
  }
  ZVT_CHILD_CHECK(readFile(last) == expected);
  ZVT_CHILD_CHECK(!fileExists(logs + "/" + id + "_3.log"));
}

TEST_F(LogManagerProcess, AFailedRotationRenameKeepsTheLastLogWithEveryLine) {
  RUN_IN_CHILD(keepTheLogWhenTheRenameFails);
}

// Several threads write while the file is rotated under them. The chunks are then joined in order
// and parsed again, which shows any line that was torn, lost, doubled or moved ahead of an earlier
// one of its thread.
void writeWholeLinesFromManyThreads(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  DFInt::LogChunkSize.value = 4096;
  installNativeLogObservers();
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The run of 'x' varies between 0 and 49 characters, so lines differ in length and a line
        // cut short or mixed with another does not match its expected text.
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                 " " + std::string(static_cast<size_t>(i % 50), 'x');
        dispatch("Output", line.c_str());
      }
    });
  for (auto& thread : threads) thread.join();

  // Chunks in order, then the last log: every line once, whole, and each
  // thread's lines in the order it logged them.
  const std::string id = getLogFileId();
  std::string all;
  uint32_t chunks = 0;
  // Chunk numbers start at 1 without gaps, so the first missing name ends the series; chunks then
  // holds how many were found.
  while (fileExists(logs + "/" + id + "_" + std::to_string(chunks + 1) + ".log"))
    all += readFile(logs + "/" + id + "_" + std::to_string(++chunks) + ".log");
  all += readFile(logs + "/" + id + "_last.log");
  // The 2,000 lines average about 43 bytes, some 86,000 bytes together, which fills around twenty
  // chunks of 4,096. Ten is a low bar that still shows that rotation happened many times during
  // the writes.
  ZVT_CHILD_CHECK(chunks >= 10);
  ZVT_CHILD_CHECK(all.compare(0, notice().size(), notice()) == 0);
  // The line number expected next from each thread. Lines of different threads may mix freely, but
  // within one thread they must read 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  size_t start = notice().size();
  int count = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    ZVT_CHILD_CHECK(end != std::string::npos);
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    int t = -1, i = -1;
    ZVT_CHILD_CHECK(std::sscanf(line.c_str(), "thread %d line %d", &t, &i) == 2);
    ZVT_CHILD_CHECK(t >= 0 && t < kThreads && i == next[t]++);
    // sscanf accepts a line with anything after the two numbers, so the complete text is rebuilt
    // and compared as well.
    ZVT_CHILD_CHECK(line == "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                std::string(static_cast<size_t>(i % 50), 'x'));
    ++count;
  }
  // The sequence check alone would not notice lines missing from the end of a thread's run; the
  // count does.
  ZVT_CHILD_CHECK(count == kThreads * kLines);
}

TEST_F(LogManagerProcess, LinesOfManyThreadsAreWrittenWholeAcrossRotations) {
  RUN_IN_CHILD(writeWholeLinesFromManyThreads);
}

void writeNothingWithoutALogsFolder(const TempFolder& temp) {
  // Neither the state nor the cache folder can be made: both lie below a
  // plain file.
  const std::string plain = temp.child("plain");
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ZVT_CHILD_CHECK(f != nullptr);
  std::fclose(f);
  ::setenv("XDG_STATE_HOME", (plain + "/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (plain + "/cache").c_str(), 1);
  // An empty folder becomes the current one, so a log file opened under a bare name would show up
  // in it.
  const std::string work = temp.child("work");
  std::error_code ec;
  ZVT_CHILD_CHECK(platform::makePrivateFolder(work.c_str()) == 0);
  std::filesystem::current_path(work, ec);
  ZVT_CHILD_CHECK(!ec);
  createLogManager();
  Flag::setFlagsLoaded();
  ZVT_CHILD_CHECK(ZVT::FileSystem::getLogsDirectory().empty());
  installNativeLogObservers();
  ZVT_CHILD_CHECK(!isLogManagerInitialized());
  dispatch(kQuietChannel, "nowhere");
  dumpLogHistoryToFile();
  // Repeats the check in sink mode, where the missing folder is met while fillSinkList makes the
  // file sink. The exception has to stay inside, and the line must still reach the other sinks.
  DFFlag::LogSystemSinkSupport2.word = 1;
  dispatch(kQuietChannel, "nowhere either");
  // One line from each mode: both count through the same telemetry sink, so the counter reads 2
  // although no file was written.
  ZVT_CHILD_CHECK(getTelemetrySink()->statistics().at(kQuietChannel).at(3).LinesWritten == 2);
  ZVT_CHILD_CHECK(ZVT::FileSystem::isEmpty(work));
  // Leaves the folder below temp before temp goes out of scope.
  std::filesystem::current_path("/", ec);
  ZVT_CHILD_CHECK(!ec);
}

TEST_F(LogManagerProcess, WithoutALogsFolderNoFileLandsInTheCurrentFolder) {
  RUN_IN_CHILD(writeNothingWithoutALogsFolder);
}

// A global, because the callback is a plain function and cannot capture a local list. Each
// scenario has its own process, so no other one adds to it.
std::vector<std::string> g_opened;
void recordOpened(const char* path) { g_opened.emplace_back(path); }

void nameTheCrashHandlersFiles(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  // The crash handler's start-up, in its order.
  std::string id = getLogFileId();
  id += "_CrashHandler";
  // Must come before the install, which copies the identifier into the manager and fixes the last
  // log's name. With the override set later, the files would carry the default identifier.
  setLogFileId(id.data(), id.size());
  installNativeLogObservers();

  ZVT_CHILD_CHECK(std::string(getLogFileId()) == id);
  ZVT_CHILD_CHECK(isDefaultId(getLastLogFileName(), "_CrashHandler_last.log"));
  // Neither 7 nor 0 is a LogFileType, so both give the last log's name.
  ZVT_CHILD_CHECK(getLogFileName(7) == getLastLogFileName());
  ZVT_CHILD_CHECK(getLogFileName(0) == getLastLogFileName());
  ZVT_CHILD_CHECK(getLogFileName(1) == "log_" + id + "_csg3.log");
  ZVT_CHILD_CHECK(getLogFileName(2) == "log_" + id + "_ASAN_Report.log");
  ZVT_CHILD_CHECK(getLogFileName(3) == "log_" + id + "_dcd.log");
  // Defaults: legacy mode, no rotation, everything into the last log.
  const std::string last = logs + "/" + getLastLogFileName();
  dispatch("Output", "crash handler line");
  ZVT_CHILD_CHECK(readFile(last) == notice() + "crash handler line\n");

  // An empty override counts as none: the default comes back.
  setLogFileId("", 0);
  ZVT_CHILD_CHECK(isDefaultId(getLogFileId()));
  // The names were made once and keep the earlier identifier.
  ZVT_CHILD_CHECK(getLastLogFileName().find("_CrashHandler_last.log") != std::string::npos);
  setLogFileId(id.data(), id.size());

  // The opened-callback hears of the dump file at once, then of every open.
  setLogFileOpenedCallback(&recordOpened);
  const std::string dump = logs + "/" + id + "_dump.log";
  ZVT_CHILD_CHECK(g_opened.size() == 1 && g_opened[0] == dump);
  reopenLogFiles();
  dispatch("Output", "after reopen");
  ZVT_CHILD_CHECK(readFile(last) == notice() + "crash handler line\nafter reopen\n");
  // The legacy file was open all along.
  ZVT_CHILD_CHECK(g_opened.size() == 1);

  dumpLogHistoryToFile();
  // rfind with position 0 can match only at the start, so this asks whether the file begins with
  // "Level 0".
  ZVT_CHILD_CHECK(readFile(dump).rfind("Level 0\n", 0) == 0);
  ZVT_CHILD_CHECK(fileMode(dump) == 0600);
}

TEST_F(LogManagerProcess, NamesTheCrashHandlersFilesAfterItsIdentifier) {
  RUN_IN_CHILD(nameTheCrashHandlersFiles);
}

void keepStdoutQuietUntilEnabled(const TempFolder& temp) {
  startManager(temp);
  ::testing::internal::CaptureStdout();
  // Capturing has begun by now, so the legal notice sent by the install would be noticed as well.
  installNativeLogObservers();
  dispatch("Output", "quiet");
  ZVT_CHILD_CHECK(::testing::internal::GetCapturedStdout().empty());
  // The result tells whether the call changed anything: standard output starts disabled, so the
  // first call gives true and the second false.
  ZVT_CHILD_CHECK(enableLogSink(LogSinkKind::Stdout));
  ZVT_CHILD_CHECK(!enableLogSink(LogSinkKind::Stdout));
  ::testing::internal::CaptureStdout();
  dispatch("Output", "loud");
  disableLogSink(LogSinkKind::Stdout);
  dispatch("Output", "quiet again");
  // One capture covers all three steps, so the text shows that enabling and disabling each take
  // effect from the very next line.
  ZVT_CHILD_CHECK(::testing::internal::GetCapturedStdout() == "loud\n");
}

TEST_F(LogManagerProcess, StandardOutputGetsNothingUntilItIsEnabled) {
  RUN_IN_CHILD(keepStdoutQuietUntilEnabled);
}

void countLinesWithoutAFile(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  // Disabled before the install, so that not even the legal notice creates the last log.
  disableLogSink(LogSinkKind::File);
  installNativeLogObservers();
  for (const char* line : {"one", "two", "three"}) dispatch(kQuietChannel, line);
  ZVT_CHILD_CHECK(getTotalLogBytesWritten() == 0);
  const std::string last = logs + "/" + getLastLogFileName();
  ZVT_CHILD_CHECK(!fileExists(last));
  const auto stats = getTelemetrySink()->statistics();
  ZVT_CHILD_CHECK(stats.count(kQuietChannel) == 1);
  const auto& counters = stats.at(kQuietChannel).at(3);
  // "one", "two" and "three" have 3 + 3 + 5 = 11 characters; line ends are not part of the count.
  ZVT_CHILD_CHECK(counters.LinesWritten == 3 && counters.BytesWritten == 11);

  ZVT_CHILD_CHECK(enableLogSink(LogSinkKind::File));
  dispatch(kQuietChannel, "four");
  // Lines sent while File was disabled are not kept for later, so the file begins with the first
  // line after enabling, without the notice.
  ZVT_CHILD_CHECK(readFile(last) == "four\n");
}

TEST_F(LogManagerProcess, LegacyModeWithFileDisabledWritesNoFileButCountsTheLines) {
  RUN_IN_CHILD(countLinesWithoutAFile);
}

const char kBlockedChannel[] = "Blocked";
std::vector<std::string> g_forwardedLines;
std::vector<std::string> g_forwardedSeverityLines;
void forwardLine(uint64_t, const char* name, const char* line) {
  g_forwardedLines.push_back(std::string(name) + ":" + line);
}
// Puts the severity between name and text, so "Blocked:2:hidden" shows that all three arrive
// unchanged.
void forwardSeverityLine(uint64_t, const char* name, uint8_t severity, const char* line) {
  g_forwardedSeverityLines.push_back(std::string(name) + ":" + std::to_string(severity) + ":" +
                                     line);
}

void throttleAChannel(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  DFFlag::LogChannelThrottlingEnabled.word = 1;
  // An allowance of 0 for this one channel refuses each of its lines, while "Output" keeps the
  // default and passes. It is set before the install because the notice is the first line
  // dispatched and fixes the throttle settings.
  FString::LogChannelThrottleOverrides.set("Blocked:0");
  FFlag::DebugKZBundlerNativeLogs.word = 1;
  installNativeLogObservers();
  std::vector<std::string> observed;
  auto observer = addNativeLogObserver([&](FLog::Channel c, uint8_t, const char* line) {
    observed.push_back(std::string(c.name) + ":" + line);
  });
  // Set after the install, so the notice each callback receives here comes from the setter and not
  // from the logging core.
  setForwardLogCallback(&forwardLine);
  setForwardLogSeverityCallback(&forwardSeverityLine);
  ZVT_CHILD_CHECK(g_forwardedLines.size() == 1 &&
                  g_forwardedLines[0] == std::string("Output:") + FLog::getLegalNotice());
  ZVT_CHILD_CHECK(g_forwardedSeverityLines.size() == 1 &&
                  g_forwardedSeverityLines[0] == std::string("Output:4:") + FLog::getLegalNotice());

  dispatch(kBlockedChannel, "hidden", 2);
  dispatch("Output", "visible");
  // Later changes of the overrides do not reach the running process.
  FString::LogChannelThrottleOverrides.set("");
  dispatch(kBlockedChannel, "hidden again", 2);

  const std::string file = readFile(logs + "/" + getLastLogFileName());
  ZVT_CHILD_CHECK(file == notice() + "visible\n");
  // The notice from the setter and three dispatched lines make four, the two throttled ones
  // included.
  ZVT_CHILD_CHECK(g_forwardedLines.size() == 4 && g_forwardedLines[1] == "Blocked:hidden" &&
                  g_forwardedLines[2] == "Output:visible");
  ZVT_CHILD_CHECK(g_forwardedSeverityLines.size() == 4 &&
                  g_forwardedSeverityLines[1] == "Blocked:2:hidden");
  // Observers get no notice when they are added, and this one was added after the install, so it
  // sees the three dispatched lines alone.
  ZVT_CHILD_CHECK(observed.size() == 3 && observed[0] == "Blocked:hidden" &&
                  observed[1] == "Output:visible");
  const auto stats = getTelemetrySink()->statistics();
  // Both hidden lines are counted as throttled and neither as written, so one line does not appear
  // in both counters.
  ZVT_CHILD_CHECK(stats.at(kBlockedChannel).at(2).ChannelThrottled == 2);
  ZVT_CHILD_CHECK(stats.at(kBlockedChannel).at(2).LinesWritten == 0);
  removeNativeLogObserver(std::move(observer));
}

TEST_F(LogManagerProcess, AThrottledLineReachesNoSinkButTheCallbacksAndObservers) {
  RUN_IN_CHILD(throttleAChannel);
}

int tkzaasServer() { return 0; }

void writeThroughTheSinks(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  // Switched on before the install, so the notice is already the line that fills the sink list,
  // and the file comes from the file sink from its first byte.
  DFFlag::LogSystemSinkSupport2.word = 1;
  FFlag::LogEnableJobSegmentSink.word = 1;
  FString::LogJobSegmentDir.set(temp.path());
  setServerKindQuery(&tkzaasServer);
  installNativeLogObservers();
  const std::string last = logs + "/" + getLastLogFileName();
  dispatch("Output", "a");
  ZVT_CHILD_CHECK(readFile(last) == notice() + "a\n");

  ZVT_CHILD_CHECK(openJobSegmentLog("segment"));
  // A name that leads out of the segment folder is refused, while asking again for the segment
  // already open succeeds.
  ZVT_CHILD_CHECK(!openJobSegmentLog("../segment"));
  ZVT_CHILD_CHECK(openJobSegmentLog("segment"));
  ::testing::internal::CaptureStdout();
  enableLogSink(LogSinkKind::Stdout);
  dispatch("Output", "b");
  // File covers the file sink and the job-segment sink.
  disableLogSink(LogSinkKind::File);
  dispatch("Output", "c");
  // Disabling File leaves standard output alone, so "c" appears here but in neither of the two
  // files checked next.
  ZVT_CHILD_CHECK(::testing::internal::GetCapturedStdout() == "b\nc\n");
  ZVT_CHILD_CHECK(readFile(last) == notice() + "a\nb\n");
  ZVT_CHILD_CHECK(readFile(temp.path() + "/segment.joblog") == "b\n");
  // Only standard output is enabled.
  ZVT_CHILD_CHECK(getTotalLogBytesWritten() == 2);
  enableLogSink(LogSinkKind::File);
  closeJobSegmentLog();
  disableLogSink(LogSinkKind::Stdout);
  // The file sink counts the notice and "a\nb\n" (4 bytes), the job-segment sink "b\n" (2 bytes).
  // Closing the segment does not take its bytes out of the total.
  ZVT_CHILD_CHECK(getTotalLogBytesWritten() == static_cast<int64_t>(notice().size() + 4 + 2));

  // Back in legacy mode the last log reopens and carries on.
  DFFlag::LogSystemSinkSupport2.word = 0;
  dispatch("Output", "d");
  ZVT_CHILD_CHECK(readFile(last) == notice() + "a\nb\nd\n");
  ZVT_CHILD_CHECK(readFile(temp.path() + "/segment.joblog") == "b\n");
}

TEST_F(LogManagerProcess, SinkModeWritesToEveryEnabledSink) { RUN_IN_CHILD(writeThroughTheSinks); }

// Records what the manager does with a sink. Its kind is Telemetry, which is not in the disabled
// set, so lines reach it without an enabling call. The fixed total of 7 makes it easy to see in a
// sum whether other sinks were counted too.
class CollectingSink final : public LogSinkBase {
 public:
  const void* typeTag() const override { return &tag_; }
  void open() override { opened = true; }
  int64_t write(const FLog::Channel& channel, uint8_t, const char* line) override {
    lines.push_back(std::string(channel.name) + ":" + line);
    return 0;
  }
  int64_t totalBytesWritten() override { return 7; }
  ZVT::Log::LogSinkKind kind() const override { return LogSinkKind::Telemetry; }

  bool opened = false;
  std::vector<std::string> lines;

 private:
  // Only the address matters: it is the same for all objects of this class and differs from the
  // address of any other class's tag.
  static inline const char tag_ = 0;
};

void onlyTheAddedSinks(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  installNativeLogObservers();
  auto sink = std::make_shared<CollectingSink>();
  addLogSink(sink);
  // The sink is opened and named as soon as it is added, although the manager is still in legacy
  // mode and sends it no lines.
  ZVT_CHILD_CHECK(sink->opened && sink->logFileId() == getLogFileId());
  DFFlag::LogSystemSinkSupport2.word = 1;
  dispatch("Output", "x");
  ZVT_CHILD_CHECK(sink->lines.size() == 1 && sink->lines[0] == "Output:x");
  // The notice was written in legacy mode. "x" is missing because the added sink made the list
  // non-empty, so the built-in file sink was not put in.
  ZVT_CHILD_CHECK(readFile(logs + "/" + getLastLogFileName()) == notice());
  ZVT_CHILD_CHECK(getTotalLogBytesWritten() == 7);
}

TEST_F(LogManagerProcess, ASinkAddedBeforeTheFirstSinkModeLineIsTheOnlySink) {
  RUN_IN_CHILD(onlyTheAddedSinks);
}

// Logs a line of its own from inside every write.
class ChattySink final : public LogSinkBase {
 public:
  const void* typeTag() const override { return &tag_; }
  int64_t write(const FLog::Channel& channel, uint8_t, const char* line) override {
    lines.push_back(std::string(channel.name) + ":" + line);
    // Enters dispatchLogLine again on the same routine while the manager's lock is held. Without
    // the routine's flag this call would ask for a lock that its own caller holds.
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning, "[FLog::Output] nested");
    return 0;
  }
  int64_t totalBytesWritten() override { return 0; }
  ZVT::Log::LogSinkKind kind() const override { return LogSinkKind::Telemetry; }
  std::vector<std::string> lines;

 private:
  static inline const char tag_ = 0;
};

void logFromInsideTheFanOut(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  installNativeLogObservers();
  setForwardLogCallback(&forwardLine);
  // A critical-line report without a telemetry factory logs the factory's
  // warning while the line is being written.
  FFlag::ReportCriticalLogLines1.word = 1;
  DFLog::TelemetrySeveritySetting.value = 6 | (1 << 8);
  dispatch("Output", "critical", 1);
  const std::string last = logs + "/" + getLastLogFileName();
  ZVT_CHILD_CHECK(readFile(last) == notice() + "critical\n");
  bool sawWarning = false;
  // Looks through all lines, because the notice and the critical line are forwarded as well. The
  // warning shows up here but not in the file checked above.
  for (const std::string& line : g_forwardedLines)
    sawWarning |= line.find(
                      "[FLog::ZorvatTelemetryFactory] create called with no factory "
                      "callback set (pre-startup or post-shutdown)") != std::string::npos;
  ZVT_CHILD_CHECK(sawWarning);

  // A sink that logs: its own line is forwarded but not written again.
  auto sink = std::make_shared<ChattySink>();
  addLogSink(sink);
  DFFlag::LogSystemSinkSupport2.word = 1;
  // Drops the lines of the first half, so that the count and the positions below concern "outer"
  // and its nested line alone.
  g_forwardedLines.clear();
  dispatch("Output", "outer");
  ZVT_CHILD_CHECK(sink->lines.size() == 1 && sink->lines[0] == "Output:outer");
  // The nested line comes first: it is forwarded while the sink is still writing, whereas "outer"
  // is forwarded after the sinks are done and the lock is released.
  ZVT_CHILD_CHECK(g_forwardedLines.size() == 2);
  ZVT_CHILD_CHECK(g_forwardedLines[0].find("[FLog::Output] nested") != std::string::npos);
  ZVT_CHILD_CHECK(g_forwardedLines[1] == "Output:outer");
}

TEST_F(LogManagerProcess, ALineLoggedFromInsideTheFanOutDoesNotWaitForItsOwnLock) {
  RUN_IN_CHILD(logFromInsideTheFanOut);
}

void makeFile(const std::string& path, const std::string& text, int ageDays) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ZVT_CHILD_CHECK(f != nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  // Dates the file ageDays days and one minute back. An age of 6 gives 518,460 seconds, clearly
  // below the 604,800 of the seven-day limit, and 10 is clearly above it, so the time the test
  // takes does not matter.
  ZVT_CHILD_CHECK(platform::testing::setFileTimes(
                      path, std::time(nullptr) - int64_t{ageDays} * 86400 - 60) == 0);
}

void cullOldLogs(const TempFolder& temp) {
  const std::string logs = startManager(temp);
  Flag::setFlagsLoaded();
  installNativeLogObservers();
  auto factory = RecordingFactory::install();
  // Each file stands for one rule: too old, too old with an upper-case extension, old with another
  // extension, and recent. The folder made below has a matching name but is no file and must stay.
  makeFile(logs + "/old.log", "0123456789", 10);
  makeFile(logs + "/OLDER.LOG", "01234", 30);
  makeFile(logs + "/old.txt", "kept", 10);
  makeFile(logs + "/recent.log", "kept", 6);
  ZVT_CHILD_CHECK(platform::makePrivateFolder((logs + "/folder.log").c_str()) == 0);
  const std::string last = logs + "/" + getLastLogFileName();

  cullLogFiles();
  ZVT_CHILD_CHECK(!fileExists(logs + "/old.log"));
  ZVT_CHILD_CHECK(!fileExists(logs + "/OLDER.LOG"));
  for (const std::string name : {"old.txt", "recent.log", "folder.log"})
    ZVT_CHILD_CHECK(fileExists(logs + "/" + name));
  ZVT_CHILD_CHECK(fileExists(last));
  const auto failures = factory->sent("ZorvatTelemetryEventLogDeleteFailure");
  ZVT_CHILD_CHECK(failures.size() == 1);
  ZVT_CHILD_CHECK(failures[0].backends == Telemetry::Points);
  ZVT_CHILD_CHECK(failures[0].get<int64_t>("failedDeletions") == 0);
  // The four files, the folder and the last log: all entries are counted as visited, whether or
  // not their names match.
  ZVT_CHILD_CHECK(failures[0].get<int64_t>("totalCount") == 6);
  ZVT_CHILD_CHECK(failures[0].field("osname") != nullptr);
  const auto sizes = factory->sent("ZorvatTelemetrySizeBeforeCull");
  ZVT_CHILD_CHECK(sizes.size() == 1);
  ZVT_CHILD_CHECK(sizes[0].backends == (Telemetry::EventIngest | Telemetry::Points));
  // "0123456789" and "01234" are 10 + 5 = 15 bytes.
  ZVT_CHILD_CHECK(sizes[0].get<uint64_t>("removedSize") == 15);
  // The size before culling covers matching files only: the 15 removed bytes, the 4 of recent.log
  // and the last log with the notice. The 4 bytes of old.txt are left out.
  ZVT_CHILD_CHECK(sizes[0].get<int64_t>("totalSize") ==
                  static_cast<int64_t>(15 + 4 + notice().size()));

  // At most one ".log" file kept: the newest, the last log.
  FInt::LogCullMaxLogsToKeep.value = 1;
  cullLogFiles();
  ZVT_CHILD_CHECK(!fileExists(logs + "/recent.log"));
  ZVT_CHILD_CHECK(fileExists(last) && fileExists(logs + "/old.txt"));

  reportLogDirectorySize();
  // Measured again for comparison; nothing writes to the folder between the report and this call,
  // so the numbers must agree.
  const auto directory = ZVT::FileSystem::getDirectorySize(logs);
  const auto stats = factory->sent("ZorvatTelemetryStatLogDirSize");
  ZVT_CHILD_CHECK(stats.size() == 1 && stats[0].isStat);
  ZVT_CHILD_CHECK(stats[0].value == static_cast<double>(directory.totalBytes));
  ZVT_CHILD_CHECK(stats[0].get<bool>("dirValid"));
  ZVT_CHILD_CHECK(stats[0].get<int64_t>("totalCount") == directory.fileCount);
  const auto events = factory->sent("ZorvatTelemetryEventLogDirSize");
  ZVT_CHILD_CHECK(events.size() == 1);
  ZVT_CHILD_CHECK(events[0].get<uint64_t>("logDirSize") == directory.totalBytes);
  // Clears the process-wide callback before the local factory goes out of scope.
  Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
}

TEST_F(LogManagerProcess, CullingRemovesBackDatedLogFilesAndNothingElse) {
  RUN_IN_CHILD(cullOldLogs);
}

void reportCriticalLines(const TempFolder& temp) {
  startManager(temp);
  Flag::setFlagsLoaded();
  FFlag::ReportCriticalLogLines1.word = 1;
  DFLog::TelemetrySeveritySetting.value = 6 | (1 << 8);
  FInt::LogTelemetrySinkIntervalSeconds.value = 1;
  // Given in hundredths, so 500 is a burst of 5.0, the capacity checked below. Set before the
  // install, ahead of any line.
  DFInt::TelemetryRateLimiterBurstSizeHundredths.value = 500;
  DFInt::TelemetryRateLimiterRegenRateHundredths.value = 500;
  auto factory = RecordingFactory::install();
  installNativeLogObservers();
  startLogTelemetryReporting();
  ZVT_CHILD_CHECK(getTelemetrySink()->isReporting());
  ZVT_CHILD_CHECK(getTelemetrySink()->criticalLineLimiter().defaultCapacity() == 5.0f);
  // Of six critical lines in immediate succession the sixth is not
  // reported; the info line is counted but never reported.
  for (int i = 0; i < 6; ++i) dispatch("Output", "critical", 1);
  dispatch("Output", "info", 4);
  const auto reports = factory->sent("FastLogMessageReport");
  // Five of the six critical lines fit the burst; the info line adds no report.
  ZVT_CHILD_CHECK(reports.size() == 5);
  ZVT_CHILD_CHECK(reports[0].backends == Telemetry::Points);
  ZVT_CHILD_CHECK(reports[0].get<std::string>("LogGroupName") == "Output");
  ZVT_CHILD_CHECK(reports[0].get<std::string>("LogSeverity") == "Critical");
  ZVT_CHILD_CHECK(reports[0].get<std::string>("LogMessage") == "critical");
  ZVT_CHILD_CHECK(reports[0].field("placeid") != nullptr);

  // The report thread sends the counts, once an interval.
  uint64_t lines = 0, throttled = 0;
  // Waits at most 200 * 50 ms = 10 seconds for a report due each second, and stops as soon as all
  // six lines are accounted for.
  for (int i = 0; i < 200 && lines < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Each round adds up all records sent so far, older ones included, so the sums start again
    // from zero.
    lines = throttled = 0;
    for (const auto& m : factory->sent("EngineFastLogGroupMetrics")) {
      if (m.get<std::string>("LogSeverity") != "Critical") continue;
      lines += m.get<uint64_t>("LinesWritten");
      throttled += m.get<uint64_t>("messagesThrottled");
    }
  }
  // All six lines count as written although five were reported: the limit applies to the reports,
  // not to the lines.
  ZVT_CHILD_CHECK(lines == 6);
  ZVT_CHILD_CHECK(throttled == 1);
  ZVT_CHILD_CHECK(!factory->sent("EngineTotalLogBytesWritten").empty());
}

TEST_F(LogManagerProcess, CriticalLinesAreReportedWithinTheirRateAndCountsAreSentPeriodically) {
  RUN_IN_CHILD(reportCriticalLines);
}

void noReportsWhenDisabled(const TempFolder& temp) {
  startManager(temp);
  Flag::setFlagsLoaded();
  // Set before the install, because the legal notice would otherwise be counted and the statistics
  // checked at the end would not be empty.
  DFFlag::DisableFastLogTelemetry.word = 1;
  installNativeLogObservers();
  startLogTelemetryReporting();
  ZVT_CHILD_CHECK(!getTelemetrySink()->isReporting());
  dispatch("Output", "uncounted");
  ZVT_CHILD_CHECK(getTelemetrySink()->statistics().empty());
}

TEST_F(LogManagerProcess, DisabledTelemetryNeitherCountsNorReports) {
  RUN_IN_CHILD(noReportsWhenDisabled);
}

}  // namespace
}  // namespace ZVT::Log
