// The log manager: the one consumer of the formatted lines of the logging
// core in a process that has one (the crash handler). It throttles lines per
// channel, writes them to its sinks (sink mode, LogSystemSinkSupport2) or to
// standard output, telemetry and the rotating "<id>_last.log" (legacy mode),
// forwards them to optional callbacks and the native log observers, names
// the process's log files, culls old ones and reports the log folder's size.
//
// All operations are free functions over the one manager of the process;
// before `createLogManager` they do nothing (results noted). Every sink
// operation runs under "LogMgrGuard", so lines are written whole and in one
// order; the forwarding callbacks and observers run after it is released.
// A line logged from inside the fan-out on the same routine (a sink or
// opened-callback that logs) is forwarded but not written to the sinks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/data/build_info.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/flags/log_sinks.h"

ZVT_DECLARE_DFFLAG(LogSystemSinkSupport2)
ZVT_DECLARE_DFFLAG(LogChannelThrottlingEnabled)
ZVT_DECLARE_FINT(LogReportingMaxLogDays)
ZVT_DECLARE_FINT(LogCullMaxLogsToKeep)
ZVT_DECLARE_DFINT(ZorvatTelemetryLogDirSizeEventThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(ZorvatTelemetryLogDeleteFailureEventThrottleHundredthsPercent)
ZVT_DECLARE_DFINT(ZorvatTelemetrySizeBeforeCullHundredthsPercent)

namespace ZVT::Log {

// The compiled-in version text that starts the default identifier.
inline constexpr const auto& kLogVersionText = ZVT::kProgramVersion;

enum class LogFileType : int { Csg3 = 1, AsanReport = 2, Dcd = 3 };

// Creates the process's manager (once; later calls do nothing): standard
// output off, legacy mode, chunk index 1, and the built-in stdout,
// telemetry and job-segment sinks. Meant for a static initialiser.
void createLogManager();

// The log file identifier: the override when one is set, else the default
// "<version>_<UTC time %Y%m%dT%H%M%SZ>_Vantry_<short id>", built once on the
// first call that needs it.
const char* getLogFileId();
// Replaces the override; an empty text means none.
void setLogFileId(const char* text, size_t length);

// "<id>_last.log" and the names of the other file types ("log_<id>_csg3.log",
// "log_<id>_ASAN_Report.log", "log_<id>_dcd.log"; the last-log name for any
// other value). Each is made once, with the identifier of that moment.
const std::string& getLastLogFileName();
const std::string& getLogFileName(int type);

// Once per process: fills the manager's paths (logs folder, dump file,
// last log; creating the last log's folders), installs the log time source
// and installs dispatchLogLine as the logging core's severity callback.
// Throws the file-system error when the folders cannot be made; the
// callback is then not installed.
void installNativeLogObservers();
// Removes the logging core's line and severity callbacks.
void uninstallLogCallbacks();
// The logging core's severity callback.
void dispatchLogLine(uint64_t channel, const char* name, uint8_t severity, const char* line);

bool isLogManagerInitialized();
// Sink mode: the enabled sinks' totals; legacy mode: the last log's size
// plus every rotated chunk counted full (0 while File is disabled). -1
// without a manager.
int64_t getTotalLogBytesWritten();

// True when the kind was disabled.
bool enableLogSink(LogSinkKind kind);
void disableLogSink(LogSinkKind kind);
// Gives the sink the identifier, opens it and appends it to the sink list.
void addLogSink(std::shared_ptr<LogSinkBase> sink);

// Each is called once at once with the legal notice when set, then with
// every dispatched line, throttled ones included.
void setForwardLogCallback(FLog::LogLineCallback callback);
void setForwardLogSeverityCallback(FLog::LogSeverityCallback callback);

void reopenLogFiles();
// Called with a file's path at every open attempt of the last log; called
// at once with the dump file's path.
void setLogFileOpenedCallback(LogFileOpenedCallback callback);
// The logging core's history rings into "<id>_dump.log", 2,048 lines per
// level at most.
void dumpLogHistoryToFile();

// False without a manager; see JobSegmentFileLogSink::openSegment.
bool openJobSegmentLog(const std::string& segmentName);
void closeJobSegmentLog();

// Removes ".log" files older than LogReportingMaxLogDays days and beyond
// LogCullMaxLogsToKeep from the logs folder on the culling thread; returns
// when it is done and its statistics are sent.
void cullLogFiles();
// Sends the logs folder's size as a stat and an event.
void reportLogDirectorySize();
// Starts the telemetry sink's periodic reports (once, with the flags
// loaded and DisableFastLogTelemetry off).
void startLogTelemetryReporting();

// For tests and diagnostics: the manager's built-in telemetry sink (null
// without a manager) and its job-segment sink.
std::shared_ptr<LogTelemetrySink> getTelemetrySink();
std::shared_ptr<JobSegmentFileLogSink> getJobSegmentSink();

}  // namespace ZVT::Log
