/*
 * Carries log lines to standard output, a rotating log file, telemetry and a per-segment job file.
 * Both file sinks open their streams through the same helper and treat a null stream as not open.
 * FileSink prepares its path in open and opens the file on the first write; rotation closes it
 * again, and the next write starts a new one. The telemetry sink counts lines per channel and
 * severity under a lock, and a timer thread takes the counters away and sends them.
 */
#include "base/flags/log_sinks.h"

#include "base/runtime/directories.h"
#include "base/runtime/global_state.h"

#include <fmt/format.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cstring>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/flags/log_manager.h"
#include "base/flags/telemetry_factory.h"
#include "base/tasks/thread.h"
#include "platform/files/file_open.h"

ZVT_DFFLAG(DisableFastLogTelemetry, false)
ZVT_FFLAG(ReportCriticalLogLines1, false)
ZVT_DFLOG(TelemetrySeveritySetting, 6, 0)
ZVT_DFINT(LogLineReportingHundredthsPercent, 0)
ZVT_DFINT(LogReportingStatsHundredthsPercent, 0)
ZVT_FINT(LogTelemetrySinkIntervalSeconds, 60)
ZVT_DFINT(TelemetryRateLimiterBurstSizeHundredths, 5000)
ZVT_DFINT(TelemetryRateLimiterRegenRateHundredths, 5000)
ZVT_FFLAG(LogTelemetrySinkSkipReportOnDestroy, false)
ZVT_DFINT(LogChunkSize, 0)
ZVT_FFLAG(LogEnableJobSegmentSink, false)
ZVT_FSTRING(LogJobSegmentDir, "")

namespace ZVT::Log {

namespace {

// While this is null, isEnabled asks GlobalState instead. The release store and the acquire load
// make whatever was set up before the query was installed visible to the thread that calls it.
std::atomic<ServerKindQuery> g_serverKindQuery{nullptr};

}  // namespace

// Returns 0 until the flags are loaded, which rotateLogFile takes as rotation switched off.
int64_t configuredChunkSize() { return Flag::areFlagsLoaded() ? DFInt::LogChunkSize.get() : 0; }

// Id "run" gives "run_last.log" for the live file and "run_1.log" for chunk 1.
std::string makeLogFileName(const std::string& id, const std::string& suffix) {
  return id + "_" + suffix + ".log";
}

std::string joinLogPath(const std::string& directory, const std::string& name) {
  return (boost::filesystem::path(directory) / name).string();
}

// Goes through a descriptor so that openOwnerOnly decides how the file is created, then wraps it
// in a stream. Returns null when either step fails; otherwise the caller must fclose the result.
FILE* openLogFileForAppend(const std::string& path) {
  platform::ScopedFd fd = platform::openOwnerOnly(path.c_str(), platform::CreateMode::kAppend);
  if (!fd) return nullptr;
  FILE* file = ::fdopen(fd.get(), "a");
  if (file == nullptr) return nullptr;  // the descriptor closes, errno kept
  (void)fd.release();                   // the stream owns it now
  // The position is the file's size from the start, so that rotation and
  // the byte totals count what an earlier open already wrote.
  std::fseek(file, 0, SEEK_END);
  return file;
}

// An empty name is no error and does nothing, while a failed creation throws with the folder and
// the error code, so FileSink::open can throw as well.
void createLogDirectories(const std::string& directory) {
  if (directory.empty()) return;
  FileSystem::ErrorCode ec;
  if (!FileSystem::createPrivateDirectories(directory, ec))
    throw boost::filesystem::filesystem_error("create_directories",
                                              boost::filesystem::path(directory), ec);
}

bool rotateLogFile(FILE** file, const std::string& path, const std::string& directory,
                   const std::string& id, uint32_t* chunkIndex, int64_t chunkSize) {
  // With chunkSize 1000, a position of 999 stays and 1000 rotates. A failed ftell gives -1 and so
  // leaves the file alone.
  if (chunkSize <= 0 || *file == nullptr || ::ftell(*file) < chunkSize) return false;
  std::fclose(*file);
  *file = nullptr;
  const std::string chunk =
      joinLogPath(directory, makeLogFileName(id, std::to_string(*chunkIndex)));
  // A failed rename keeps the file, lines and all: the next line appends to
  // it and the rotation after it tries the next chunk's name.
  const bool renamed = std::rename(path.c_str(), chunk.c_str()) == 0;
  // The index moves on whether or not the rename worked. In both cases the caller's stream is now
  // null and has to be opened again.
  ++*chunkIndex;
  return renamed;
}

void setServerKindQuery(ServerKindQuery query) {
  g_serverKindQuery.store(query, std::memory_order_release);
}

}  // namespace ZVT::Log

// --- Standard output ---------------------------------------------------------

int64_t StdoutSink::write(const FLog::Channel&, uint8_t, const char* line) {
  std::puts(line);
  std::fflush(stdout);
  // The length leaves out the newline that puts adds.
  const int64_t length = static_cast<int64_t>(std::strlen(line));
  total_ += length;
  return length;
}

// --- File --------------------------------------------------------------------

FileSink::~FileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

// Only works out the path and makes the folder; the file itself is opened by the first write or by
// totalBytesWritten.
void FileSink::open() {
  // Without a folder the file stays unopened rather than landing in the
  // current folder.
  if (directory_.empty()) return;
  path_ = ZVT::Log::joinLogPath(directory_, ZVT::Log::makeLogFileName(logFileId(), "last"));
  // The folder comes from the full path, so an id that holds a separator gets its subfolder too.
  ZVT::Log::createLogDirectories(boost::filesystem::path(path_).parent_path().string());
}

int64_t FileSink::write(const FLog::Channel&, uint8_t, const char* line) {
  // The stream is null on the first write, after a rotation and after a failed open, so each of
  // these leads to a new attempt here.
  if (file_ == nullptr) {
    file_ = ZVT::Log::openLogFileForAppend(path_);
    if (openedCallback_ != nullptr) openedCallback_(path_.c_str());
    if (file_ == nullptr) return 0;
  }
  std::fputs(line, file_);
  std::fputc('\n', file_);
  std::fflush(file_);
  // Rotation follows the complete line, so a line is never split between chunks and a chunk may
  // run past the limit. With a limit of 1000, a file at 990 that takes 30 more bytes is rotated at
  // 1020.
  ZVT::Log::rotateLogFile(&file_, path_, directory_, logFileId(), &chunkIndex_,
                          ZVT::Log::configuredChunkSize());
  return static_cast<int64_t>(std::strlen(line)) + 1;
}

// Opens the file if needed, so that bytes left by an earlier run count before the first write.
int64_t FileSink::totalBytesWritten() {
  if (file_ == nullptr) {
    file_ = ZVT::Log::openLogFileForAppend(path_);
    if (file_ == nullptr) return 0;
  }
  const long position = std::ftell(file_);
  int64_t total = position < 0 ? 0 : position;
  const int64_t chunkSize = ZVT::Log::configuredChunkSize();
  // Each index step past 1 counts as one full chunk, so the total is an estimate when chunks
  // overshoot. Chunk size 1000, index 3 and position 250 give 250 + 2 * 1000 = 2250.
  if (chunkSize > 0) total += chunkSize * (static_cast<int64_t>(chunkIndex_) - 1);
  return total;
}

// Opening by path again gives a new file if the old one was moved away. A stream that is not open
// is left to the next write.
void FileSink::reopen() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = ZVT::Log::openLogFileForAppend(path_);
}

// --- Telemetry ---------------------------------------------------------------

namespace {

using ZVT::Log::isLoadedFlagOn;
using ZVT::Telemetry::Points;
using PointsRecord = ZVT::Telemetry::EventConfig<Points>;

const PointsRecord kFastLogMessageReport{
    {"FastLogMessageReport", "default", &DFInt::LogLineReportingHundredthsPercent.value}};
const PointsRecord kEngineFastLogGroupMetrics{
    {"EngineFastLogGroupMetrics", "default", &DFInt::LogReportingStatsHundredthsPercent.value}};
const PointsRecord kEngineTotalLogBytesWritten{
    {"EngineTotalLogBytesWritten", "default", &DFInt::LogReportingStatsHundredthsPercent.value}};

bool mayReport(const std::shared_ptr<ZVT::Telemetry::IZorvatTelemetryEvent>& event) {
  return event != nullptr && !event->isPointsThrottled();
}

}  // namespace

// Calls the sink's report at a fixed interval on a thread of its own, the
// first time one interval after it starts.
class LogTelemetrySink::ReportTimer {
 public:
  // 60 seconds become 60000000 microseconds. Zero or less becomes 1, because converting a negative
  // double to an unsigned integer is undefined.
  ReportTimer(LogTelemetrySink* sink, double seconds)
      : micros_(seconds > 0 ? static_cast<uint64_t>(seconds * 1e6) : 1),
        thread_(
            "LogTelemReport", [this, sink] { run(sink); }, 262144) {}
  // The flag is set before the wake-up so that the wait's predicate sees it. The join then lets a
  // report in progress finish before the sink goes away.
  ~ReportTimer() {
    stop_.store(true, std::memory_order_release);
    wake_.notifyAll();
    thread_.join();
  }

 private:
  void run(LogTelemetrySink* sink) {
    while (!stop_.load(std::memory_order_acquire)) {
      const bool timedOut =
          wake_.waitFor(micros_, [this] { return stop_.load(std::memory_order_acquire); });
      // Checked again after the wait, so that stopping does not trigger one more report from this
      // thread.
      if (stop_.load(std::memory_order_acquire)) return;
      if (timedOut) sink->report();
    }
  }

  const uint64_t micros_;
  std::atomic<bool> stop_{false};
  TVQ::Condition wake_{"LogTelemetryReport"};
  // Must stay the last member: members are built in declaration order, and the new thread uses
  // micros_, stop_ and wake_ at once.
  TVQ::Thread thread_;
};

LogTelemetrySink::LogTelemetrySink() : statistics_(std::make_shared<Statistics>()) {}

// The timer goes first, which joins its thread; the final report then cannot overlap with a timed
// one, and no thread calls into a sink being destroyed.
LogTelemetrySink::~LogTelemetrySink() {
  timer_.reset();
  if (!isLoadedFlagOn(FFlag::LogTelemetrySinkSkipReportOnDestroy)) report();
}

// Sends the line itself only when critical reporting is on and the severity matches the setting,
// then counts it in either case. Returns 0 because the sink stores no log text.
int64_t LogTelemetrySink::write(const FLog::Channel& channel, uint8_t severity, const char* line) {
  if (isLoadedFlagOn(DFFlag::DisableFastLogTelemetry)) return 0;
  const bool critical = isLoadedFlagOn(FFlag::ReportCriticalLogLines1);
  bool throttled = false;
  // The severity to match sits in bits 8 to 15 of the setting: 0x0600 gives 6.
  if (critical && severity == ((DFLog::TelemetrySeveritySetting.value >> 8) & 0xFF)) {
    // Each channel name has its own bucket, so one noisy channel does not use up the tokens of
    // another.
    if (criticalLimiter_.tryConsume(channel.name != nullptr ? channel.name : "", 1.0f)) {
      auto event = ZVT::Telemetry::ZorvatTelemetryFactory::create(kFastLogMessageReport);
      if (mayReport(event)) {
        event->addField("LogGroupName", channel.name);
        event->addField("LogSeverity", FLog::logSeverityName(severity));
        event->addField("LogMessage", line);
        event->addPlaceIdField(std::string_view());
        event->send();
      }
    } else {
      throttled = true;
    }
  }
  // With critical reporting on, lines are grouped by their own severity; otherwise by bits 8 to 15
  // of the channel's value, so 0x0305 counts under 3.
  const uint8_t key = critical ? severity : static_cast<uint8_t>((channel.value >> 8) & 0xFF);
  const uint16_t length = static_cast<uint16_t>(std::strlen(line));
  // Taken only now, after any event was sent, so that sending does not hold up other writers or
  // the swap in report.
  TVQ::UniqueLock<TVQ::Mutex> lock(swapGuard_);
  Counters& counters = (*statistics_)[channel.name][key];
  counters.LinesWritten += 1;
  counters.BytesWritten += length;
  if (critical && throttled) counters.messagesThrottled += 1;
  return 0;
}

// May create the entry, so a channel can be reported with throttled lines and no written ones.
void LogTelemetrySink::addChannelThrottled(const char* channelName, uint8_t severity) {
  TVQ::UniqueLock<TVQ::Mutex> lock(swapGuard_);
  (*statistics_)[channelName][severity].ChannelThrottled += 1;
}

LogTelemetrySink::Statistics LogTelemetrySink::statistics() {
  TVQ::UniqueLock<TVQ::Mutex> lock(swapGuard_);
  // Copies under the lock. The counts go back only to the last swap in report, not to the start of
  // the process.
  return *statistics_;
}

void LogTelemetrySink::report() {
  if (isLoadedFlagOn(DFFlag::DisableFastLogTelemetry)) return;
  using ZVT::Telemetry::ZorvatTelemetryFactory;
  if (auto total = ZorvatTelemetryFactory::create(kEngineTotalLogBytesWritten); mayReport(total)) {
    total->addField("TotalBytesWrittenCumulative",
                    static_cast<int64_t>(ZVT::Log::getTotalLogBytesWritten()));
    total->send();
  }
  // The gate is never sent: it only tells whether metrics may go out now.
  if (!mayReport(ZorvatTelemetryFactory::create(kEngineFastLogGroupMetrics))) return;
  auto taken = std::make_shared<Statistics>();
  {
    // The lock covers only the pointer swap. Writers carry on with the new empty map while the
    // loop below reads the old one, which no writer can reach any more.
    TVQ::UniqueLock<TVQ::Mutex> lock(swapGuard_);
    if (statistics_->empty()) return;
    statistics_.swap(taken);
  }
  const bool critical = isLoadedFlagOn(FFlag::ReportCriticalLogLines1);
  for (const auto& [name, point] : *taken) {
    for (const auto& [severity, counters] : point) {
      auto event = ZorvatTelemetryFactory::create(kEngineFastLogGroupMetrics);
      if (!mayReport(event)) continue;
      auto& fields = *event;
      fields.addField("LogGroupName", std::string_view(name));
      fields.addField("LogSeverity", FLog::logSeverityName(severity));
      fields.addField("LinesWritten", static_cast<uint64_t>(counters.LinesWritten));
      fields.addField("BytesWritten", static_cast<uint64_t>(counters.BytesWritten));
      if (critical)
        fields.addField("messagesThrottled", static_cast<uint64_t>(counters.messagesThrottled));
      fields.addField("ChannelThrottled", static_cast<uint64_t>(counters.ChannelThrottled));
      event->send();
    }
  }
}

// Does nothing before the flags are loaded, so a call that comes too early has to be repeated;
// once the timer exists, further calls change nothing.
void LogTelemetrySink::startReporting() {
  if (timer_ != nullptr || !Flag::areFlagsLoaded() ||
      isLoadedFlagOn(DFFlag::DisableFastLogTelemetry))
    return;
  if (isLoadedFlagOn(FFlag::ReportCriticalLogLines1)) {
    // The flags hold hundredths: 5000 becomes a burst of 50 lines per channel.
    const float capacity =
        static_cast<float>(DFInt::TelemetryRateLimiterBurstSizeHundredths.get()) / 100.0f;
    const float rate =
        static_cast<float>(DFInt::TelemetryRateLimiterRegenRateHundredths.get()) / 100.0f;
    criticalLimiter_.reconfigureAll(capacity, rate, capacity);
  }
  // Started last, so the limiter is configured before the first report can run.
  timer_ = std::make_unique<ReportTimer>(
      this, static_cast<double>(FInt::LogTelemetrySinkIntervalSeconds.get()));
}

// --- Type tags ---------------------------------------------------------------

namespace {
// Only the addresses matter. Distinct objects have distinct addresses, so each constant identifies
// one sink type although all hold 0.
const char kStdoutSinkTag = 0;
const char kFileLogSinkTag = 0;
const char kTelemetrySinkTag = 0;
const char kJobSegmentSinkTag = 0;
}  // namespace

const void* DefaultStdoutSink::typeTag() const { return &kStdoutSinkTag; }
const void* DefaultFileLogSink::typeTag() const { return &kFileLogSinkTag; }
const void* DefaultTelemetrySink::typeTag() const { return &kTelemetrySinkTag; }

// --- Job segments ------------------------------------------------------------

namespace ZVT {

const void* JobSegmentFileLogSink::typeTag() const { return &kJobSegmentSinkTag; }

// An installed query takes precedence over GlobalState, and only kind 0 enables the sink.
bool JobSegmentFileLogSink::isEnabled() {
  if (!Log::isLoadedFlagOn(FFlag::LogEnableJobSegmentSink)) return false;
  const Log::ServerKindQuery query = Log::g_serverKindQuery.load(std::memory_order_acquire);
  const int kind = query != nullptr ? query() : static_cast<int>(GlobalState::getServerKind());
  return kind == 0;
}

bool JobSegmentFileLogSink::openSegment(const std::string& segmentName) {
  // The old segment is closed before any check, so after a refused or failed open, lines are
  // dropped instead of landing in the previous segment.
  closeSegment();
  if (!isEnabled()) return false;
  const std::string directory = FString::LogJobSegmentDir.value();
  if (directory.empty()) return false;
  // The name must stay one file inside the folder.
  if (segmentName.empty() || segmentName.find('/') != std::string::npos ||
      segmentName.find("..") != std::string::npos || segmentName.find('\0') != std::string::npos)
    return false;
  file_ = Log::openLogFileForAppend(Log::joinLogPath(directory, segmentName + ".joblog"));
  return file_ != nullptr;
}

void JobSegmentFileLogSink::closeSegment() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  // Null makes a second close harmless and turns write into a no-op until the next openSegment.
  file_ = nullptr;
}

int64_t JobSegmentFileLogSink::write(const FLog::Channel&, uint8_t, const char* line) {
  if (file_ == nullptr) return 0;
  if (std::fputs(line, file_) < 0) return -1;
  std::fputc('\n', file_);
  std::fflush(file_);
  total_ += static_cast<int64_t>(std::strlen(line)) + 1;
  return total_;
}

}  // namespace ZVT
