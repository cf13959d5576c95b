/*
 * Checks the printf-style helpers of ZVT by comparing complete results: building and appending
 * text, the one-million-character cut, exceptions that carry a formatted message, and the texts
 * for errno values. The tests share no state and can run in any order. The va_list form is reached
 * through a small variadic wrapper, since a test cannot make a va_list without one.
 */
#include "base/flags/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>

namespace {

// The result is kept in a local so that va_end runs before the return.
std::string viaVformat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = ZVT::vformat(format, args);
  va_end(args);
  return out;
}

TEST(Format, PrintfHelpersAppendAndBuild) {
  EXPECT_EQ(ZVT::format("%s-%d-%.2f", "a", 42, 1.5), "a-42-1.50");
  EXPECT_EQ(viaVformat("%05d|%x", 7, 255), "00007|ff");
  std::string s = "head:";
  ZVT::formatAppend(s, "%s", "tail");
  ZVT::formatAppend(s, "%s", "");
  EXPECT_EQ(s, "head:tail");
  auto* append = &ZVT::formatAppend;  // called through a pointer: no format check
  append(s, nullptr);                 // a null format changes nothing
  EXPECT_EQ(s, "head:tail");
  EXPECT_EQ(ZVT::format("%c%c", 'a', '\0').size(), 2u) << "embedded NULs are kept";
}

TEST(Format, ResultsAreCutAtOneMillionCharacters) {
  // Five characters over the cut, so the end of big and the "!" must both be missing; a surviving
  // "!" would fail the find_first_not_of check.
  const std::string big(1000005, 'q');
  const std::string out = ZVT::format("%s!", big.c_str());
  ASSERT_EQ(out.size(), 1000000u);
  EXPECT_EQ(out.find_first_not_of('q'), std::string::npos);
  std::string appended = "xy";
  ZVT::formatAppend(appended, "%s", big.c_str());
  EXPECT_EQ(appended.size(), 1000002u) << "the cut applies to the appended text";
  // 999,999 padded digits plus "!" are exactly 1,000,000 characters, so this result just fits.
  EXPECT_EQ(ZVT::format("%0999999d!", 1).size(), 1000000u);
  EXPECT_EQ(ZVT::format("%01000000d", 1).size(), 1000000u);
}

TEST(Format, RuntimeErrorsCarryTheFormattedMessage) {
  try {
    ZVT::throwRuntimeError("Could not read '%s' (%d)", "x.json", 2);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not read 'x.json' (2)");
  }
  EXPECT_STREQ(ZVT::makeRuntimeError("code %d", 7).what(), "code 7");
  ZVT::RuntimeErrorStorage storage;
  std::runtime_error& inPlace = ZVT::makeRuntimeError(storage, "in %s", "place");
  EXPECT_EQ(static_cast<void*>(&inPlace), static_cast<void*>(storage.bytes));
  EXPECT_STREQ(inPlace.what(), "in place");
  // The exception was built inside storage.bytes, so its destructor is called by hand instead of
  // through delete.
  inPlace.~runtime_error();
}

TEST(Format, SystemErrorMessagesComeFromTheSystemCategory) {
  EXPECT_EQ(ZVT::systemErrorMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(ZVT::systemErrorMessage(EACCES), "Permission denied");
  EXPECT_FALSE(ZVT::systemErrorMessage(0).empty());
}

}  // namespace
