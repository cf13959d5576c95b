// Channel logging. A message goes to a named channel (a log flag, see
// fast_flags.h); call sites test the channel's level and severity threshold
// before they build any argument, so a disabled channel costs one compare:
//
//   FLOG_FMT(FLog::Output, FLog::Info, "[FLog::Output] Opened {}", path);
//
// Lines start with "%s,%.6f,%04x,%d%s " (time, seconds, thread id, level and
// the context suffix) and reach the installed line callbacks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"

namespace FLog {

enum Severity : uint8_t {
  Critical = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Verbose = 6,
};

using LogLineCallback = void (*)(uint64_t channel, const char* name, const char* line);
using LogSeverityCallback = void (*)(uint64_t channel, const char* name, uint8_t severity,
                                     const char* line);

// Store the callback and return the previous one.
LogLineCallback setLogCallback(LogLineCallback callback);
LogSeverityCallback setLogSeverityCallback(LogSeverityCallback callback);

// Formats a "{}" message and hands the line to the callbacks. The caller has
// checked that the channel's level is at least 6.
void vlogFmt(uint64_t channel, const char* name, uint8_t severity, fmt::string_view format,
             fmt::format_args args, bool levelPrefix);

template <typename... Args>
void logFmt(uint64_t channel, const char* name, uint8_t severity,
            fmt::format_string<Args...> format, Args&&... args) {
  vlogFmt(channel, name, severity, fmt::string_view(format), fmt::make_format_args(args...), true);
}

}  // namespace FLog

#define FLOG_FMT(channel, severity, ...)                                          \
  do {                                                                            \
    const uint64_t zvt_channel_value = (channel).value;                           \
    if ((zvt_channel_value & 0xFF) >= 6 &&                                        \
        ((zvt_channel_value >> 8) & 0xFF) >= static_cast<uint64_t>(severity))     \
      ::FLog::logFmt(zvt_channel_value, (channel).name, (severity), __VA_ARGS__); \
  } while (0)
