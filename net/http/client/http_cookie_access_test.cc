// Cookie access over the real transfer library's store and the cookie jar:
// what a URL is given, and where cookies set for a URL are kept.
#include "net/http/client/http_cookie_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/time.h"
#include "net/cache/cookie.h"
#include "net/cache/cookie_jar.h"
#include "net/http/transport/curl_cookie_store.h"
#include "net/http/transport/curl_share_registry.h"
#include "net/http/request/base_url_test_util.h"

namespace ZVT::Http {
namespace {

// The line has seven fields split by tabs: domain, whether subdomains share it, path, secure,
// expiry, name, value. The handle goes at the end of the call, but the cookie stays in the
// context's store for later reads. A failed ASSERT here leaves only this helper; the calling test
// goes on.
void addLine(HttpContext context, const std::string& line) {
  const std::shared_ptr<CURL> easy = newCurl(context);
  ASSERT_EQ(curlLibrary().easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str()), CURLE_OK);
}

// Undoes the "; " joining of the reads. For "a; b" the first separator is at 1, so "a" is taken
// and the next search starts at 3, where none is left and "b" ends the loop. Empty text gives no
// lines.
std::vector<std::string> linesOf(const std::string& joined) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < joined.size()) {
    const size_t end = joined.find("; ", start);
    lines.push_back(joined.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

// A cookie with an empty name is shown as its whole line, so that a failed comparison prints what
// was read.
std::vector<std::string> namesOf(const std::string& joined) {
  std::vector<std::string> names;
  for (const std::string& line : linesOf(joined)) {
    const auto cookie = Cookie::fromNetscapeString(line);
    names.push_back(!cookie->name.empty() ? cookie->name : "<unparsed: " + line + ">");
  }
  return names;
}

// Holds the base URL for the length of each test. Library stores outlive a test, so each test
// takes context numbers that no other one here uses.
class HttpCookieAccess : public ::testing::Test {
 protected:
  // The store a WebSocket upgrade and the other readers see.
  static void fill(HttpContext context) {
    // Expiry 0 marks a session cookie, which no clock reading ends. The three lines differ in one
    // respect each that the cases rely on: this one is secure, the next is bound to a path, the
    // last belongs to a single host.
    addLine(context, ".zorvat.com\tTRUE\t/\tTRUE\t0\t.ZORVASECURITY\tauth");
    addLine(context, ".zorvat.com\tTRUE\t/api\tFALSE\t0\tscoped\t1");
    addLine(context, "example.test\tFALSE\t/\tFALSE\t0\tforeign\t2");
  }

  testing::ScopedBaseUrl baseUrl_;
};

// A cookie goes only where it matches: the auth cookie never to an outside
// host or over a plain connection, a path cookie only at its segment
// boundary. The reads keep the store's line form.
TEST_F(HttpCookieAccess, ReadsSelectByUrl) {
  const HttpContext context = 9611;
  fill(context);
  struct Case {
    const char* url;
    std::vector<std::string> lines;  // names, in store order
    const char* header;
  };
  // In the first case the two reads differ in order: lines keep the store's order, while the
  // header puts the longer path "/api" before "/". "/apix" loses the scoped cookie because the
  // match must end at a segment, and "zorvat.com.evil.test" merely begins with the cookie's
  // domain. The ftp case gets nothing, although host and path would fit the scoped cookie.
  const Case cases[] = {
      {"wss://apis.zorvat.com/api/v1",
       {".ZORVASECURITY", "scoped"},
       "scoped=1; .ZORVASECURITY=auth"},
      {"ws://apis.zorvat.com/api", {"scoped"}, "scoped=1"},
      {"https://apis.zorvat.com/apix", {".ZORVASECURITY"}, ".ZORVASECURITY=auth"},
      {"wss://evil.test/api", {}, ""},
      {"wss://zorvat.com.evil.test/api", {}, ""},
      {"https://example.test/", {"foreign"}, "foreign=2"},
      {"ftp://apis.zorvat.com/api", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesOf(getCookiesForUrl(c.url, context)), c.lines) << c.url;
    EXPECT_EQ(buildCookieHeader(c.url, context), c.header) << c.url;
  }
  // Whole lines, as the library writes them.
  EXPECT_EQ(linesOf(getCookiesForUrl("https://example.test/", context)),
            std::vector<std::string>{"example.test\tFALSE\t/\tFALSE\t0\tforeign\t2"});

  std::string all;
  getAllCookies("example.test", all, context);
  // All three lines of fill come back, not just the one for example.test.
  EXPECT_EQ(namesOf(all).size(), 3u) << "the domain selects nothing";
}

TEST_F(HttpCookieAccess, ExpiredCookiesAreNotRead) {
  const HttpContext context = 9612;
  // Expiry is set relative to the present, a minute past and an hour ahead, so the test needs no
  // waiting and a slow run cannot turn the second one stale.
  addLine(context, ".zorvat.com\tTRUE\t/\tFALSE\t" + std::to_string(Time::nowUnixSeconds() - 60) +
                       "\tgone\t1");
  addLine(context, ".zorvat.com\tTRUE\t/\tFALSE\t" + std::to_string(Time::nowUnixSeconds() + 3600) +
                       "\tlater\t1");
  EXPECT_EQ(namesOf(getCookiesForUrl("https://www.zorvat.com/", context)),
            std::vector<std::string>{"later"});
}

// Enabled, the jar answers for context 0; any other
// context reads its own library store and never the jar.
TEST_F(HttpCookieAccess, TheJarAnswersForContextZeroOnly) {
  SubsystemHandle<CookieJar> jar = CookieJar::get();
  ASSERT_TRUE(jar);
  // The jar is shared by the tests of this process, so it is emptied before use and again at the
  // end.
  jar->clear();
  // The Domain attribute widens the cookie from www, which sets it, to apis, which is asked below.
  auto [name, cookie] =
      Cookie::fromSetCookieHeader("jarred=1; Domain=zorvat.com; Secure", "https://www.zorvat.com/");
  ASSERT_TRUE(cookie);
  // This map holds cookie objects by name; the unqualified CookieMap of this namespace holds plain
  // values.
  ZVT::CookieMap map;
  map[name] = cookie;
  jar->setCookies(map);
  jar->enabled = true;

  const HttpContext other = 9613;
  addLine(other, ".zorvat.com\tTRUE\t/\tFALSE\t0\tlibrary\t1");
  EXPECT_EQ(buildCookieHeader("https://apis.zorvat.com/", 0), "jarred=1");
  EXPECT_EQ(buildCookieHeader("http://apis.zorvat.com/", 0), "") << "secure";
  EXPECT_EQ(namesOf(getCookiesForUrl("https://apis.zorvat.com/", 0)),
            std::vector<std::string>{"jarred"});
  // The jar is still enabled here, so this shows that a nonzero context passes it by.
  EXPECT_EQ(buildCookieHeader("https://apis.zorvat.com/", other), "library=1");
  EXPECT_EQ(namesOf(getCookiesForUrl("https://apis.zorvat.com/", other)),
            std::vector<std::string>{"library"});

  // Left enabled, the jar would go on answering for context 0 in later tests.
  jar->enabled = false;
  jar->clear();
}

// The base URL's getters read only the cookies a request to the base URL
// carries: another host's cookie of the same name, or another host's auth
// cookie, never answers; from the library's store and from the jar alike.
TEST_F(HttpCookieAccess, BaseUrlGettersReadTheBaseUrlsCookiesAlone) {
  const HttpContext context = 9618;
  // The foreign cookies go in before the base domain's of the same name, so a getter that took the
  // first match by name alone would return the wrong value.
  addLine(context, "other.test\tFALSE\t/\tTRUE\t0\t.ZORVASECURITY\tforeign-auth");
  addLine(context, ".zorvat.com\tTRUE\t/\tTRUE\t0\t.ZORVASECURITY\tbase-auth");
  addLine(context, "other.test\tFALSE\t/\tFALSE\t0\tname\tforeign");
  addLine(context, "www.zorvat.com\tFALSE\t/\tFALSE\t0\tname\tbase");
  addLine(context, "apis.zorvat.com\tFALSE\t/\tFALSE\t0\tapi\tnot-base");
  // The "#HttpOnly_" prefix is part of the cookie-file form and must not make the line pass for a
  // comment.
  addLine(context, "#HttpOnly_.zorvat.com\tTRUE\t/\tFALSE\t0\thidden\th");
  EXPECT_EQ(getCookieMap(context),
            (CookieMap{{".ZORVASECURITY", "base-auth"}, {"hidden", "h"}, {"name", "base"}}));
  EXPECT_EQ(getCookieValue("name", context), "base");
  EXPECT_EQ(getCookieValue("hidden", context), "h");
  EXPECT_EQ(getCookieValue("api", context), "");
  EXPECT_EQ(getCookieValue("", context), "");
  EXPECT_EQ(getAuthCookieValue(context), "base-auth");
  EXPECT_EQ(getAuthCookieValue(9619), "") << "an empty store";

  SubsystemHandle<CookieJar> jar = CookieJar::get();
  jar->clear();
  ZVT::CookieMap cookies;
  for (const auto& [header, url] : std::vector<std::pair<const char*, const char*>>{
           {".ZORVASECURITY=jar-foreign; Secure", "https://other.test/"},
           {"name=jar-foreign", "https://other.test/"},
           {".ZORVASECURITY=jar-auth; Domain=zorvat.com; Secure", "https://apis.zorvat.com/"},
       }) {
    auto [name, cookie] = Cookie::fromSetCookieHeader(header, url);
    ASSERT_TRUE(cookie) << header;
    // One map per cookie: a single map keyed by name could not hold both .ZORVASECURITY cookies,
    // and the foreign one would be lost before the jar saw it.
    ZVT::CookieMap one;
    one[name] = cookie;
    jar->setCookies(one);
  }
  jar->enabled = true;
  // "name" is absent: the jar holds it for other.test only.
  EXPECT_EQ(getCookieMap(0), (CookieMap{{".ZORVASECURITY", "jar-auth"}}));
  EXPECT_EQ(getCookieValue("name", 0), "");
  EXPECT_EQ(getAuthCookieValue(0), "jar-auth");
  jar->enabled = false;
  jar->clear();
}

// Cookies set for a URL inside the base domain are kept under the base
// domain for its subdomains; secure when the URL is https.
TEST_F(HttpCookieAccess, SetForUrlKeepsCookiesUnderTheBaseDomain) {
  const HttpContext context = 9614;
  setCookiesForUrl("https://apis.zorvat.com/v1/login", "a=1; b=2", false, context);
  std::string all;
  getAllCookies("", all, context);
  const std::vector<std::string> lines = linesOf(all);
  // Each pair of the cookie text becomes a line of its own, so "a=1; b=2" must give two.
  ASSERT_EQ(lines.size(), 2u) << all;
  for (const std::string& line : lines) {
    const auto cookie = Cookie::fromNetscapeString(line);
    ASSERT_FALSE(cookie->name.empty()) << line;
    EXPECT_EQ(cookie->domain, "zorvat.com") << "the base domain, not the URL's host";
    EXPECT_FALSE(cookie->hostOnly);
    EXPECT_EQ(cookie->path, "/");
    EXPECT_TRUE(cookie->secure) << "handed over for an https URL";
  }
  // Set through apis and read through www, which works only because the base domain holds them.
  EXPECT_EQ(buildCookieHeader("https://www.zorvat.com/home", context), "a=1; b=2");
  EXPECT_EQ(buildCookieHeader("http://www.zorvat.com/home", context), "");

  // A fresh context keeps the secure cookies above out of the plain case.
  const HttpContext plain = 9615;
  setCookiesForUrl("http://www.zorvat.com/", "c=3", false, plain);
  EXPECT_EQ(buildCookieHeader("http://apis.zorvat.com/", plain), "c=3");

  // Empty text with clearAll removes without storing; the URL must lie inside the base domain for
  // the call to reach the store.
  setCookiesForUrl("https://www.zorvat.com/", "", true, context);
  all.clear();
  getAllCookies("", all, context);
  EXPECT_EQ(all, "") << "clearAll empties the store";
}

TEST_F(HttpCookieAccess, ForeignDomainIsDroppedWithALogLine) {
  const HttpContext context = 9616;
  FLog::testing::ScopedChannel errors(DFLog::HttpTraceError, 6, 3);
  FLog::testing::LogCapture log;
  // The hosts probe the boundary from both sides: one begins with the base domain, and
  // "notzorvat.com" ends with its letters but has no dot before them.
  for (const char* url :
       {"https://evil.test/", "https://zorvat.com.evil.test/x", "https://notzorvat.com/"})
    setCookiesForUrl(url, "stolen=1", false, context);
  std::string all;
  getAllCookies("", all, context);
  EXPECT_EQ(all, "");
  EXPECT_TRUE(
      log.contains("[DFLog::HttpTraceError] Not setting cookie for invalid domain: evil.test"));
  EXPECT_TRUE(log.contains(
      "[DFLog::HttpTraceError] Not setting cookie for invalid domain: zorvat.com.evil.test"));
  EXPECT_TRUE(
      log.contains("[DFLog::HttpTraceError] Not setting cookie for invalid domain: notzorvat.com"));

  // Without a base URL no domain is inside it.
  GlobalState::setBaseUrl("");
  // The same host is accepted in the tests above, so only the empty base URL can be what refuses
  // it.
  setCookiesForUrl("https://www.zorvat.com/", "x=1", false, context);
  all.clear();
  getAllCookies("", all, context);
  EXPECT_EQ(all, "");
}

TEST_F(HttpCookieAccess, SetCookiesForADomainOrAHost) {
  const HttpContext context = 9617;
  // Neither domain lies inside the base domain: setCookies, unlike setCookiesForUrl, does not
  // check for that.
  setCookies("host.test", "k=v", false, context);
  setCookies(".shared.test", "s=1", false, context);
  EXPECT_EQ(buildCookieHeader("https://host.test/", context), "k=v");
  EXPECT_EQ(buildCookieHeader("https://sub.host.test/", context), "") << "a host keeps its own";
  EXPECT_EQ(buildCookieHeader("https://a.shared.test/", context), "s=1");
}

}  // namespace
}  // namespace ZVT::Http
