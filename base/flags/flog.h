// Channel logging: the one path through which the system logs.
//
// A message names a channel (a log flag, see fast_flags.h) and the channel's
// value word decides what happens to it: byte 0 is the level (0 nothing; 1 to
// 5 a cheap record in the history ring of that level; 6 and above a formatted
// line for the installed sinks, or a record in ring 0 while no sink is
// installed), byte 1 the severity threshold that a "{}" message must not
// exceed. Call sites of "{}" messages test both bytes before they build any
// argument, so a disabled channel costs one compare:
//
//   FLOG_FMT(FLog::Output, FLog::LogSeverity::Info, "[FLog::Output] Opened {}", path);
//
// Lines start with "%s,%.6f,%04x,%d%s " (ISO time, seconds of the time
// source, thread, channel level, context suffix); "{}" messages logged with
// the level-name flag use "%s,%.6f,%04x,%d,%s%s " with the severity's name
// after the level. Lines hold at most 1,022 characters.
//
// The logging path takes no lock and allocates nothing (sinks aside). Sinks,
// the time source and the context suffix are meant to be set at start-up;
// sinks are called synchronously on the logging thread.
#pragma once

#include <fmt/format.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/flags/fast_flags.h"

// The general output channel; the legal notice is sent on it.
ZVT_DECLARE_FLOG(Output)
ZVT_DECLARE_FLOG(Error)
ZVT_DECLARE_FLOG(Warning)

namespace FLog {

// Message severities (one byte). A "{}" message passes a channel when the
// channel's threshold byte is at least the message's severity.
// The names live in a scope of their own, because the channels FLog::Error
// and FLog::Warning share them; the values still convert to their byte.
struct LogSeverity {
  enum Value : uint8_t {
    Critical = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6,
  };
};

// "Critical" 1 ... "Verbose" 6, matched exactly and case-sensitively on the
// whole text; anything else is 255.
uint8_t parseLogSeverity(const char* text, size_t length);

// The name that the long line prefix prints for a severity: "None" for 255,
// "invalid" for 0 and above 6, else the severity's name.
const char* logSeverityName(uint8_t severity);

// A raw message whose first argument is this value has doubles as arguments
// two to five.
inline constexpr uint64_t kFloatMarker = 0xFFFF10ADu;

// The history rings: one block of five rings (ring n holds level n + 1),
// each of 2,048 slots of 64 bytes.
inline constexpr size_t kHistoryRingCount = 5;
inline constexpr size_t kHistoryRingSlots = 2048;
inline constexpr size_t kHistoryRingBytes = kHistoryRingSlots * 64;
inline constexpr size_t kHistoryBufferBytes = kHistoryRingCount * kHistoryRingBytes;
// Top bit of a record's thread word: the payload is text.
inline constexpr uint32_t kHistoryTextBit = 0x80000000u;

// One slot of a history ring. A null format marks an empty slot.
struct LogHistoryRecord {
  const char* format;
  double time;
  union {
    uint64_t args[5];
    char text[40];  // at most 39 characters and a NUL
  } payload;
  // Low 31 bits: the writer's thread handle; top bit: the payload is text.
  uint32_t thread;
};
static_assert(sizeof(LogHistoryRecord) == 64);

// Sinks. The line is the full line with its prefix (or the legal notice).
using LogLineCallback = void (*)(uint64_t channel, const char* name, const char* line);
// The severity is the message's for "{}" messages and the channel's
// threshold byte for every other entry.
using LogSeverityCallback = void (*)(uint64_t channel, const char* name, uint8_t severity,
                                     const char* line);

// Store the callback and return the previous one. Installing a callback into
// an empty slot first sends it the legal notice line on FLog::Output (the
// severity callback with severity Info), exactly as text, without a prefix.
LogLineCallback setLogCallback(LogLineCallback callback);
LogSeverityCallback setLogSeverityCallback(LogSeverityCallback callback);
// The legal notice line that a newly installed callback receives first.
const char* getLegalNotice();

// The time source: seconds as a double (0.0 until one is installed). The
// offset plus the function's value is read as seconds since 1970 for the ISO
// time of lines; the function's own value is the seconds field.
using LogTimeFunction = double (*)();
void setTimeProvider(LogTimeFunction function, int64_t offsetSeconds);
// The time function's current value.
double getLogTime();

// Appended to every line prefix: a copy of at most 255 characters (null is
// the empty text). The previous text stays readable by lines being built.
void setLogContextSuffix(const char* suffix);

// --- Raw-argument entries: no formatting on the ring path --------------------

// The core of the raw entries: five 64-bit arguments for a printf format.
void fastLog(uint64_t channel, const char* name, const char* format, uint64_t a1, uint64_t a2,
             uint64_t a3, uint64_t a4, uint64_t a5);

// A raw argument: integers (sign-extended), enums, pointers and null.
template <typename T>
uint64_t rawArg(T value) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  else if constexpr (std::is_null_pointer_v<T>)
    return 0;
  else if constexpr (std::is_enum_v<T>)
    return static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(value));
  else {
    static_assert(std::is_integral_v<T>,
                  "raw log arguments are integers or pointers; "
                  "use fastLogF for floating-point values");
    return static_cast<uint64_t>(value);
  }
}

template <typename A>
void fastLog1(uint64_t channel, const char* name, const char* format, A a) {
  fastLog(channel, name, format, rawArg(a), 0, 0, 0, 0);
}

template <typename A, typename B, typename C>
void fastLog3(uint64_t channel, const char* name, const char* format, A a, B b, C c) {
  fastLog(channel, name, format, rawArg(a), rawArg(b), rawArg(c), 0, 0);
}

// Four floats: the float marker, then the values widened to doubles.
void fastLogF(uint64_t channel, const char* name, const char* format, float a, float b, float c,
              float d);

// One string for the format's string conversion; a record keeps its first 39
// characters. A null string reads "NULL".
void fastLogS(uint64_t channel, const char* name, const char* format, const char* text);
void fastLogS(uint64_t channel, const char* name, const char* format, const std::string& text);

// --- Formatting entries ------------------------------------------------------

// printf-style. Does nothing, not even formatting, when the level byte is 0.
void logPrintf(uint64_t channel, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The caller has checked that the level byte is not 0.
void vlogPrintf(uint64_t channel, const char* name, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// A "{}" message. The caller has checked that the level byte is not 0. At
// level 6 and above a message whose severity exceeds the channel's threshold
// is dropped. `levelNamePrefix` selects the prefix with the severity's name.
// A formatter that throws yields "<log line elided due to exception: ...>"
// and the line is still delivered.
void vlogFmt(uint64_t channel, const char* name, uint8_t severity, fmt::string_view format,
             bool levelNamePrefix, fmt::format_args args);

template <typename... Args>
void logFmt(uint64_t channel, const char* name, uint8_t severity,
            fmt::format_string<Args...> format, Args&&... args) {
  vlogFmt(channel, name, severity, fmt::string_view(format), true, fmt::make_format_args(args...));
}

// --- History read-back -------------------------------------------------------

// Writes the rings to a file (truncated): for each ring r a line "Level r",
// then up to min(limit, 2048) slots from the newest on, each non-empty one as
// a line with the short prefix and r as its level. False when the file
// cannot be opened.
bool dumpLogHistory(const char* path, int limit);

// Hands ring `ring`'s records to the callback, oldest first: the thread id
// (31 bits), the ISO time, the message without prefix and the record's time.
// Nothing for a ring above 4 or an unused ring.
using LogReplayCallback = void (*)(void* context, uint32_t thread, const char* isoTime,
                                   const char* message, double time);
void replayLogHistory(LogReplayCallback callback, void* context, uint32_t ring);

template <typename F>
void replayLogHistory(F&& callback, uint32_t ring) {
  replayLogHistory(
      [](void* context, uint32_t thread, const char* isoTime, const char* message, double time) {
        (*static_cast<std::remove_reference_t<F>*>(context))(thread, isoTime, message, time);
      },
      &callback, ring);
}

// The ring block and its size (655,360 bytes).
void getLogHistoryBuffer(void** address, size_t* size);

// The counter of ring level - 1 for levels 1 to 5, of ring 0 above. Each
// record steps its ring's counter down by one; the newest record sits at
// (counter AND 2047).
uint32_t getLogHistoryIndex(uint32_t level);

}  // namespace FLog

#define FLOG_FMT(channel, severity, ...)                                                    \
  do {                                                                                      \
    const uint64_t zvt_channel_value = __atomic_load_n(&(channel).value, __ATOMIC_RELAXED); \
    if ((zvt_channel_value & 0xFF) >= 6 &&                                                  \
        ((zvt_channel_value >> 8) & 0xFF) >= static_cast<uint64_t>(severity))               \
      ::FLog::logFmt(zvt_channel_value, (channel).name, static_cast<uint8_t>(severity),     \
                     __VA_ARGS__);                                                          \
  } while (0)
