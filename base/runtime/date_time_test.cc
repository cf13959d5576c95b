/*
 * Checks the calendar functions against fixed moments, round trips and real time zones. The parser
 * tests hand a function and a table of texts to one shared loop, while the arithmetic and format
 * tests feed the output of one direction into the other and expect the starting value back. Tests
 * that depend on local time run in a fixture that switches the process's TZ. Because that setting
 * and the cached offset are shared by the whole process, such a test selects its zone before any
 * local conversion, and the fixture restores the earlier zone afterwards.
 */
#include "base/runtime/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/random.h"
#include "base/runtime/time.h"

namespace {

using namespace ZVT::Time;

// Being 64-bit, these carry the products below into 64-bit arithmetic: kHour is 3600000000000, far
// beyond 32 bits.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kHour = 3600 * kSecond;

// One table row. The expected value is in the unit of the parser under test, nanoseconds or
// seconds, and -1 stands for a malformed text.
struct ParseCase {
  const char* text;
  int64_t expected;
};

// Runs one parser over its table. The non-fatal EXPECT lets the remaining rows run after a
// mismatch, and the trace names the text that failed.
void expectParses(int64_t (*parser)(std::string_view), const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    EXPECT_EQ(parser(c.text), c.expected);
  }
}

// 01:02:03 is 3600 + 120 + 3 = 3723 seconds. The two huge hours guard against wrapping: 4294967296
// is 2^32 and would become a valid 0 in 32 bits, and the twenty-digit number exceeds even 64 bits.
TEST(DateParsers, TimeOfDay) {
  expectParses(parseTimeOfDay,
               {
                   {"01:02:03", 3723 * kSecond},
                   {" \t01:02:03\r\n", 3723 * kSecond},
                   {"0:0:0", 0},
                   {"23:59:59.999999999", 86399 * kSecond + 999999999},
                   {"23:59:60", 86400 * kSecond},  // leap second
                   {"00:00:00.5", 500000000},
                   {"00:00:00.5x9", 500000000},           // from the first non-digit on, zeros
                   {"00:00:00.123456789123", 123456789},  // after the ninth, ignored
                   {"00:00:00.", 0},
                   {"01:02", -1},
                   {"01:02:03x", -1},
                   {"01:02:03 x", -1},
                   {"", -1},
                   {"+1:02:03", -1},
                   {"24:00:00", -1},
                   {"23:60:00", -1},
                   {"23:59:61", -1},
                   {"4294967296:00:00", -1},
                   {"99999999999999999999:00:00", -1},
               });
}

// The largest signed 64-bit count is 9223372036 seconds and 854775807 nanoseconds, so the row
// ending in ...807 is the last accepted moment and ...808 must fail rather than overflow. A
// trailing Z is refused here because the clock text has to end or continue with a point.
TEST(DateParsers, DateTimeNanos) {
  expectParses(parseDateTimeNanos,
               {
                   {"2024-01-01 00:00:00.5", 1704067200 * kSecond + 500000000},
                   {"2024-01-01T00:00:00", 1704067200 * kSecond},
                   {"  2024-02-29T12:34:56.000000001  ", 1709210096 * kSecond + 1},
                   {"1970-01-01T00:00:00", 0},
                   {"2024-01-01x00:00:00", 1704067200 * kSecond},  // any separator character
                   {"2262-04-11T23:47:16.854775807", std::numeric_limits<int64_t>::max()},
                   {"2262-04-11T23:47:16.854775808", -1},
                   {"2262-04-11T23:47:17", -1},
                   {"2024-01-01T00:00:00Z", -1},
                   {"2024-01-01", -1},
                   {"2024-13-01T00:00:00", -1},
                   {"2024-00-10T00:00:00", -1},
                   {"2024-01-32T00:00:00", -1},
                   {"2024-01-00T00:00:00", -1},
                   {"2023-02-29T00:00:00", -1},
                   {"1969-12-31T23:59:59", -1},
                   {"2024-01-01T24:00:00", -1},
               });
}

// Whole seconds are not bound by the nanosecond limit of 2262, so the last second of 9999 is
// accepted. The leap second row gives 1735689600, which is also 2025-01-01T00:00:00.
TEST(DateParsers, DateTimeSeconds) {
  expectParses(parseDateTime,
               {
                   {" 2024-02-29T12:34:56 ", 1709210096},
                   {"2024-02-29 12:34:56", 1709210096},
                   {"2024-01-01T00:00:00Z", 1704067200},  // after the seconds: not examined
                   {"2024-01-01T00:00:00.75junk", 1704067200},
                   {"2024-12-31T23:59:60", 1735689600},  // leap second: next minute's first
                   {"2000-02-29T23:59:59", 951868799},
                   {"9999-12-31T23:59:59", 253402300799},
                   {"1970-01-01T00:00:00", 0},
                   {"2024-01-01", -1},
                   {"2024-01-01T", -1},
                   {"2024-01-01T00:00", -1},
                   {"2024-13-01T00:00:00", -1},  // the arithmetic alone would read January
                   {"2024-00-01T00:00:00", -1},  // ... and April
                   {"2024-04-31T00:00:00", -1},
                   {"2100-02-29T00:00:00", -1},
                   {"2024-02-30T00:00:00", -1},
                   {"1969-12-31T23:59:59", -1},
                   {"10000-01-01T00:00:00", -1},
                   {"2024-01-01T23:60:00", -1},
                   {"2024-01-01T23:59:61", -1},
                   {"2024/01/01T00:00:00", -1},
                   {"-2024-01-01T00:00:00", -1},
               });
}

// Splitting at single spaces makes spacing significant: a doubled, leading or trailing space adds
// an empty piece and the text is refused. Month names must match in case and length, while
// one-digit days and hours pass.
TEST(DateParsers, HttpDate) {
  expectParses(parseHttpDate,
               {
                   {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                   {"Xyz, 06 Nov 1994 08:49:37 GMT", 784111777},  // the weekday is not checked
                   {"Sun, 6 Nov 1994 8:49:37 GMT", 784111777},
                   {"Thu, 29 Feb 2024 12:34:56 GMT", 1709210096},
                   {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
                   {"Sun, 06 Nov 1994  08:49:37 GMT", -1},
                   {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
                   {" Sun, 06 Nov 1994 08:49:37 GMT", -1},
                   {"Sun, 06 nov 1994 08:49:37 GMT", -1},
                   {"Sun, 06 November 1994 08:49:37 GMT", -1},
                   {"Sun, 31 Nov 1994 08:49:37 GMT", -1},
                   {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
                   {"Thu, 29 Feb 2023 12:34:56 GMT", -1},
                   {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
                   {"Sun, 06 Nov 1994 08:49:37x GMT", -1},
                   {"Sun, 06 Nov 1994 08:49 GMT", -1},
                   {"Sun, 06x Nov 1994 08:49:37 GMT", -1},
                   {"Sun, 06 Nov 1969 08:49:37 GMT", -1},
                   // A huge year is refused at once rather than counted year by year.
                   {"Sun, 06 Nov 4294967295 08:49:37 GMT", -1},
                   {"", -1},
               });
}

TEST(DateArithmetic, KeepsItsWireContract) {
  // Months wrap on unsigned values: 13 is January and 0 is April of the same
  // year; years before 1970 add no days.
  EXPECT_EQ(fieldsToSeconds(2024, 13, 1, 0, 0, 0), fieldsToSeconds(2024, 1, 1, 0, 0, 0));
  // On unsigned 32-bit values 0 - 1 is 4294967295, whose remainder by 12 is 3, and adding 1 gives
  // month 4.
  EXPECT_EQ(fieldsToSeconds(2024, 0, 1, 0, 0, 0), fieldsToSeconds(2024, 4, 1, 0, 0, 0));
  // Both years count no days before January and neither is a leap year, so the two dates coincide.
  EXPECT_EQ(fieldsToSeconds(1969, 3, 1, 0, 0, 0), fieldsToSeconds(1970, 3, 1, 0, 0, 0));
  EXPECT_EQ(fieldsToNanos(2024, 1, 1, 0, 0, 0, 5), 1704067200 * kSecond + 5);
}

// Breaking a moment down and reassembling it must return the same count. Samples start at 0
// because the arithmetic adds no days for years before 1970 and could not reproduce earlier
// moments.
TEST(DateArithmetic, AgreesWithTheCLibraryBreakdown) {
  ZVT::Random random(12345);
  for (int i = 0; i < 2000; ++i) {
    const int64_t nanos = random.nextInRange(0, std::numeric_limits<int64_t>::max());
    const CivilTime c = breakDownUtc(nanos);
    ASSERT_EQ(
        fieldsToNanos(c.year, c.month, c.dayOfMonth, c.hour, c.minute, c.second, c.nanoseconds),
        nanos);
  }
  // The epoch, 2000-02-29 (a leap day in a century year), 2100-03-01 (the day after a February of
  // 28 days) and the last second of 9999. The last lies beyond the nanosecond range, so this loop
  // compares seconds.
  for (int64_t seconds :
       {int64_t{0}, int64_t{951782400}, int64_t{4107542400}, int64_t{253402300799}}) {
    DateFields f;
    ASSERT_NE(toUtcFields(seconds, &f), nullptr);
    // DateFields counts years from 1900 and months from 0, whereas the arithmetic takes a full
    // year and months from 1.
    EXPECT_EQ(fieldsToSeconds(f.year + 1900, f.month + 1, f.dayOfMonth, f.hour, f.minute, f.second),
              seconds);
  }
}

TEST(DateCalendar, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_TRUE(isLeapYear(2024));
  EXPECT_FALSE(isLeapYear(1900));
  EXPECT_FALSE(isLeapYear(2023));
  EXPECT_EQ(daysInMonth(2024, 2), 29u);
  // 2100 is divisible by 100 but not by 400, so its February has 28 days.
  EXPECT_EQ(daysInMonth(2100, 2), 28u);
  EXPECT_EQ(daysInMonth(2024, 4), 30u);
  EXPECT_EQ(daysInMonth(2024, 12), 31u);
  EXPECT_EQ(daysInMonth(2024, 13), 0u);
}

TEST(DateFormats, Iso8601) {
  EXPECT_EQ(toIso8601(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(toIso8601(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(toIso8601(1700000000123), "2023-11-14T22:13:20.123Z");
  // Milliseconds are cut, not rounded: 951868799999 splits into second 951868799 and 999, and
  // rounding up would show 1 March.
  EXPECT_EQ(toIso8601(951868799999), "2000-02-29T23:59:59.999Z");
  // Years beyond four digits are clamped to 9999.
  EXPECT_EQ(toIso8601(std::numeric_limits<int64_t>::max()).substr(0, 5), "9999-");
}

TEST(DateFormats, HttpDateRoundTrips) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(-10), "Thu, 01 Jan 1970 00:00:00 GMT");
  ZVT::Random random(7);
  for (int i = 0; i < 500; ++i) {
    // The upper bound is the last second of 9999, the latest year the parser accepts.
    const int64_t seconds = random.nextInRange(0, 253402300799LL);
    ASSERT_EQ(parseHttpDate(formatHttpDate(seconds)), seconds) << formatHttpDate(seconds);
  }
  const int64_t now = parseHttpDate(toHttpDate());
  // The clock is read twice and the text holds whole seconds only, so the two values may differ
  // slightly.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(nowUnixSeconds()), 2.0);
}

TEST(DateFormats, CivilTimeLayouts) {
  const CivilTime c = breakDownUtc(1704067200 * kSecond + 500000000);
  EXPECT_EQ(c.offset, 0);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.weekday, 1);
  EXPECT_EQ(formatCivilTime(c, "-", "T", ":", "."), "2024-01-01T00:00:00.500000000");
  EXPECT_EQ(formatCivilTime(c, "", "_", "", ""), "20240101_000000500000000");
  // The date-time separator appears twice, after the weekday and between date and time.
  EXPECT_EQ(formatCivilTimeWithWeekday(c, "-", " ", ":", ","), "Mon 2024-01-01 00:00:00,500000000");
  // A long separator is written whole.
  const std::string longSeparator(300, '~');
  // With one-character separators the text has 10 + 1 + 8 + 1 + 9 = 29 characters; replacing one
  // separator by 300 characters adds 299.
  EXPECT_EQ(formatCivilTime(c, "-", longSeparator.c_str(), ":", ".").size(), 29u + 299u);

  // Moments before 1970 keep non-negative nanoseconds.
  const CivilTime before = breakDownUtc(-1);
  // One nanosecond before the epoch must round down to second -1 plus 999999999 nanoseconds.
  // Division that truncates toward zero would give second 0 and a negative remainder, which the
  // unsigned field cannot hold.
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.nanoseconds, 999999999u);
}

TEST(DateCalendar, WrappersMatchTheCLibrary) {
  DateFields f;
  ASSERT_EQ(toUtcFields(784111777, &f), &f);
  EXPECT_EQ(f.year, 94);
  EXPECT_EQ(f.month, 10);
  EXPECT_EQ(f.dayOfMonth, 6);
  EXPECT_EQ(f.weekday, 0);
  // Days count from 0: 304 days precede November in 1994, and the sixth adds 5.
  EXPECT_EQ(f.dayOfYear, 309);
  char buffer[64];
  const size_t n = formatFields(buffer, sizeof(buffer), "%Y%m%dT%H%M%SZ", f);
  EXPECT_EQ(std::string(buffer, n), "19941106T084937Z");
  // Eight characters and the closing NUL do not fit in 4 bytes, so the length is 0 and the
  // buffer's contents must not be used.
  EXPECT_EQ(formatFields(buffer, 4, "%Y%m%d", f), 0u);
  // The year of this moment overflows the 32-bit year field, so the C library reports failure.
  EXPECT_EQ(toUtcFields(std::numeric_limits<int64_t>::max(), &f), nullptr);
  EXPECT_NEAR(static_cast<double>(currentEpochSeconds()), static_cast<double>(nowUnixSeconds()),
              2.0);
}

// Runs a test in a given time zone and puts the process's zone back after.
class InTimeZone : public ::testing::Test {
 protected:
  // The order matters: tzset reads the new TZ, and only then is the cache dropped, since it could
  // still hold the previous zone's offset. A failed assertion leaves this function only; the
  // calling test goes on.
  void use(const char* zone) {
    ASSERT_EQ(setenv("TZ", zone, 1), 0);
    tzset();
    resetLocalOffsetCache();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadZone_ = old != nullptr;
    // Copied because a later setenv may invalidate the pointer that getenv returned.
    if (hadZone_) oldZone_ = old;
  }
  // GoogleTest also calls this after a fatal assertion in the test body, so a failing test does
  // not leave its zone to the next one.
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      // A variable that was absent is removed again, so the library returns to the system's zone.
      unsetenv("TZ");
    }
    tzset();
    resetLocalOffsetCache();
  }

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

TEST_F(InTimeZone, KolkataKeepsTheHalfHour) {
  use("Asia/Kolkata");
  const int64_t t = 1705320000 * kSecond;  // 2024-01-15T12:00:00Z
  EXPECT_EQ(localOffsetNanos(t), 5 * kHour + 30 * 60 * kSecond);
  const CivilTime c = breakDownLocal(t);
  EXPECT_EQ(c.offset, 5 * kHour + 30 * 60 * kSecond);
  EXPECT_EQ(formatCivilTime(c, "-", "T", ":", "."), "2024-01-15T17:30:00.000000000");
  EXPECT_EQ(localTimeOfDayNanos(t), 17 * kHour + 30 * 60 * kSecond);
  // 20:00 UTC is 01:30 the next day there.
  EXPECT_EQ(localTimeOfDayNanos(t + 8 * kHour), 1 * kHour + 30 * 60 * kSecond);
  EXPECT_EQ(localFieldsToNanos(2024, 1, 15, 17, 30, 0, 0), t);
  DateFields f;
  ASSERT_NE(toLocalFields(1705320000, &f), nullptr);
  EXPECT_EQ(f.hour, 17);
  EXPECT_EQ(f.minute, 30);
  EXPECT_EQ(fromLocalFields(f), 1705320000);
  // 19800 seconds is 5.5 hours. Kolkata keeps no daylight saving, so the difference does not
  // depend on the day the test runs.
  EXPECT_NEAR(nowLocalEpochSeconds() - static_cast<double>(nowUnixMicroseconds()) / 1e6, 19800.0,
              2.0);
  // Offsets applied at the ends of the nanosecond range stay in it.
  EXPECT_EQ(breakDownLocal(std::numeric_limits<int64_t>::max()).year, 2262);
  // The smallest timestamp is negative, yet the time of day must still fall within 0 up to, but
  // not including, one day.
  const int64_t earliest = localTimeOfDayNanos(std::numeric_limits<int64_t>::min());
  EXPECT_GE(earliest, 0);
  EXPECT_LT(earliest, kNanosPerDay);
  // 23:47:16 in Kolkata is 18:17:16 UTC, inside the nanosecond range, so the result is a real
  // moment.
  EXPECT_NE(localFieldsToNanos(2262, 4, 11, 23, 47, 16, 0), -1);
}

TEST_F(InTimeZone, NewYorkFollowsDaylightSaving) {
  use("America/New_York");
  const int64_t springForward = 1710054000;  // 2024-03-10T07:00:00Z
  const int64_t fallBack = 1730613600;       // 2024-11-03T06:00:00Z
  struct Case {
    int64_t seconds;
    int64_t offsetHours;
    const char* local;
  };
  // In this order the later lookups lie within a day of the earlier ones, so
  // a cache that trusted an offset for a whole day would answer wrongly.
  const Case cases[] = {
      {springForward - 1, -5, "2024-03-10T01:59:59"},
      {springForward, -4, "2024-03-10T03:00:00"},
      {springForward - 3600, -5, "2024-03-10T01:00:00"},
      {springForward + 7200, -4, "2024-03-10T05:00:00"},
      {fallBack - 1, -4, "2024-11-03T01:59:59"},
      {fallBack, -5, "2024-11-03T01:00:00"},
      {fallBack - 7200, -4, "2024-11-03T00:00:00"},
      {1705320000, -5, "2024-01-15T07:00:00"},
      {1719835200, -4, "2024-07-01T08:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(localOffsetNanos(c.seconds * kSecond), c.offsetHours * kHour);
    const CivilTime civil = breakDownLocal(c.seconds * kSecond);
    // The first 19 characters are the date and time to the second; the cut drops the nanoseconds.
    EXPECT_EQ(formatCivilTime(civil, "-", "T", ":", ".").substr(0, 19), c.local);
    EXPECT_EQ(civil.offset, c.offsetHours * kHour);
  }
  // Local fields to UTC: an ordinary time, both readings of the repeated
  // hour (the earlier is taken) and the skipped hour.
  EXPECT_EQ(localFieldsToNanos(2024, 7, 1, 8, 0, 0, 0), 1719835200 * kSecond);
  EXPECT_EQ(localFieldsToNanos(2024, 3, 10, 1, 59, 59, 0), (springForward - 1) * kSecond);
  // One second of real time after the line above, although the clock has moved on by an hour and a
  // second.
  EXPECT_EQ(localFieldsToNanos(2024, 3, 10, 3, 0, 0, 0), springForward * kSecond);
  EXPECT_EQ(localFieldsToNanos(2024, 3, 10, 2, 30, 0, 0), (springForward + 1800) * kSecond);
  EXPECT_EQ(localFieldsToNanos(2024, 11, 3, 1, 30, 0, 0), (fallBack - 1800) * kSecond);
  // 02:00 occurs once that night, because the clock returns to 01:00 on reaching it; with the
  // offset of -5 hours it is 07:00 UTC.
  EXPECT_EQ(localFieldsToNanos(2024, 11, 3, 2, 0, 0, 0), (fallBack + 3600) * kSecond);
}

TEST_F(InTimeZone, ConcurrentReadersSeeConsistentOffsets) {
  use("America/New_York");
  const int64_t springForward = 1710054000 * kSecond;
  const int64_t fallBack = 1730613600 * kSecond;
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, so no lock is needed, and the
  // totals are read after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Far-apart moments make every thread refill the cache often.
        const int64_t at = (i + t) % 2 == 0 ? springForward : fallBack;
        // Runs through -2 to +2 hours, so both sides of each change and the exact moment of change
        // are queried.
        const int64_t delta = ((i % 5) - 2) * kHour;
        // Daylight time (-4) holds from the spring change on and before the autumn one. In spring
        // a delta of 0 gives true == true, hence -4; in autumn it gives false == true, hence -5.
        const int64_t expected = (at == springForward) == (delta >= 0) ? -4 * kHour : -5 * kHour;
        if (localOffsetNanos(at + delta) != expected) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(InTimeZone, UtcHasNoOffset) {
  use("UTC");
  EXPECT_EQ(localOffsetNanos(1705320000 * kSecond), 0);
  EXPECT_EQ(localTimeOfDayNanos(1705320000 * kSecond), 12 * kHour);
  EXPECT_EQ(breakDownLocal(-1).nanoseconds, 999999999u);
  // The remainder -1 is carried into the previous day, giving its last nanosecond.
  EXPECT_EQ(localTimeOfDayNanos(-1), 86400 * kSecond - 1);
}

}  // namespace
