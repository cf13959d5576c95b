// The process's own stand-in for a platform cookie store: what a Set-Cookie
// value for a URL answers, which cookies a URL gets and in what order,
// deletion by name, its bound and its lock.
#include "net/cache/platform_cookie_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ZVT {
namespace {

// A fixed start, so that expiry is tested by moving the clock and not by waiting.
constexpr int64_t kStoreStart = 1700000000;
// Global because storeClock is a plain function and carries no state; atomic because the test with
// several threads reads it from all of them.
std::atomic<int64_t> gStoreNow{kStoreStart};
int64_t storeClock() { return gStoreNow.load(); }

class PlatformCookieStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock outlives each fixture, and some tests move it forward, so it is set back before
    // each one.
    gStoreNow = kStoreStart;
    store_.setClockForTesting(&storeClock);
  }
  // A store of the test's own and not instance(), so no cookie carries over from one test to the
  // next.
  PlatformCookieStore store_;
};

TEST_F(PlatformCookieStoreTest, ASetCookieValueIsReadAgainstItsUrl) {
  struct Case {
    const char* url;
    const char* value;
    PlatformCookieStore::Result result;
  };
  // The cases run in order against one store, and the checks after the loop rely on what the first
  // three leave there.
  const Case cases[] = {
      {"https://www.zorvat.com/a/page", "a=1", PlatformCookieStore::kDone},
      {"https://www.zorvat.com/", "site=2; Domain=zorvat.com", PlatformCookieStore::kDone},
      {"https://www.zorvat.com/", "safe=3; Secure", PlatformCookieStore::kDone},
      // Secure only from an encrypted URL.
      {"http://www.zorvat.com/", "plain=4; Secure", PlatformCookieStore::kUnreadable},
      // A Domain that is not the host or a parent of it.
      {"https://www.zorvat.com/", "foreign=5; Domain=example.test",
       PlatformCookieStore::kUnreadable},
      // A Domain that is a public suffix would reach every site under it.
      {"https://www.example.co.uk/", "wide=6; Domain=co.uk", PlatformCookieStore::kUnreadable},
      {"https://www.zorvat.com/", "no pair here", PlatformCookieStore::kUnreadable},
      {"https://www.zorvat.com/", "=nameless", PlatformCookieStore::kUnreadable},
      {"", "a=1", PlatformCookieStore::kUnreadable},
      {"not a url", "a=1", PlatformCookieStore::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.value);
    EXPECT_EQ(store_.setCookie(c.url, c.value), c.result);
  }
  // The three kDone cases; a refused value leaves nothing behind.
  EXPECT_EQ(store_.size(), 3u);
  // The default path of /a/page is /a.
  EXPECT_EQ(store_.cookieHeader("https://www.zorvat.com/a/b"), "a=1; site=2; safe=3");
  // /ab only starts with the same letters as /a and is not below it, so `a` stays out, and plain
  // HTTP keeps `safe` out.
  EXPECT_EQ(store_.cookieHeader("http://www.zorvat.com/ab"), "site=2");
  EXPECT_EQ(store_.cookieHeader("https://api.zorvat.com/a"), "site=2");
  // The stored domain stands at the front of this host name, and a domain matches only at the end.
  EXPECT_EQ(store_.cookieHeader("https://zorvat.com.example.test/"), "");
  EXPECT_EQ(store_.cookieHeader("https://www.other.co.uk/"), "");
}

TEST_F(PlatformCookieStoreTest, AUrlGetsItsCookiesLongerPathsAndOlderOnesFirst) {
  const std::string page = "https://www.zorvat.com/dir/page";
  ASSERT_EQ(store_.setCookie(page, "top=1; Path=/"), PlatformCookieStore::kDone);
  // The page itself lies outside /dir/sub; a cookie may still be set for a path that does not
  // cover the URL it came from.
  ASSERT_EQ(store_.setCookie(page, "deep=2; Path=/dir/sub"), PlatformCookieStore::kDone);
  ASSERT_EQ(store_.setCookie(page, "late=3; Path=/"), PlatformCookieStore::kDone);
  // With no Path attribute the cookie gets the page's directory, /dir.
  ASSERT_EQ(store_.setCookie(page, "dir=4"), PlatformCookieStore::kDone);
  // The path lengths are 8 for deep, 4 for dir and 1 for both top and late; between those two the
  // older, top, goes first.
  EXPECT_EQ(store_.cookieHeader("https://www.zorvat.com/dir/sub/x"),
            "deep=2; dir=4; top=1; late=3");

  // A replaced cookie keeps its place; an expired one removes its namesake.
  ASSERT_EQ(store_.setCookie(page, "top=5; Path=/"), PlatformCookieStore::kDone);
  // Already expired on arrival, so it is not stored but takes `late` out; the answer is kDone all
  // the same.
  ASSERT_EQ(store_.setCookie(page, "late=gone; Path=/; Max-Age=0"), PlatformCookieStore::kDone);
  EXPECT_EQ(store_.cookieHeader("https://www.zorvat.com/dir/x"), "dir=4; top=5");
  // The date lies before the test clock's time, so this removes `dir` just as Max-Age=0 removed
  // `late`.
  ASSERT_EQ(store_.setCookie(page, "dir=x; Expires=Thu, 01 Jan 2004 00:00:00 GMT"),
            PlatformCookieStore::kDone);
  EXPECT_EQ(store_.cookieHeader("https://www.zorvat.com/dir/x"), "top=5");

  // The same cookies as Cookie objects, copies the caller may change.
  std::vector<Cookie::Ptr> cookies = store_.cookiesFor("https://www.zorvat.com/dir/sub/");
  // Only deep and top are left by now, and both paths cover /dir/sub/.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0]->name, "deep");
  EXPECT_EQ(cookies[0]->path, "/dir/sub");
  // It was set without a Domain attribute.
  EXPECT_TRUE(cookies[0]->hostOnly);
  cookies[0]->value = "changed";
  EXPECT_EQ(store_.cookieHeader("https://www.zorvat.com/dir/sub/"), "deep=2; top=5");

  // A cookie with a Max-Age leaves once its time is up.
  ASSERT_EQ(store_.setCookie(page, "brief=1; Path=/; Max-Age=10"), PlatformCookieStore::kDone);
  // Age alone decides the order here, not path length: top comes before deep, and still counts as
  // the oldest although its value was replaced.
  EXPECT_EQ(store_.allCookiesHeader(), "top=5; deep=2; brief=1");
  // Exactly at the limit: a cookie with Max-Age=10 is already gone when 10 seconds have passed,
  // not one second later.
  gStoreNow = kStoreStart + 10;
  EXPECT_EQ(store_.allCookiesHeader(), "top=5; deep=2");
  // `deep` is still stored, but its path does not cover /dir/page.
  EXPECT_EQ(store_.cookieHeader(page), "top=5");
}

TEST_F(PlatformCookieStoreTest, DeletingByNameTakesTheFirstCookieTheUrlGets) {
  // The two `id` cookies of this host differ in path, so they are separate cookies and neither
  // replaces the other.
  ASSERT_EQ(store_.setCookie("https://www.zorvat.com/a/", "id=deep; Path=/a"),
            PlatformCookieStore::kDone);
  ASSERT_EQ(store_.setCookie("https://www.zorvat.com/", "id=top; Path=/"),
            PlatformCookieStore::kDone);
  ASSERT_EQ(store_.setCookie("https://other.zorvat.com/", "id=other"), PlatformCookieStore::kDone);
  // Takes the /a cookie, because the longer path comes first; the second call takes the one at /,
  // and the third finds nothing.
  EXPECT_EQ(store_.deleteCookie("https://www.zorvat.com/a/x", "id"), PlatformCookieStore::kDone);
  EXPECT_EQ(store_.cookieHeader("https://www.zorvat.com/a/x"), "id=top");
  EXPECT_EQ(store_.deleteCookie("https://www.zorvat.com/a/x", "id"), PlatformCookieStore::kDone);
  EXPECT_EQ(store_.deleteCookie("https://www.zorvat.com/a/x", "id"),
            PlatformCookieStore::kNothingToDo);
  EXPECT_EQ(store_.deleteCookie("https://www.zorvat.com/", "absent"),
            PlatformCookieStore::kNothingToDo);
  // Another host's cookie of the name is not the URL's.
  EXPECT_EQ(store_.allCookiesHeader(), "id=other");
  EXPECT_EQ(store_.deleteAll(), PlatformCookieStore::kDone);
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(PlatformCookieStoreTest, TheBoundDropsExpiredCookiesFirstAndThenRefuses) {
  for (size_t i = 0; i < PlatformCookieStore::kMaxCookies; ++i) {
    // Only c0 can expire; it is the one that later makes room.
    const std::string value =
        "c" + std::to_string(i) + "=v" + (i == 0 ? std::string("; Max-Age=5") : std::string());
    ASSERT_EQ(store_.setCookie("https://www.zorvat.com/", value), PlatformCookieStore::kDone);
  }
  // The store is full and nothing has expired, so the set refuses the new cookie, which comes out
  // as kUnreadable.
  EXPECT_EQ(store_.setCookie("https://www.zorvat.com/", "refused=1"),
            PlatformCookieStore::kUnreadable);
  // A stored cookie may still be replaced.
  EXPECT_EQ(store_.setCookie("https://www.zorvat.com/", "c1=w"), PlatformCookieStore::kDone);
  // c0 reaches its Max-Age of 5 here.
  gStoreNow = kStoreStart + 5;
  EXPECT_EQ(store_.setCookie("https://www.zorvat.com/", "admitted=1"), PlatformCookieStore::kDone);
  // c0 went and the new cookie came, so the count is back at the bound.
  EXPECT_EQ(store_.size(), PlatformCookieStore::kMaxCookies);
  EXPECT_NE(store_.cookieHeader("https://www.zorvat.com/").find("admitted=1"), std::string::npos);
}

TEST_F(PlatformCookieStoreTest, WritersReadersAndDeletersOnSeveralThreads) {
  // Stored one after another before any thread starts, which fixes their ages. Otherwise the order
  // in the final header would depend on which thread ran first.
  for (int t = 0; t < 4; ++t)
    ASSERT_EQ(store_.setCookie("https://www.zorvat.com/", "t" + std::to_string(t) + "=start"),
              PlatformCookieStore::kDone);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes and deletes only its own two names, so the end result is the same however
    // the threads interleave.
    threads.emplace_back([this, t] {
      const std::string name = "t" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        store_.setCookie("https://www.zorvat.com/", name + "=" + std::to_string(i));
        // A second cookie that comes and goes in each round, so that insertion and removal run
        // against the other threads' reads.
        store_.setCookie("https://www.zorvat.com/", name + "x=1");
        (void)store_.cookieHeader("https://www.zorvat.com/");
        store_.deleteCookie("https://www.zorvat.com/", name + "x");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The last of the 200 rounds writes 199. Replacing keeps a cookie's place, so the order is still
  // that of the first four, and the x cookies have all been deleted.
  EXPECT_EQ(store_.cookieHeader("https://www.zorvat.com/"), "t0=199; t1=199; t2=199; t3=199");
}

}  // namespace
}  // namespace ZVT
