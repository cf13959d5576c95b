// Log sinks: the destinations of the lines that the log manager dispatches
// (standard output, the process's "last" log file, telemetry, and the file
// of the current job segment).
//
// The manager calls every sink operation under its "LogMgrGuard", one line
// at a time, so sinks keep no lock of their own for their files. The
// telemetry sink's counts are also read by its report thread; they live
// behind "TelemSwapGuard", taken after LogMgrGuard.
//
// Log files are created 0600 (opened with O_NOFOLLOW, so a planted link is
// refused) and the folders made for them 0700.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/log_rate_limiter.h"
#include "base/runtime/tvq_lock.h"

ZVT_DECLARE_DFFLAG(DisableFastLogTelemetry)
ZVT_DECLARE_FFLAG(ReportCriticalLogLines1)
ZVT_DECLARE_DFLOG(TelemetrySeveritySetting)
ZVT_DECLARE_DFINT(LogLineReportingHundredthsPercent)
ZVT_DECLARE_DFINT(LogReportingStatsHundredthsPercent)
ZVT_DECLARE_FINT(LogTelemetrySinkIntervalSeconds)
ZVT_DECLARE_DFINT(TelemetryRateLimiterBurstSizeHundredths)
ZVT_DECLARE_DFINT(TelemetryRateLimiterRegenRateHundredths)
ZVT_DECLARE_FFLAG(LogTelemetrySinkSkipReportOnDestroy)
ZVT_DECLARE_DFINT(LogChunkSize)
ZVT_DECLARE_FFLAG(LogEnableJobSegmentSink)
ZVT_DECLARE_FSTRING(LogJobSegmentDir)

namespace ZVT::Log {

enum class LogSinkKind : uint8_t { Stdout = 0, File = 1, Telemetry = 2 };

// Called with a log file's path each time a sink tries to open it.
using LogFileOpenedCallback = void (*)(const char* path);

// A boolean flag read as the log code reads every flag: off until the flags
// are loaded.
inline bool isLoadedFlagOn(const FFlag::Value& flag) {
  return Flag::areFlagsLoaded() && flag.get();
}

// LogChunkSize once the flags are loaded, 0 before.
int64_t configuredChunkSize();
// "<id>_<suffix>.log".
std::string makeLogFileName(const std::string& id, const std::string& suffix);
// `name` appended to `directory` with a "/" between unless `name` starts
// with one.
std::string joinLogPath(const std::string& directory, const std::string& name);
// Opens `path` for appending: created 0600 when missing, never through a
// symbolic link, closed on exec. Null on failure (errno set).
FILE* openLogFileForAppend(const std::string& path);
// Creates the folders of `directory` that are missing, 0700; throws
// boost::filesystem::filesystem_error when one cannot be made.
void createLogDirectories(const std::string& directory);

// After a line was appended to the file at `path` (open in `*file`): when
// `chunkSize` is positive and the file holds at least that many bytes, the
// file is closed and renamed to the chunk "<id>_<chunk index>.log" in
// `directory`, and the index advances; the next line opens a new file.
// When the rename fails the file stays where it is with every line and is
// appended to again; the index still advances, so the next rotation tries
// the next chunk's name. True when a chunk was made.
bool rotateLogFile(FILE** file, const std::string& path, const std::string& directory,
                   const std::string& id, uint32_t* chunkIndex, int64_t chunkSize);

// The process's server kind (0 "TKZaaS" ... 4 unknown) as the job-segment
// sink sees it: the process-global state's, unless a query is installed
// here (tests do; null puts the global state back).
using ServerKindQuery = int (*)();
void setServerKindQuery(ServerKindQuery query);

}  // namespace ZVT::Log

// One destination of log lines. The manager copies its log file
// identifier in before `open`.
class LogSinkBase : public std::enable_shared_from_this<LogSinkBase> {
 public:
  LogSinkBase() = default;
  LogSinkBase(const LogSinkBase&) = delete;
  LogSinkBase& operator=(const LogSinkBase&) = delete;

  // Prepares the sink after it was added.
  virtual void open() {}
  // An address unique to the concrete sink class.
  virtual const void* typeTag() const = 0;
  // Takes one line (no line end); the manager ignores the result.
  virtual int64_t write(const FLog::Channel& channel, uint8_t severity, const char* line) = 0;
  virtual int64_t totalBytesWritten() = 0;
  virtual ZVT::Log::LogSinkKind kind() const = 0;
  // Closes and reopens an open file.
  virtual void reopen() {}
  virtual ~LogSinkBase() = default;

  void setLogFileId(const std::string& id) { logFileId_ = id; }
  const std::string& logFileId() const { return logFileId_; }

 private:
  std::string logFileId_;
};

// Prints each line with a line end to standard output and flushes.
class StdoutSink : public LogSinkBase {
 public:
  int64_t write(const FLog::Channel& channel, uint8_t severity, const char* line) override;
  // Bytes printed, without the line ends.
  int64_t totalBytesWritten() override { return total_; }
  ZVT::Log::LogSinkKind kind() const override { return ZVT::Log::LogSinkKind::Stdout; }

 private:
  int64_t total_ = 0;
};

// Appends lines to "<id>_last.log" in its folder, flushing each, and
// rotates the file into numbered chunks at LogChunkSize bytes.
class FileSink : public LogSinkBase {
 public:
  FileSink(std::string directory, ZVT::Log::LogFileOpenedCallback openedCallback)
      : directory_(std::move(directory)), openedCallback_(openedCallback) {}
  ~FileSink() override;

  // Computes the path and creates its folders (throws when it cannot). With
  // no folder there is no path, and every open fails.
  void open() override;
  int64_t write(const FLog::Channel& channel, uint8_t severity, const char* line) override;
  // The current file's size plus every rotated chunk counted full.
  int64_t totalBytesWritten() override;
  ZVT::Log::LogSinkKind kind() const override { return ZVT::Log::LogSinkKind::File; }
  void reopen() override;

  const std::string& path() const { return path_; }
  uint32_t chunkIndex() const { return chunkIndex_; }

 private:
  FILE* file_ = nullptr;
  std::string directory_;
  std::string path_;
  uint32_t chunkIndex_ = 1;
  ZVT::Log::LogFileOpenedCallback openedCallback_;
};

// Counts lines and bytes per channel and severity, reports lines of one
// severity as events when asked to, and sends the counts as telemetry at
// each report.
class LogTelemetrySink : public LogSinkBase {
 public:
  struct Counters {
    uint32_t LinesWritten = 0;
    uint32_t BytesWritten = 0;
    uint32_t ChannelThrottled = 0;
    uint16_t messagesThrottled = 0;
  };
  using LogTelemetryDataPoint = std::unordered_map<uint8_t, Counters>;
  // Keyed by the channel name's address.
  using Statistics = std::unordered_map<const char*, LogTelemetryDataPoint>;

  LogTelemetrySink();
  ~LogTelemetrySink() override;

  int64_t write(const FLog::Channel& channel, uint8_t severity, const char* line) override;
  int64_t totalBytesWritten() override { return 0; }
  ZVT::Log::LogSinkKind kind() const override { return ZVT::Log::LogSinkKind::Telemetry; }

  // Sends the counts and starts new ones.
  void report();
  // A line of the channel that the manager's channel throttle refused.
  void addChannelThrottled(const char* channelName, uint8_t severity);
  // Configures the critical-line limiter and starts the report thread; see
  // ZVT::Log::startLogTelemetryReporting. Caller holds LogMgrGuard.
  void startReporting();
  bool isReporting() const { return timer_ != nullptr; }

  // A copy of the current counts.
  Statistics statistics();
  ZVT::Log::RateLimiter& criticalLineLimiter() { return criticalLimiter_; }

 private:
  class ReportTimer;

  TVQ::Mutex swapGuard_{"TelemSwapGuard"};
  std::shared_ptr<Statistics> statistics_;
  std::unique_ptr<ReportTimer> timer_;
  ZVT::Log::RateLimiter criticalLimiter_{5.0f, 5.0f, 5.0f};
};

class DefaultStdoutSink final : public StdoutSink {
 public:
  const void* typeTag() const override;
};
class DefaultFileLogSink final : public FileSink {
 public:
  using FileSink::FileSink;
  const void* typeTag() const override;
};
class DefaultTelemetrySink final : public LogTelemetrySink {
 public:
  const void* typeTag() const override;
};

namespace ZVT {

// Appends lines to "<segment name>.joblog" in the LogJobSegmentDir folder
// between openSegment and closeSegment; drops them otherwise.
class JobSegmentFileLogSink final : public LogSinkBase {
 public:
  ~JobSegmentFileLogSink() override { closeSegment(); }

  const void* typeTag() const override;
  // The running total after the line, 0 without a segment, -1 on failure.
  int64_t write(const FLog::Channel& channel, uint8_t severity, const char* line) override;
  int64_t totalBytesWritten() override { return total_; }
  Log::LogSinkKind kind() const override { return Log::LogSinkKind::File; }

  // Closes any open segment, then opens this one for appending. False when
  // job segments are off, LogJobSegmentDir is empty, the name is empty or
  // holds "/", ".." or a NUL (it must stay one file in the folder), or the
  // file cannot be opened.
  bool openSegment(const std::string& segmentName);
  void closeSegment();
  // LogEnableJobSegmentSink is on and the server kind is 0 ("TKZaaS").
  static bool isEnabled();
  bool hasOpenSegment() const { return file_ != nullptr; }

 private:
  FILE* file_ = nullptr;
  int64_t total_ = 0;
};

}  // namespace ZVT
