#include "base/flags/flog.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace FLog {
namespace {

std::atomic<LogLineCallback> g_lineCallback{nullptr};
std::atomic<LogSeverityCallback> g_severityCallback{nullptr};

const char* const kLevelNames[] = {"None",    "invalid", "Critical", "Error",
                                   "Warning", "Info",    "Debug",    "Verbose"};

const char* levelName(uint8_t severity) {
  unsigned index = static_cast<uint8_t>(severity + 1);
  return index < 8 ? kLevelNames[index] : "invalid";
}

}  // namespace

LogLineCallback setLogCallback(LogLineCallback callback) { return g_lineCallback.exchange(callback); }

LogSeverityCallback setLogSeverityCallback(LogSeverityCallback callback) {
  return g_severityCallback.exchange(callback);
}

void vlogFmt(uint64_t channel, const char* name, uint8_t severity, fmt::string_view format,
             fmt::format_args args, bool levelPrefix) {
  LogLineCallback line = g_lineCallback.load(std::memory_order_acquire);
  LogSeverityCallback bySeverity = g_severityCallback.load(std::memory_order_acquire);
  if (line == nullptr && bySeverity == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char iso[40];
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &parts);
  const double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  const unsigned thread = static_cast<unsigned>(reinterpret_cast<uintptr_t>(
                              reinterpret_cast<void*>(pthread_self()))) & 0xFFFF;
  std::string text = fmt::format("{},{:.6f},{:04x},{}{} ", iso, seconds, thread,
                                 static_cast<int>(channel & 0xFF), "");
  if (levelPrefix) text += fmt::format("{} ", levelName(severity));
  fmt::vformat_to(std::back_inserter(text), format, args);
  if (line != nullptr) line(channel, name, text.c_str());
  if (bySeverity != nullptr) bySeverity(channel, name, severity, text.c_str());
}

}  // namespace FLog
