// The cookie jar: what it stores and replaces, which cookies a URL gets and
// in what order, its change signal, public-suffix refusals, persistence
// through a platform core and its bounds; the WebSocket registry's worker
// pass.
#include "net/cache/cookie_jar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "net/cache/local_storage_handler.h"
#include "net/cache/ws_client.h"
#include "net/http/request/cookie_text.h"

namespace ZVT {
namespace {

constexpr int64_t kStart = 1700000000;
std::atomic<int64_t> gNow{kStart};
int64_t testClock() { return gNow.load(); }

const std::string kPage = "https://www.example.com/dir/page";

CookieMap parse(const std::vector<std::string>& headers, const std::string& url = kPage) {
  CookieMap map;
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

  // The same selection as netscape cookie strings that the transport's
  // reader takes.
  const std::string lines = jar_->getNetscapeCookies("https://api.example.com/");
  EXPECT_EQ(lines, ".example.com\tTRUE\t/\tFALSE\t0\tsite\t2");
  EXPECT_EQ(
      Http::cookieMapFromText(jar_->getNetscapeCookies("https://www.example.com/dir/sub"),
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
  CookieMap noDomain;
  auto [name, cookie] = Cookie::fromSetCookieHeader("nowhere=1");
  noDomain[name] = cookie;
  noDomain["null"] = nullptr;
  const size_t before = jar_->size();
  jar_->setCookies(noDomain);
  EXPECT_EQ(jar_->size(), before);

  // The jar keeps copies: changing the caller's cookie changes nothing.
  CookieMap mine = parse({"copy=a"});
  jar_->setCookies(mine);
  mine[std::string("copy")]->value = "b";
  EXPECT_NE(jar_->getCookieHeader(kPage).find("copy=a"), std::string::npos);
}

// After a merge that changed the jar, the signal carries each removed
// cookie (expired) and then every cookie held, outside the jar's lock.
TEST_F(CookieJarTest, ChangesAreSignalledWithEveryHeldCookie) {
  std::vector<std::string> seen;
  std::string seenFromSlot;
  Signals::ScopedConnection connection = jar_->cookieChanged.connect([&](const Cookie& cookie) {
    seen.push_back(cookie.name + "=" + cookie.value + (cookie.isExpired(gNow) ? " gone" : ""));
    // The slot may use the jar, as the client's bridge does.
    seenFromSlot = jar_->getCookieHeader(kPage);
  });
  jar_->setCookies(parse({"a=1; Path=/", "b=2", "c=3"}));
  EXPECT_EQ(seen.size(), 3u);
  seen.clear();

  // One new cookie in a jar of three: four calls.
  jar_->setCookies(parse({"d=4"}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "c=3", "d=4"}));
  EXPECT_EQ(seenFromSlot, "b=2; c=3; d=4; a=1");
  seen.clear();

  // A removal announces the removed cookie first, so a mirror drops it.
  jar_->setCookies(parse({"b=; Max-Age=0"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "b= gone");
  seen.clear();

  // Nothing stored, nothing said: an empty merge (which still marks the jar
  // populated), entries without a cookie, a removal of nothing.
  CookieMap nothing;
  nothing["null"] = nullptr;
  jar_->setCookies(CookieMap());
  jar_->setCookies(nothing);
  jar_->setCookies(parse({"never=; Max-Age=0"}));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(jar_->populated.load());

  // forEachCookie sees every live cookie and may change the jar.
  std::vector<std::string> names;
  jar_->forEachCookie([&](const Cookie& cookie) {
    names.push_back(cookie.name);
    if (cookie.name == "a") jar_->setCookies(parse({"from" + cookie.name + "=1"}));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(jar_->size(), 4u);
}

// A Domain that is a public suffix of Debian's list would reach every site
// under it: refused, logged with the name and never the value.
TEST_F(CookieJarTest, PublicSuffixDomainsAreRefused) {
  FLog::testing::LogCapture log;
  struct Case {
    std::string header;
    std::string url;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a=secretvalue; Domain=co.uk", "https://www.example.co.uk/", false},
      {"b=secretvalue; Domain=github.io", "https://user.github.io/", false},
      {"c=secretvalue; Domain=example.co.uk", "https://www.example.co.uk/", true},
      {"d=secretvalue; Domain=user.github.io", "https://user.github.io/", true},
      {"e=secretvalue; Domain=zorvat.com", "https://www.zorvat.com/", true},
      // A host-only cookie of a suffix host goes to that host alone.
      {"f=secretvalue", "https://github.io/", true},
  };
  for (const Case& c : cases) {
    jar_->clear();
    const CookieMap map = parse({c.header}, c.url);
    ASSERT_EQ(map.size(), 1u) << c.header << " is a cookie the parser takes";
    jar_->setCookies(map);
    EXPECT_EQ(jar_->size(), c.kept ? 1u : 0u) << c.header << " @ " << c.url;
  }
  EXPECT_EQ(log.count("[FLog::Cookie] Refused cookie a for the public suffix co.uk"), 1u);
  EXPECT_EQ(log.count("[FLog::Cookie] Refused cookie b for the public suffix github.io"), 1u);
  for (const std::string& line : log.all()) EXPECT_EQ(line.find("secretvalue"), std::string::npos);
}

// A core of the platform layer that keeps items in memory.
class MemoryCore final : public LocalStoragePlatformCore {
 public:
  bool clear() override { return items.empty(); }
  int64_t length() override { return static_cast<int64_t>(items.size()); }
  LocalStorageItems getAll() override { return items; }
  std::string getItem(std::string_view key) override {
    const auto found = items.find(std::string(key));
    return found == items.end() ? std::string() : found->second;
  }
  bool setItem(std::string_view key, std::string_view value) override {
    ++writes;
    items[std::string(key)] = std::string(value);
    return true;
  }
  std::string key(int64_t) override { return {}; }
  bool removeItem(std::string_view key) override { return items.erase(std::string(key)) != 0; }
  std::string getSecureItem(std::string_view) override { return {}; }
  bool setSecureItem(std::string_view, std::string_view) override { return false; }
  bool removeSecureItem(std::string_view) override { return false; }
  bool hasItem(std::string_view key) override { return items.count(std::string(key)) != 0; }
  bool flush() override { return true; }

  LocalStorageItems items;
  int writes = 0;
};

// With a platform core the persistent cookies round-trip through
// "CookieCacheV3"; session cookies stay in memory; without a core nothing
// is written or read.
TEST_F(CookieJarTest, PersistentCookiesRoundTripThroughAPlatformCore) {
  {
    CookieJar fresh;
    fresh.setClockForTesting(&testClock);
    EXPECT_FALSE(fresh.loadPersistedCookies()) << "no core";
    fresh.setCookies(parse({"kept=1; Max-Age=600"}));
    EXPECT_TRUE(fresh.loadPersistedCookies()) << "populated by the merge";
  }

  SubsystemHandle<ILocalStorageHandler> storage = ILocalStorageHandler::get();
  auto core = std::make_shared<MemoryCore>();
  storage->setPlatformCore(core);
  jar_->setCookies(parse({"session=s", "persist=p; Max-Age=600; Secure; HttpOnly",
                          "site=x; Domain=example.com; Path=/; Max-Age=900"}));
  ASSERT_EQ(core->writes, 1);
  const std::string text = core->getItem("CookieCacheV3");
  EXPECT_EQ(text.find("session"), std::string::npos) << text;
  EXPECT_NE(text.find("#HttpOnly_www.example.com\tFALSE\t/dir\tTRUE\t" +
                      std::to_string(kStart + 600) + "\tpersist\tp"),
            std::string::npos)
      << text;

  CookieJar loaded;
  loaded.setClockForTesting(&testClock);
  EXPECT_TRUE(loaded.loadPersistedCookies());
  EXPECT_TRUE(loaded.populated.load());
  EXPECT_EQ(loaded.getCookieHeader(kPage), "persist=p; site=x");
  EXPECT_EQ(loaded.getCookieHeader("http://www.example.com/dir"), "site=x") << "Secure kept";
  EXPECT_EQ(loaded.getNetscapeCookies(kPage), "#HttpOnly_www.example.com\tFALSE\t/dir\tTRUE\t" +
                                                  std::to_string(kStart + 600) +
                                                  "\tpersist\tp; .example.com\tTRUE\t/\tFALSE\t" +
                                                  std::to_string(kStart + 900) + "\tsite\tx");

  // A malformed entry between two good ones: the good ones load. An
  // expired one is left out.
  FLog::testing::LogCapture log;
  core->items["CookieCacheV3"] =
      "a.test\tFALSE\t/\tFALSE\t0\tone\t1; a.test\tFALSE\t/\tsecret-value; "
      "a.test\tFALSE\t/\tFALSE\t5\told\t1; a.test\tFALSE\t/\tFALSE\t0\ttwo\t2";
  CookieJar other;
  other.setClockForTesting(&testClock);
  EXPECT_TRUE(other.loadPersistedCookies());
  EXPECT_EQ(other.getCookieHeader("http://a.test/"), "one=1; two=2");
  EXPECT_EQ(log.count("[FLog::Cookie] Malformed netscape cookie string: "), 1u);
  for (const std::string& line : log.all()) EXPECT_EQ(line.find("secret"), std::string::npos);
  storage->setPlatformCore(nullptr);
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
