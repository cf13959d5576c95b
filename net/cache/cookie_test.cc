// Set-Cookie parsing, request matching and the cookie-line form, the lines
// checked by Python's own reader of the cookie-file format.
#include "net/cache/cookie.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/runtime/date_time.h"
#include "net/http/request/cookie_text.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT {
namespace {

constexpr int64_t kNow = 1700000000;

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
    int64_t expiry;
  };
  const std::string future = Time::formatHttpDate(kNow + 3600);
  std::string dashed = future;  // "Wdy, DD Mon YYYY ..." -> "Wdy, DD-Mon-YYYY ..."
  dashed[7] = '-';
  dashed[11] = '-';
  const std::vector<Case> cases = {
      {"a=b", page, true, "www.example.com", true, "/dir", false, 0},
      {" a = b ; HttpOnly", page, true, "www.example.com", true, "/dir", false, 0},
      {"a=b; Domain=.Example.COM; Path=/x", page, true, "example.com", false, "/x", false, 0},
      {"a=b; Domain=www.example.com", page, true, "www.example.com", false, "/dir", false, 0},
      {"a=b; Path=relative", page, true, "www.example.com", true, "/dir", false, 0},
      {"a=b", "https://www.example.com:8443", true, "www.example.com", true, "/", false, 0},
      {"a=b", "https://www.example.com/top", true, "www.example.com", true, "/", false, 0},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " @ " + c.url);
    const auto [name, cookie] = Cookie::fromSetCookieHeader(c.header, c.url, kNow);
    ASSERT_EQ(cookie != nullptr, c.accepted);
    if (!cookie) continue;
    EXPECT_EQ(name, "a");
    EXPECT_EQ(cookie->name, "a");
    EXPECT_EQ(cookie->domain, c.domain);
    EXPECT_EQ(cookie->hostOnly, c.hostOnly);
    EXPECT_EQ(cookie->path, c.path);
    EXPECT_EQ(cookie->secure, c.secure);
    EXPECT_EQ(cookie->expiry, c.expiry);
  }
  const auto [name, cookie] = Cookie::fromSetCookieHeader(" a = b c ; HttpOnly; SameSite=Lax");
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(cookie->value, "b c");
  EXPECT_TRUE(cookie->httpOnly);
  EXPECT_EQ(cookie->sameSite, "Lax");
  // Without the request URL: the Domain as given, else none.
  EXPECT_EQ(cookie->domain, "");
  EXPECT_EQ(Cookie::fromSetCookieHeader("a=b; Domain=.zorvat.com").second->domain, "zorvat.com");
  EXPECT_EQ(Cookie::fromSetCookieHeader("a=b").second->path, "/");
}

TEST(CookieTest, MatchesByDomainPathSecureAndExpiry) {
  Cookie host;
  host.name = "h";
  host.domain = "www.example.com";
  host.path = "/dir";
  Cookie domain = host;
  domain.hostOnly = false;
  domain.domain = "example.com";
  domain.path = "/";
  Cookie secure = domain;
  secure.secure = true;
  Cookie expiring = domain;
  expiring.expiry = kNow + 1;
  struct Case {
    const Cookie* cookie;
    std::string url;
    bool matches;
  };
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
  EXPECT_FALSE(expiring.matches("https://example.com/", kNow + 1));
  Cookie nowhere = domain;
  nowhere.domain.clear();
  EXPECT_FALSE(nowhere.matches("https://example.com/", kNow));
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
  EXPECT_EQ(host.toCookieLine(),
            "www.example.com\tFALSE\t/dir\tTRUE\t1700000060\tsession\tabc=def");
  EXPECT_EQ(domain.toCookieLine(), ".example.com\tTRUE\t/\tFALSE\t0\tpref\tdark");

  test::TempFolder folder("zvt-cookie");
  const std::string path = folder.child("cookies.txt");
  {
    std::ofstream file(path);
    file << "# Netscape HTTP Cookie File\n"
         << host.toCookieLine() << "\n"
         << domain.toCookieLine() << "\n";
  }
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
  EXPECT_EQ(result.output,
            ".example.com True / False 0 pref dark\n"
            "www.example.com False /dir True 1700000060 session abc=def\n");

  const Http::CookieMap map =
      Http::cookieMapFromText(host.toCookieLine() + "; " + domain.toCookieLine(), "example.com");
  EXPECT_EQ(map, (Http::CookieMap{{"pref", "dark"}, {"session", "abc=def"}}));
}

}  // namespace
}  // namespace ZVT
