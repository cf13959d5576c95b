/*
 * Builds cookie-file lines with line() and feeds them to the cookie text functions, checking the
 * parsing, the choice between entries of one name, and the classification of cookies. The map and
 * the single lookup run on the same input where names repeat, so a difference between them shows.
 * Flags are left as they are except in the last test, which puts back what it changes.
 */
#include "net/http/request/cookie_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/flags/flags_loaded.h"

namespace ZVT::Http {
namespace {

// Cookie lines as the transport's store writes them: domain, flag, path,
// secure, expiry, name, value, joined with "; ".
std::string line(const std::string& domain, const std::string& name, const std::string& value) {
  // An empty value leaves a trailing tab, so the line still has 7 fields.
  return domain + "\tTRUE\t/\tFALSE\t0\t" + name + "\t" + value;
}

TEST(CookieText, MapReadsCookieLines) {
  // The three entries have different edges: a plain start, the HttpOnly mark, and a tab, spaces
  // and a line end around the last one. Its value must come out as "dark" without the trailing
  // blanks.
  const std::string text = line(".zorvat.com", ".ZVTID", "abc") + "; " + "#HttpOnly_" +
                           line(".zorvat.com", ".ZORVASECURITY", "_|WARN:x") + ";\t " +
                           line("www.zorvat.com", "theme", "dark") + " \r\n";
  const CookieMap map = cookieMapFromText(text, "zorvat.com");
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(".ZVTID"), "abc");
  EXPECT_EQ(map.at(".ZORVASECURITY"), "_|WARN:x");
  EXPECT_EQ(map.at("theme"), "dark");
}

TEST(CookieText, MapSkipsShortEntriesAndTakesAnAbsentValueAsEmpty) {
  // One entry of 5 fields, an empty one, one without tabs and one of 6 fields; only the last
  // reaches the map, with its sixth field as the name.
  const std::string text = "a\tb\tc\td\te; ; plain=cookie; d\tTRUE\t/\tFALSE\t0\tnovalue";
  const CookieMap map = cookieMapFromText(text, "zorvat.com");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("novalue"), "");
  EXPECT_TRUE(cookieMapFromText("", "zorvat.com").empty());
}

TEST(CookieText, LaterEntryWinsOnlyFromTheBaseDomain) {
  const std::string name = "session";
  struct Case {
    const char* laterDomain;
    const char* expected;
  } cases[] = {
      {"zorvat.com", "second"},    {".zorvat.com", "second"}, {"#HttpOnly_.zorvat.com", "second"},
      {"api.zorvat.com", "first"}, {"..zorvat.com", "first"}, {"zorvat.co", "first"},
  };
  // The first entry comes from another domain, so "second" appears only where the later domain is
  // zorvat.com with at most one dot before it. The HttpOnly mark is cut off before that
  // comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.laterDomain);
    const std::string text =
        line("other.test", name, "first") + "; " + line(c.laterDomain, name, "second");
    EXPECT_EQ(cookieMapFromText(text, "zorvat.com").at(name), c.expected);
    EXPECT_EQ(cookieValueFromText(text, "zorvat.com", name), c.expected);
  }
}

TEST(CookieText, ValueComparesTheNameFieldExactly) {
  // "ID" also occurs inside the name ".ZVTID" and the value "xIDy", both placed before the entry
  // wanted, so a match on part of a field would return the wrong value. "TRUE" is a whole field,
  // but not the name field.
  const std::string text = line(".zorvat.com", ".ZVTID", "secret") + "; " +
                           line(".zorvat.com", "pref", "xIDy") + "; " +
                           line(".zorvat.com", "ID", "mine");
  EXPECT_EQ(cookieValueFromText(text, "zorvat.com", "ID"), "mine");
  EXPECT_EQ(cookieValueFromText(text, "zorvat.com", ".ZVTID"), "secret");
  EXPECT_EQ(cookieValueFromText(text, "zorvat.com", "id"), "");
  EXPECT_EQ(cookieValueFromText(text, "zorvat.com", "ZVTID"), "");
  EXPECT_EQ(cookieValueFromText(text, "zorvat.com", "TRUE"), "");
  EXPECT_EQ(cookieValueFromText(text, "zorvat.com", ""), "");
  // Only a name, no value: a substring search used to find ".ZVTID" here.
  EXPECT_EQ(cookieValueFromText(line(".zorvat.com", ".ZVTID", "s"), "zorvat.com", "ID"), "");
}

TEST(CookieText, AuthCookieValue) {
  struct Case {
    std::string text;
    const char* value;
  } cases[] = {
      {line(".zorvat.com", ".ZORVASECURITY", "tok") + "; " + line(".zorvat.com", "a", "b"), "tok"},
      {"#HttpOnly_" + line(".zorvat.com", ".ZORVASECURITY", "_|WARN:-x"), "_|WARN:-x"},
      {line(".zorvat.com", "a", "b"), ""},
      {".ZORVASECURITY\tvalue", ""},                        // at the very start
      {"x .ZORVASECURITY\tvalue", ""},                      // not tab-delimited
      {"x\t.ZORVASECURITY", ""},                            // nothing after it
      {"x\t.ZORVASECURITY\t", ""},                          // an empty value
      {"x\t.ZORVASECURITYX\tv; y\t.ZORVASECURITY\tw", ""},  // the first occurrence decides
  };
  // In the last row the first occurrence runs on with an X where a tab is needed, so the result is
  // empty and the later entry is not tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(authCookieValueFromText(c.text), c.value);
  }
}

TEST(CookieText, AuthAndSecureCookies) {
  struct Case {
    const char* name;
    const char* value;
    bool auth;
    bool secure;
  } cases[] = {
      {".ZVTID", "", true, true},          {".ZVTIDCHECK", "", true, false},
      {".ZORVASECURITY", "x", true, true}, {".zvtid", "", false, false},
      {".ZVTID2", "", false, false},       {"any", "_|WARN", true, true},
      {"any", "_|WARNING:x", true, true},  {"any", "_|WAR", false, false},
      {"any", "x_|WARN", false, false},    {"zvtas", "v", false, false},  // only with its flag
  };
  // "_|WARN" is 6 bytes and just long enough; "_|WAR" falls one short. .ZVTIDCHECK is the one row
  // where the two answers differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(isAuthCookie(c.name, c.value), c.auth);
    EXPECT_EQ(isSecureCookie(c.name, c.value), c.secure);
  }
}

TEST(CookieText, ZvtasCountsWithItsFlag) {
  // The flag is shared by the whole process; left on, it would change the "zvtas" row of the test
  // above if the tests were repeated or reordered.
  const uint64_t saved = FFlag::HandleZVTASCookieInCookieProtocol.word;
  FFlag::HandleZVTASCookieInCookieProtocol.word = 1;
  EXPECT_TRUE(isSecureCookie("zvtas", "v"));
  EXPECT_FALSE(isSecureCookie("zvtas2", "v"));
  // The authentication test reads the flag only once the flags are loaded.
  EXPECT_EQ(isAuthCookie("zvtas", "v"), Flag::areFlagsLoaded());
  FFlag::HandleZVTASCookieInCookieProtocol.word = saved;
}

}  // namespace
}  // namespace ZVT::Http
