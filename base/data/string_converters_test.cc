/*
 * Checks the text forms of the basic types in both directions: tables of inputs go through
 * fromString, and chosen values go through toString and back. The table helpers start `out` at a
 * sentinel, so they notice a wrong result as well as a write made by a failed parse. Floating rows
 * also compare the sign bit, since -0 equals 0. The last test repeats some conversions while the
 * process uses a comma as decimal mark; its locale object changes process-wide state and restores
 * it on destruction.
 */
#include "base/data/string_converters.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/files/temp_folder_test_util.h"

namespace ZVT {
namespace {

// One row of a table. `value` counts only when `ok` is true; a failing row is compared with the
// sentinel instead.
template <class T>
struct Case {
  const char* text;
  bool ok;
  T value;
};

// Runs fromString on each case; a failed parse must leave `out` alone.
template <class T>
void expectCases(std::initializer_list<Case<T>> cases, T sentinel) {
  for (const Case<T>& c : cases) {
    // The sentinel should differ from the values of the succeeding rows, or a success that writes
    // nothing would go unnoticed.
    T out = sentinel;
    EXPECT_EQ(StringConverter<T>::fromString(c.text, out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(out, c.ok ? c.value : sentinel) << '"' << c.text << '"';
  }
}

TEST(StringConverter, IntegersAreTrimmedDecimalInRange) {
  // Two kinds of overflow are covered: 2147483648 fits the int64_t that readSigned parses into and
  // is refused by its range check, while the twenty-digit text does not fit even that.
  expectCases<int>({{" 42 ", true, 42},
                    {"\t\n\v\f\r-17\r\n", true, -17},
                    {"-0", true, 0},
                    {"2147483647", true, 2147483647},
                    {"-2147483648", true, INT32_MIN},
                    {"2147483648", false, 0},
                    {"-2147483649", false, 0},
                    {"+42", false, 0},
                    {"42x", false, 0},
                    {"0x10", false, 0},
                    {"4 2", false, 0},
                    {"--1", false, 0},
                    {"-", false, 0},
                    {"", false, 0},
                    {" \t ", false, 0},
                    {"99999999999999999999", false, 0}},
                   12345);
  // 4294967296 is 2^32, refused by the range check on the parsed uint64_t; 18446744073709551616 is
  // 2^64, too large for the parse itself.
  expectCases<unsigned>({{"4294967295", true, 4294967295u},
                         {" 0 ", true, 0u},
                         {"4294967296", false, 0},
                         {"-1", false, 0},
                         {"+1", false, 0},
                         {"18446744073709551616", false, 0}},
                        77u);
  // The bounds passed for int64_t are the type's own, so the range check in readSigned cannot
  // refuse anything here; the two failing rows depend on the parser detecting overflow.
  expectCases<int64_t>({{"-9223372036854775808", true, INT64_MIN},
                        {"9223372036854775807", true, INT64_MAX},
                        {"9223372036854775808", false, 0},
                        {"-9223372036854775809", false, 0},
                        {" 12 ", true, 12}},
                       5);
  // "-0" fails although its value would fit: an unsigned text may carry no sign. The same text
  // succeeds for int.
  expectCases<uint64_t>({{"18446744073709551615", true, UINT64_MAX},
                         {"18446744073709551616", false, 0},
                         {"-0", false, 0},
                         {"\n7", true, 7}},
                        5u);
}

TEST(StringConverter, IntegerTextsRoundTrip) {
  EXPECT_EQ(StringConverter<int>::toString(INT32_MIN), "-2147483648");
  EXPECT_EQ(StringConverter<unsigned>::toString(4294967295u), "4294967295");
  EXPECT_EQ(StringConverter<int64_t>::toString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(StringConverter<uint64_t>::toString(UINT64_MAX), "18446744073709551615");
  for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{1} << 40, INT64_MAX}) {
    int64_t back = 0;
    ASSERT_TRUE(StringConverter<int64_t>::fromString(StringConverter<int64_t>::toString(v), back));
    EXPECT_EQ(back, v);
  }
}

TEST(StringConverter, BoolsAreWholeWordsInAnyCase) {
  // With `true` as the sentinel, the two "false" rows prove that a success writes `out`, and the
  // failing rows that a refusal does not set it to false.
  expectCases<bool>({{"true", true, true},
                     {"TRUE", true, true},
                     {"False", true, false},
                     {"fAlSe", true, false},
                     {" true", false, false},
                     {"true ", false, false},
                     {"1", false, false},
                     {"yes", false, false},
                     {"tru", false, false},
                     {"", false, false}},
                    true);
  EXPECT_EQ(StringConverter<bool>::toString(true), "true");
  EXPECT_EQ(StringConverter<bool>::toString(false), "false");
}

TEST(StringConverter, StringsAreTakenAsTheyAre) {
  std::string out = "old";
  // The length is given because the text has a zero byte inside: five bytes, with the blanks at
  // both ends kept.
  ASSERT_TRUE(StringConverter<std::string>::fromString(StringSlice(" a\0b ", 5), out));
  EXPECT_EQ(out, std::string(" a\0b ", 5));
  EXPECT_EQ(StringConverter<std::string>::toString("x y"), "x y");
}

TEST(StringConverter, FloatingTextsUseTheFixedForms) {
  // Twenty significant digits show the stored double and not the shortest text for it, hence the
  // 555 at the end. Trailing zeros are dropped, so -2.0 gives "-2".
  EXPECT_EQ(StringConverter<double>::toString(0.1), "0.10000000000000000555");
  EXPECT_EQ(StringConverter<double>::toString(-2.0), "-2");
  EXPECT_EQ(StringConverter<double>::toString(1e300), "1.0000000000000000525e+300");
  EXPECT_EQ(StringConverter<double>::toString(std::numeric_limits<double>::infinity()), "INF");
  EXPECT_EQ(StringConverter<double>::toString(-std::numeric_limits<double>::infinity()), "-INF");
  EXPECT_EQ(StringConverter<double>::toString(std::nan("")), "NAN");
  // The NaN test comes before the sign is looked at, so a negative NaN has the same text.
  EXPECT_EQ(StringConverter<double>::toString(-std::nan("")), "NAN");
  EXPECT_EQ(StringConverter<float>::toString(0.1f), "0.100000001");
  EXPECT_EQ(StringConverter<float>::toString(std::numeric_limits<float>::infinity()), "INF");
  EXPECT_EQ(StringConverter<float>::toString(-std::numeric_limits<float>::infinity()), "-INF");
  EXPECT_EQ(StringConverter<float>::toString(std::nanf("")), "NAN");
}

// How a parsed floating value must come out: its value, or a NaN, and the
// sign bit (which tells -0 from 0).
template <class T>
struct FloatCase {
  const char* text;
  bool ok;
  T value;
  // Rows with a negative result must set this, including -0.0, which the value comparison cannot
  // tell from 0.0.
  bool negative = false;
};

template <class T>
void expectFloatCases(std::initializer_list<FloatCase<T>> cases) {
  for (const FloatCase<T>& c : cases) {
    T out = T(12345);
    const bool ok = StringConverter<T>::fromString(c.text, out);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    if (!c.ok) {
      EXPECT_EQ(out, T(12345)) << '"' << c.text << '"';
      continue;
    }
    // A NaN is unequal to itself, so it needs its own test; the sign bit is still checked below.
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(out)) << '"' << c.text << '"';
    else
      EXPECT_EQ(out, c.value) << '"' << c.text << '"';
    EXPECT_EQ(std::signbit(out), c.negative) << '"' << c.text << '"';
  }
}

TEST(StringConverter, DoublesFollowTheCLibraryAndKeepTheSignOutOfRange) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The number ends at the first character that cannot continue it, so "1,5" gives 1. "0x1p-2" is
  // 1 times 2^-2, or 0.25. 1e-310 lies below the smallest normal double and must come back as a
  // subnormal, not as zero. The failing rows hold no digits that could form a number.
  expectFloatCases<double>({
      {"1.5", true, 1.5},
      {"  -2.25", true, -2.25, true},
      {"1.5xyz", true, 1.5},
      {"1,5", true, 1.0},
      {"0x1p-2", true, 0.25},
      {"1e3", true, 1000.0},
      {"INF", true, inf},
      {"-INF", true, -inf, true},
      {"infinity", true, inf},
      {"nan", true, std::nan("")},
      // Out of range: an overflow is the infinity of its sign, an underflow
      // the nearest representable value with the text's sign.
      {"1e999", true, inf},
      {"-1e999", true, -inf, true},
      {"1e-999", true, 0.0},
      {"-1e-999", true, -0.0, true},
      {"1e-310", true, 1e-310},
      {"-4.9e-324", true, -4.9e-324, true},
      {"abc", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {"e5", false, 0},
  });
  // Long texts take another path to the C library.
  const std::string longText = std::string(200, ' ') + "3.5" + std::string(200, '0') + "x";
  // `longText` has 200 + 3 + 200 + 1 = 404 characters, too many for the 128-byte stack buffer in
  // readFloat, so it is copied to the heap.
  double out = 0;
  ASSERT_TRUE(StringConverter<double>::fromString(longText, out));
  EXPECT_EQ(out, 3.5);
  // A text that is not terminated right after the slice: only the slice counts.
  const char digits[] = "1234";
  // The slice covers "12" of "1234". readFloat must copy and terminate it, since converting from
  // the original pointer would read on and give 1234.
  ASSERT_TRUE(StringConverter<double>::fromString(StringSlice(digits, 2), out));
  EXPECT_EQ(out, 12.0);
}

TEST(StringConverter, FloatsKeepTheSignOutOfRange) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // 3.4e39 fits a double but not a float, so these rows show that the float conversion has its own
  // limits. Likewise 1e-50 is below the smallest float and becomes a signed zero, while 1e-40
  // stays as a subnormal.
  expectFloatCases<float>({
      {"0.1", true, 0.1f},
      {"3.4e39", true, inf},
      {"-3.4e39", true, -inf, true},
      {"1e-50", true, 0.0f},
      {"-1e-50", true, -0.0f, true},
      {"1e-40", true, 1e-40f},
      {"-INF", true, -inf, true},
      {"NaN", true, std::nanf("")},
      {"x1", false, 0},
  });
}

TEST(StringConverter, FloatingTextsRoundTripExactly) {
  // The values include the smallest subnormal, the smallest normal and the largest double. 17
  // significant digits are enough to identify a double, and toString writes up to 20.
  for (double v :
       {0.1, -1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456.789}) {
    double back = 0;
    ASSERT_TRUE(StringConverter<double>::fromString(StringConverter<double>::toString(v), back));
    EXPECT_EQ(back, v) << StringConverter<double>::toString(v);
  }
  // Nine significant digits are enough for a float. 16777217 is 2^24 + 1, which a float cannot
  // hold, so the value tested is already rounded to 16777216.
  for (float v : {0.1f, -1.0f / 3.0f, 1e-45f, 3.4028235e38f, 16777217.0f}) {
    float back = 0;
    ASSERT_TRUE(StringConverter<float>::fromString(StringConverter<float>::toString(v), back));
    EXPECT_EQ(back, v) << StringConverter<float>::toString(v);
  }
}

// Puts LC_NUMERIC on a German locale (decimal mark ",") for its lifetime. When
// none is installed, one is compiled with localedef into a temporary folder
// and found through LOCPATH.
class GermanNumericLocale {
 public:
  GermanNumericLocale() {
    // A null name queries the locale without changing it. The result is copied into a string
    // because later setlocale calls may overwrite it.
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    if (trySet()) return;
    folder_.emplace("zvt-locale");
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + folder_->child("de_DE.UTF-8") + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());  // warnings give a non-zero status
    // Set before the second attempt, so that setlocale can find the locale just compiled. That
    // attempt, not the status of the command, decides whether the object is active.
    setenv("LOCPATH", folder_->path().c_str(), 1);
    trySet();
  }
  ~GermanNumericLocale() {
    // Runs before the members are destroyed, so the process has left the compiled locale by the
    // time its folder goes away.
    std::setlocale(LC_NUMERIC, previous_.c_str());
    if (folder_) unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  bool trySet() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
      // setlocale returns null for a name it cannot find and leaves the locale as it was, so the
      // next spelling can be tried.
      if (std::setlocale(LC_NUMERIC, name) != nullptr) return active_ = true;
    }
    return false;
  }

  std::string previous_;
  // Empty when an installed locale was found; the destructor uses this to tell whether LOCPATH was
  // set here.
  std::optional<ZVT::test::TempFolder> folder_;
  bool active_ = false;
};

TEST(StringConverter, TextsDoNotDependOnTheLocale) {
  // Declared first, so that the skip and a failed assertion, which both return early, still
  // restore the locale.
  GermanNumericLocale german;
  if (!german.active()) GTEST_SKIP() << "no de_DE locale could be made";
  // The locale really is in force for the C library.
  ASSERT_EQ(std::strtod("1,5", nullptr), 1.5);
  // Checks printing as well as reading: without a comma in force, the expectations below would
  // prove nothing about the locale.
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.1f", 2.5);
  ASSERT_STREQ(printed, "2,5");

  double d = 0;
  ASSERT_TRUE(StringConverter<double>::fromString("1.5", d));
  EXPECT_EQ(d, 1.5);
  // The comma ends the number even though strtod has just read the same text as 1.5.
  ASSERT_TRUE(StringConverter<double>::fromString("1,5", d));
  EXPECT_EQ(d, 1.0);
  float f = 0;
  ASSERT_TRUE(StringConverter<float>::fromString("0.25", f));
  EXPECT_EQ(f, 0.25f);
  EXPECT_EQ(StringConverter<double>::toString(0.1), "0.10000000000000000555");
  EXPECT_EQ(StringConverter<float>::toString(2.5f), "2.5");
  // Integers must come out without the locale's digit grouping.
  EXPECT_EQ(StringConverter<int>::toString(-1234567), "-1234567");
  EXPECT_EQ(StringConverter<uint64_t>::toString(1234567), "1234567");
}

}  // namespace
}  // namespace ZVT
