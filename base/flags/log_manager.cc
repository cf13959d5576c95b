/*
 * Routes formatted log lines through one manager object, published in g_manager and never deleted.
 * createLogManager has to run first; installNativeLogObservers then fills in the paths and hooks
 * dispatchLogLine into the logging core. From there a line passes the optional channel throttle,
 * goes either to the sink list or to the legacy file, and finally reaches the forwarding
 * callbacks. ManagerLock guards the manager's changing state, while the forwarding callbacks are
 * separate atomics read without it. Culling and size reports copy the folder path under the lock
 * and work on the copy.
 */
#include "base/flags/log_manager.h"

#include <boost/filesystem/path.hpp>
#include <ctime>
#include <exception>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/format.h"
#include "base/flags/log_rate_limiter.h"
#include "base/flags/native_log_observers.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/identifiers.h"
#include "base/runtime/small_vector.h"
#include "base/runtime/time.h"
#include "base/tasks/thread.h"

ZVT_DFFLAG(LogSystemSinkSupport2, false)
ZVT_DFFLAG(LogChannelThrottlingEnabled, false)
ZVT_FINT(LogReportingMaxLogDays, 7)
ZVT_FINT(LogCullMaxLogsToKeep, -1)
ZVT_DFINT(ZorvatTelemetryLogDirSizeEventThrottleHundredthsPercent, 0)
ZVT_DFINT(ZorvatTelemetryLogDeleteFailureEventThrottleHundredthsPercent, 0)
ZVT_DFINT(ZorvatTelemetrySizeBeforeCullHundredthsPercent, 0)

namespace ZVT::Log {

namespace {

// The largest finite float. It fills the limiter until configureChannelThrottle sets real values
// on the first line dispatched with throttling on.
constexpr float kUnconfiguredThrottle = 3.4028235e38f;

struct SinkKindHash {
  size_t operator()(LogSinkKind kind) const { return static_cast<size_t>(kind); }
};

// The list shares ownership, so a sink given to addLogSink lives on when its caller drops its own
// pointer.
struct SinkEntry {
  const void* typeTag;
  std::shared_ptr<LogSinkBase> sink;
};

// Everything that changes in here is read and written under guard. The three built-in sink
// pointers are set at construction and not reassigned, which is why getTelemetrySink and
// getJobSegmentSink can copy them without the lock.
struct LogManager {
  std::string logsDirectory;
  std::string logFileId;
  std::string dumpPath;
  bool initialised = false;
  TVQ::Mutex guard{"LogMgrGuard"};
  LogFileOpenedCallback openedCallback = nullptr;
  std::string lastLogPath;
  FILE* legacyFile = nullptr;
  // Starts at 1, so chunkIndex - 1 is the number of chunks that getTotalLogBytesWritten counts as
  // full.
  uint32_t chunkIndex = 1;
  std::vector<SinkEntry> sinks;
  // Holds the kinds that are off; a kind not in the set is on, so a new kind needs no entry here
  // to receive lines.
  std::unordered_set<LogSinkKind, SinkKindHash> disabled{LogSinkKind::Stdout};
  RateLimiter channelThrottle{kUnconfiguredThrottle, kUnconfiguredThrottle, kUnconfiguredThrottle};
  bool throttleConfigured = false;
  // Made with the manager and not on demand, because legacy mode writes to them directly while
  // fillSinkList later puts the same objects into the list. Their counts therefore carry on across
  // a change of mode.
  std::shared_ptr<DefaultStdoutSink> stdoutSink = std::make_shared<DefaultStdoutSink>();
  std::shared_ptr<DefaultTelemetrySink> telemetrySink = std::make_shared<DefaultTelemetrySink>();
  std::shared_ptr<JobSegmentFileLogSink> jobSegmentSink = std::make_shared<JobSegmentFileLogSink>();

  bool isDisabled(LogSinkKind kind) const { return disabled.count(kind) != 0; }
};

// The release store in createLogManager pairs with the acquire load in manager(): a thread that
// sees the pointer also sees a fully built object.
std::atomic<LogManager*> g_manager{nullptr};
std::atomic<FLog::LogLineCallback> g_forwardLine{nullptr};
std::atomic<FLog::LogSeverityCallback> g_forwardSeverity{nullptr};

LogManager* manager() { return g_manager.load(std::memory_order_acquire); }

// Set while the routine holds LogMgrGuard, so that a line it logs from
// inside the fan-out does not wait for the lock it holds.
TVQ::LocalValue<uint8_t>& holdsManagerLock() {
  // Never deleted, so a line logged while static objects are being destroyed at exit still finds
  // it.
  static auto* const value = new TVQ::LocalValue<uint8_t>();
  return *value;
}

// The flag goes up after the mutex is taken and comes down before it is released, since the
// destructor body runs ahead of the members' destructors. Only dispatchLogLine tests the flag. A
// sink or opened-callback running under the lock may therefore log, but must not call the other
// manager functions, which take the mutex unconditionally.
class ManagerLock {
 public:
  explicit ManagerLock(LogManager& m) : lock_(m.guard), flag_(holdsManagerLock().get()) {
    flag_ = 1;
  }
  ~ManagerLock() { flag_ = 0; }
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;

 private:
  TVQ::UniqueLock<TVQ::Mutex> lock_;
  uint8_t& flag_;
};

// The override: grown in place, NUL-terminated when read.
TVQ::SmallVector<char, 32>& idOverride() {
  static auto* const buffer = new TVQ::SmallVector<char, 32>();
  return *buffer;
}

std::string makeDefaultLogFileId() {
  // Exactly enough room: 8 date digits, 'T', 6 time digits, 'Z' and the NUL make 8 + 1 + 6 + 1 + 1
  // = 17. A longer format needs a larger buffer, because strftime leaves the contents unspecified
  // when the text does not fit.
  char time[17] = {};
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  std::strftime(time, sizeof time, "%Y%m%dT%H%M%SZ", &utc);
  return ZVT::format("%s_%s_%s_%s", kLogVersionText, time, "Vantry",
                     ZVT::getLogFileIdentifier().c_str());
}

// Adds a sink as addLogSink does; the caller holds LogMgrGuard.
void addSinkLocked(LogManager& m, std::shared_ptr<LogSinkBase> sink) {
  // The identifier goes in before open(), so that a sink can use it for a file name there. If
  // open() throws, nothing has been added to the list yet, and fillSinkList relies on that to
  // carry on without the file sink.
  sink->setLogFileId(m.logFileId);
  sink->open();
  const void* tag = sink->typeTag();
  m.sinks.push_back({tag, std::move(sink)});
}

// Runs for the first sink-mode line that finds the list empty. The legacy file is closed first
// because the file sink takes over the log. When the file sink fails, the other three still make
// the list non-empty, so the attempt is not repeated for later lines.
void fillSinkList(LogManager& m) {
  if (m.legacyFile != nullptr) {
    std::fclose(m.legacyFile);
    m.legacyFile = nullptr;
  }
  try {
    addSinkLocked(m, std::make_shared<DefaultFileLogSink>(m.logsDirectory, m.openedCallback));
  } catch (const std::exception&) {
    // Without its folder the file sink cannot write; the other sinks still
    // take the lines, and logging must not throw into the caller.
  }
  addSinkLocked(m, m.stdoutSink);
  addSinkLocked(m, m.telemetrySink);
  addSinkLocked(m, m.jobSegmentSink);
}

// Standard output and telemetry come first because the file part can return early: with File
// disabled or the open failing, the line is still counted. The job-segment sink gets no lines in
// this mode.
void writeLegacy(LogManager& m, const FLog::Channel& channel, uint8_t severity, const char* line) {
  if (!m.isDisabled(LogSinkKind::Stdout)) m.stdoutSink->write(channel, severity, line);
  m.telemetrySink->write(channel, severity, line);
  if (m.isDisabled(LogSinkKind::File)) return;
  // Opened by the first line that needs it, and tried again by each later line while opening
  // fails. The callback runs ahead of the null check, so it hears of failed attempts too.
  if (m.legacyFile == nullptr) {
    m.legacyFile = openLogFileForAppend(m.lastLogPath);
    if (m.openedCallback != nullptr) m.openedCallback(m.lastLogPath.c_str());
    if (m.legacyFile == nullptr) return;
  }
  std::fputs(line, m.legacyFile);
  std::fputc('\n', m.legacyFile);
  // Hands the line to the system at once, so that a crash of the process does not lose it in the
  // stdio buffer.
  std::fflush(m.legacyFile);
  // Rotation comes after the write, so the line that reaches the limit is the last one of its
  // chunk. The handle and the index are passed by address because rotation can change both.
  rotateLogFile(&m.legacyFile, m.lastLogPath, m.logsDirectory, m.logFileId, &m.chunkIndex,
                configuredChunkSize());
}

// Sends one record made by the factory, when it was made and may be sent.
template <typename Record, typename Fill>
void sendRecord(const Record& record, Fill&& fill) {
  auto object = ZVT::Telemetry::ZorvatTelemetryFactory::create(record);
  if (object == nullptr) return;
  // Only events are asked whether they are throttled; if constexpr keeps the call from being
  // compiled for stat objects.
  if constexpr (!std::is_same_v<Record, ZVT::Telemetry::StatConfig>) {
    if (object->isPointsThrottled()) return;
  }
  object->addOsFields();
  fill(*object);
  object->send();
}

using ZVT::Telemetry::EventConfig;
using ZVT::Telemetry::EventIngest;
using ZVT::Telemetry::Points;
// The third member is the address of a throttle flag's value, not a copy, so a flag changed after
// start-up is still seen. The stat has no such flag.
const ZVT::Telemetry::StatConfig kStatLogDirSize{
    {"ZorvatTelemetryStatLogDirSize", "default", nullptr}};
const EventConfig<EventIngest | Points> kEventLogDirSize{
    {"ZorvatTelemetryEventLogDirSize", "default",
     &DFInt::ZorvatTelemetryLogDirSizeEventThrottleHundredthsPercent.value}};
const EventConfig<Points> kEventLogDeleteFailure{
    {"ZorvatTelemetryEventLogDeleteFailure", "default",
     &DFInt::ZorvatTelemetryLogDeleteFailureEventThrottleHundredthsPercent.value}};
const EventConfig<EventIngest | Points> kSizeBeforeCull{
    {"ZorvatTelemetrySizeBeforeCull", "default",
     &DFInt::ZorvatTelemetrySizeBeforeCullHundredthsPercent.value}};

double monotonicNow() { return ZVT::Time::now(); }

}  // namespace

void createLogManager() {
  static TVQ::OnceFlag once{0};
  TVQ::callOnce(once, [] { g_manager.store(new LogManager(), std::memory_order_release); });
}

const char* getLogFileId() {
  TVQ::SmallVector<char, 32>& override = idOverride();
  if (override.size() != 0) {
    // Pushing and popping a NUL leaves it in the buffer just behind the counted text: for "ab" the
    // size goes 2, 3, 2 while data() reads 'a', 'b', '\0'. The returned pointer holds only until
    // the next setLogFileId, which overwrites or moves the buffer.
    override.push_back('\0');
    override.pop_back();
    return override.data();
  }
  static const std::string* const defaultId = new std::string(makeDefaultLogFileId());
  return defaultId->c_str();
}

// Call this before installNativeLogObservers, which copies the identifier into the manager and
// fixes the file names. The buffer is not covered by the manager's lock, so it must not change
// while another thread reads the identifier.
void setLogFileId(const char* text, size_t length) {
  TVQ::SmallVector<char, 32>& override = idOverride();
  override.clear();
  if (text != nullptr) override.append(text, text + length);
}

const std::string& getLastLogFileName() {
  static const std::string* const name = new std::string(makeLogFileName(getLogFileId(), "last"));
  return *name;
}

const std::string& getLogFileName(int type) {
  // The enum has a fixed underlying type, so casting an unknown number is well defined: 7 matches
  // no case and leaves the switch for the last-log name.
  switch (static_cast<LogFileType>(type)) {
    case LogFileType::Csg3: {
      static const std::string* const name =
          new std::string("log_" + std::string(getLogFileId()) + "_csg3.log");
      return *name;
    }
    case LogFileType::AsanReport: {
      static const std::string* const name =
          new std::string(fmt::format("log_{}_ASAN_Report.log", getLogFileId()));
      return *name;
    }
    case LogFileType::Dcd: {
      static const std::string* const name =
          new std::string("log_" + std::string(getLogFileId()) + "_dcd.log");
      return *name;
    }
  }
  return getLastLogFileName();
}

void installNativeLogObservers() {
  static TVQ::OnceFlag once{0};
  TVQ::callOnce(once, [] {
    const std::string directory = ZVT::FileSystem::getLogsDirectory();
    // A manager made after this body has completed gets no paths, because the body does not run a
    // second time.
    if (LogManager* m = manager()) {
      const std::string id = getLogFileId();
      ManagerLock lock(*m);
      m->logsDirectory = directory;
      m->logFileId = id;
      // Without a logs folder the paths stay empty: bare names would put the
      // files into whatever the current folder is.
      if (!directory.empty()) {
        m->dumpPath = joinLogPath(directory, makeLogFileName(id, "dump"));
        m->lastLogPath = joinLogPath(directory, getLastLogFileName());
        // The folders are made before initialised goes up, so a failure here leaves the manager
        // reporting itself as not initialised.
        createLogDirectories(boost::filesystem::path(m->lastLogPath).parent_path().string());
        m->initialised = true;
      }
    }
    FLog::setTimeProvider(&monotonicNow, ZVT::Time::nowUnixSeconds());
    // The lock taken above is released by now. Installing the callback sends the legal notice
    // through dispatchLogLine, which would skip the sinks on a routine still holding the lock.
    FLog::setLogSeverityCallback(&dispatchLogLine);
  });
}

// The manager and the two forwarding callbacks stay in place, so a direct call of dispatchLogLine
// still works afterwards.
void uninstallLogCallbacks() {
  FLog::setLogCallback(nullptr);
  FLog::setLogSeverityCallback(nullptr);
}

void dispatchLogLine(uint64_t channelValue, const char* name, uint8_t severity, const char* line) {
  const FLog::Channel channel{channelValue, name};
  LogManager* m = manager();
  // A nested line skips the throttle as well as the sinks, so it uses up nothing of its channel's
  // allowance.
  if (m != nullptr && holdsManagerLock().get() == 0) {
    ManagerLock lock(*m);
    bool throttled = false;
    if (isLoadedFlagOn(DFFlag::LogChannelThrottlingEnabled)) {
      // Configured once, by the first line that needs it; later changes of the throttle settings
      // do not reach this limiter.
      if (!m->throttleConfigured) {
        configureChannelThrottle(m->channelThrottle);
        m->throttleConfigured = true;
      }
      // Each line costs 1 from its channel's allowance, and lines without a channel name share the
      // one kept under "". A refused line is still counted by the telemetry sink.
      if (!m->channelThrottle.tryConsume(name != nullptr ? name : "", 1.0f)) {
        m->telemetrySink->addChannelThrottled(name, severity);
        throttled = true;
      }
    }
    if (!throttled) {
      if (isLoadedFlagOn(DFFlag::LogSystemSinkSupport2)) {
        // Only an empty list is filled, so a sink added by addLogSink before this point keeps the
        // built-in ones out.
        if (m->sinks.empty()) fillSinkList(*m);
        for (const SinkEntry& entry : m->sinks)
          if (!m->isDisabled(entry.sink->kind())) entry.sink->write(channel, severity, line);
      } else {
        writeLegacy(*m, channel, severity, line);
      }
    }
  }
  // The pointer is loaded once into a local, so a callback cleared by another thread cannot turn
  // null between the test and the call.
  if (FLog::LogSeverityCallback forward = g_forwardSeverity.load(std::memory_order_acquire))
    forward(channelValue, name, severity, line);
  if (FLog::LogLineCallback forward = g_forwardLine.load(std::memory_order_acquire))
    forward(channelValue, name, line);
  if (isLoadedFlagOn(FFlag::DebugKZBundlerNativeLogs))
    notifyNativeLogObservers(channel, severity, line);
}

bool isLogManagerInitialized() {
  LogManager* m = manager();
  if (m == nullptr) return false;
  ManagerLock lock(*m);
  return m->initialised;
}

int64_t getTotalLogBytesWritten() {
  LogManager* m = manager();
  if (m == nullptr) return -1;
  ManagerLock lock(*m);
  if (isLoadedFlagOn(DFFlag::LogSystemSinkSupport2)) {
    int64_t total = 0;
    for (const SinkEntry& entry : m->sinks)
      if (!m->isDisabled(entry.sink->kind())) total += entry.sink->totalBytesWritten();
    return total;
  }
  // Tested before the open below, so that asking for the total creates no log file while File is
  // disabled.
  if (m->isDisabled(LogSinkKind::File)) return 0;
  if (m->legacyFile == nullptr) {
    m->legacyFile = openLogFileForAppend(m->lastLogPath);
    if (m->legacyFile == nullptr) return 0;
  }
  const long position = std::ftell(m->legacyFile);
  int64_t total = position < 0 ? 0 : position;
  const int64_t chunkSize = configuredChunkSize();
  // With a chunk size of 100, index 4 and position 40 the total is 40 + 100 * 3 = 340. The current
  // chunk size is applied to all earlier chunks, whatever size they were cut at.
  if (chunkSize > 0) total += chunkSize * (static_cast<int64_t>(m->chunkIndex) - 1);
  return total;
}

bool enableLogSink(LogSinkKind kind) {
  LogManager* m = manager();
  if (m == nullptr) return false;
  ManagerLock lock(*m);
  return m->disabled.erase(kind) != 0;
}

void disableLogSink(LogSinkKind kind) {
  LogManager* m = manager();
  if (m == nullptr) return;
  ManagerLock lock(*m);
  m->disabled.insert(kind);
}

void addLogSink(std::shared_ptr<LogSinkBase> sink) {
  LogManager* m = manager();
  if (m == nullptr || sink == nullptr) return;
  ManagerLock lock(*m);
  addSinkLocked(*m, std::move(sink));
}

void setForwardLogCallback(FLog::LogLineCallback callback) {
  // Stored before the notice is sent, so a line from another thread can reach the callback ahead
  // of the notice.
  g_forwardLine.store(callback, std::memory_order_release);
  if (callback != nullptr) callback(FLog::Output.value, "Output", FLog::getLegalNotice());
}

void setForwardLogSeverityCallback(FLog::LogSeverityCallback callback) {
  g_forwardSeverity.store(callback, std::memory_order_release);
  if (callback != nullptr)
    callback(FLog::Output.value, "Output", FLog::LogSeverity::Info, FLog::getLegalNotice());
}

void reopenLogFiles() {
  LogManager* m = manager();
  if (m == nullptr) return;
  ManagerLock lock(*m);
  if (isLoadedFlagOn(DFFlag::LogSystemSinkSupport2)) {
    for (const SinkEntry& entry : m->sinks) entry.sink->reopen();
  } else if (m->legacyFile != nullptr) {
    // Opening the path again makes later lines follow it when the old file was moved away. If the
    // open fails the handle is null and the next line tries again; a file not open yet needs
    // nothing here.
    std::fclose(m->legacyFile);
    m->legacyFile = openLogFileForAppend(m->lastLogPath);
  }
}

void setLogFileOpenedCallback(LogFileOpenedCallback callback) {
  LogManager* m = manager();
  if (m == nullptr) return;
  ManagerLock lock(*m);
  // fillSinkList hands the file sink whatever callback is set at that moment, so set it before the
  // first sink-mode line. The immediate call below runs under the lock.
  m->openedCallback = callback;
  if (callback != nullptr) callback(m->dumpPath.c_str());
}

void dumpLogHistoryToFile() {
  LogManager* m = manager();
  if (m == nullptr) return;
  std::string path;
  {
    // Only the path is copied under the lock, so threads that log do not wait for the dump to be
    // written.
    ManagerLock lock(*m);
    path = m->dumpPath;
  }
  // Made (0600, never through a link) before the dump rewrites it.
  FILE* file = openLogFileForAppend(path);
  if (file == nullptr) return;
  std::fclose(file);
  FLog::dumpLogHistory(path.c_str(), 2048);
}

bool openJobSegmentLog(const std::string& segmentName) {
  LogManager* m = manager();
  if (m == nullptr) return false;
  // Dispatch holds the same lock, so a segment is not switched in the middle of a line.
  ManagerLock lock(*m);
  return m->jobSegmentSink->openSegment(segmentName);
}

void closeJobSegmentLog() {
  LogManager* m = manager();
  if (m == nullptr) return;
  ManagerLock lock(*m);
  m->jobSegmentSink->closeSegment();
}

void cullLogFiles() {
  LogManager* m = manager();
  if (m == nullptr) return;
  std::string directory;
  {
    ManagerLock lock(*m);
    directory = m->logsDirectory;
  }
  ZVT::FileSystem::FileCullingSettings settings;
  settings.yieldInterval = 5;
  // Until the flags are loaded the literals apply. They equal the defaults defined at the top, 7
  // and -1, and each pair has to be changed together.
  settings.maxAgeDays = Flag::areFlagsLoaded() ? FInt::LogReportingMaxLogDays.get() : 7;
  settings.maxFileCount = Flag::areFlagsLoaded() ? FInt::LogCullMaxLogsToKeep.get() : -1;
  settings.extensionFilter = true;
  settings.extension = ".log";
  ZVT::FileSystem::startFileCulling(
      directory, settings, [](const ZVT::FileSystem::FileCullingStats& stats) {
        // Capturing stats by reference works because sendRecord calls the lambda before it
        // returns.
        sendRecord(kEventLogDeleteFailure, [&](ZVT::Telemetry::IZorvatTelemetryEvent& event) {
          event.addField("totalCount", static_cast<int64_t>(stats.entriesVisited));
          event.addField("failedDeletions", static_cast<int64_t>(stats.failedRemovals));
        });
        sendRecord(kSizeBeforeCull, [&](ZVT::Telemetry::IZorvatTelemetryEvent& event) {
          event.addField("totalSize", static_cast<int64_t>(stats.totalBytes));
          event.addField("removedSize", static_cast<uint64_t>(stats.bytesRemoved));
        });
      });
}

void reportLogDirectorySize() {
  LogManager* m = manager();
  if (m == nullptr) return;
  std::string directory;
  {
    ManagerLock lock(*m);
    directory = m->logsDirectory;
  }
  // Measured once for both records, so the stat and the event carry the same numbers.
  const ZVT::FileSystem::DirectorySize size = ZVT::FileSystem::getDirectorySize(directory);
  sendRecord(kStatLogDirSize, [&](ZVT::Telemetry::IZorvatTelemetryStat& stat) {
    stat.setValue(static_cast<double>(size.totalBytes));
    stat.addField("dirValid", size.valid != 0);
    stat.addField("totalCount", static_cast<int64_t>(size.fileCount));
    stat.addField("failedCount", static_cast<int64_t>(size.errorCount));
  });
  sendRecord(kEventLogDirSize, [&](ZVT::Telemetry::IZorvatTelemetryEvent& event) {
    event.addField("dirValid", size.valid != 0);
    event.addField("totalCount", static_cast<int64_t>(size.fileCount));
    event.addField("failedCount", static_cast<int64_t>(size.errorCount));
    event.addField("logDirSize", static_cast<uint64_t>(size.totalBytes));
  });
}

void startLogTelemetryReporting() {
  LogManager* m = manager();
  if (m == nullptr || m->telemetrySink == nullptr) return;
  ManagerLock lock(*m);
  m->telemetrySink->startReporting();
}

std::shared_ptr<LogTelemetrySink> getTelemetrySink() {
  LogManager* m = manager();
  return m != nullptr ? m->telemetrySink : nullptr;
}

std::shared_ptr<JobSegmentFileLogSink> getJobSegmentSink() {
  LogManager* m = manager();
  return m != nullptr ? m->jobSegmentSink : nullptr;
}

}  // namespace ZVT::Log
