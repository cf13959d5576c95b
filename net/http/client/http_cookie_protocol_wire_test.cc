// The platform cookie bridge switched on by both of its flags, under the
// real client (transfer engine, worker, Set-Cookie handling) talking to a
// scripted server on 127.0.0.1 that the platform's names are routed to: a
// response's Set-Cookie lands in the bridge's store, the next request to
// the base domain carries it from there, and a host outside the base
// domain is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "net/cache/http_cookie_protocol.h"
#include "net/cache/platform_cookie_store.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_cookie_access.h"
#include "net/http/client/http_facade.h"
#include "net/http/request/base_url_test_util.h"
#include "net/http/request/header_text.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/routed_request_test_util.h"
#include "net/http/transport/zvt_curl.h"
#include "testsupport/peers.h"

namespace ZVT::cookieProtocolWireTest {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;
using ZVT::testing::RoutedRequest;

class HttpCookieProtocolWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    // The HTTP layer's start-up shows the bridge the client's transport.
    Http::init();
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    previousCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
    HttpCookieProtocol::resetLatchesForTesting();
    PlatformCookieStore::instance().deleteAll();
    Http::setCookies(StringSlice(), StringSlice(), true, 0);
  }
  void TearDown() override {
    client_.reset();
    if (routes_ != nullptr) curlLibrary().slist_free_all(routes_);
    setHttpTransportFactory(previousFactory_);
    HttpRequest::setCreateFunction(previousCreate_);
    HttpCookieProtocol::resetLatchesForTesting();
    PlatformCookieStore::instance().deleteAll();
    Http::setCookies(StringSlice(), StringSlice(), true, 0);
  }

  // Before the first request: connections for host:80 go to the peer.
  void route(const std::string& host, int peerPort) {
    const std::string entry = host + ":80:127.0.0.1:" + std::to_string(peerPort);
    curl_slist* grown = curlLibrary().slist_append(routes_, entry.c_str());
    ASSERT_NE(grown, nullptr);
    routes_ = grown;
  }

  // The status of a GET of `url`, sent and waited for (bounded).
  int32_t get(const std::string& url) {
    if (!client_) client_ = std::make_unique<HttpClient>();
    auto request = std::make_shared<RoutedRequest>(0, routes_);
    request->setUrl(StringSlice(url));
    auto status = std::make_shared<std::atomic<int32_t>>(-1);
    client_->send(request,
                  [status](HttpError, HttpResponse& response) { *status = response.status; });
    EXPECT_TRUE(client_->waitForRequest(request, 8000)) << url;
    return status->load();
  }

  Http::testing::ScopedBaseUrl baseUrl_;  // https://www.zorvat.com: cookie domain zorvat.com
  std::unique_ptr<HttpClient> client_;

 private:
  HttpTransportFactory previousFactory_ = nullptr;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
  curl_slist* routes_ = nullptr;
};

std::vector<std::pair<std::string, std::string>> cookiesOf(const ScriptedPeer& peer, size_t index) {
  const auto requests = peer.requests();
  if (index >= requests.size()) return {};
  return Http::parseCookieHeader(requests[index].header("Cookie"));
}

TEST_F(HttpCookieProtocolWireTest, SetCookieLandsInTheBridgesStoreAndTheNextRequestCarriesIt) {
  ScriptedPeer peer({ScriptedAnswer(200, "in").header("Set-Cookie", "pc=1; Path=/"),
                     ScriptedAnswer(200, "again"),
                     ScriptedAnswer(200, "labs").header("Set-Cookie", "out=1; Path=/"),
                     ScriptedAnswer(200, "labs again")});
  ASSERT_TRUE(peer.ok());
  route("www.zorvat.com", peer.port());
  route("www.zorvatlabs.com", peer.port());
  // A cookie the running client's transport held before the bridge came on.
  client_ = std::make_unique<HttpClient>();
  Http::setCookies(StringSlice(".zorvat.com"), StringSlice("old=1"), false, 0);

  ScopedFlag sticky(FFlag::UnifiedCookieProtocolEnabledSticky, true);
  ScopedFlag dynamic(DFFlag::UnifiedCookieProtocolEnabled, true);
  ScopedChannel channel(FLog::HttpCookieProtocol, 6, 6);
  LogCapture log;

  ASSERT_EQ(get("http://www.zorvat.com/login"), 200);
  EXPECT_TRUE(HttpCookieProtocol::migratedForTesting());
  PlatformCookieStore& store = PlatformCookieStore::instance();
  EXPECT_EQ(store.cookieHeader("http://www.zorvat.com/"), "old=1; pc=1");

  // With the transport's own store emptied, what the next request carries
  // comes from the bridge's store.
  Http::setCookies(StringSlice(), StringSlice(), true, 0);
  ASSERT_EQ(get("http://www.zorvat.com/next"), 200);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Pairs carried = cookiesOf(peer, 1);
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, (Pairs{{"old", "1"}, {"pc", "1"}}));

  // A platform host outside the base domain stores nothing in the bridge,
  // and gets none of the base domain's cookies from it.
  ASSERT_EQ(get("http://www.zorvatlabs.com/"), 200);
  EXPECT_TRUE(store.cookiesFor("http://www.zorvatlabs.com/").empty());
  EXPECT_EQ(log.count("[FLog::HttpCookieProtocol] SettingCookie cookies from 'zorvatlabs.com' "
                      "in 'zorvat.com' is prohibited"),
            1u);
  Http::setCookies(StringSlice(), StringSlice(), true, 0);
  ASSERT_EQ(get("http://www.zorvatlabs.com/again"), 200);
  EXPECT_TRUE(cookiesOf(peer, 3).empty());
  EXPECT_GE(log.count("[FLog::HttpCookieProtocol] Getting cookies from 'zorvatlabs.com' "
                      "in 'zorvat.com' is prohibited"),
            1u);
  EXPECT_EQ(store.cookieHeader("http://www.zorvat.com/"), "old=1; pc=1");
}

TEST_F(HttpCookieProtocolWireTest, ABridgeSwitchedOffStaysOffAndTheTransportKeepsItsCookies) {
  ScriptedPeer peer({ScriptedAnswer(200, "in").header("Set-Cookie", "pc=1; Path=/"),
                     ScriptedAnswer(200, "again")});
  ASSERT_TRUE(peer.ok());
  route("www.zorvat.com", peer.port());
  {
    ScopedFlag sticky(FFlag::UnifiedCookieProtocolEnabledSticky, true);
    ASSERT_EQ(get("http://www.zorvat.com/login"), 200);
  }
  EXPECT_TRUE(HttpCookieProtocol::switchedOffForTesting());
  EXPECT_EQ(PlatformCookieStore::instance().size(), 0u);

  // Both flags on later: the bridge stays off, the transport's store
  // carries the cookie.
  ScopedFlag sticky(FFlag::UnifiedCookieProtocolEnabledSticky, true);
  ScopedFlag dynamic(DFFlag::UnifiedCookieProtocolEnabled, true);
  ASSERT_EQ(get("http://www.zorvat.com/next"), 200);
  EXPECT_EQ(PlatformCookieStore::instance().size(), 0u);
  EXPECT_EQ(cookiesOf(peer, 1), (std::vector<std::pair<std::string, std::string>>{{"pc", "1"}}));
}

}  // namespace
}  // namespace ZVT::cookieProtocolWireTest
