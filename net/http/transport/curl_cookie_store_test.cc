// The cookie store of the transfer library, through the real libcurl: which
// cookies go to which URL, the scope cookies are written with, the auth
// cookie made secure, the share per context, and a round trip through a
// transfer that sets cookies.
#include "net/http/transport/curl_cookie_store.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/time.h"
#include "net/http/transport/curl_share_registry.h"
#include "testsupport/peers.h"

namespace ZVT {
namespace {

const platform::CurlLibrary& lib() { return curlLibrary(); }

// Adds a line to the context's store as the library would keep it.
void addLine(HttpContext context, const std::string& line) {
  const std::shared_ptr<CURL> easy = newCurl(context);
  ASSERT_EQ(lib().easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str()), CURLE_OK);
}

std::string storeOf(HttpContext context) {
  std::string out;
  getCurlCookies(out, context);
  return out;
}

TEST(CurlCookieLine, ParsesExactlySevenFields) {
  const auto cookie =
      Cookie::fromNetscapeString("#HttpOnly_.Example.test\tTRUE\t/api\tTRUE\t17\tn\tv=1");
  ASSERT_FALSE(cookie->name.empty());
  EXPECT_TRUE(cookie->httpOnly);
  EXPECT_EQ(cookie->domain, "example.test");
  EXPECT_FALSE(cookie->hostOnly);
  EXPECT_EQ(cookie->path, "/api");
  EXPECT_TRUE(cookie->secure);
  EXPECT_EQ(cookie->expiry, 17);
  EXPECT_EQ(cookie->name, "n");
  EXPECT_EQ(cookie->value, "v=1");
  EXPECT_EQ(Cookie::toNetscapeString(*cookie),
            "#HttpOnly_.example.test\tTRUE\t/api\tTRUE\t17\tn\tv=1");
  const auto empty = Cookie::fromNetscapeString("host\tFALSE\t\tFALSE\t0\tn\t");
  ASSERT_FALSE(empty->name.empty());
  EXPECT_FALSE(empty->httpOnly);
  EXPECT_TRUE(empty->hostOnly);
  EXPECT_EQ(empty->path, "/");
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(Cookie::toNetscapeString(*empty), "host\tFALSE\t/\tFALSE\t0\tn\t");

  for (const char* bad : {"host\tFALSE\t/\tFALSE\t0\tn", "host\tFALSE\t/\tFALSE\t0\tn\tv\textra",
                          "host\ttrue\t/\tFALSE\t0\tn\tv", "host\tFALSE\t/\tyes\t0\tn\tv",
                          "host\tFALSE\t/\tFALSE\t-1\tn\tv", "host\tFALSE\t/\tFALSE\t1x\tn\tv",
                          "host\tFALSE\t/\tFALSE\t\tn\tv", ""})
    EXPECT_TRUE(Cookie::fromNetscapeString(bad)->name.empty()) << bad;
}

// A line of the store as a cookie goes where section 5.4 sends it: domain,
// host-only, path with its segment boundary, secure and expiry.
TEST(CurlCookieLine, MatchesBySection54) {
  const int64_t now = 1'000'000;
  struct Case {
    const char* line;
    const char* url;
    bool sent;
  };
  const Case cases[] = {
      // A leading dot and subdomains: the domain and hosts under it, at a
      // label boundary.
      {".d.test\tTRUE\t/\tFALSE\t0\tn\tv", "http://a.d.test/", true},
      {".d.test\tTRUE\t/\tFALSE\t0\tn\tv", "http://d.test/", true},
      {".d.test\tTRUE\t/\tFALSE\t0\tn\tv", "http://ad.test/", false},
      {".D.test\tTRUE\t/\tFALSE\t0\tn\tv", "http://x.a.D.TEST:8080/", true},
      // Host-only: the host alone.
      {"d.test\tFALSE\t/\tFALSE\t0\tn\tv", "http://d.test/", true},
      {"d.test\tFALSE\t/\tFALSE\t0\tn\tv", "http://a.d.test/", false},
      // An address is matched whole.
      {".0.0.1\tTRUE\t/\tFALSE\t0\tn\tv", "http://127.0.0.1/", false},
      {"127.0.0.1\tFALSE\t/\tFALSE\t0\tn\tv", "http://127.0.0.1:99/", true},
      // Paths.
      {"d.test\tFALSE\t/api\tFALSE\t0\tn\tv", "http://d.test/api", true},
      {"d.test\tFALSE\t/api\tFALSE\t0\tn\tv", "http://d.test/api/v1?x=/", true},
      {"d.test\tFALSE\t/api\tFALSE\t0\tn\tv", "http://d.test/apix", false},
      {"d.test\tFALSE\t/api\tFALSE\t0\tn\tv", "http://d.test/ap", false},
      {"d.test\tFALSE\t/api\tFALSE\t0\tn\tv", "http://d.test/API", false},
      {"d.test\tFALSE\t/api/\tFALSE\t0\tn\tv", "http://d.test/api/x", true},
      {"d.test\tFALSE\t/api/\tFALSE\t0\tn\tv", "http://d.test/api", false},
      {"d.test\tFALSE\t/\tFALSE\t0\tn\tv", "http://d.test", true},
      // Secure cookies need https or wss.
      {"d.test\tFALSE\t/\tTRUE\t0\tn\tv", "http://d.test/", false},
      {"d.test\tFALSE\t/\tTRUE\t0\tn\tv", "ws://d.test/", false},
      {"d.test\tFALSE\t/\tTRUE\t0\tn\tv", "https://d.test/", true},
      {"d.test\tFALSE\t/\tTRUE\t0\tn\tv", "wss://d.test/", true},
      // Expiry: 0 is a session cookie; a time not after now is gone.
      {"d.test\tFALSE\t/\tFALSE\t1000001\tn\tv", "http://d.test/", true},
      {"d.test\tFALSE\t/\tFALSE\t1000000\tn\tv", "http://d.test/", false},
      {"d.test\tFALSE\t/\tFALSE\t5\tn\tv", "http://d.test/", false},
  };
  for (const Case& c : cases) {
    const auto cookie = Cookie::fromNetscapeString(c.line);
    ASSERT_FALSE(cookie->name.empty()) << c.line;
    EXPECT_EQ(cookie->matches(c.url, now), c.sent) << c.line << " to " << c.url;
  }
}

// The header of a URL from what the library stores, with scheme, port and
// ordering as a request sees them.
TEST(CurlCookieStore, HeaderSelectsTheStoredCookiesOfAUrl) {
  const HttpContext context = 9101;
  const int64_t past = Time::nowUnixSeconds() - 3600;
  const int64_t future = Time::nowUnixSeconds() + 3600;
  addLine(context, ".d.test\tTRUE\t/\tFALSE\t0\twide\t1");
  addLine(context, "api.d.test\tFALSE\t/api\tFALSE\t0\tapi\t2");
  addLine(context, "api.d.test\tFALSE\t/api/v1\tFALSE\t" + std::to_string(future) + "\tdeep\t3");
  addLine(context, "#HttpOnly_api.d.test\tFALSE\t/\tTRUE\t0\tsafe\t4");
  addLine(context, "api.d.test\tFALSE\t/\tFALSE\t" + std::to_string(past) + "\tgone\t5");

  EXPECT_EQ(getCurlCookieHeader("https://api.d.test:8443/api/v1/users?x=1", context),
            "deep=3; api=2; wide=1; safe=4");
  EXPECT_EQ(getCurlCookieHeader("http://api.d.test/api/v1", context), "deep=3; api=2; wide=1");
  EXPECT_EQ(getCurlCookieHeader("ws://api.d.test/apix", context), "wide=1");
  EXPECT_EQ(getCurlCookieHeader("wss://API.d.test/", context), "wide=1; safe=4");
  EXPECT_EQ(getCurlCookieHeader("https://d.test/api", context), "wide=1");
  EXPECT_EQ(getCurlCookieHeader("https://other.test/", context), "");
  EXPECT_EQ(getCurlCookieHeader("ftp://api.d.test/api", context), "");
  EXPECT_EQ(getCurlCookieHeader("not a url", context), "");
  // The listing leaves out the expired cookie too.
  EXPECT_EQ(storeOf(context).find("gone"), std::string::npos) << storeOf(context);
}

TEST(CurlCookieStore, ContextsNeverShareCookies) {
  EXPECT_EQ(getCurlShare(9201), getCurlShare(9201));
  EXPECT_NE(getCurlShare(9201), getCurlShare(9202));
  ASSERT_TRUE(setCurlCookies(".d.test", "a=1", false, 9201));
  EXPECT_EQ(getCurlCookieHeader("http://d.test/", 9201), "a=1");
  EXPECT_EQ(getCurlCookieHeader("http://d.test/", 9202), "");
  EXPECT_EQ(storeOf(9202), "");
}

// A bare host keeps the cookies to that host; a leading dot shares them
// with the subdomains. HTTP-only session cookies for every path; the auth
// cookies are secure.
TEST(CurlCookieStore, SetWritesHostOnlyForAHostAndSubdomainsForADomain) {
  const HttpContext context = 9301;
  ASSERT_TRUE(setCurlCookies("API.d.test", "a=1; .ZORVASECURITY=token", false, context));
  ASSERT_TRUE(setCurlCookies(".d.test", "b=2", false, context));
  const std::string store = storeOf(context);
  EXPECT_NE(store.find("#HttpOnly_api.d.test\tFALSE\t/\tFALSE\t0\ta\t1"), std::string::npos)
      << store;
  EXPECT_NE(store.find("#HttpOnly_api.d.test\tFALSE\t/\tTRUE\t0\t.ZORVASECURITY\ttoken"),
            std::string::npos)
      << store;
  EXPECT_NE(store.find("#HttpOnly_.d.test\tTRUE\t/\tFALSE\t0\tb\t2"), std::string::npos) << store;

  EXPECT_EQ(getCurlCookieHeader("https://api.d.test/x", context), "a=1; .ZORVASECURITY=token; b=2");
  EXPECT_EQ(getCurlCookieHeader("http://api.d.test/x", context), "a=1; b=2");
  EXPECT_EQ(getCurlCookieHeader("https://x.api.d.test/", context), "b=2");
  EXPECT_EQ(getCurlCookieHeader("https://other.d.test/", context), "b=2");

  // The whole scope given: a path, and every cookie secure.
  CurlCookieScope scope;
  scope.domain = "api.d.test";
  scope.path = "/api";
  scope.secure = true;
  ASSERT_TRUE(setCurlCookies(scope, "c=3", false, context));
  EXPECT_EQ(getCurlCookieHeader("https://api.d.test/api/v1", context),
            "c=3; a=1; .ZORVASECURITY=token; b=2");
  EXPECT_EQ(getCurlCookieHeader("http://api.d.test/api/v1", context), "a=1; b=2");
  EXPECT_EQ(getCurlCookieHeader("https://api.d.test/apix", context),
            "a=1; .ZORVASECURITY=token; b=2");
}

TEST(CurlCookieStore, SetRefusesWhatWouldBreakALineOfTheStore) {
  const HttpContext context = 9401;
  // The store is the process's: start from an empty one on a repeated run.
  setCurlCookies("", "", true, context);
  EXPECT_FALSE(setCurlCookies("", "a=1", false, context));
  EXPECT_FALSE(setCurlCookies("d.test", "", false, context));
  for (const char* domain : {"d.test\tTRUE", "d .test", "d.test/x", "d.test:80", "d..test",
                             "d.test.", "..d.test", ".", "d.test\n", "[::1"})
    EXPECT_FALSE(setCurlCookies(domain, "a=1", false, context)) << domain;
  EXPECT_EQ(storeOf(context), "");
  CurlCookieScope scope;
  scope.domain = "d.test";
  scope.path = "api";
  EXPECT_FALSE(setCurlCookies(scope, "a=1", false, context));

  // Pairs with a control character are left out, the others written.
  EXPECT_TRUE(setCurlCookies("d.test", "a=1; b=x\ty; c\r=2; d=4", false, context));
  EXPECT_EQ(getCurlCookieHeader("http://d.test/", context), "a=1; d=4");
  const std::string store = storeOf(context);
  EXPECT_EQ(store.find("\tb\t"), std::string::npos) << store;
  EXPECT_EQ(store.find("c\r"), std::string::npos) << store;

  // An address keeps its cookies to itself, even when given as a domain.
  EXPECT_TRUE(setCurlCookies(".127.0.0.1", "e=5", false, context));
  EXPECT_NE(storeOf(context).find("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\te\t5"),
            std::string::npos);
  EXPECT_TRUE(setCurlCookies("[::1]", "f=6", false, context));
  EXPECT_EQ(getCurlCookieHeader("http://[::1]:8080/", context), "f=6");
}

TEST(CurlCookieStore, ClearAllEmptiesTheStore) {
  const HttpContext context = 9501;
  ASSERT_TRUE(setCurlCookies("d.test", "a=1; b=2", false, context));
  ASSERT_NE(storeOf(context), "");
  // An empty text: emptied, nothing added.
  EXPECT_TRUE(setCurlCookies("d.test", "", true, context));
  EXPECT_EQ(storeOf(context), "");
  ASSERT_TRUE(setCurlCookies("d.test", "a=1", false, context));
  EXPECT_TRUE(setCurlCookies("e.test", "c=3", true, context));
  EXPECT_EQ(storeOf(context), "#HttpOnly_e.test\tFALSE\t/\tFALSE\t0\tc\t3");
}

// The auth cookie stored as not secure is rewritten secure when a transfer
// is prepared; a second preparation finds nothing to rewrite.
TEST(CurlCookieStore, AuthCookieIsMadeSecureOnce) {
  const HttpContext context = 9601;
  const std::string future = std::to_string(Time::nowUnixSeconds() + 3600);
  const std::string past = std::to_string(Time::nowUnixSeconds() - 3600);
  addLine(context, "#HttpOnly_.d.test\tTRUE\t/\tFALSE\t0\t.ZORVASECURITY\ttoken");
  // Stored for one host and with an expiry: still made secure, its scope
  // and expiry kept.
  addLine(context, "api.e.test\tFALSE\t/x\tFALSE\t" + future + "\t.ZORVASECURITY\tother");
  addLine(context, "d.test\tFALSE\t/\tFALSE\t0\tplain\tp");
  const std::shared_ptr<CURL> easy = newCurl(context);
  ASSERT_EQ(getCurlCookieHeader("http://a.d.test/", context), ".ZORVASECURITY=token");

  EXPECT_TRUE(secureAuthCookieOnHandle(easy.get()));
  const std::string store = storeOf(context);
  EXPECT_NE(store.find("#HttpOnly_.d.test\tTRUE\t/\tTRUE\t0\t.ZORVASECURITY\ttoken"),
            std::string::npos)
      << store;
  EXPECT_NE(store.find("api.e.test\tFALSE\t/x\tTRUE\t" + future + "\t.ZORVASECURITY\tother"),
            std::string::npos)
      << store;
  EXPECT_EQ(store.find("\tFALSE\t0\t.ZORVASECURITY"), std::string::npos) << store;
  EXPECT_EQ(getCurlCookieHeader("http://a.d.test/", context), "");
  EXPECT_EQ(getCurlCookieHeader("http://d.test/", context), "plain=p");
  EXPECT_EQ(getCurlCookieHeader("https://d.test/", context), ".ZORVASECURITY=token; plain=p");
  EXPECT_FALSE(secureAuthCookieOnHandle(easy.get()));

  // An expired auth cookie is not brought back as a session cookie.
  const HttpContext expired = 9602;
  addLine(expired, ".d.test\tTRUE\t/\tFALSE\t" + past + "\t.ZORVASECURITY\told");
  const std::shared_ptr<CURL> other = newCurl(expired);
  EXPECT_FALSE(secureAuthCookieOnHandle(other.get()));
  EXPECT_EQ(getCurlCookieHeader("https://d.test/", expired), "");

  // A handle without a cookie engine has nothing to rewrite.
  CURL* bare = lib().easy_init();
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(secureAuthCookieOnHandle(bare));
  lib().easy_cleanup(bare);
}

// Platform cookies of a URL are kept to its host in context 0, all secure
// when they came over TLS.
TEST(CurlCookieStore, PlatformCookiesAreKeptToTheUrlsHost) {
  ASSERT_TRUE(setCurlCookies("", "", true, 0));
  std::vector<std::string> asked;
  const PlatformCookieSource source = [&asked](StringSlice url) {
    asked.push_back(url.toString());
    return std::string("a=1; .ZORVASECURITY=token");
  };
  syncPlatformCookiesToCurl("https://api.d.test:8443/p?q=1", source);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "https://api.d.test:8443/p?q=1");
  EXPECT_EQ(getCurlCookieHeader("https://api.d.test/other", 0), "a=1; .ZORVASECURITY=token");
  EXPECT_EQ(getCurlCookieHeader("http://api.d.test/", 0), "");
  EXPECT_EQ(getCurlCookieHeader("https://d.test/", 0), "");
  EXPECT_EQ(getCurlCookieHeader("https://web.d.test/", 0), "");

  // Over plain HTTP the platform's cookies are not secure, the auth cookie
  // still is.
  syncPlatformCookiesToCurl("http://www.e.test/", source);
  EXPECT_EQ(getCurlCookieHeader("http://www.e.test/", 0), "a=1");
  EXPECT_EQ(getCurlCookieHeader("http://e.test/", 0), "");

  // Nothing is asked for a URL that carries no cookies, and an empty
  // answer writes nothing.
  syncPlatformCookiesToCurl("ftp://api.d.test/", source);
  syncPlatformCookiesToCurl("nonsense", source);
  EXPECT_EQ(asked.size(), 2u);
  syncPlatformCookiesToCurl("https://f.test/", [](StringSlice) { return std::string(); });
  syncPlatformCookiesToCurl("https://f.test/", PlatformCookieSource());
  EXPECT_EQ(getCurlCookieHeader("https://f.test/", 0), "");
  // This platform's bridge has no cookies to give.
  syncPlatformCookiesToCurl("https://f.test/");
  EXPECT_EQ(getCurlCookieHeader("https://f.test/", 0), "");
  ASSERT_TRUE(setCurlCookies("", "", true, 0));
}

TEST(CurlShareRegistry, ChecksLogAndThrowTheLibrarysCodes) {
  EXPECT_FALSE(checkCurlCode("op", CURLE_OK));
  EXPECT_TRUE(checkCurlCode("op", CURLE_COULDNT_CONNECT, false));
  try {
    checkCurlCode("CURLOPT_URL", CURLE_COULDNT_CONNECT);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "HttpRequestCurl curl error:7 op:CURLOPT_URL");
  }
  EXPECT_FALSE(checkCurlShareCode("op", CURLSHE_OK));
  EXPECT_THROW(checkCurlShareCode("CURLSHOPT_SHARE", CURLSHE_IN_USE), std::runtime_error);
  EXPECT_TRUE(checkCurlMultiCode("multi_remove", CURLM_BAD_EASY_HANDLE, false));
  EXPECT_THROW(checkCurlMultiCode("multi_add", CURLM_ADDED_ALREADY), std::runtime_error);
}

// Handles of one context on several threads at once: the library locks the
// shared store and the share's own record through the registry's guards.
TEST(CurlShareRegistry, ThreadsShareOneContextSafely) {
  const HttpContext context = 9701;
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, context, &failures] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
          setCurlCookies("d.test", name + "=v", false, context);
          if (getCurlCookieHeader("http://d.test/", context).find(name + "=v") == std::string::npos)
            failures.fetch_add(1);
        }
      } catch (...) {
        failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string header = getCurlCookieHeader("http://d.test/", context);
  EXPECT_EQ(static_cast<int>(std::count(header.begin(), header.end(), '=')), kThreads * kRounds);
}

// A registry that goes while a handle still uses one of its shares leaves
// that share and its guards, so the handle stays usable. In a process of
// its own, ended without the leak check: what is left is left on purpose.
TEST(CurlShareRegistryDeathTest, RegistryGoneWhileAHandleUsesItsShare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const platform::CurlLibrary& curl = curlLibrary();
        CURL* easy = curl.easy_init();
        {
          CurlShareRegistry registry;
          CURLSH* share = registry.getShare(3);
          if (registry.getShare(3) != share || registry.getShare(4) == share) std::_Exit(2);
          if (curl.easy_setopt(easy, CURLOPT_SHARE, share) != CURLE_OK) std::_Exit(3);
        }
        if (curl.easy_setopt(easy, CURLOPT_COOKIELIST, "d.test\tFALSE\t/\tFALSE\t0\ta\t1") !=
            CURLE_OK)
          std::_Exit(4);
        curl_slist* list = nullptr;
        if (curl.easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK || list == nullptr)
          std::_Exit(5);
        curl.slist_free_all(list);
        curl.easy_cleanup(easy);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Cookies that a peer sets in a transfer land in the context's store, come
// back in its cookie list, and go with the next transfer of the context.
TEST(CurlCookieStore, TransferCookiesRoundTripThroughTheStore) {
  using Http::testing::ScriptedAnswer;
  Http::testing::ScriptedPeer peer({ScriptedAnswer(200, "in")
                                        .header("Set-Cookie", "sid=abc; Path=/api; HttpOnly")
                                        .header("Set-Cookie", "theme=dark; Path=/"),
                                    ScriptedAnswer(200, "again")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  const HttpContext context = 9801;
  // The store is the process's: start from an empty one on a repeated run.
  setCurlCookies("", "", true, context);
  auto transfer = [&](const std::string& url) {
    const std::shared_ptr<CURL> easy = newCurl(context);
    CURL* c = easy.get();
    EXPECT_EQ(lib().easy_setopt(c, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(lib().easy_setopt(c, CURLOPT_COOKIEFILE, ""), CURLE_OK);
    EXPECT_EQ(lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);
    EXPECT_EQ(lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard), CURLE_OK);
    const CURLcode result = lib().easy_perform(c);
    EXPECT_EQ(result, CURLE_OK) << lib().easy_strerror(result);
  };
  transfer(peer.url("/api/login"));
  const std::string store = storeOf(context);
  EXPECT_NE(store.find("#HttpOnly_127.0.0.1\tFALSE\t/api\tFALSE\t0\tsid\tabc"), std::string::npos)
      << store;
  EXPECT_NE(store.find("127.0.0.1\tFALSE\t/\tFALSE\t0\ttheme\tdark"), std::string::npos) << store;
  EXPECT_EQ(getCurlCookieHeader(peer.url("/api/v1"), context), "sid=abc; theme=dark");
  EXPECT_EQ(getCurlCookieHeader(peer.url("/apix"), context), "theme=dark");

  transfer(peer.url("/api/v1"));
  ASSERT_TRUE(peer.waitForRequests(2, 10000));
  const std::vector<Http::testing::ScriptedRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].hasHeader("Cookie"));
  EXPECT_EQ(requests[1].header("Cookie"), "sid=abc; theme=dark");
}

}  // namespace
}  // namespace ZVT
