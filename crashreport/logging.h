// The crash-report library's own log messages: info, warning, error and
// fatal, written as one line each to standard error (and the system log
// from warning up), unless an installed message handler takes them. A fatal
// message ends the process after it is written.
//
//   CRASHPAD_LOG(WARNING) << "skipping " << path;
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

// Gets every message first: the severity, the source file and line, the
// offset of the message text in `text` (after its prefix) and the whole line.
// Returning true keeps the library from writing the line itself.
using LogMessageHandler = bool (*)(LogSeverity severity, const char* file, int line,
                                   size_t message_start, const std::string& text);
// Installs the handler (null: none) and returns the previous one.
LogMessageHandler SetLogMessageHandler(LogMessageHandler handler);

// One message, emitted when the object is destroyed.
class LogMessage {
 public:
  LogMessage(LogSeverity severity, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  LogSeverity severity_;
  const char* file_;
  int line_;
  size_t message_start_ = 0;
  std::ostringstream stream_;
};

}  // namespace crashpad

#define CRASHPAD_LOG(severity) \
  ::crashpad::LogMessage(::crashpad::LOG_SEVERITY_##severity, __FILE__, __LINE__).stream()
