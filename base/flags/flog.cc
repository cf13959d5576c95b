#include "base/flags/flog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "base/runtime/date_time.h"
#include "platform/os_thread.h"

// Clears a "{}" record's payload before the text is written into it, so that
// no bytes of an older record stay behind the new text's NUL.
ZVT_DFFLAG(FastLogZeroSargBuffer, false)
// The general output, error and warning channels.
ZVT_FLOG(Output, 6, 3)
ZVT_FLOG(Error, 6, 3)
ZVT_FLOG(Warning, 6, 3)

namespace FLog {
namespace {

constexpr const char* kLegalNotice =
    "[FLog::Output] Use of these services is governed by their terms of use, their policies "
    "and the applicable laws, including the laws on the processing of users' personal "
    "information.";

constexpr const char* kTextFormat = "%s";

constexpr size_t kLineBytes = 1024;
// The last character of a line sits at index 1,021; index 1,022 or earlier
// holds its NUL.
constexpr size_t kLineLimit = 1022;
constexpr size_t kTextPayloadChars = 39;

struct alignas(64) HistoryBlock {
  LogHistoryRecord slots[kHistoryRingCount][kHistoryRingSlots];
};
static_assert(sizeof(HistoryBlock) == kHistoryBufferBytes);

// Zero-initialised storage: every slot is empty before any code runs.
constinit HistoryBlock g_history{};
constinit std::atomic<uint32_t> g_ringCounters[kHistoryRingCount]{};

constinit std::atomic<LogLineCallback> g_lineCallback{nullptr};
constinit std::atomic<LogSeverityCallback> g_severityCallback{nullptr};

double zeroTime() { return 0.0; }
constinit std::atomic<LogTimeFunction> g_timeFunction{&zeroTime};
constinit std::atomic<double> g_timeOffset{0.0};

// Two buffers used in turn: a line being built keeps reading the current
// text while a new one is written into the other.
constinit char g_suffixBuffers[2][256]{};
constinit std::atomic<const char*> g_suffix{g_suffixBuffers[0]};

const char* const kSeverityNames[] = {"None",    "invalid", "Critical", "Error",
                                      "Warning", "Info",    "Debug",    "Verbose"};

inline double readTime() { return g_timeFunction.load(std::memory_order_acquire)(); }
inline uint64_t threadHandle() { return ZVT::platform::currentThread(); }

// Character classes of a printf conversion specification.
constexpr uint8_t kOther = 0, kFlag = 1, kWidth = 2, kLength = 4;
constexpr auto kSpecClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (unsigned char c : std::string_view("-+ #0'")) classes[c] |= kFlag;
  for (unsigned char c : std::string_view("0123456789*$.")) classes[c] |= kWidth;
  for (unsigned char c : std::string_view("hlLqjzt")) classes[c] |= kLength;
  return classes;
}();

// Whether a printf format holds a conversion that reads a string through a
// pointer (%s, %ls, %S with any flags, width and precision).
bool hasStringConversion(const char* format) {
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (kSpecClasses[static_cast<unsigned char>(*p)] != kOther) ++p;
    if (*p == 's' || *p == 'S') return true;
    if (*p == '\0') return false;
  }
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// printf formatting of a raw record: with the float marker, arguments two to
// five are doubles, each rounded to single precision.
void formatRaw(char* out, size_t size, const char* format, const uint64_t args[5]) {
  if (args[0] == kFloatMarker) {
    auto single = [](uint64_t bits) {
      return static_cast<double>(static_cast<float>(std::bit_cast<double>(bits)));
    };
    std::snprintf(out, size, format, single(args[1]), single(args[2]), single(args[3]),
                  single(args[4]));
  } else {
    std::snprintf(out, size, format, args[0], args[1], args[2], args[3], args[4]);
  }
}

// A stored record's message. A format with a string conversion is only ever
// given the record's own text (copied, NUL forced), for every argument slot:
// raw pointers are never followed, and a slot caught mid-write stays safe.
void formatRecord(char* out, size_t size, const LogHistoryRecord& record, const char* format) {
  if (hasStringConversion(format)) {
    char text[sizeof record.payload.text];
    std::memcpy(text, record.payload.text, sizeof text);
    text[sizeof text - 1] = '\0';
    std::snprintf(out, size, format, text, text, text, text, text);
  } else {
    uint64_t args[5];
    std::memcpy(args, record.payload.args, sizeof args);
    formatRaw(out, size, format, args);
  }
}

#pragma GCC diagnostic pop

// Taking the slot also takes its last record's format back, which orders
// that record's writer, on whichever thread it ran, before this one, and
// keeps readers off the slot until it is published again.
inline LogHistoryRecord* claimSlot(unsigned ring) {
  const uint32_t old = g_ringCounters[ring].fetch_sub(1, std::memory_order_relaxed);
  LogHistoryRecord* slot = &g_history.slots[ring][(old - 1) & (kHistoryRingSlots - 1)];
  std::atomic_ref<const char*>(slot->format).exchange(nullptr, std::memory_order_acq_rel);
  return slot;
}

// The format goes in last: a reader that sees it sees a filled slot, unless
// the slot is being reused 2,048 records later.
inline void publish(LogHistoryRecord* slot, const char* format) {
  std::atomic_ref<const char*>(slot->format).store(format, std::memory_order_release);
}

// A record's format as the last store of its writer left it.
inline const char* formatOf(const LogHistoryRecord& record) {
  return std::atomic_ref<const char*>(const_cast<const char*&>(record.format))
      .load(std::memory_order_acquire);
}

inline unsigned ringOf(uint32_t level) { return level >= 6 ? 0 : level - 1; }

void recordRaw(unsigned ring, const char* format, const uint64_t args[5]) {
  const double time = readTime();
  const uint32_t thread = static_cast<uint32_t>(threadHandle()) & ~kHistoryTextBit;
  if (hasStringConversion(format)) {
    // The strings may be gone by the time the ring is read (a dump runs on
    // the crash path): keep the message's text instead of the pointers.
    LogHistoryRecord* slot = claimSlot(ring);
    slot->time = time;
    formatRaw(slot->payload.text, sizeof slot->payload.text, format, args);
    slot->thread = thread | kHistoryTextBit;
    publish(slot, kTextFormat);
    return;
  }
  LogHistoryRecord* slot = claimSlot(ring);
  slot->time = time;
  std::memcpy(slot->payload.args, args, sizeof slot->payload.args);
  slot->thread = thread;
  publish(slot, format);
}

void copyText(char* out, const char* text) {
  size_t n = 0;
  while (n < kTextPayloadChars && text[n] != '\0') {
    out[n] = text[n];
    ++n;
  }
  out[n] = '\0';
}

void recordText(unsigned ring, const char* format, const char* text) {
  const double time = readTime();
  const uint32_t thread = static_cast<uint32_t>(threadHandle()) | kHistoryTextBit;
  LogHistoryRecord* slot = claimSlot(ring);
  slot->time = time;
  copyText(slot->payload.text, text);
  slot->thread = thread;
  publish(slot, format);
}

// A line under construction: a zero-filled 1 KiB buffer on the stack.
struct Line {
  char text[kLineBytes] = {};
  size_t length = 0;  // of the prefix

  char* rest() { return text + length; }
  size_t restSize() const { return kLineBytes - 1 - length; }  // snprintf size, NUL included
  size_t restChars() const { return kLineLimit - length; }     // characters that fit
};

int64_t isoMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  // Truncated toward zero; out-of-range and NaN times read as 1970.
  if (!(ms > -9.2e18 && ms < 9.2e18)) return 0;
  return static_cast<int64_t>(ms);
}

// A line's date and time to the second change once a second: each thread
// keeps the text of the last second it printed and writes only the
// milliseconds into a copy.
struct IsoSecond {
  int64_t second = -1;
  bool brokenDown = false;  // false: the fixed text of an unbroken time
  char text[ZVT::Time::kIso8601Length + 1] = {};
};
constinit thread_local IsoSecond t_isoSecond;

// The ISO time of `milliseconds` at `out`; the end of the text.
char* writeIso(char* out, int64_t milliseconds) {
  const int64_t m = std::max<int64_t>(milliseconds, 0);
  const int64_t second = m / 1000;
  IsoSecond& cache = t_isoSecond;
  if (cache.second != second) {
    cache.brokenDown = ZVT::Time::formatIso8601(second * 1000, cache.text);
    cache.second = second;
  }
  std::memcpy(out, cache.text, ZVT::Time::kIso8601Length);
  if (cache.brokenDown) {
    const auto ms = static_cast<unsigned>(m % 1000);
    out[20] = static_cast<char>('0' + ms / 100);
    out[21] = static_cast<char>('0' + ms / 10 % 10);
    out[22] = static_cast<char>('0' + ms % 10);
  }
  return out + ZVT::Time::kIso8601Length;
}

char* writeDecimal(char* out, uint64_t value) {
  const fmt::format_int digits(value);
  std::memcpy(out, digits.data(), digits.size());
  return out + digits.size();
}

// printf's "%.6f" of a value that a float holds. Its product with 10^6 is
// exact in a double (24 + 14 significant bits), so rounding that to an
// integer in the current mode, as printf rounds (to nearest, ties to even),
// gives printf's digits. Null, with nothing written, for NaN, infinities and
// values whose product passes 64 bits.
char* writeSeconds(char* out, double t) {
  if (!(std::fabs(t) < 9.0e12)) return nullptr;
  if (std::signbit(t)) *out++ = '-';  // also for -0 and what rounds to 0
  const auto micros = static_cast<uint64_t>(std::nearbyint(std::fabs(t) * 1e6));
  out = writeDecimal(out, micros / 1000000);
  *out++ = '.';
  auto fraction = static_cast<unsigned>(micros % 1000000);
  for (int i = 6; i-- > 0;) {
    out[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return out + 6;
}

// printf's "%04x".
char* writeThread(char* out, uint32_t thread) {
  int digits = 4;
  while (digits < 8 && (thread >> (4 * digits)) != 0) ++digits;
  for (int i = digits; i-- > 0;) {
    out[i] = "0123456789abcdef"[thread & 0xF];
    thread >>= 4;
  }
  return out + digits;
}

char* writeText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

void writePrefix(Line& line, uint64_t channel, double rawTime, uint32_t thread,
                 const char* severityName) {
  const double t = static_cast<float>(rawTime);
  const int64_t ms = isoMilliseconds(g_timeOffset.load(std::memory_order_relaxed) + t);
  const char* suffix = g_suffix.load(std::memory_order_acquire);
  const int level = static_cast<int>(channel & 0xFF);
  // The common case by hand: the prefix is at most about 330 characters
  // (the suffix has 255 at most), far below the line's room.
  char* out = writeIso(line.text, ms);
  *out++ = ',';
  if (char* end = writeSeconds(out, t); end != nullptr) {
    out = end;
    *out++ = ',';
    out = writeThread(out, thread);
    *out++ = ',';
    out = writeDecimal(out, static_cast<uint64_t>(level));
    if (severityName != nullptr) {
      *out++ = ',';
      out = writeText(out, severityName);
    }
    out = writeText(out, suffix);
    *out++ = ' ';
    *out = '\0';
    line.length = static_cast<size_t>(out - line.text);
    return;
  }
  char iso[ZVT::Time::kIso8601Length + 1];
  writeIso(iso, ms);
  iso[ZVT::Time::kIso8601Length] = '\0';
  int n;
  if (severityName != nullptr)
    n = std::snprintf(line.text, kLineBytes - 1, "%s,%.6f,%04x,%d,%s%s ", iso, t, thread, level,
                      severityName, suffix);
  else
    n = std::snprintf(line.text, kLineBytes - 1, "%s,%.6f,%04x,%d%s ", iso, t, thread, level,
                      suffix);
  line.length = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(kLineLimit)));
}

inline void writePrefix(Line& line, uint64_t channel, const char* severityName) {
  writePrefix(line, channel, readTime(), static_cast<uint32_t>(threadHandle()), severityName);
}

inline uint8_t thresholdOf(uint64_t channel) { return static_cast<uint8_t>(channel >> 8); }

// Formats a "{}" message into `size` characters at `out` and NUL-terminates
// it; a throwing formatter leaves the elided-line text instead.
void formatFmt(char* out, size_t size, fmt::string_view format, fmt::format_args args) {
  try {
    const auto result = fmt::vformat_to_n(out, size, format, args);
    out[std::min(result.size, size)] = '\0';
  } catch (const std::exception& e) {
    std::snprintf(out, size + 1, "<log line elided due to exception: %s>", e.what());
  } catch (...) {
    std::snprintf(out, size + 1, "%s", "<log line elided due to exception>");
  }
}

// Builds the line and hands it to the installed sinks: false, with nothing
// formatted, when there are none. `writeMessage(line)` writes the message
// after the prefix.
template <typename WriteMessage>
bool sendLine(uint64_t channel, const char* name, uint8_t severity, const char* severityName,
              WriteMessage&& writeMessage) {
  const LogLineCallback line = g_lineCallback.load(std::memory_order_acquire);
  const LogSeverityCallback bySeverity = g_severityCallback.load(std::memory_order_acquire);
  if (line == nullptr && bySeverity == nullptr) return false;
  Line out;
  writePrefix(out, channel, severityName);
  writeMessage(out);
  if (line != nullptr) line(channel, name, out.text);
  if (bySeverity != nullptr) bySeverity(channel, name, severity, out.text);
  return true;
}

}  // namespace

uint8_t parseLogSeverity(const char* text, size_t length) {
  if (text == nullptr) return 255;
  const std::string_view s(text, length);
  for (uint8_t severity = LogSeverity::Critical; severity <= LogSeverity::Verbose; ++severity)
    if (s == kSeverityNames[severity + 1]) return severity;
  return 255;
}

const char* logSeverityName(uint8_t severity) {
  const unsigned index = static_cast<uint8_t>(severity + 1);
  return index < 8 ? kSeverityNames[index] : "invalid";
}

LogLineCallback setLogCallback(LogLineCallback callback) {
  const LogLineCallback previous = g_lineCallback.exchange(callback, std::memory_order_acq_rel);
  if (previous == nullptr && callback != nullptr)
    callback(::FLog::Output.value, ::FLog::Output.name, kLegalNotice);
  return previous;
}

LogSeverityCallback setLogSeverityCallback(LogSeverityCallback callback) {
  const LogSeverityCallback previous =
      g_severityCallback.exchange(callback, std::memory_order_acq_rel);
  if (previous == nullptr && callback != nullptr)
    callback(::FLog::Output.value, ::FLog::Output.name, LogSeverity::Info, kLegalNotice);
  return previous;
}

const char* getLegalNotice() { return kLegalNotice; }

void setTimeProvider(LogTimeFunction function, int64_t offsetSeconds) {
  g_timeOffset.store(static_cast<double>(offsetSeconds), std::memory_order_relaxed);
  g_timeFunction.store(function != nullptr ? function : &zeroTime, std::memory_order_release);
}

double getLogTime() { return readTime(); }

void setLogContextSuffix(const char* suffix) {
  const char* current = g_suffix.load(std::memory_order_acquire);
  char* next = current == g_suffixBuffers[0] ? g_suffixBuffers[1] : g_suffixBuffers[0];
  std::snprintf(next, sizeof g_suffixBuffers[0], "%s", suffix != nullptr ? suffix : "");
  g_suffix.store(next, std::memory_order_release);
}

void fastLog(uint64_t channel, const char* name, const char* format, uint64_t a1, uint64_t a2,
             uint64_t a3, uint64_t a4, uint64_t a5) {
  const uint32_t level = channel & 0xFF;
  if (level == 0) return;
  const uint64_t args[5] = {a1, a2, a3, a4, a5};
  if (level >= 6 && sendLine(channel, name, thresholdOf(channel), nullptr, [&](Line& line) {
        formatRaw(line.rest(), line.restSize(), format, args);
      }))
    return;
  recordRaw(ringOf(level), format, args);
}

void fastLogF(uint64_t channel, const char* name, const char* format, float a, float b, float c,
              float d) {
  auto bits = [](float v) { return std::bit_cast<uint64_t>(static_cast<double>(v)); };
  fastLog(channel, name, format, kFloatMarker, bits(a), bits(b), bits(c), bits(d));
}

void fastLogS(uint64_t channel, const char* name, const char* format, const char* text) {
  const uint32_t level = channel & 0xFF;
  if (level == 0) return;
  if (text == nullptr) text = "NULL";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (level >= 6 && sendLine(channel, name, thresholdOf(channel), nullptr, [&](Line& line) {
        std::snprintf(line.rest(), line.restSize(), format, text);
      }))
    return;
#pragma GCC diagnostic pop
  recordText(ringOf(level), format, text);
}

void fastLogS(uint64_t channel, const char* name, const char* format, const std::string& text) {
  fastLogS(channel, name, format, text.c_str());
}

void logPrintf(uint64_t channel, const char* name, const char* format, ...) {
  if ((channel & 0xFF) == 0) return;
  va_list args;
  va_start(args, format);
  vlogPrintf(channel, name, format, args);
  va_end(args);
}

void vlogPrintf(uint64_t channel, const char* name, const char* format, va_list args) {
  const uint32_t level = channel & 0xFF;
  if (level == 0) return;
  if (level >= 6 && sendLine(channel, name, thresholdOf(channel), nullptr, [&](Line& line) {
        std::vsnprintf(line.rest(), line.restSize(), format, args);
      }))
    return;
  const double time = readTime();
  const uint32_t thread = static_cast<uint32_t>(threadHandle()) | kHistoryTextBit;
  LogHistoryRecord* slot = claimSlot(ringOf(level));
  slot->time = time;
  std::vsnprintf(slot->payload.text, sizeof slot->payload.text, format, args);
  slot->thread = thread;
  publish(slot, kTextFormat);
}

void vlogFmt(uint64_t channel, const char* name, uint8_t severity, fmt::string_view format,
             bool levelNamePrefix, fmt::format_args args) {
  const uint32_t level = channel & 0xFF;
  if (level == 0) return;
  if (level >= 6) {
    if (thresholdOf(channel) < severity) return;
    if (sendLine(channel, name, severity, levelNamePrefix ? logSeverityName(severity) : nullptr,
                 [&](Line& line) { formatFmt(line.rest(), line.restChars(), format, args); }))
      return;
  }
  const double time = readTime();
  const uint32_t thread = static_cast<uint32_t>(threadHandle()) | kHistoryTextBit;
  LogHistoryRecord* slot = claimSlot(ringOf(level));
  slot->time = time;
  if (DFFlag::FastLogZeroSargBuffer.get())
    std::memset(slot->payload.text, 0, sizeof slot->payload.text);
  formatFmt(slot->payload.text, kTextPayloadChars, format, args);
  slot->thread = thread;
  publish(slot, kTextFormat);
}

bool dumpLogHistory(const char* path, int limit) {
  // Paths of 50,000 characters or more count as empty, as everywhere else.
  if (path == nullptr || strnlen(path, 50000) >= 50000) return false;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const int count = std::min(limit, static_cast<int>(kHistoryRingSlots));
  for (unsigned ring = 0; ring < kHistoryRingCount; ++ring) {
    std::fprintf(file, "Level %u\n", ring);
    const uint32_t counter = g_ringCounters[ring].load(std::memory_order_acquire);
    if (counter == 0) continue;
    if (limit > 0) {
      size_t index = counter & (kHistoryRingSlots - 1);
      for (int i = 0; i < count; ++i) {
        const LogHistoryRecord& record = g_history.slots[ring][index];
        if (const char* format = formatOf(record); format != nullptr) {
          Line line;
          const uint64_t channel = ring;  // the ring number stands as the level field
          writePrefix(line, channel, record.time, record.thread & ~kHistoryTextBit, nullptr);
          formatRecord(line.rest(), line.restSize(), record, format);
          std::fputs(line.text, file);
          std::fputc('\n', file);
        }
        if (++index == kHistoryRingSlots) index = 0;
      }
    }
    std::fflush(file);
  }
  std::fclose(file);
  return true;
}

void replayLogHistory(LogReplayCallback callback, void* context, uint32_t ring) {
  if (callback == nullptr || ring >= kHistoryRingCount) return;
  const uint32_t counter = g_ringCounters[ring].load(std::memory_order_acquire);
  if (counter == 0) return;
  const double offset = g_timeOffset.load(std::memory_order_relaxed);
  for (uint32_t k = kHistoryRingSlots; k-- > 0;) {
    const LogHistoryRecord& record = g_history.slots[ring][(counter + k) & (kHistoryRingSlots - 1)];
    const char* format = formatOf(record);
    if (format == nullptr) continue;
    char message[kLineBytes - 1] = {};
    formatRecord(message, sizeof message, record, format);
    const std::string iso = ZVT::Time::toIso8601(isoMilliseconds(offset + record.time));
    callback(context, record.thread & ~kHistoryTextBit, iso.c_str(), message, record.time);
  }
}

void getLogHistoryBuffer(void** address, size_t* size) {
  if (address != nullptr) *address = &g_history;
  if (size != nullptr) *size = sizeof g_history;
}

uint32_t getLogHistoryIndex(uint32_t level) {
  const unsigned ring = level >= 1 && level <= 5 ? level - 1 : 0;
  return g_ringCounters[ring].load(std::memory_order_acquire);
}

}  // namespace FLog
