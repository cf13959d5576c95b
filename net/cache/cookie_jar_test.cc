// The cookie jar: what it stores and replaces, which cookies a URL gets and
// in what order, its change signal and its bounds; the WebSocket
// registry's worker pass.
#include "net/cache/cookie_jar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/cache/ws_client.h"
#include "net/http/request/cookie_text.h"

namespace ZVT {
namespace {

constexpr int64_t kStart = 1700000000;
std::atomic<int64_t> gNow{kStart};
int64_t testClock() { return gNow.load(); }

const std::string kPage = "https://www.example.com/dir/page";

CookieJar::CookieMap parse(const std::vector<std::string>& headers,
                           const std::string& url = kPage) {
  CookieJar::CookieMap map;
  for (const std::string& header : headers) {
    auto [name, cookie] = Cookie::fromSetCookieHeader(header, url, gNow.load());
    if (cookie) map[name] = cookie;
  }
  return map;
}

class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = kStart;
    jar_->setClockForTesting(&testClock);
  }
  SubsystemHandle<CookieJar> jar_ = CookieJar::get();
};

TEST_F(CookieJarTest, AUrlGetsItsCookiesLongerPathsAndOlderOnesFirst) {
  jar_->setCookies(parse({"top=1; Path=/"}));
  jar_->setCookies(parse({"site=2; Domain=example.com; Path=/"}));
  jar_->setCookies(parse({"deep=3; Path=/dir/sub", "dir=4"}));
  jar_->setCookies(parse({"safe=5; Secure; Path=/"}));
  jar_->setCookies(parse({"other=6"}, "https://other.example.net/"));
  EXPECT_EQ(jar_->size(), 6u);

  EXPECT_EQ(jar_->getCookieHeader("https://www.example.com/dir/sub/x"),
            "deep=3; dir=4; top=1; site=2; safe=5");
  EXPECT_EQ(jar_->getCookieHeader("http://www.example.com/dir"), "dir=4; top=1; site=2");
  EXPECT_EQ(jar_->getCookieHeader("https://api.example.com/dir"), "site=2");
  EXPECT_EQ(jar_->getCookieHeader("wss://other.example.net/"), "other=6");
  EXPECT_EQ(jar_->getCookieHeader("https://elsewhere.com/"), "");

  // The same selection as cookie lines that the transport's reader takes.
  const std::string lines = jar_->getCookieLines("https://api.example.com/");
  EXPECT_EQ(lines, ".example.com\tTRUE\t/\tFALSE\t0\tsite\t2");
  EXPECT_EQ(
      Http::cookieMapFromText(jar_->getCookieLines("https://www.example.com/dir/sub"),
                              "www.example.com"),
      (Http::CookieMap{{"deep", "3"}, {"dir", "4"}, {"safe", "5"}, {"site", "2"}, {"top", "1"}}));
}

TEST_F(CookieJarTest, CookiesAreKeptByDomainPathAndName) {
  jar_->setCookies(parse({"id=1; Path=/"}));
  jar_->setCookies(parse({"id=2; Path=/dir"}));
  EXPECT_EQ(jar_->size(), 2u);
  EXPECT_EQ(jar_->getCookieHeader(kPage), "id=2; id=1");

  // A replaced cookie keeps its place among equal paths.
  jar_->setCookies(parse({"late=x; Path=/"}));
  jar_->setCookies(parse({"id=3; Path=/"}));
  EXPECT_EQ(jar_->getCookieHeader("https://www.example.com/"), "id=3; late=x");

  // Expiry removes; a cookie with a lifetime goes when it ends.
  jar_->setCookies(parse({"id=gone; Path=/dir; Max-Age=0"}));
  jar_->setCookies(parse({"short=s; Path=/; Max-Age=10"}));
  EXPECT_EQ(jar_->getCookieHeader(kPage), "id=3; late=x; short=s");
  gNow = kStart + 10;
  EXPECT_EQ(jar_->getCookieHeader(kPage), "id=3; late=x");

  // A cookie read without its request URL has no domain to go to.
  CookieJar::CookieMap noDomain;
  auto [name, cookie] = Cookie::fromSetCookieHeader("nowhere=1");
  noDomain[name] = cookie;
  noDomain["null"] = nullptr;
  const size_t before = jar_->size();
  jar_->setCookies(noDomain);
  EXPECT_EQ(jar_->size(), before);

  // The jar keeps copies: changing the caller's cookie changes nothing.
  CookieJar::CookieMap mine = parse({"copy=a"});
  jar_->setCookies(mine);
  mine["copy"]->value = "b";
  EXPECT_NE(jar_->getCookieHeader(kPage).find("copy=a"), std::string::npos);
}

TEST_F(CookieJarTest, ChangesAreSignalledOutsideTheLock) {
  std::vector<std::tuple<std::string, std::string, std::string>> changes;
  std::string seenFromSlot;
  Signals::ScopedConnection connection = jar_->changeSignal().connect(
      [&](const std::string& name, const std::string& value, const std::string& url) {
        changes.emplace_back(name, value, url);
        // The slot may use the jar, as the client's bridge does.
        seenFromSlot = jar_->getCookieHeader(url);
      });
  jar_->setCookies(parse({"a=1; Secure; Path=/", "b=2"}));
  jar_->setCookies(parse({"a=1; Secure; Path=/"}));  // unchanged value: quiet
  jar_->setCookies(parse({"a=9; Secure; Path=/"}));
  jar_->setCookies(parse({"b=; Max-Age=0"}));  // removal: quiet
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], std::make_tuple("a", "1", "https://www.example.com/"));
  EXPECT_EQ(changes[1], std::make_tuple("b", "2", "http://www.example.com/dir"));
  EXPECT_EQ(changes[2], std::make_tuple("a", "9", "https://www.example.com/"));
  EXPECT_EQ(seenFromSlot, "a=9");

  // forEachCookie sees every live cookie and may change the jar.
  std::vector<std::string> names;
  jar_->forEachCookie([&](const Cookie& cookie) {
    names.push_back(cookie.name);
    jar_->setCookies(parse({"from" + cookie.name + "=1"}));
  });
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  EXPECT_EQ(jar_->size(), 2u);
}

TEST_F(CookieJarTest, MarksBoundsAndConcurrentUse) {
  EXPECT_EQ(CookieJar::get().get(), jar_.get());
  EXPECT_EQ(jar_.getName(), "CookieJar");
  EXPECT_FALSE(jar_->managesCookies());
  EXPECT_FALSE(jar_->bridgeEnabled());
  EXPECT_FALSE(jar_->copyEnabled());
  jar_->setManagesCookies(true);
  jar_->setBridgeEnabled(true);
  jar_->setCopyEnabled(true);
  EXPECT_TRUE(jar_->managesCookies() && jar_->bridgeEnabled() && jar_->copyEnabled());

  // Full: expired cookies make room, then new ones are refused.
  CookieJar::CookieMap many;
  for (size_t i = 0; i < CookieJar::kMaxCookies; ++i) {
    auto cookie = std::make_shared<Cookie>();
    cookie->name = "c" + std::to_string(i);
    cookie->domain = "example.com";
    cookie->expiry = i == 0 ? kStart + 5 : 0;
    many[cookie->name] = cookie;
  }
  jar_->setCookies(many);
  EXPECT_EQ(jar_->size(), CookieJar::kMaxCookies);
  jar_->setCookies(parse({"refused=1"}));
  EXPECT_EQ(jar_->size(), CookieJar::kMaxCookies);
  gNow = kStart + 5;
  jar_->setCookies(parse({"admitted=1", "second=1"}));
  EXPECT_EQ(jar_->size(), CookieJar::kMaxCookies);
  EXPECT_NE(jar_->getCookieHeader(kPage).find("admitted=1"), std::string::npos);
  jar_->clear();
  EXPECT_EQ(jar_->size(), 0u);

  // Writers and readers on several threads at once; the first values fix
  // the cookies' order.
  for (int t = 0; t < 4; ++t) jar_->setCookies(parse({"t" + std::to_string(t) + "=start"}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        jar_->setCookies(parse({"t" + std::to_string(t) + "=" + std::to_string(i)}));
        (void)jar_->getCookieHeader(kPage);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(jar_->getCookieHeader(kPage), "t0=199; t1=199; t2=199; t3=199");
}

TEST(WsClientTest, AWorkerPassFindsNothingToDo) {
  WsClient client(nullptr);
  double sleep = 0.25;
  EXPECT_FALSE(client.workerThreadProcess(sleep));
  EXPECT_EQ(sleep, 0.25);
  EXPECT_EQ(client.client(), nullptr);
}

}  // namespace
}  // namespace ZVT
