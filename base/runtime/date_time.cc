#include "base/runtime/date_time.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "base/runtime/string_slice.h"
#include "base/runtime/string_util.h"
#include "base/runtime/time.h"
#include "base/runtime/tvq_lock.h"

namespace ZVT::Time {

const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr uint32_t kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

constexpr uint32_t kMinYear = 1970;
constexpr uint32_t kMaxYear = 9999;
constexpr uint32_t kMaxHour = 23;
constexpr uint32_t kMaxMinute = 59;
constexpr uint32_t kMaxSecond = 60;  // a leap second
constexpr uint64_t kBelow32Bits = uint64_t{1} << 32;

// Leap years in [1, year].
uint64_t leapYearsThrough(uint64_t year) { return year / 4 - year / 100 + year / 400; }

void copyToTm(const DateFields& in, std::tm* out) {
  *out = std::tm{};
  out->tm_sec = in.second;
  out->tm_min = in.minute;
  out->tm_hour = in.hour;
  out->tm_mday = in.dayOfMonth;
  out->tm_mon = in.month;
  out->tm_year = in.year;
  out->tm_wday = in.weekday;
  out->tm_yday = in.dayOfYear;
  out->tm_isdst = in.isDst;
}

void copyFromTm(const std::tm& in, DateFields* out) {
  out->second = in.tm_sec;
  out->minute = in.tm_min;
  out->hour = in.tm_hour;
  out->dayOfMonth = in.tm_mday;
  out->month = in.tm_mon;
  out->year = in.tm_year;
  out->weekday = in.tm_wday;
  out->dayOfYear = in.tm_yday;
  out->isDst = in.tm_isdst;
}

bool fitsTimeT(int64_t seconds) {
  return seconds >= static_cast<int64_t>(std::numeric_limits<std::time_t>::min()) &&
         seconds <= static_cast<int64_t>(std::numeric_limits<std::time_t>::max());
}

// Floor division and its non-negative remainder.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// a + b held at the ends of the range, for offsets applied to timestamps
// near the limits of a nanosecond count.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// ---------------------------------------------------------------------------
// Local offset.
//
// The cache holds an offset with the closed interval of seconds [from, to]
// over which it holds, so a lookup inside the interval needs no call into the
// C library and one outside it recomputes. Writers serialise on OffsetGuard;
// readers take no lock and use the sequence word to see a consistent triple.

// The zone's UTC offset in seconds at `seconds` (tm_gmtoff keeps minutes and
// reflects daylight saving); false when the C library cannot tell.
bool zoneOffsetAt(int64_t seconds, int64_t* offset) {
  if (!fitsTimeT(seconds)) return false;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return false;
  *offset = static_cast<int64_t>(fields.tm_gmtoff);
  return true;
}

int64_t zoneOffsetOrZero(int64_t seconds) {
  int64_t offset = 0;
  return zoneOffsetAt(seconds, &offset) ? offset : 0;
}

struct OffsetWindow {
  int64_t from;
  int64_t to;
  int64_t offset;
};

// The offset at `seconds` and the interval around it where it holds,
// extended a day at a time up to a week on each side. Zones change their
// offset at most once within a day, so equal offsets a day apart mean no
// change in between; where they differ, the change is found by bisection,
// to the second.
OffsetWindow computeWindow(int64_t seconds) {
  constexpr int64_t kDay = 86400;
  constexpr int kDaysEachSide = 7;
  OffsetWindow window{seconds, seconds, 0};
  if (!zoneOffsetAt(seconds, &window.offset)) return window;
  const int64_t offset = window.offset;
  // Moves `holds` toward `differs` until they are one second apart.
  auto bisect = [offset](int64_t holds, int64_t differs) {
    while (holds - differs > 1 || differs - holds > 1) {
      const int64_t mid = holds + (differs - holds) / 2;
      (zoneOffsetOrZero(mid) == offset ? holds : differs) = mid;
    }
    return holds;
  };
  for (int day = 1; day <= kDaysEachSide; ++day) {
    const int64_t probe = window.from - kDay;
    if (zoneOffsetOrZero(probe) != offset) {
      window.from = bisect(window.from, probe);
      break;
    }
    window.from = probe;
  }
  for (int day = 1; day <= kDaysEachSide; ++day) {
    const int64_t probe = window.to + kDay;
    if (zoneOffsetOrZero(probe) != offset) {
      window.to = bisect(window.to, probe);
      break;
    }
    window.to = probe;
  }
  return window;
}

struct OffsetCache {
  TVQ::Mutex guard{"OffsetGuard"};
  std::atomic<uint64_t> sequence{0};
  // An empty interval: the first lookup computes.
  std::atomic<int64_t> from{1};
  std::atomic<int64_t> to{0};
  std::atomic<int64_t> offset{0};

  void store(const OffsetWindow& window) {
    TVQ::UniqueLock<TVQ::Mutex> lock(guard);
    const uint64_t s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    from.store(window.from, std::memory_order_relaxed);
    to.store(window.to, std::memory_order_relaxed);
    offset.store(window.offset, std::memory_order_relaxed);
    sequence.store(s + 2, std::memory_order_release);
  }

  bool lookup(int64_t seconds, int64_t* result) const {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const uint64_t before = sequence.load(std::memory_order_acquire);
      if ((before & 1) != 0) continue;
      const int64_t f = from.load(std::memory_order_relaxed);
      const int64_t t = to.load(std::memory_order_relaxed);
      const int64_t o = offset.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence.load(std::memory_order_relaxed) != before) continue;
      if (seconds < f || seconds > t) return false;
      *result = o;
      return true;
    }
    return false;
  }
};

// Never destroyed: log lines written while the process exits still convert
// times.
OffsetCache& offsetCache() {
  alignas(OffsetCache) static unsigned char storage[sizeof(OffsetCache)];
  static OffsetCache* const cache = new (storage) OffsetCache();
  return *cache;
}

// Made at static initialisation, as the guard it holds.
[[maybe_unused]] const OffsetCache& gOffsetCacheAtStart = offsetCache();

int64_t localOffsetSeconds(int64_t seconds) {
  OffsetCache& cache = offsetCache();
  int64_t offset = 0;
  if (cache.lookup(seconds, &offset)) return offset;
  const OffsetWindow window = computeWindow(seconds);
  cache.store(window);
  return window.offset;
}

CivilTime civilFromSeconds(int64_t seconds, uint32_t nanoseconds, int64_t offset) {
  CivilTime civil;
  DateFields fields;
  if (toUtcFields(seconds, &fields) == nullptr) return CivilTime{};
  civil.offset = offset;
  civil.nanoseconds = nanoseconds;
  civil.second = static_cast<uint16_t>(fields.second);
  civil.minute = static_cast<uint16_t>(fields.minute);
  civil.hour = static_cast<uint16_t>(fields.hour);
  civil.dayOfMonth = static_cast<uint16_t>(fields.dayOfMonth);
  civil.month = static_cast<uint16_t>(fields.month + 1);
  civil.year = static_cast<uint16_t>(fields.year + 1900);
  civil.weekday = static_cast<uint16_t>(fields.weekday);
  civil.dayOfYear = static_cast<uint16_t>(fields.dayOfYear);
  return civil;
}

// Splits a nanosecond count into whole seconds and the nanoseconds after
// them, rounding toward the past so that the nanoseconds are never negative.
CivilTime civilFromNanos(int64_t nanos, int64_t offset) {
  const int64_t shifted = addSaturating(nanos, offset);
  return civilFromSeconds(floorDiv(shifted, kNanosPerSecond),
                          static_cast<uint32_t>(floorMod(shifted, kNanosPerSecond)), offset);
}

// ---------------------------------------------------------------------------
// Text scanning.

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An unsigned decimal number below 2^32 at the front.
bool consumeField(StringSlice& text, uint32_t* value) {
  uint64_t v = 0;
  if (!text.consumeUnsignedInteger(10, v) || v >= kBelow32Bits) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The whole text as a number below 2^32.
bool parseWholeField(StringSlice text, uint32_t* value) {
  return consumeField(text, value) && text.empty();
}

struct Clock {
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanoseconds = 0;
};

bool clockInRange(const Clock& clock) {
  return clock.hour <= kMaxHour && clock.minute <= kMaxMinute && clock.second <= kMaxSecond;
}

// "H:M:S" at the front, in range.
bool consumeHms(StringSlice& text, Clock* clock) {
  return consumeField(text, &clock->hour) && text.consumeFront(":") &&
         consumeField(text, &clock->minute) && text.consumeFront(":") &&
         consumeField(text, &clock->second) && clockInRange(*clock);
}

// The whole text as "H:M:S[.fraction]".
bool parseClock(StringSlice text, Clock* clock) {
  if (!consumeHms(text, clock)) return false;
  if (text.empty()) return true;
  if (!text.consumeFront(".")) return false;
  uint32_t nanos = 0;
  bool digits = true;
  for (size_t i = 0; i < 9; ++i) {
    digits = digits && i < text.size() && isDigit(text[i]);
    nanos = nanos * 10 + (digits ? static_cast<uint32_t>(text[i] - '0') : 0);
  }
  clock->nanoseconds = nanos;
  return true;
}

struct Date {
  uint32_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
};

bool dateInRange(const Date& date) {
  return date.year >= kMinYear && date.year <= kMaxYear && date.month >= 1 && date.month <= 12 &&
         date.day >= 1 && date.day <= daysInMonth(date.year, date.month);
}

// "Y-M-D" at the front, in range.
bool consumeDate(StringSlice& text, Date* date) {
  return consumeField(text, &date->year) && text.consumeFront("-") &&
         consumeField(text, &date->month) && text.consumeFront("-") &&
         consumeField(text, &date->day) && dateInRange(*date);
}

int64_t nanosOrMalformed(const Date& date, const Clock& clock) {
  const int64_t seconds =
      fieldsToSeconds(date.year, date.month, date.day, clock.hour, clock.minute, clock.second);
  if (seconds > (std::numeric_limits<int64_t>::max() - clock.nanoseconds) / kNanosPerSecond)
    return -1;
  return fieldsToNanos(date.year, date.month, date.day, clock.hour, clock.minute, clock.second,
                       clock.nanoseconds);
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// printf-style formatting into a string of any length.
__attribute__((format(printf, 1, 2))) std::string formatText(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n), '\0');
  va_start(args, format);
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

template <typename T>
T clampTo(T value, T low, T high) {
  return std::min(std::max(value, low), high);
}

}  // namespace

bool isLeapYear(uint32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint32_t daysInMonth(uint32_t year, uint32_t month) {
  static constexpr uint32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && isLeapYear(year) ? 29 : kLengths[month - 1];
}

// --- Calendar wrappers ------------------------------------------------------

DateFields* toUtcFields(int64_t seconds, DateFields* out) {
  if (out == nullptr || !fitsTimeT(seconds)) return nullptr;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return nullptr;
  copyFromTm(fields, out);
  return out;
}

DateFields* toLocalFields(int64_t seconds, DateFields* out) {
  if (out == nullptr || !fitsTimeT(seconds)) return nullptr;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return nullptr;
  copyFromTm(fields, out);
  return out;
}

size_t formatFields(char* buffer, size_t size, const char* format, const DateFields& fields) {
  if (buffer == nullptr || size == 0 || format == nullptr) return 0;
  std::tm tm;
  copyToTm(fields, &tm);
  return std::strftime(buffer, size, format, &tm);
}

int64_t fromLocalFields(const DateFields& fields) {
  std::tm tm;
  copyToTm(fields, &tm);
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t currentEpochSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// --- Nanosecond timestamps --------------------------------------------------

namespace {

// Days since 1970-01-01 as the wire arithmetic counts them, wrapping at 32
// bits. The year loop of the arithmetic is summed in closed form: adding
// 365 or 366 per year modulo 2^32 gives the same value.
uint32_t dayCount(uint32_t year, uint32_t month, uint32_t day) {
  const uint32_t index = ((month - 1u) % 12u) + 1u;
  uint32_t days = kDaysBeforeMonth[isLeapYear(year) ? 1 : 0][index - 1] + day - 1u;
  if (year > kMinYear) {
    const uint64_t years = year - kMinYear;
    const uint64_t leaps = leapYearsThrough(year - 1u) - leapYearsThrough(kMinYear - 1u);
    days = static_cast<uint32_t>(days + 365u * years + leaps);
  }
  return days;
}

uint64_t secondsOfDay(uint32_t hour, uint32_t minute, uint32_t second) {
  return uint64_t{hour} * 3600u + uint64_t{minute} * 60u + second;
}

}  // namespace

int64_t fieldsToNanos(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                      uint32_t second, uint32_t nanoseconds) {
  const uint64_t ns = 1000000000u;
  const uint64_t total = secondsOfDay(hour, minute, second) * ns + nanoseconds +
                         uint64_t{dayCount(year, month, day)} * 86400u * ns;
  return static_cast<int64_t>(total);
}

int64_t fieldsToSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                        uint32_t second) {
  const uint64_t total =
      uint64_t{dayCount(year, month, day)} * 86400u + secondsOfDay(hour, minute, second);
  return static_cast<int64_t>(total);
}

int64_t localOffsetNanos(int64_t nanos) {
  return localOffsetSeconds(floorDiv(nanos, kNanosPerSecond)) * kNanosPerSecond;
}

void resetLocalOffsetCache() { offsetCache().store(OffsetWindow{1, 0, 0}); }

int64_t localFieldsToNanos(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                           uint32_t minute, uint32_t second, uint32_t nanoseconds) {
  const int64_t wall = fieldsToNanos(year, month, day, hour, minute, second, nanoseconds);
  // The moment lies within 14 hours of the wall time read as UTC, and zones
  // change their offset at most once a day, so the offsets a day before and
  // a day after are the only candidates.
  const int64_t before = localOffsetNanos(addSaturating(wall, -kNanosPerDay));
  const int64_t after = localOffsetNanos(addSaturating(wall, kNanosPerDay));
  const int64_t early = addSaturating(wall, -before);
  if (localOffsetNanos(early) == before) return early;
  const int64_t late = addSaturating(wall, -after);
  if (localOffsetNanos(late) == after) return late;
  // A wall time skipped by a forward change: read with the offset before it.
  return early;
}

int64_t localTimeOfDayNanos(int64_t nanos) {
  return floorMod(addSaturating(nanos, localOffsetNanos(nanos)), kNanosPerDay);
}

CivilTime breakDownUtc(int64_t nanos) { return civilFromNanos(nanos, 0); }

CivilTime breakDownLocal(int64_t nanos) { return civilFromNanos(nanos, localOffsetNanos(nanos)); }

std::string formatCivilTime(const CivilTime& civil, const char* dateSeparator,
                            const char* dateTimeSeparator, const char* timeSeparator,
                            const char* fractionSeparator) {
  return formatText("%04u%s%02u%s%02u%s%02u%s%02u%s%02u%s%09llu", unsigned{civil.year},
                    orEmpty(dateSeparator), unsigned{civil.month}, orEmpty(dateSeparator),
                    unsigned{civil.dayOfMonth}, orEmpty(dateTimeSeparator), unsigned{civil.hour},
                    orEmpty(timeSeparator), unsigned{civil.minute}, orEmpty(timeSeparator),
                    unsigned{civil.second}, orEmpty(fractionSeparator),
                    static_cast<unsigned long long>(civil.nanoseconds));
}

std::string formatCivilTimeWithWeekday(const CivilTime& civil, const char* dateSeparator,
                                       const char* dateTimeSeparator, const char* timeSeparator,
                                       const char* fractionSeparator) {
  // A weekday field beyond Saturday (a hand-made record) names Saturday
  // rather than reading past the table.
  const char* weekday = kWeekdayNames[std::min<unsigned>(civil.weekday, 6u)];
  return formatText("%3s%s", weekday, orEmpty(dateTimeSeparator)) +
         formatCivilTime(civil, dateSeparator, dateTimeSeparator, timeSeparator, fractionSeparator);
}

// --- Parsers ----------------------------------------------------------------

int64_t parseTimeOfDay(std::string_view text) {
  Clock clock;
  if (!parseClock(trimAsciiBlanks(text), &clock)) return -1;
  return static_cast<int64_t>(secondsOfDay(clock.hour, clock.minute, clock.second)) *
             kNanosPerSecond +
         clock.nanoseconds;
}

int64_t parseDateTimeNanos(std::string_view text) {
  StringSlice rest = trimAsciiBlanks(text);
  Date date;
  if (!consumeDate(rest, &date)) return -1;
  rest.dropFront(1);
  Clock clock;
  if (!parseClock(rest, &clock)) return -1;
  return nanosOrMalformed(date, clock);
}

int64_t parseDateTime(std::string_view text) {
  StringSlice rest = trimAsciiBlanks(text);
  Date date;
  Clock clock;
  if (!consumeDate(rest, &date) || rest.empty()) return -1;
  rest.dropFront(1);
  if (!consumeHms(rest, &clock)) return -1;
  return fieldsToSeconds(date.year, date.month, date.day, clock.hour, clock.minute, clock.second);
}

namespace {
// Holds the first six pieces of a split and counts them all.
struct HttpDatePieces {
  StringSlice items[6];
  size_t count = 0;
  void push_back(StringSlice piece) {
    if (count < 6) items[count] = piece;
    ++count;
  }
};
}  // namespace

int64_t parseHttpDate(std::string_view text) {
  HttpDatePieces pieces;
  // Empty pieces are kept, so a doubled space makes a seventh piece.
  StringSlice(text).splitAt(pieces, ' ', -1, true);
  if (pieces.count != 6 || pieces.items[5] != StringSlice("GMT")) return -1;
  Date date;
  if (!parseWholeField(pieces.items[1], &date.day) || !parseWholeField(pieces.items[3], &date.year))
    return -1;
  for (uint32_t m = 0; m < 12; ++m)
    if (pieces.items[2] == StringSlice(kMonthNames[m])) date.month = m + 1;
  if (date.month == 0 || !dateInRange(date)) return -1;
  Clock clock;
  StringSlice hms = pieces.items[4];
  if (!consumeHms(hms, &clock) || !hms.empty()) return -1;
  return fieldsToSeconds(date.year, date.month, date.day, clock.hour, clock.minute, clock.second);
}

// --- Fixed text forms -------------------------------------------------------

bool formatIso8601(int64_t milliseconds, char (&out)[kIso8601Length + 1]) {
  static constexpr char kUnbroken[] = "0000-00-00T00:00:00.000Z";
  static_assert(sizeof kUnbroken == kIso8601Length + 1);
  const int64_t m = std::max<int64_t>(milliseconds, 0);
  DateFields f;
  if (toUtcFields(m / 1000, &f) == nullptr) {
    std::memcpy(out, kUnbroken, sizeof kUnbroken);
    return false;
  }
  // Every field is clamped to its width, so the text is always 24 characters
  // (the compiler cannot see that: it is written into room for more).
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                clampTo(f.year, -1900, 8099) + 1900, clampTo(f.month + 1, 1, 12),
                clampTo(f.dayOfMonth, 1, 31), clampTo(f.hour, 0, 24), clampTo(f.minute, 0, 59),
                clampTo(f.second, 0, 60), static_cast<int>(m % 1000));
  std::memcpy(out, text, sizeof out);
  return true;
}

std::string toIso8601(int64_t milliseconds) {
  char text[kIso8601Length + 1];
  formatIso8601(milliseconds, text);
  return text;
}

std::string formatHttpDate(int64_t unixSeconds) {
  DateFields f;
  if (toUtcFields(std::max<int64_t>(unixSeconds, 0), &f) == nullptr)
    return "Thu, 1 Jan 1970 00:00:00 GMT";
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kWeekdayNames[clampTo(f.weekday, 0, 6)], clampTo(f.dayOfMonth, 1, 31),
                kMonthNames[clampTo(f.month, 0, 11)], clampTo(f.year, -1900, 8099) + 1900,
                clampTo(f.hour, 0, 24), clampTo(f.minute, 0, 59), clampTo(f.second, 0, 60));
  return buffer;
}

std::string toHttpDate() {
  return formatHttpDate(std::max<int64_t>(nowUnixMilliseconds(), 0) / 1000);
}

}  // namespace ZVT::Time
