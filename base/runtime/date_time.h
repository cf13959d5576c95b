// Calendar conversions, nanosecond timestamps and the date texts of the
// runtime: thin wrappers over the C library's calendar functions, civil
// breakdowns in UTC and local time, parsers for dates, times of day and HTTP
// dates, and the fixed text forms used on the wire and in logs (ISO-8601 with
// milliseconds, the HTTP date, two layouts with nanoseconds).
//
// Local time is the process's time zone (TZ or the system's zone). Its UTC
// offset is cached with the interval of time over which it holds, so
// conversions follow daylight-saving changes and keep the minutes of zones
// such as +05:30. After the process changes its zone (setenv of TZ and
// tzset), call resetLocalOffsetCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ZVT::Time {

// The C library's broken-down time without its time-zone members.
struct DateFields {
  int32_t second;
  int32_t minute;
  int32_t hour;
  int32_t dayOfMonth;  // 1-31
  int32_t month;       // 0-11
  int32_t year;        // years since 1900
  int32_t weekday;     // 0 = Sunday
  int32_t dayOfYear;   // 0-365
  int32_t isDst;       // daylight-saving flag
};

// A moment split into calendar fields, in UTC or with a local offset.
struct CivilTime {
  int64_t offset = 0;        // nanoseconds added to UTC to get the shown time
  uint32_t nanoseconds = 0;  // within the second
  uint16_t second = 0;
  uint16_t minute = 0;
  uint16_t hour = 0;
  uint16_t dayOfMonth = 0;
  uint16_t month = 0;    // 1-12
  uint16_t year = 0;     // full year
  uint16_t weekday = 0;  // 0 = Sunday
  uint16_t dayOfYear = 0;
};

inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kNanosPerDay = 86400 * kNanosPerSecond;

// "Sun" .. "Sat" and "Jan" .. "Dec".
extern const char* const kWeekdayNames[7];
extern const char* const kMonthNames[12];

// True for years divisible by 4 and either not by 100 or by 400.
bool isLeapYear(uint32_t year);
// Days in a month (1-12) of a year; 0 for a month outside 1-12.
uint32_t daysInMonth(uint32_t year, uint32_t month);

// --- Calendar wrappers ------------------------------------------------------

// UTC fields of `seconds` (gmtime_r): `out`, or null when the C library
// cannot break the time down.
DateFields* toUtcFields(int64_t seconds, DateFields* out);
// Local fields of `seconds` (localtime_r): `out` or null.
DateFields* toLocalFields(int64_t seconds, DateFields* out);
// strftime of the fields into buffer[size]; the length written, 0 when the
// text does not fit. The fields carry no zone, so %Z is empty and %z +0000.
size_t formatFields(char* buffer, size_t size, const char* format, const DateFields& fields);
// The seconds since 1970 of local fields (mktime); -1 when not representable.
int64_t fromLocalFields(const DateFields& fields);
// The current time in whole seconds (time).
int64_t currentEpochSeconds();

// --- Nanosecond timestamps --------------------------------------------------

// UTC nanoseconds of a calendar date and time. The arithmetic is that of the
// wire formats and is not range-checked: the month is taken as
// ((month - 1) mod 12) + 1 on unsigned values (13 is January, 0 is April of
// the same year), years before 1970 add no days, and the day count is an
// unsigned 32-bit value. Callers validate first; the parsers below do.
int64_t fieldsToNanos(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                      uint32_t second, uint32_t nanoseconds);
// The same in seconds.
int64_t fieldsToSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                        uint32_t second);
// The seven values read as local time, as UTC nanoseconds. A local time that
// occurs twice (a backward change) gives the earlier moment; one that a
// forward change skips is read with the offset before the change (02:30 on a
// spring-forward night in New York gives 07:30 UTC, which is 03:30 there).
int64_t localFieldsToNanos(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                           uint32_t minute, uint32_t second, uint32_t nanoseconds);
// Nanoseconds since local midnight of a UTC nanosecond timestamp.
int64_t localTimeOfDayNanos(int64_t nanos);
// The UTC offset of local time at a moment, in nanoseconds.
int64_t localOffsetNanos(int64_t nanos);
// Forgets the cached local offset; call after the process's zone changes.
void resetLocalOffsetCache();

// Civil fields of a UTC nanosecond timestamp (offset 0), or with the local
// offset. Every field is 0 when the C library cannot break the time down.
CivilTime breakDownUtc(int64_t nanos);
CivilTime breakDownLocal(int64_t nanos);

// "%04u%s%02u%s%02u%s%02u%s%02u%s%02u%s%09llu": year, month, day, hour,
// minute, second and nanoseconds with the given separators.
std::string formatCivilTime(const CivilTime& civil, const char* dateSeparator,
                            const char* dateTimeSeparator, const char* timeSeparator,
                            const char* fractionSeparator);
// The same preceded by the weekday name and the date-time separator.
std::string formatCivilTimeWithWeekday(const CivilTime& civil, const char* dateSeparator,
                                       const char* dateTimeSeparator, const char* timeSeparator,
                                       const char* fractionSeparator);

// --- Parsers ----------------------------------------------------------------
//
// Each answers -1 for a malformed text and never throws. The first three
// trim " \t\n\v\f\r" from both ends first. Numbers are unsigned decimals.
// Fields out of range are malformed, never wrapped:
//   year    1970 to 9999 (the arithmetic counts no days before 1970, and a
//           result before 1970 would be negative, clashing with -1);
//   month   1 to 12;
//   day     1 to the length of that month in that year (28, 29, 30 or 31);
//   hour    0 to 23;  minute 0 to 59;
//   second  0 to 60 (60 is a leap second, as the formatters below may write
//           it; it counts as the first second of the next minute, as POSIX
//           time does);
// and a nanosecond result must fit a signed 64-bit count (up to
// 2262-04-11T23:47:16.854775807Z).

// "H:M:S[.fraction]" as nanoseconds since midnight. Up to nine characters
// after the point are the fraction; from the first non-digit on, every
// remaining position counts as 0, and characters after the ninth are
// ignored.
int64_t parseTimeOfDay(std::string_view text);
// "Y-M-D" then one separator character of any kind (normally "T" or a
// space) and the clock text above, as UTC nanoseconds.
int64_t parseDateTimeNanos(std::string_view text);
// "Y-M-D", one separator character, "H:M:S" as UTC seconds; text after the
// seconds is not examined.
int64_t parseDateTime(std::string_view text);
// "Wdy, DD Mon YYYY HH:MM:SS GMT" (six pieces split at single spaces; the
// weekday is not checked) as UTC seconds. No trimming.
int64_t parseHttpDate(std::string_view text);

// --- Fixed text forms -------------------------------------------------------

// "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" of milliseconds since 1970 (values
// below 0 count as 0), each field clamped to its range;
// "0000-00-00T00:00:00.000Z" when the time cannot be broken down.
std::string toIso8601(int64_t milliseconds);
// The same text into out[0..24) with a NUL after it, without an allocation;
// false when it is the text of a time that cannot be broken down.
inline constexpr size_t kIso8601Length = 24;
bool formatIso8601(int64_t milliseconds, char (&out)[kIso8601Length + 1]);
// The current time as "%s, %02d %s %04d %02d:%02d:%02d GMT".
std::string toHttpDate();
// The same form of a given second since 1970 (below 0 counts as 0);
// "Thu, 1 Jan 1970 00:00:00 GMT" when the time cannot be broken down.
std::string formatHttpDate(int64_t unixSeconds);

}  // namespace ZVT::Time
