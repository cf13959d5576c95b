// The platform cookie bridge over the process's own store: its latches and
// the one migration of the transport's cookies, the blocking names, the
// conversions, the base-domain refusals, the cookie lines it hands the
// transport, and its failure point through a capturing telemetry factory.
#include "net/cache/http_cookie_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/points_capture_test_util.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "net/cache/cookie.h"
#include "net/http/request/base_url_test_util.h"
#include "net/http/request/cookie_text.h"

namespace ZVT {
namespace {

using Analytics::testing::PointsCapture;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// The transport the bridge sees: its back end and its store's text.
std::atomic<bool> gUsesCurl{true};
// Counts the calls of fakeAllCookies, so that a test can prove how often the transport's store was
// read.
std::atomic<int> gTransportReads{0};
// Guards the text below, since the migration may run on one of several test threads while
// setTransportCookies writes from the test's own.
std::mutex gTransportMutex;
std::string gTransportCookies;

bool fakeUsesCurl() { return gUsesCurl.load(); }
// Replaces what `out` held rather than adding to it. The count goes up even when the text is
// empty, so a read that finds nothing still shows.
void fakeAllCookies(std::string& out) {
  ++gTransportReads;
  std::lock_guard<std::mutex> lock(gTransportMutex);
  out = gTransportCookies;
}
// Has static storage, so the pointer handed to setTransportAccess stays good across tests.
constexpr HttpCookieProtocol::TransportAccess kFakeTransport{&fakeUsesCurl, &fakeAllCookies};

void setTransportCookies(const std::string& text) {
  std::lock_guard<std::mutex> lock(gTransportMutex);
  gTransportCookies = text;
}

// Starts each test with loaded flags, the fake transport, open latches and an empty store. The
// store, the latches and the fake's globals belong to the process, so whatever one test left in
// them would reach the next.
class HttpCookieProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    gUsesCurl = true;
    gTransportReads = 0;
    setTransportCookies("");
    HttpCookieProtocol::setTransportAccess(&kFakeTransport);
    // Without this, a test that found a flag off would keep the bridge off for the tests after it,
    // and one that migrated would stop a later test from seeing the first copy.
    HttpCookieProtocol::resetLatchesForTesting();
    PlatformCookieStore::instance().deleteAll();
  }
  void TearDown() override {
    // Takes the fake away again: with no transport isEnabled answers false and latches nothing.
    HttpCookieProtocol::setTransportAccess(nullptr);
    HttpCookieProtocol::resetLatchesForTesting();
    PlatformCookieStore::instance().deleteAll();
  }

  // Asks the store itself rather than the bridge, so a test sees what was really stored and not
  // what the bridge chose to hand out.
  static std::string header(const std::string& url) {
    return PlatformCookieStore::instance().cookieHeader(url);
  }

  Http::testing::ScopedBaseUrl baseUrl_;  // https://www.zorvat.com: cookie domain zorvat.com
};

// --- Enabling ------------------------------------------------------------------------

TEST_F(HttpCookieProtocolTest, TheFirstCallThatFindsAFlagOffKeepsTheBridgeOff) {
  // The first call's settings, then what isEnabled must answer and whether the off latch must be
  // set afterwards. `enabled` doubles as the expected migration state, as coming on is what
  // triggers the copy.
  struct Case {
    const char* name;
    bool flagsLoaded;
    const HttpCookieProtocol::TransportAccess* transport;
    bool usesCurl;
    bool sticky;
    bool dynamic;
    bool enabled;
    bool switchedOff;
  };
  const Case cases[] = {
      // The checks before the flags latch nothing.
      {"flags not loaded", false, &kFakeTransport, true, true, true, false, false},
      {"no transport", true, nullptr, true, true, true, false, false},
      {"another back end", true, &kFakeTransport, false, true, true, false, false},
      {"sticky flag off", true, &kFakeTransport, true, false, true, false, true},
      {"dynamic flag off", true, &kFakeTransport, true, true, false, false, true},
      {"both off", true, &kFakeTransport, true, false, false, false, true},
      {"both on", true, &kFakeTransport, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one process, so the latch of the case before has to go first.
    HttpCookieProtocol::resetLatchesForTesting();
    // Written straight to the flag's storage because a case needs it false as well as true.
    Flag::detail::g_flagsLoaded.store(c.flagsLoaded);
    HttpCookieProtocol::setTransportAccess(c.transport);
    gUsesCurl = c.usesCurl;
    ScopedFlag sticky(FFlag::UnifiedCookieProtocolEnabledSticky, c.sticky);
    ScopedFlag dynamic(DFFlag::UnifiedCookieProtocolEnabled, c.dynamic);
    EXPECT_EQ(HttpCookieProtocol::isEnabled(), c.enabled);
    // Put back at once, so that the second half of the case runs with loaded flags, whatever the
    // case began with.
    Flag::detail::g_flagsLoaded.store(true);
    // Tells a lasting refusal from a passing one. With "no transport" isEnabled is false but the
    // latch stays open; with "sticky flag off" isEnabled is false and the latch closes.
    EXPECT_EQ(HttpCookieProtocol::switchedOffForTesting(), c.switchedOff);
    EXPECT_EQ(HttpCookieProtocol::migratedForTesting(), c.enabled);

    // Both flags on now: only a bridge that was not switched off comes on.
    HttpCookieProtocol::setTransportAccess(&kFakeTransport);
    gUsesCurl = true;
    ScopedFlag stickyOn(FFlag::UnifiedCookieProtocolEnabledSticky, true);
    ScopedFlag dynamicOn(DFFlag::UnifiedCookieProtocolEnabled, true);
    // For "flags not loaded" the answer turns from false to true here, while for "both off" it
    // stays false although both flags are now on.
    EXPECT_EQ(HttpCookieProtocol::isEnabled(), !c.switchedOff);
  }
}

TEST_F(HttpCookieProtocolTest, TheTransportsCookiesAreCopiedOnceOnTheFirstEnable) {
  // An hour ahead, so that the `sid` cookie cannot expire while the test runs.
  const int64_t future = Time::nowUnixSeconds() + 3600;
  // Three lines joined by "; ", with tabs between the fields: domain, subdomain flag, path,
  // Secure, expiry, name and value. The first covers subdomains, the second is host-only with
  // expiry 0 for a session cookie, and "broken" has no fields at all, so it cannot go in.
  setTransportCookies("#HttpOnly_.zorvat.com\tTRUE\t/\tTRUE\t" + std::to_string(future) +
                      "\tsid\tabc; www.zorvat.com\tFALSE\t/games\tFALSE\t0\ttheme\tdark; broken");
  ScopedFlag sticky(FFlag::UnifiedCookieProtocolEnabledSticky, true);
  ScopedFlag dynamic(DFFlag::UnifiedCookieProtocolEnabled, true);
  // Four threads race for the first enable, so a copy that was not guarded would show up as more
  // than one read.
  std::vector<std::thread> threads;
  std::atomic<int> enabled{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&enabled] {
      for (int i = 0; i < 50; ++i) enabled += HttpCookieProtocol::isEnabled() ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads times 50 calls. A call that arrives while another thread is copying must also answer
  // true.
  EXPECT_EQ(enabled.load(), 200);
  EXPECT_EQ(gTransportReads.load(), 1);
  EXPECT_TRUE(HttpCookieProtocol::migratedForTesting());
  // `theme` comes first although it was listed second, because cookies with longer paths go first:
  // "/games" before "/".
  EXPECT_EQ(header("https://www.zorvat.com/games/1"), "theme=dark; sid=abc");
  // The Secure cookie stays off plain HTTP, the host-only one off other hosts.
  EXPECT_EQ(header("http://www.zorvat.com/games/1"), "theme=dark");
  EXPECT_EQ(header("https://api.zorvat.com/games/1"), "sid=abc");

  // A migration reports whether every line went in.
  PlatformCookieStore::instance().deleteAll();
  // The text still holds "broken", so the result is false. The call reads the transport again
  // although the migrated latch is set: the latch guards the enabling path, not this function.
  EXPECT_FALSE(HttpCookieProtocol::migrateTransportCookies());
  setTransportCookies("www.zorvat.com\tFALSE\t/\tFALSE\t0\tok\t1");
  EXPECT_TRUE(HttpCookieProtocol::migrateTransportCookies());
  setTransportCookies("");
  // No text means no line that failed, which counts as success.
  EXPECT_TRUE(HttpCookieProtocol::migrateTransportCookies());
}

// --- Storing ---------------------------------------------------------------------

TEST_F(HttpCookieProtocolTest, SessionCookieNamesTakeTheBlockingWay) {
  // An empty `cookieName` is expected where the value took the ordinary way, since no name from
  // the list was matched.
  struct Case {
    const char* value;
    bool zvtasFlag;
    const char* event;
    const char* cookieName;
  };
  // Unreadable values, so that the failure point tells which way each took.
  const Case cases[] = {
      {"bad; .ZVTID=1", false, "setCookieBlockingFailed", ".ZVTID"},
      {"bad; .ZORVASECURITY=1", false, "setCookieBlockingFailed", ".ZORVASECURITY"},
      {"bad; ZVTEventTrackerV2=x", false, "setCookieBlockingFailed", "ZVTEventTrackerV2"},
      // The list's order decides, not the value's.
      {"bad; .ZVTIDCHECK=1; .ZVTID=2", false, "setCookieBlockingFailed", ".ZVTID"},
      {"bad; .ZVTIDCHECK=1", false, "setCookieBlockingFailed", ".ZVTIDCHECK"},
      {"bad; zvtas=1", false, "setCookieFailed", ""},
      {"bad; zvtas=1", true, "setCookieBlockingFailed", "zvtas"},
      {"bad; .ZORVASECURITY", false, "setCookieFailed", ""},
  };
  // The rate is in hundredths of a percent, so 10000 is 100% and sampling cannot drop the point
  // the case waits for.
  ScopedInt rate(DFInt::UnifiedCookieProtocolAnalyticsHundredthsPercentage, 10000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedFlag zvtas(FFlag::HandleZVTASCookieInCookieProtocol, c.zvtasFlag);
    // Installed anew in each case, so the single point counted below belongs to this value.
    auto capture = PointsCapture::install();
    EXPECT_FALSE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", c.value));
    const auto points = capture->points("CookieProtocol");
    // Comes before the ASSERT, which returns from the test when it fails and would otherwise leave
    // the capture installed for later tests.
    PointsCapture::uninstall();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].record.get<std::string>("eventName"), c.event);
    EXPECT_EQ(points[0].record.get<std::string>("cookieName"), c.cookieName);
  }

  // Either way a readable value is stored.
  EXPECT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/",
                                            ".ZORVASECURITY=token; Path=/; Secure"));
  // The query and fragment do not get in the way: the cookie lands on the same host and path as
  // the one before. Both have path "/", so the header lists them in the order they were stored.
  EXPECT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/?q=1#f", "a=1; Path=/"));
  EXPECT_EQ(header("https://www.zorvat.com/"), ".ZORVASECURITY=token; a=1");
}

TEST_F(HttpCookieProtocolTest, AValueWithTheHeadersNameIsReadAsTheHeadersValue) {
  EXPECT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "Set-Cookie: a=1"));
  // The prefix is matched without its colon: taking "Set-Cookie" off "Set-Cookieb=2" leaves "b=2",
  // so the cookie is named `b`.
  EXPECT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "Set-Cookieb=2"));
  EXPECT_EQ(header("https://www.zorvat.com/"), "a=1; b=2");
}

TEST_F(HttpCookieProtocolTest, StoredCookieTextGoesToTheUrlsCookieDomain) {
  // Empty text is an error when it would only add cookies. With the replace argument true, further
  // down, the same text is a valid way to empty the store.
  EXPECT_FALSE(HttpCookieProtocol::storeCookies("https://www.zorvat.com/", "", false));
  EXPECT_FALSE(HttpCookieProtocol::storeCookies("", "a=1", false));

  ScopedFlag signalOn(DFFlag::EnableHttpCookieStorageChangedSignal, true);
  std::vector<std::string> changes;
  // The slot refers to `changes`, so the connection is cut at the end of the test while that
  // vector still exists.
  Signals::Connection connection = HttpCookieProtocol::cookieStorageChanged().connect(
      [&changes](const std::string& url) { changes.push_back(url); });

  EXPECT_TRUE(HttpCookieProtocol::storeCookies("https://api.zorvat.com/x", "a=1; b=2", false));
  EXPECT_EQ(header("https://api.zorvat.com/"), "a=1; b=2");
  EXPECT_EQ(header("http://v2.api.zorvat.com/deep/path"), "a=1; b=2");
  EXPECT_EQ(header("https://www.zorvat.com/"), "");
  // Two pairs went in but the change is announced once for the call, with the URL as the caller
  // wrote it.
  EXPECT_EQ(changes, std::vector<std::string>{"https://api.zorvat.com/x"});

  // A pair the store cannot read fails the call; the others still go in.
  ScopedInt rate(DFInt::UnifiedCookieProtocolAnalyticsHundredthsPercentage, 10000);
  auto capture = PointsCapture::install();
  // The 4100 characters of `big` are what the store refuses. The failure point names that pair
  // alone, and `c`, which comes before it, is kept.
  EXPECT_FALSE(HttpCookieProtocol::storeCookies("https://www.zorvat.com/",
                                                "c=3; big=" + std::string(4100, 'x'), false));
  const auto points = capture->points("CookieProtocol");
  PointsCapture::uninstall();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].record.get<std::string>("eventName"), "setCookieFailed");
  EXPECT_EQ(points[0].record.get<std::string>("cookieName"), "big");
  // The URL's cookie domain leaves out "www.": the whole base domain.
  EXPECT_EQ(header("https://zorvat.com/"), "c=3");
  // The host sees its own cookies and the base domain's. All have the same path, so the older `a`
  // and `b` come before `c`.
  EXPECT_EQ(header("https://api.zorvat.com/"), "a=1; b=2; c=3");

  // Replacing all with no text leaves nothing.
  changes.clear();
  EXPECT_TRUE(HttpCookieProtocol::storeCookies("https://www.zorvat.com/", "", true));
  EXPECT_EQ(PlatformCookieStore::instance().size(), 0u);
  // Clearing the store is itself announced, though no new cookie followed.
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(HttpCookieProtocol::storeCookies("https://www.zorvat.com/", "n=1", true));
  EXPECT_EQ(HttpCookieProtocol::getAllCookies(), "n=1");

  // Without the flag no change is announced.
  ScopedFlag signalOff(DFFlag::EnableHttpCookieStorageChangedSignal, false);
  changes.clear();
  EXPECT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "m=1"));
  EXPECT_TRUE(changes.empty());
  connection.disconnect();
}

TEST_F(HttpCookieProtocolTest, DeletingNamedAuthAndAllCookies) {
  ScopedFlag signalOn(DFFlag::EnableHttpCookieStorageChangedSignal, true);
  std::vector<std::string> changes;
  Signals::Connection connection = HttpCookieProtocol::cookieStorageChanged().connect(
      [&changes](const std::string& url) { changes.push_back(url); });
  // Sets up two auth cookies and one ordinary cookie on the base domain; `keep` shows later that
  // the auth deletion leaves others alone.
  ASSERT_TRUE(HttpCookieProtocol::storeCookies("https://www.zorvat.com/",
                                               ".ZVTID=1; .ZORVASECURITY=2; keep=3", false));
  changes.clear();
  // An empty list of names is refused, unlike a name that matches no cookie. It also announces
  // nothing: the single change checked below comes from deleteAuthCookies.
  EXPECT_FALSE(HttpCookieProtocol::deleteCookies("https://www.zorvat.com/", {}));
  // .ZVTIDCHECK is not there: nothing to do still counts as success.
  EXPECT_TRUE(HttpCookieProtocol::deleteAuthCookies());
  EXPECT_EQ(HttpCookieProtocol::getAllCookies(), "keep=3");
  // One announcement for the whole group, not one for each name, and it carries the base URL,
  // which has no slash at its end.
  EXPECT_EQ(changes, std::vector<std::string>{"https://www.zorvat.com"});
  // Returns the store's result code instead of a bool, so here "already gone" can be told from
  // "deleted".
  EXPECT_EQ(HttpCookieProtocol::deletePlatformAuthCookie("https://www.zorvat.com/"),
            PlatformCookieStore::kNothingToDo);
  // `absent` does not spoil the result, and `keep` is still deleted along with it.
  EXPECT_TRUE(HttpCookieProtocol::deleteCookies("https://www.zorvat.com/", {"keep", "absent"}));
  EXPECT_EQ(HttpCookieProtocol::getAllCookies(), "");

  ASSERT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "x=1"));
  changes.clear();
  EXPECT_TRUE(HttpCookieProtocol::deleteAllCookies());
  EXPECT_EQ(HttpCookieProtocol::getAllCookies(), "");
  EXPECT_EQ(changes, std::vector<std::string>{"https://www.zorvat.com"});
  connection.disconnect();
}

// --- Reading -------------------------------------------------------------------------

TEST_F(HttpCookieProtocolTest, CookieLinesKeepEachCookiesOwnDomainPathExpiryAndSecure) {
  // Read before the cookie is set, so that `now` + 3600 is a true lower bound for its expiry.
  const int64_t now = Time::nowUnixSeconds();
  ASSERT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/games/x",
                                            "a=1; Path=/games; Max-Age=3600"));
  ASSERT_TRUE(
      HttpCookieProtocol::setCookie("https://www.zorvat.com/", ".ZVTID=abc; Domain=zorvat.com"));
  ASSERT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "pref=_|WARNING; Secure"));
  ASSERT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "own=1; HttpOnly"));

  const std::string lines = HttpCookieProtocol::getNetscapeCookies("https://www.zorvat.com/games/");
  std::vector<std::string> split;
  // Cuts the text at each "; ". At the last piece `end` is npos, which substr takes as "to the end
  // of the text", and the loop stops after adding it.
  for (size_t start = 0;;) {
    const size_t end = lines.find("; ", start);
    split.push_back(lines.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // Fatal, because the checks below index four pieces. The order is fixed: `a` has the longer path
  // "/games", and the other three share "/" and follow in the order they were set.
  ASSERT_EQ(split.size(), 4u) << lines;
  // The Max-Age turned into an expiry a moment after `now`.
  const Cookie::Ptr a = Cookie::fromNetscapeString(split[0]);
  EXPECT_EQ(a->name, "a");
  EXPECT_GE(a->expiry, now + 3600);
  // Leaves ten seconds for a slow run between reading the clock and setting the cookie.
  EXPECT_LE(a->expiry, now + 3610);
  // Built from the expiry just parsed, because the exact second cannot be known in advance; its
  // range was checked above.
  EXPECT_EQ(split[0],
            "www.zorvat.com\tFALSE\t/games\tFALSE\t" + std::to_string(a->expiry) + "\ta\t1");
  // A session cookie and a value with the warning marker are HTTP-only
  // whatever their Set-Cookie said; a cookie set HTTP-only stays so.
  EXPECT_EQ(split[1], "#HttpOnly_.zorvat.com\tTRUE\t/\tFALSE\t0\t.ZVTID\tabc");
  EXPECT_EQ(split[2], "#HttpOnly_www.zorvat.com\tFALSE\t/\tTRUE\t0\tpref\t_|WARNING");
  EXPECT_EQ(split[3], "#HttpOnly_www.zorvat.com\tFALSE\t/\tFALSE\t0\town\t1");
  EXPECT_TRUE(Http::isAuthCookie(".ZVTID", "abc"));

  // Over plain HTTP the Secure cookie stays behind, as the transport would
  // keep it.
  const std::string plain = HttpCookieProtocol::getNetscapeCookies("http://www.zorvat.com/games/");
  EXPECT_EQ(plain.find("pref"), std::string::npos) << plain;
  // The pair form drops `pref` too and keeps the same order as the lines.
  EXPECT_EQ(HttpCookieProtocol::getCookies("http://www.zorvat.com/games/"),
            "a=1; .ZVTID=abc; own=1");
}

TEST_F(HttpCookieProtocolTest, AnUnreadableUrlIsLoggedInItsLogForm) {
  LogCapture log;
  ScopedChannel error(FLog::Error, 6, 6);
  // The space in the path is what makes the URL unreadable; the query holds the word that must not
  // reach the log.
  EXPECT_EQ(HttpCookieProtocol::getNetscapeCookies("https://www.zorvat.com/a b?token=SECRET"), "");
  EXPECT_FALSE(HttpCookieProtocol::setCookie("https://www.zorvat.com/a b?token=SECRET", "a=1"));
  // One line for the read and one for the write.
  EXPECT_EQ(log.count("NSURL creation failed on url: "), 2u);
  for (const std::string& line : log.all()) EXPECT_EQ(line.find("SECRET"), std::string::npos);
  EXPECT_EQ(PlatformCookieStore::instance().size(), 0u);
}

// --- Conversions -----------------------------------------------------------------------

TEST_F(HttpCookieProtocolTest, TransportLinesBecomeSetCookieValues) {
  struct Case {
    const char* line;
    const char* value;
  };
  // Blanks around the line are trimmed, fields after the seventh are ignored, and a line with too
  // few fields gives an empty value. The domain "unknown" and an expiry of 0 are left out, so
  // "unknown\tFALSE\t/p\tFALSE\t0\tn\tx" becomes "n=x; path=/p". An empty path is still written,
  // as "path=".
  const Case cases[] = {
      {"#HttpOnly_.example.test\tTRUE\t/\tTRUE\t1792567680\tn\tx",
       "n=x; domain=.example.test; path=/; expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly; "
       "Secure"},
      {"unknown\tFALSE\t/p\tFALSE\t0\tn\tx", "n=x; path=/p"},
      {" \t.a.test\tTRUE\t\tFALSE\t\tn\r\n", "n=; domain=.a.test; path="},
      {"a.test\tFALSE\t/\tfalse\t1792567680\tn\tv\textra",
       "n=v; domain=a.test; path=/; expires=Wed, 21 Oct 2026 07:28:00 GMT"},
      // An expiry that is no number is left out, not read as 1970.
      {"a.test\tFALSE\t/\tFALSE\tsoon\tn\tv", "n=v; domain=a.test; path=/"},
      {"a.test\tFALSE\t/\tFALSE\t0", ""},
      {"#HttpOnly_", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(HttpCookieProtocol::netscapeToSetCookie(c.line), c.value);
  }

  // What a transport line says survives the trip through Set-Cookie.
  const std::string line = "#HttpOnly_.example.test\tTRUE\t/dir\tTRUE\t1792567680\tn\tx";
  const Cookie::Ptr before = Cookie::fromNetscapeString(line);
  // The fixed current time, 1700000000, lies before the expiry 1792567680, so the cookie is still
  // alive when parsed, whenever the test runs. The URL's host lies inside .example.test, so the
  // Domain attribute fits it.
  const auto [name, after] = Cookie::fromSetCookieHeader(
      HttpCookieProtocol::netscapeToSetCookie(line), "https://www.example.test/dir/", 1700000000);
  ASSERT_NE(after, nullptr);
  // Compares the text forms, which covers all seven fields and the HTTP-only prefix at once.
  EXPECT_EQ(Cookie::toNetscapeString(*after), Cookie::toNetscapeString(*before));
}

TEST_F(HttpCookieProtocolTest, TheStoreGetsUrlsWithoutQueryOrFragment) {
  struct Case {
    const char* url;
    const char* stripped;
  };
  const Case cases[] = {
      {"https://www.zorvat.com/a/b?x=1#f", "https://www.zorvat.com/a/b"},
      {"http://WWW.Zorvat.com:8080/?q", "http://www.zorvat.com:8080/"},
      {"wss://www.zorvat.com/socket#top", "wss://www.zorvat.com/socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HttpCookieProtocol::stripQueryAndFragment(c.url), c.stripped);
  }
}

// --- Refusals --------------------------------------------------------------------------

TEST_F(HttpCookieProtocolTest, OnlyTheBaseDomainAndItsSubdomainsAreAllowed) {
  struct Case {
    const char* base;
    const char* domain;
    bool allowed;
  };
  // A domain passes when it equals the base, ignoring case, or ends with a dot and the base.
  // "evilzorvat.com" ends with "zorvat.com", but the character before it is "l" and not a dot. An
  // empty text on either side refuses.
  const Case cases[] = {
      {"zorvat.com", "zorvat.com", true},
      {"zorvat.com", "api.zorvat.com", true},
      {"zorvat.com", "API.Zorvat.COM", true},
      {"zorvat.com", "evilzorvat.com", false},
      {"zorvat.com", "zorvat.com.evil.test", false},
      {"zorvat.com", "zorvat.co", false},
      {"", "zorvat.com", false},
      {"zorvat.com", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " / " + c.domain);
    EXPECT_EQ(HttpCookieProtocol::isDomainAllowed(c.base, c.domain, "Getting"), c.allowed);
  }
}

TEST_F(HttpCookieProtocolTest, EveryOperationRefusesAUrlOutsideTheBaseDomain) {
  const std::string outside = "https://www.example.test/path";
  // Stored first so that the end of the test can show that no refused call touched it.
  ASSERT_TRUE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "inside=1"));
  // `word` is the verb expected in the log line. `run` gives true when the operation got through;
  // for the two getters that means they returned some text.
  struct Case {
    const char* word;
    std::function<bool()> run;
  };
  // Storing asks to replace all, and deleting names the cookie that exists. Had either acted
  // before checking the domain, `inside` would be gone at the end.
  const Case cases[] = {
      {"SettingCookie", [&] { return HttpCookieProtocol::setCookie(outside, "a=1"); }},
      {"Setting", [&] { return HttpCookieProtocol::storeCookies(outside, "a=1", true); }},
      {"Getting", [&] { return !HttpCookieProtocol::getCookies(outside).empty(); }},
      {"Getting", [&] { return !HttpCookieProtocol::getNetscapeCookies(outside).empty(); }},
      {"Saving", [&] { return HttpCookieProtocol::deleteCookies(outside, {"inside"}); }},
  };
  ScopedChannel channel(FLog::HttpCookieProtocol, 6, 6);
  ScopedInt rate(DFInt::UnifiedCookieProtocolAnalyticsHundredthsPercentage, 10000);
  auto capture = PointsCapture::install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // A fresh capture for each case, as "Getting" occurs twice and each getter must log its own
    // line.
    LogCapture log;
    EXPECT_FALSE(c.run());
    EXPECT_EQ(log.count(std::string("[FLog::HttpCookieProtocol] ") + c.word +
                        " cookies from 'example.test' in 'zorvat.com' is prohibited"),
              1u);
  }
  // A refusal sends nothing and changes nothing.
  EXPECT_TRUE(capture->points().empty());
  PointsCapture::uninstall();
  EXPECT_EQ(HttpCookieProtocol::getAllCookies(), "inside=1");

  // Without a base URL nothing is inside.
  Http::testing::ScopedBaseUrl none("");
  EXPECT_FALSE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "a=1"));
}

// --- The failure point -----------------------------------------------------------------

TEST_F(HttpCookieProtocolTest, AFailureIsLoggedAndSentAsASampledPoint) {
  // `failed` is what reportFailure must return and `sent` whether a point goes out. They differ at
  // the default rate, where a failure is logged and reported but not sent.
  struct Case {
    const char* name;
    int32_t result;
    int rate;
    bool withError;
    bool failed;
    bool sent;
  };
  // Two results pass, kNothingToDo and kDone. The value 7 shows that a result without a name
  // counts as a failure too.
  const Case cases[] = {
      {"nothing to do", PlatformCookieStore::kNothingToDo, 10000, true, false, false},
      {"done", PlatformCookieStore::kDone, 10000, true, false, false},
      {"unreadable", PlatformCookieStore::kUnreadable, 10000, true, true, true},
      {"another value", 7, 10000, true, true, true},
      {"without an error record", 0, 10000, false, true, true},
      // The default rate sends nothing.
      {"default rate", PlatformCookieStore::kUnreadable, 0, true, true, false},
  };
  ScopedChannel channel(FLog::HttpCookieProtocol, 6, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedInt rate(DFInt::UnifiedCookieProtocolAnalyticsHundredthsPercentage, c.rate);
    LogCapture log;
    auto capture = PointsCapture::install();
    HttpCookieProtocol::ErrorInfo error;
    // A zero code and an empty message still make an error record: whether one is passed decides
    // the form of the log line and the point, not what it holds.
    error.errorCode = 0;
    EXPECT_EQ(HttpCookieProtocol::reportFailure(c.result, "deleteCookieFailed",
                                                c.withError ? &error : nullptr, "sid"),
              c.failed);
    const auto points = capture->points();
    PointsCapture::uninstall();
    if (!c.failed) {
      EXPECT_TRUE(log.all().empty());
    } else if (c.withError) {
      EXPECT_EQ(log.count("[FLog::HttpCookieProtocol] Fail to deleteCookieFailed cookie 'sid' "
                          "with error ''"),
                1u);
    } else {
      EXPECT_EQ(log.count("[FLog::HttpCookieProtocol] Fail to deleteCookieFailed cookie 'sid'"),
                1u);
      // The text counted above also begins the longer form with an error, so this is the check
      // that tells the two apart.
      EXPECT_EQ(log.count("with error"), 0u);
    }
    ASSERT_EQ(points.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(points[0].measurement, "CookieProtocol");
    // The point carries the rate it was sampled at.
    EXPECT_EQ(points[0].throttle, c.rate);
    const auto& record = points[0].record;
    EXPECT_EQ(record.get<std::string>("eventName"), "deleteCookieFailed");
    EXPECT_EQ(record.get<std::string>("cookieName"), "sid");
    // Without an error record the two fields are missing altogether, not present and empty.
    EXPECT_EQ(record.field("errorCode") != nullptr, c.withError);
    EXPECT_EQ(record.field("errorMsg") != nullptr, c.withError);
    if (c.withError) {
      // The code travels as text, not as a number.
      EXPECT_EQ(record.get<std::string>("errorCode"), "0");
      EXPECT_EQ(record.get<std::string>("errorMsg"), "");
    }
  }

  // With the default level and rate a failing store leaves no trace.
  LogCapture log;
  // The loop's ScopedInt has ended by now, so the flag is back at its default rate.
  auto capture = PointsCapture::install();
  {
    // Covers the louder level set for the loop, for this one call.
    ScopedChannel quiet(FLog::HttpCookieProtocol, 0, 0);
    EXPECT_FALSE(HttpCookieProtocol::setCookie("https://www.zorvat.com/", "unreadable"));
  }
  EXPECT_TRUE(capture->points().empty());
  PointsCapture::uninstall();
  // Counts by the channel's bare name, so any line from it would show, whatever its wording.
  EXPECT_EQ(log.count("HttpCookieProtocol"), 0u);
}

}  // namespace
}  // namespace ZVT
