// Set-Cookie parsing, request matching and the cookie-line form, the lines
// checked by Python's own reader of the cookie-file format.
#include "net/cache/cookie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/date_time.h"
#include "net/http/request/cookie_text.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT {
namespace {

// A fixed time passed in as the current one, so expiries can be compared exactly: Max-Age=100 must
// give 1700000100 on every run.
constexpr int64_t kNow = 1700000000;

// Each row pairs a header and request URL with the cookie expected from them. Refused rows carry
// placeholder fields, which the loop does not compare.
TEST(CookieTest, SetCookieWithTheRequestUrl) {
  const std::string page = "https://www.example.com/dir/page";
  struct Case {
    std::string header;
    std::string url;
    bool accepted;
    std::string domain;
    bool hostOnly;
    std::string path;
    bool secure;
    // Zero means no expiry, a session cookie. Max-Age=0 and Max-Age=-5 must therefore not yield 0:
    // they yield 1, a time long past, so the cookie counts as expired instead of lasting for the
    // session.
    int64_t expiry;
  };
  const std::string future = Time::formatHttpDate(kNow + 3600);
  // Positions 7 and 11 are the spaces around the month: Tue, 14 Nov 2023 23:13:20 GMT becomes Tue,
  // 14-Nov-2023 23:13:20 GMT, and both forms must give the same expiry.
  std::string dashed = future;  // "Wdy, DD Mon YYYY ..." -> "Wdy, DD-Mon-YYYY ..."
  dashed[7] = '-';
  dashed[11] = '-';
  // The default path is the URL's path up to its last slash: /dir/page gives /dir, while /top or
  // no path gives /. Path=relative falls back to that default. An unreadable Max-Age or Expires is
  // ignored and leaves a session cookie, and Max-Age wins over Expires. Domain=com is refused here
  // by the parser itself, whereas the jar's tests show co.uk passing the parser and being refused
  // by the set.
  const std::vector<Case> cases = {
      {"a=b", page, true, "www.example.com", true, "/dir", false, 0},
      {" a = b ; HttpOnly", page, true, "www.example.com", true, "/dir", false, 0},
      {"a=b; Domain=.Example.COM; Path=/x", page, true, "example.com", false, "/x", false, 0},
      {"a=b; Domain=www.example.com", page, true, "www.example.com", false, "/dir", false, 0},
      {"a=b; Path=relative", page, true, "www.example.com", true, "/dir", false, 0},
      {"a=b", "https://www.example.com:8443", true, "www.example.com", true, "/", false, 0},
      {"a=b", "https://www.example.com/top", true, "www.example.com", true, "/", false, 0},
      {"a=b", "https://www.ex%41mple.com/", true, "www.example.com", true, "/", false, 0},
      {"a=b; Secure", page, true, "www.example.com", true, "/dir", true, 0},
      {"a=b; Max-Age=100", page, true, "www.example.com", true, "/dir", false, kNow + 100},
      {"a=b; Max-Age=0", page, true, "www.example.com", true, "/dir", false, 1},
      {"a=b; Max-Age=-5", page, true, "www.example.com", true, "/dir", false, 1},
      {"a=b; Max-Age=soon", page, true, "www.example.com", true, "/dir", false, 0},
      {"a=b; Expires=" + future, page, true, "www.example.com", true, "/dir", false, kNow + 3600},
      {"a=b; Expires=" + dashed, page, true, "www.example.com", true, "/dir", false, kNow + 3600},
      {"a=b; Expires=" + future + "; Max-Age=5", page, true, "www.example.com", true, "/dir", false,
       kNow + 5},
      {"a=b; Expires=someday", page, true, "www.example.com", true, "/dir", false, 0},
      {"a=", page, true, "www.example.com", true, "/dir", false, 0},
      // Refused.
      {"a=b; Domain=other.com", page, false, "", false, "", false, 0},
      {"a=b; Domain=ample.com", page, false, "", false, "", false, 0},
      {"a=b; Domain=com", page, false, "", false, "", false, 0},
      {"a=b; Domain=sub.www.example.com", page, false, "", false, "", false, 0},
      {"a=b; Domain=0.0.1", "http://10.0.0.1/", false, "", false, "", false, 0},
      {"a=b; Secure", "http://www.example.com/", false, "", false, "", false, 0},
      {"=b", page, false, "", false, "", false, 0},
      {"ab", page, false, "", false, "", false, 0},
      {"a=b\tc", page, false, "", false, "", false, 0},
      {"a\x01=b", page, false, "", false, "", false, 0},
      {"a=b\r\nX: y", page, false, "", false, "", false, 0},
      {"a=" + std::string(5000, 'v'), page, false, "", false, "", false, 0},
      {"a=b", "not a url", false, "", false, "", false, 0},
      // Empty labels: a host or Domain whose dot would read as the
      // subdomain mark of the cookie's line.
      {"a=b", "https://.www.example.com/", false, "", false, "", false, 0},
      {"a=b", "https://www..example.com/", false, "", false, "", false, 0},
      {"a=b; Domain=..example.com", page, false, "", false, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " @ " + c.url);
    const auto [name, cookie] = Cookie::fromSetCookieHeader(c.header, c.url, kNow);
    ASSERT_EQ(cookie != nullptr, c.accepted);
    // A refused header gives a null cookie, so the field checks below must be skipped.
    if (!cookie) continue;
    EXPECT_EQ(name, "a");
    EXPECT_EQ(cookie->name, "a");
    EXPECT_EQ(cookie->domain, c.domain);
    EXPECT_EQ(cookie->hostOnly, c.hostOnly);
    EXPECT_EQ(cookie->path, c.path);
    EXPECT_EQ(cookie->secure, c.secure);
    EXPECT_EQ(cookie->expiry, c.expiry);
  }
  // This overload gets neither URL nor time. The value loses its outer spaces but keeps the inner
  // one, giving b c.
  const auto [name, cookie] = Cookie::fromSetCookieHeader(" a = b c ; HttpOnly; SameSite=Lax");
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(cookie->value, "b c");
  EXPECT_TRUE(cookie->httpOnly);
  EXPECT_EQ(cookie->sameSite, "Lax");
  // Without the request URL: the Domain as given, else none.
  EXPECT_EQ(cookie->domain, "");
  // With no request host to compare against, a Domain is taken as it stands, less its leading dot;
  // a header without Path gets the root path.
  EXPECT_EQ(Cookie::fromSetCookieHeader("a=b; Domain=.zorvat.com").second->domain, "zorvat.com");
  EXPECT_EQ(Cookie::fromSetCookieHeader("a=b").second->path, "/");
}

// Builds four cookies, each a copy of an earlier one with one aspect changed, so a failing row
// points to the rule that changed.
TEST(CookieTest, MatchesByDomainPathSecureAndExpiry) {
  Cookie host;
  host.name = "h";
  host.domain = "www.example.com";
  host.path = "/dir";
  // The copies are taken in order, each after its source is complete: secure and expiring inherit
  // the wider domain and the root path from this one, not from host.
  Cookie domain = host;
  domain.hostOnly = false;
  domain.domain = "example.com";
  domain.path = "/";
  Cookie secure = domain;
  secure.secure = true;
  Cookie expiring = domain;
  expiring.expiry = kNow + 1;
  struct Case {
    // Points at the locals above, which outlive the table.
    const Cookie* cookie;
    std::string url;
    bool matches;
  };
  // /dirx shares the text /dir but not a whole path segment, and badexample.com ends in
  // example.com without a dot before it, so both fail. Port and letter case of the host do not
  // matter. ws and wss follow the rules of http and https, so a Secure cookie goes over wss but
  // not ws, and ftp gets no cookie.
  const std::vector<Case> cases = {
      {&host, "https://www.example.com/dir", true},
      {&host, "https://www.example.com/dir/x?q=1", true},
      {&host, "https://www.example.com:8443/dir/", true},
      {&host, "https://WWW.EXAMPLE.COM/dir", true},
      {&host, "https://www.example.com/dirx", false},
      {&host, "https://www.example.com/", false},
      {&host, "https://sub.www.example.com/dir", false},
      {&host, "https://example.com/dir", false},
      {&domain, "http://a.b.example.com/", true},
      {&domain, "http://example.com", true},
      {&domain, "http://badexample.com/", false},
      {&domain, "ftp://example.com/", false},
      {&domain, "ws://example.com/socket", true},
      {&secure, "http://example.com/", false},
      {&secure, "ws://example.com/", false},
      {&secure, "wss://example.com/", true},
      {&secure, "https://example.com/", true},
      {&expiring, "https://example.com/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.cookie->matches(c.url, kNow), c.matches);
  }
  // The expiry second itself counts as expired: with expiry kNow + 1 the cookie matches at kNow,
  // as in the table, and no longer at kNow + 1.
  EXPECT_FALSE(expiring.matches("https://example.com/", kNow + 1));
  // Every host name ends in an empty text, so a plain suffix comparison would send a cookie
  // without a domain everywhere; it must match nothing.
  Cookie nowhere = domain;
  nowhere.domain.clear();
  EXPECT_FALSE(nowhere.matches("https://example.com/", kNow));
  // The URL built from a cookie takes https when the cookie is Secure and http otherwise, with its
  // domain and path.
  EXPECT_EQ(secure.url(), "https://example.com/");
  EXPECT_EQ(host.url(), "http://www.example.com/dir");
}

// The one rule both cookie stores use: an address host is neither a parent
// domain nor has subdomains.
TEST(CookieTest, AnAddressHostIsToldFromAName) {
  struct Case {
    const char* host;
    bool address;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"10.0.0.1.", true},
      {"123", true},
      {"[::1]", true},
      {"[2001:db8::1]", true},
      {"www.example.123", true},
      {"example.com", false},
      {"example.com.", false},
      {"1.example", false},
      {"0x7f.example", false},
      {"", false},
      {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIpAddressHost(c.host), c.address) << c.host;
  // A cookie set by an address for a "parent" of it is refused; a name's
  // parent takes it.
  const int64_t now = kNow;
  EXPECT_FALSE(Cookie::fromSetCookieHeader("a=b; Domain=0.0.1", "http://10.0.0.1./", now).second);
  EXPECT_TRUE(Cookie::fromSetCookieHeader("a=b; Domain=example.com", "http://www.example.com/", now)
                  .second);
}

// Writes one host-only and one subdomain cookie as lines, then has two independent readers,
// Python's cookie jar and the transport's text reader, confirm what the columns mean.
TEST(CookieTest, CookieLinesReadBackByPythonAndTheTransportReader) {
  Cookie host;
  host.name = "session";
  host.value = "abc=def";
  host.domain = "www.example.com";
  host.path = "/dir";
  host.secure = true;
  host.expiry = kNow + 60;
  Cookie domain;
  domain.name = "pref";
  domain.value = "dark";
  domain.domain = "example.com";
  domain.hostOnly = false;
  // The leading dot and the second column are both derived from hostOnly: no dot with FALSE for
  // the host cookie, a dot with TRUE for the domain cookie. An expiry of 0 is written as 0.
  EXPECT_EQ(Cookie::toNetscapeString(host),
            "www.example.com\tFALSE\t/dir\tTRUE\t1700000060\tsession\tabc=def");
  EXPECT_EQ(Cookie::toNetscapeString(domain), ".example.com\tTRUE\t/\tFALSE\t0\tpref\tdark");

  test::TempFolder folder("zvt-cookie");
  const std::string path = folder.child("cookies.txt");
  {
    // The inner block closes the file, which flushes it before Python opens the path.
    std::ofstream file(path);
    // Python's loader rejects a file that does not start with this header line.
    file << "# Netscape HTTP Cookie File\n"
         << Cookie::toNetscapeString(host) << "\n"
         << Cookie::toNetscapeString(domain) << "\n";
  }
  // ignore_expires is needed because kNow + 60 lies in the past by the real clock, and Python
  // would count an expiry of 0 as past as well. The path follows the script, so it arrives as
  // sys.argv[1].
  const platform::testing::ProgramResult result = platform::testing::runProgram(
      {"python3", "-c",
       "import http.cookiejar, sys\n"
       "jar = http.cookiejar.MozillaCookieJar(sys.argv[1])\n"
       "jar.load(ignore_discard=True, ignore_expires=True)\n"
       "for c in sorted(jar, key=lambda c: c.name):\n"
       "    print(c.domain, c.domain_specified, c.path, c.secure, c.expires, c.name, c.value)\n",
       path},
      "", 30000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  // Sorted by name, so pref comes before session. The second printed value is Python's reading of
  // the subdomain column; its loader also insists that this column agrees with the leading dot, so
  // a mismatch would fail the load.
  EXPECT_EQ(result.output,
            ".example.com True / False 0 pref dark\n"
            "www.example.com False /dir True 1700000060 session abc=def\n");

  // The value abc=def must survive with its own equals sign, which shows that the reader takes the
  // tab columns and does not split the line at the first equals sign.
  const Http::CookieMap map = Http::cookieMapFromText(
      Cookie::toNetscapeString(host) + "; " + Cookie::toNetscapeString(domain), "example.com");
  EXPECT_EQ(map, (Http::CookieMap{{"pref", "dark"}, {"session", "abc=def"}}));
}

// The attributes beyond domain, path and expiry, and the flags, read from
// the pieces after the name/value pair.
TEST(CookieTest, SetCookieAttributesAndFlags) {
  struct Case {
    std::string header;
    std::string name;
    std::string value;
    bool secure;
    bool httpOnly;
    bool crossSite;
    std::string sameSite;
    std::string partitionKeySite;
    std::string priority;
    std::string path;
  };
  // A repeated attribute takes its last value, so /one followed by /two gives /two. Only the first
  // equals sign splits a pair, so a=b=c has the value b=c. Attribute values keep their letter case
  // even where the key is matched without regard to it.
  const std::vector<Case> cases = {
      {"a=b; Secure; HttpOnly", "a", "b", true, true, false, "", "", "", "/"},
      // Secure and HttpOnly whatever their value (a valued flag still counts).
      {"a=b; secure=true", "a", "b", true, false, false, "", "", "", "/"},
      {"a=b; HttpOnly=TRUE", "a", "b", false, true, false, "", "", "", "/"},
      {"a=b=c", "a", "b=c", false, false, false, "", "", "", "/"},
      // The first piece names the cookie; it is never an attribute.
      {"Secure=True; Path=/", "Secure", "True", false, false, false, "", "", "", "/"},
      {"a=b; Path=/one; Path=/two", "a", "b", false, false, false, "", "", "", "/two"},
      // Keys are trimmed and compared ignoring case.
      {"a=b; Path =/x", "a", "b", false, false, false, "", "", "", "/x"},
      {"a=b; SameSite=Lax; Priority=High; PartitionKeySite=https://site.test; CrossSite", "a", "b",
       false, false, true, "Lax", "https://site.test", "High", "/"},
      {"a=b; samesite=Strict; crosssite", "a", "b", false, false, true, "Strict", "", "", "/"},
      {"a=b; Max-Age=60; Priority=", "a", "b", false, false, false, "", "", "", "/"},
  };
  // Every flag is checked in every row, so an attribute that leaks into another field fails too.
  for (const Case& c : cases) {
    const auto [name, cookie] = Cookie::fromSetCookieHeader(c.header, "", kNow);
    ASSERT_TRUE(cookie) << c.header;
    EXPECT_EQ(name, c.name) << c.header;
    EXPECT_EQ(cookie->value, c.value) << c.header;
    EXPECT_EQ(cookie->secure, c.secure) << c.header;
    EXPECT_EQ(cookie->httpOnly, c.httpOnly) << c.header;
    EXPECT_EQ(cookie->crossSite, c.crossSite) << c.header;
    EXPECT_EQ(cookie->sameSite, c.sameSite) << c.header;
    EXPECT_EQ(cookie->partitionKeySite, c.partitionKeySite) << c.header;
    EXPECT_EQ(cookie->priority, c.priority) << c.header;
    EXPECT_EQ(cookie->path, c.path) << c.header;
  }
}

// The Expires text as it came, the expiry that decides, and the text a
// netscape string gives back; the attribute constructor reads the same.
TEST(CookieTest, ExpiresTextAndExpiry) {
  // The same instant as 1792567680 in Unix seconds, the number used in the expectations below.
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  struct Case {
    std::string header;
    std::string expires;
    int64_t expiry;
  };
  // The text and the number are kept apart: tomorrow stays as the Expires text while the expiry is
  // 0, and a Max-Age changes the number to kNow + 60 without touching the text.
  const std::vector<Case> cases = {
      {"a=b; Expires=" + date, date, 1792567680},
      {"a=b; Expires=Wed, 21-Oct-2026 07:28:00 GMT", "Wed, 21-Oct-2026 07:28:00 GMT", 1792567680},
      {"a=b; Expires=tomorrow", "tomorrow", 0},
      {"a=b; Max-Age=60", "", kNow + 60},
      {"a=b; Expires=" + date + "; Max-Age=60", date, kNow + 60},
      {"a=b", "", 0},
  };
  for (const Case& c : cases) {
    const auto [name, cookie] = Cookie::fromSetCookieHeader(c.header, "", kNow);
    ASSERT_TRUE(cookie) << c.header;
    EXPECT_EQ(cookie->expires, c.expires) << c.header;
    EXPECT_EQ(cookie->expiry, c.expiry) << c.header;
    // A netscape string carries only the number, so the text has to be rebuilt from it.
    const Cookie::Ptr back = Cookie::fromNetscapeString(Cookie::toNetscapeString(*cookie));
    EXPECT_EQ(back->expiry, c.expiry) << c.header;
    // The dashed date therefore comes back with spaces, tomorrow comes back empty because its
    // expiry was 0, and a Max-Age cookie gains a date text it did not have.
    EXPECT_EQ(back->expires, c.expiry != 0 ? Time::formatHttpDate(c.expiry) : "") << c.header;
  }
  EXPECT_EQ(
      Cookie::fromNetscapeString(".example.test\tTRUE\t/\tFALSE\t1792567680\tn\tone")->expires,
      date);

  // The two booleans after the date are HTTP-only and then Secure. This cookie sets just the first
  // and the one below just the second, so swapping them would show in both strings.
  const Cookie made("n", "v", ".Example.TEST", "", date, true, false, "Lax", "site", true, "High");
  // The leading dot is dropped from the stored domain and remembered as hostOnly being false;
  // toNetscapeString puts it back.
  EXPECT_EQ(made.domain, "example.test");
  EXPECT_FALSE(made.hostOnly);
  EXPECT_EQ(made.path, "/");
  EXPECT_EQ(made.expires, date);
  EXPECT_EQ(made.expiry, 1792567680);
  EXPECT_EQ(made.sameSite, "Lax");
  EXPECT_EQ(made.partitionKeySite, "site");
  EXPECT_TRUE(made.crossSite);
  EXPECT_EQ(made.priority, "High");
  EXPECT_EQ(Cookie::toNetscapeString(made),
            "#HttpOnly_.example.test\tTRUE\t/\tFALSE\t1792567680\tn\tv");
  // A domain without a dot makes a host-only cookie, and an unreadable date gives expiry 0, as it
  // does for a header.
  const Cookie host("n", "v", "host.test", "/p", "never", false, true, "", "", false, "");
  EXPECT_TRUE(host.hostOnly);
  EXPECT_EQ(host.expiry, 0);
  EXPECT_EQ(Cookie::toNetscapeString(host), "host.test\tFALSE\t/p\tTRUE\t0\tn\tv");
}

// Netscape cookie strings in the transfer library's form: "#HttpOnly_",
// the subdomain flag in column 2, Secure in column 4.
TEST(CookieTest, NetscapeStringsReadAndWritten) {
  struct Case {
    std::string line;
    bool readable;
    std::string domain;
    bool hostOnly;
    std::string path;
    bool secure;
    bool httpOnly;
    int64_t expiry;
    std::string name;
    std::string value;
  };
  // A readable line has exactly seven columns, so six tabs. An empty path becomes / and an empty
  // value is allowed, but an empty name is not. The flag columns must be upper case, so true is
  // refused. The expiry must be a number that fits in 64 bits, and the twenty-digit one does not.
  const std::vector<Case> cases = {
      {".Example.test\tTRUE\t/\tFALSE\t1792567680\tn\tone", true, "example.test", false, "/", false,
       false, 1792567680, "n", "one"},
      {"#HttpOnly_host.test\tFALSE\t/api\tTRUE\t0\tn\tv=1; x", true, "host.test", true, "/api",
       true, true, 0, "n", "v=1; x"},
      {"host.test\tFALSE\t\tFALSE\t0\tn\t", true, "host.test", true, "/", false, false, 0, "n", ""},
      // A tab in the value would make an eighth column: refused, not folded
      // into the value.
      {".example.test\tTRUE\t/\tFALSE\t1792567680\tn\tone\ttwo", false, "", false, "", false, false,
       0, "", ""},
      {"host.test\tFALSE\t/\tFALSE\t0\tn", false, "", false, "", false, false, 0, "",
       ""},  // five tabs
      {"no tab at all", false, "", false, "", false, false, 0, "", ""},
      // One leading dot is the subdomain mark; a second one could not be
      // written back.
      {"..host.test\tFALSE\t/\tFALSE\t0\tn\tv", false, "", false, "", false, false, 0, "", ""},
      {"host.test\tFALSE\t/\tFALSE\t0\t\tv", false, "", false, "", false, false, 0, "",
       ""},  // no name
      {"host.test\ttrue\t/\tFALSE\t0\tn\tv", false, "", false, "", false, false, 0, "", ""},
      {"host.test\tFALSE\t/\tFALSE\tsoon\tn\tv", false, "", false, "", false, false, 0, "", ""},
      {"host.test\tFALSE\t/\tFALSE\t99999999999999999999\tn\tv", false, "", false, "", false, false,
       0, "", ""},
  };
  for (const Case& c : cases) {
    const Cookie::Ptr cookie = Cookie::fromNetscapeString(c.line);
    // An unreadable line still gives a cookie object, not null; its empty name is the sign of
    // failure. Callers must test the name before using the rest.
    ASSERT_TRUE(cookie) << c.line;
    EXPECT_EQ(!cookie->name.empty(), c.readable) << c.line;
    if (!c.readable) {
      EXPECT_TRUE(cookie->value.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(cookie->domain, c.domain) << c.line;
    EXPECT_EQ(cookie->hostOnly, c.hostOnly) << c.line;
    EXPECT_EQ(cookie->path, c.path) << c.line;
    EXPECT_EQ(cookie->secure, c.secure) << c.line;
    EXPECT_EQ(cookie->httpOnly, c.httpOnly) << c.line;
    EXPECT_EQ(cookie->expiry, c.expiry) << c.line;
    EXPECT_EQ(cookie->name, c.name) << c.line;
    EXPECT_EQ(cookie->value, c.value) << c.line;
    // Compares two written forms and not the input line, because reading normalises: .Example.test
    // is written back in lower case and the empty path as /. From the first writing on, the text
    // must stay the same.
    const Cookie::Ptr again = Cookie::fromNetscapeString(Cookie::toNetscapeString(*cookie));
    EXPECT_EQ(Cookie::toNetscapeString(*again), Cookie::toNetscapeString(*cookie)) << c.line;
  }
}

// A netscape cookie text: good strings kept, a later string of a name
// wins, an empty or unreadable one skipped and logged without its value.
TEST(CookieTest, NetscapeCookieTextSkipsMalformedStrings) {
  FLog::testing::LogCapture log;
  CookieMap map;
  // Six pieces separated by a semicolon and a space: two named A, one blank, kept, B, and one with
  // an eighth column. Three names remain.
  Cookie::parseNetscapeCookies(
      "a.test\tFALSE\t/\tFALSE\t0\tA\told; ; a.test\tFALSE\t/\tFALSE\t0\tkept\tsecret-value; "
      "b.test\tFALSE\t/\tTRUE\t0\tB\tb; a.test\tFALSE\t/x\tFALSE\t0\tA\tnew; "
      "a.test\tFALSE\t/\tFALSE\t0\tseven\tsecret\textra",
      map);
  ASSERT_EQ(map.size(), 3u);
  ASSERT_TRUE(map.contains("A"));
  // This map is keyed by name alone, so the A at /x replaces the A at /, where a CookieSet would
  // hold both because their paths differ.
  EXPECT_EQ(map.find("A")->value->value, "new");
  EXPECT_EQ(map.find("A")->value->path, "/x");
  EXPECT_EQ(map.find("kept")->value->value, "secret-value");
  EXPECT_TRUE(map.find("B")->value->secure);
  // One message, not two: the eight-column piece is reported and the blank one is passed over.
  EXPECT_EQ(log.count("[FLog::Cookie] Malformed netscape cookie string: "), 1u);
  // The word appears both in a value that was kept and in the malformed piece, so this covers
  // logging of either.
  for (const std::string& line : log.all()) EXPECT_EQ(line.find("secret"), std::string::npos);

  map["empty"] = nullptr;  // readers skip entries without a cookie
  CookieMap back;
  // The null entry must not reach the text, hence three cookies come back from a map given a
  // fourth key.
  Cookie::parseNetscapeCookies(Cookie::toNetscapeCookies(map), back);
  EXPECT_EQ(back.size(), 3u);
  for (const auto& entry : map) {
    if (!entry.value) continue;
    ASSERT_TRUE(back.contains(entry.key));
    // The round trip creates new objects, so the written forms are compared and not the pointers.
    EXPECT_EQ(Cookie::toNetscapeString(*back.find(entry.key)->value),
              Cookie::toNetscapeString(*entry.value));
  }
  EXPECT_EQ(Cookie::toNetscapeCookies(CookieMap()), "");
}

// The strings toNetscapeCookies writes load in curl as a cookie file: it
// sends those of the host and path to the host (the HTTP-only one too, and
// the secure one, since curl counts 127.0.0.1 as secure), keeps the other
// host's and the other path's, and writes back every cookie with the same
// flags.
TEST(CookieTest, NetscapeCookiesLoadInCurl) {
  // No cookie here has a lifetime, so all expiries are 0 and curl, which uses the real clock,
  // drops none as expired. Each header names its Domain because there is no request URL to supply
  // a host.
  CookieMap map;
  for (const char* header : {"plain=1; Domain=127.0.0.1", "hidden=2; HttpOnly; Domain=127.0.0.1",
                             "locked=3; Secure; Domain=127.0.0.1", "other=4; Domain=other.test",
                             "deep=5; Path=/no; Domain=127.0.0.1"}) {
    auto [name, cookie] = Cookie::fromSetCookieHeader(header, "", kNow);
    ASSERT_TRUE(cookie) << header;
    map[name] = cookie;
  }
  const std::string text = Cookie::toNetscapeCookies(map);
  std::string file = "# Netscape HTTP Cookie File\n";
  // Turns the joined text into one cookie per line. At the last piece find returns npos, min
  // clamps it to the size, and adding 2 moves start past the end, which stops the loop. For ab; c
  // the pieces start at 0 and 4, then start becomes 7 against a size of 5.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find("; ", start), text.size());
    file += text.substr(start, end - start) + "\n";
    start = end + 2;
  }
  test::TempFolder folder("zvt-cookie-curl");
  const std::string path = folder.child("cookies.txt");
  {
    // Closed at the end of the block, so the whole file is on disk before curl reads it.
    std::ofstream out(path);
    out << file;
  }
  // The script serves on a free port and echoes the Cookie header it receives, so curl's output is
  // what curl sent. The request goes to /yes, which leaves out the cookie with path /no. curl
  // reads the first file and writes its own store to the second. Its exit code is passed on, and
  // its 20 second limit ends before the 25 seconds the script allows it.
  const platform::testing::ProgramResult result = platform::testing::runProgram(
      {"python3", "-c",
       "import http.server, subprocess, sys, threading\n"
       "class H(http.server.BaseHTTPRequestHandler):\n"
       "    def do_GET(self):\n"
       "        body = (self.headers.get('Cookie') or '').encode()\n"
       "        self.send_response(200)\n"
       "        self.send_header('Content-Length', str(len(body)))\n"
       "        self.end_headers()\n"
       "        self.wfile.write(body)\n"
       "    def log_message(self, *a): pass\n"
       "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
       "threading.Thread(target=s.serve_forever, daemon=True).start()\n"
       "url = 'http://127.0.0.1:%d/yes' % s.server_address[1]\n"
       "r = subprocess.run(['curl', '-s', '-m', '20', '-b', sys.argv[1], '-c', sys.argv[2], url],\n"
       "                   capture_output=True, text=True, timeout=25)\n"
       "print(';'.join(sorted(p.strip() for p in r.stdout.split(';') if p.strip())))\n"
       "lines = open(sys.argv[2]).read().splitlines()\n"
       "print('\\n'.join(sorted(l for l in lines if l and not l.startswith('# '))))\n"
       "sys.exit(r.returncode)\n",
       path, folder.child("written.txt")},
      "", 30000);
  ASSERT_EQ(result.exitCode, 0) << result.errors << file;
  std::vector<std::string> lines;
  // Expected lines are sorted by byte, as Python sorts the ones it prints; for this ASCII text
  // both orders agree, with the #HttpOnly_ line first.
  for (const auto& entry : map) lines.push_back(Cookie::toNetscapeString(*entry.value));
  std::sort(lines.begin(), lines.end());
  // Three of the five cookies are sent, but all five lines must be written back, so the
  // expectation continues with the full list.
  std::string expected = "hidden=2;locked=3;plain=1\n";
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(result.output, expected) << file;

  // The lines curl wrote read back as the cookies it was given.
  std::ifstream written(folder.child("written.txt"));
  std::vector<std::string> readBack;
  for (std::string line; std::getline(written, line);) {
    // The space after the hash matters: #HttpOnly_ lines also start with a hash but are cookies,
    // so skipping on the hash alone would lose the HTTP-only one.
    if (line.empty() || line.rfind("# ", 0) == 0) continue;
    const Cookie::Ptr cookie = Cookie::fromNetscapeString(line);
    ASSERT_FALSE(cookie->name.empty()) << line;
    readBack.push_back(Cookie::toNetscapeString(*cookie));
  }
  // The order in which curl writes its cookies is not relied on, so both sides are sorted before
  // the comparison.
  std::sort(readBack.begin(), readBack.end());
  EXPECT_EQ(readBack, lines);
}

// Cookie lists and cookie strings: each pair a secure HTTP-only cookie of
// the given domain for every path, attributes only in a cookie string.
TEST(CookieTest, CookieListsAndCookieStrings) {
  // Puts the map key before each line so that a key differing from the cookie's own name would
  // show, and sorts so that the map's order does not matter. Each entry must hold a cookie, since
  // it is dereferenced unchecked.
  const auto lines = [](const CookieMap& map) {
    std::vector<std::string> out;
    for (const auto& entry : map)
      out.push_back(entry.key + "=" + Cookie::toNetscapeString(*entry.value));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    // Chooses the parser: true for fromCookieString, which understands attributes, false for
    // fromCookieList, which takes pairs.
    bool cookieString;
    std::string text;
    std::vector<std::string> expected;
  };
  // In a list, a later pair of the same name wins, flag without an equals sign gets an empty
  // value, and a value with a tab is dropped because it could not be written as one column. A
  // blank piece becomes a cookie with an empty name, which a CookieSet would refuse. In a cookie
  // string, the later unreadable expires resets the expiry to 0, and a Domain with two leading
  // dots discards the whole string.
  const std::vector<Case> cases = {
      {false,
       "x=1; y=2",
       {"x=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\tx\t1",
        "y=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\ty\t2"}},
      {false,
       "x=1;;y=2;",
       {"=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\t\t", "x=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\tx\t1",
        "y=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\ty\t2"}},
      {false,
       "x=1; x=2; flag; bad=a\tb",
       {"flag=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\tflag\t",
        "x=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\tx\t2"}},
      {false, "", {}},
      {true,
       "x=1; Domain=.E.test; EXPIRES=Wed, 21 Oct 2026 07:28:00 GMT",
       {"x=#HttpOnly_.e.test\tTRUE\t/\tTRUE\t1792567680\tx\t1"}},
      {true,
       "x=1; path=/p; expires=Wed, 21-Oct-2026 07:28:00 GMT; expires=tomorrow",
       {"x=#HttpOnly_d.test\tFALSE\t/p\tTRUE\t0\tx\t1"}},
      {true,
       "x=1; y=2",
       {"x=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\tx\t1",
        "y=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\ty\t2"}},
      {true, "x=1;", {"x=#HttpOnly_d.test\tFALSE\t/\tTRUE\t0\tx\t1"}},
      {true, "x=1; Domain=..e.test", {}},
  };
  for (const Case& c : cases) {
    // d.test is the fallback domain, host-only when used; a Domain in a cookie string overrides
    // it, as the .e.test row shows with its TRUE subdomain column.
    const CookieMap map = c.cookieString ? Cookie::fromCookieString("d.test", c.text)
                                         : Cookie::fromCookieList("d.test", c.text);
    // Whole lists are compared, so an extra cookie fails a row just as a missing one does.
    EXPECT_EQ(lines(map), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace ZVT
