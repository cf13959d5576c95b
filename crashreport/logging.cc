#include "crashreport/logging.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace crashpad {
namespace {

std::atomic<LogMessageHandler> g_handler{nullptr};

const char* severityName(LogSeverity severity) {
  switch (severity) {
    case LOG_SEVERITY_INFO: return "INFO";
    case LOG_SEVERITY_WARNING: return "WARNING";
    case LOG_SEVERITY_ERROR: return "ERROR";
    case LOG_SEVERITY_FATAL: return "FATAL";
  }
  return "UNKNOWN";
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

LogMessageHandler SetLogMessageHandler(LogMessageHandler handler) {
  return g_handler.exchange(handler);
}

LogMessage::LogMessage(LogSeverity severity, const char* file, int line)
    : severity_(severity), file_(file), line_(line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char prefix[160];
  std::snprintf(prefix, sizeof(prefix), "[%d:%ld:%04d%02d%02d/%02d%02d%02d.%06ld:%s:%s(%d)] ",
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, now.tv_nsec / 1000, severityName(severity),
                baseName(file), line);
  stream_ << prefix;
  message_start_ = std::strlen(prefix);
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  const std::string text = stream_.str();
  const LogMessageHandler handler = g_handler.load();
  if (handler == nullptr || !handler(severity_, file_, line_, message_start_, text)) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    if (severity_ >= LOG_SEVERITY_WARNING) {
      const int priority = severity_ == LOG_SEVERITY_WARNING ? LOG_WARNING
                           : severity_ == LOG_SEVERITY_ERROR ? LOG_ERR
                                                             : LOG_CRIT;
      syslog(priority, "%s", text.c_str() + message_start_);
    }
  }
  if (severity_ == LOG_SEVERITY_FATAL) std::abort();
}

}  // namespace crashpad
