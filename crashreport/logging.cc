/*
 * Formats one log line per LogMessage object and emits it when that object is destroyed. The
 * constructors call begin(), which writes the prefix into the stream and remembers its length; the
 * caller then streams the text, and the destructor adds the errno description and line feed,
 * offers the line to the handler and otherwise writes it to the chosen destinations. Handler,
 * destination mask and minimum severity are process-wide atomics loaded separately, so a change
 * from another thread can fall between two loads.
 */
#include "crashreport/logging.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace crashpad {
namespace {

std::atomic<LogMessageHandler> g_handler{nullptr};
std::atomic<int> g_destinations{LOG_TO_STDERR};
std::atomic<int> g_min_severity{LOG_SEVERITY_INFO};

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int syslogPriority(LogSeverity severity) {
  switch (severity) {
    case LOG_SEVERITY_INFO:
      return LOG_INFO;
    case LOG_SEVERITY_WARNING:
      return LOG_WARNING;
    case LOG_SEVERITY_ERROR:
      return LOG_ERR;
    case LOG_SEVERITY_FATAL:
      return LOG_CRIT;
  }
  return LOG_ERR;
}

}  // namespace

const char* LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case LOG_SEVERITY_INFO:
      return "INFO";
    case LOG_SEVERITY_WARNING:
      return "WARNING";
    case LOG_SEVERITY_ERROR:
      return "ERROR";
    case LOG_SEVERITY_FATAL:
      return "FATAL";
  }
  return "UNKNOWN";
}

void SetLogDestinations(int destinations) {
  // Bits outside LOG_TO_ALL are dropped. The old mask tells whether the system log was already
  // chosen: going from 1 to 3 opens it, setting 3 again does not.
  const int previous = g_destinations.exchange(destinations & LOG_TO_ALL);
  // The system log is opened with the process id in each entry, so that
  // messages of a handler and of its self-monitoring second handler stay
  // apart.
  if ((destinations & LOG_TO_SYSTEM_LOG) && !(previous & LOG_TO_SYSTEM_LOG))
    openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_USER);
}

int GetLogDestinations() { return g_destinations.load(); }

void SetMinLogSeverity(LogSeverity severity) {
  // Clamped from above only; a negative value lets all four severities through, as INFO does.
  g_min_severity.store(severity > LOG_SEVERITY_FATAL ? LOG_SEVERITY_FATAL : severity);
}

LogSeverity GetMinLogSeverity() { return static_cast<LogSeverity>(g_min_severity.load()); }

LogMessageHandler SetLogMessageHandler(LogMessageHandler handler) {
  return g_handler.exchange(handler);
}

LogMessageHandler GetLogMessageHandler() { return g_handler.load(); }

namespace internal {
bool LogEnabled(LogSeverity severity) {
  return severity >= LOG_SEVERITY_FATAL || severity >= g_min_severity.load();
}
}  // namespace internal

LogMessage::LogMessage(LogSeverity severity, const char* file, int line)
    : severity_(severity), file_(file), line_(line) {
  begin();
}

LogMessage::LogMessage(LogSeverity severity, const char* file, int line, int errno_value)
    : severity_(severity), file_(file), line_(line), errno_value_(errno_value) {
  begin();
}

void LogMessage::begin() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char prefix[160];
  // A long file name is cut so that the prefix stays within 159 characters. Nanoseconds become
  // microseconds, so 1500000 prints as 001500.
  std::snprintf(prefix, sizeof(prefix), "[%d:%ld:%04d%02d%02d/%02d%02d%02d.%06ld:%s:%s(%d)] ",
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, now.tv_nsec / 1000, LogSeverityName(severity_), baseName(file_),
                line_);
  stream_ << prefix;
  // Measured from the buffer, not taken from snprintf's return value, which would also count
  // characters that were cut.
  message_start_ = std::strlen(prefix);
}

LogMessage::~LogMessage() {
  // Streaming, the handler and the writes may all change errno; the caller gets its own value back
  // at the end.
  const int saved_errno = errno;
  // -1, the member's default, means no errno was given; 0 is a real value and gets its description
  // too.
  if (errno_value_ >= 0) {
    char buffer[256];
    // The GNU strerror_r gives back a pointer that may or may not be the
    // buffer.
    const char* description = strerror_r(errno_value_, buffer, sizeof(buffer));
    stream_ << ": " << description << " (" << errno_value_ << ")";
  }
  stream_ << '\n';
  // The line has been formatted by now even if its severity is too low; only its output is
  // skipped.
  if (internal::LogEnabled(severity_)) {
    const std::string text = stream_.str();
    const LogMessageHandler handler = g_handler.load();
    if (handler == nullptr || !handler(severity_, file_, line_, message_start_, text)) {
      const int destinations = g_destinations.load();
      if (destinations & LOG_TO_STDERR) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }
      if (destinations & LOG_TO_SYSTEM_LOG) {
        // The system log keeps its own time and process id: only the
        // severity and the message go there, without the line feed.
        const std::string_view message(text.data() + message_start_,
                                       text.size() - message_start_ - 1);
        // The view is not terminated where it ends, so its length goes along as the int that %.*s
        // expects.
        syslog(syslogPriority(severity_), "%s: %.*s", LogSeverityName(severity_),
               static_cast<int>(message.size()), message.data());
      }
    }
  }
  if (severity_ >= LOG_SEVERITY_FATAL) std::abort();
  errno = saved_errno;
}

}  // namespace crashpad
