// The crash-report library's own log messages: info, warning, error and
// fatal, one line each, written to the destinations chosen with
// SetLogDestinations (standard error only until then), unless an installed
// message handler takes them. A fatal message ends the process with abort()
// after it is written.
//
//   CRASHPAD_LOG(WARNING) << "skipping " << path;
//   CRASHPAD_PLOG(ERROR) << "open " << path;   // appends ": <strerror(errno)>"
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace crashpad {

enum LogSeverity : int {
  LOG_SEVERITY_INFO = 0,
  LOG_SEVERITY_WARNING = 1,
  LOG_SEVERITY_ERROR = 2,
  LOG_SEVERITY_FATAL = 3,
};

// Where messages go; a bit mask.
enum LogDestination : int {
  LOG_TO_NONE = 0,
  LOG_TO_STDERR = 1 << 0,
  // syslog(3) under the program's name, with the severity's priority.
  LOG_TO_SYSTEM_LOG = 1 << 1,
  LOG_TO_ALL = LOG_TO_STDERR | LOG_TO_SYSTEM_LOG,
};

// Chooses the destinations for every later message; any thread.
void SetLogDestinations(int destinations);
int GetLogDestinations();

// Messages below `severity` are dropped (FATAL ones never are). INFO by
// default.
void SetMinLogSeverity(LogSeverity severity);
LogSeverity GetMinLogSeverity();

// "INFO", "WARNING", "ERROR" or "FATAL"; "UNKNOWN" for any other value.
const char* LogSeverityName(LogSeverity severity);

// Gets every message first: the severity, the source file and line, the
// offset of the message text in `text` (after its prefix) and the whole line
// with its final line feed. Returning true keeps the library from writing
// the line itself. A fatal message aborts whatever the handler answers.
using LogMessageHandler = bool (*)(LogSeverity severity, const char* file, int line,
                                   size_t message_start, const std::string& text);
// Installs the handler (null: none) and returns the previous one.
LogMessageHandler SetLogMessageHandler(LogMessageHandler handler);
LogMessageHandler GetLogMessageHandler();

// One message, emitted when the object is destroyed.
class LogMessage {
 public:
  LogMessage(LogSeverity severity, const char* file, int line);
  // With `errno_value` >= 0 the message ends with ": " and its description.
  LogMessage(LogSeverity severity, const char* file, int line, int errno_value);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  void begin();

  LogSeverity severity_;
  const char* file_;
  int line_;
  int errno_value_ = -1;
  size_t message_start_ = 0;
  std::ostringstream stream_;
};

namespace internal {
// Swallows the stream of a message that is not emitted.
struct LogVoidify {
  void operator&(std::ostream&) {}
};
bool LogEnabled(LogSeverity severity);
}  // namespace internal

}  // namespace crashpad

#define CRASHPAD_LOG(severity) \
  ::crashpad::LogMessage(::crashpad::LOG_SEVERITY_##severity, __FILE__, __LINE__).stream()

#define CRASHPAD_LOG_IF(severity, condition)                                             \
  !(condition) || !::crashpad::internal::LogEnabled(::crashpad::LOG_SEVERITY_##severity) \
      ? (void)0                                                                          \
      : ::crashpad::internal::LogVoidify() & CRASHPAD_LOG(severity)

// The message ends with the description of the errno value at the point of
// the macro.
#define CRASHPAD_PLOG(severity) \
  ::crashpad::LogMessage(::crashpad::LOG_SEVERITY_##severity, __FILE__, __LINE__, errno).stream()
