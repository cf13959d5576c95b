/*
 * Checks the exact text of the URLs that ServiceUrlBuilder composes, mostly through tables of
 * inputs with the full expected string. Two inputs do not arrive as arguments: settingsUrl reads
 * the process channel and redeemTokenUrl the process base URL, so tests set these in GlobalState
 * before the call and the fixture restores them. Expected hosts use the ServiceUrlDefaults labels
 * where the builder does, while paths and percent escapes are spelled out by hand, so a change in
 * either shows up as a mismatch.
 */
#include "installer/service_url_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"

namespace {

using ZVT::GlobalState;

// The URLs read the process's channel and base domain: each test sets its
// own and puts the previous ones back.
class ServiceUrlBuilderTest : public ::testing::Test {
 protected:
  // The channel is saved as set, since that reading keeps "production" distinct from a blank
  // channel, a difference that settingsUrl depends on.
  void SetUp() override {
    savedChannel_ = GlobalState::getChannelAsSet();
    savedBaseUrl_ = GlobalState::getBaseUrl();
  }
  // GoogleTest runs this after a failed assertion too, so a failing case does not leak its channel
  // or base URL into later tests.
  void TearDown() override {
    GlobalState::setChannel(savedChannel_);
    GlobalState::setBaseUrl(savedBaseUrl_);
  }

  // The domain must bring its own leading dot, because the label is joined to it without a
  // separator.
  static std::string settingsHost(const std::string& domain) {
    return std::string(ZVT::ServiceUrlDefaults::kInstallerSettingsHostLabel) + domain;
  }

 private:
  std::string savedChannel_;
  std::string savedBaseUrl_;
};

TEST_F(ServiceUrlBuilderTest, SettingsUrl) {
  const std::string host = settingsHost(".zorvat.test");
  struct Case {
    const char* baseHost;
    const char* channel;
    const char* group;
    std::string expected;
  };
  // A blank channel, empty or only whitespace, yields no bucket segment, and "ZBeta" is expected
  // back in lower case. The encoding is stricter than RFC 3986 requires: "." and "-" are escaped
  // as well, so "z.beta-1" becomes "z%2Ebeta%2D1". The last two rows cover the host: upper case is
  // folded before the "www" label is replaced, and an empty host still yields a URL, with three
  // slashes in a row.
  const Case cases[] = {
      {"www.zorvat.test", "", "MacClientBootstrapper",
       "https://" + host + "/v2/settings/application/MacClientBootstrapper"},
      {"www.zorvat.test", " \t ", "MacClientBootstrapper",
       "https://" + host + "/v2/settings/application/MacClientBootstrapper"},
      {"www.zorvat.test", "zbeta", "MacClientBootstrapper",
       "https://" + host + "/v2/settings/application/MacClientBootstrapper/bucket/zbeta"},
      {"www.zorvat.test", "ZBeta", "MacVantryBootstrapper",
       "https://" + host + "/v2/settings/application/MacVantryBootstrapper/bucket/zbeta"},
      // The settings URL looks at the channel as set: production too is a
      // bucket.
      {"www.zorvat.test", "production", "MacClientBootstrapper",
       "https://" + host + "/v2/settings/application/MacClientBootstrapper/bucket/production"},
      {"www.zorvat.test", "z.beta-1", "Mac.Client-Bootstrapper",
       "https://" + host +
           "/v2/settings/application/Mac%2EClient%2DBootstrapper/bucket/z%2Ebeta%2D1"},
      // Segments cannot add path steps, dot segments or a query.
      {"www.zorvat.test", "..", ".",
       "https://" + host + "/v2/settings/application/%2E/bucket/%2E%2E"},
      {"www.zorvat.test", "a/b?c", "x y#",
       "https://" + host + "/v2/settings/application/x%20y%23/bucket/a%2Fb%3Fc"},
      {"WWW.Zorvat.Test", "", "G", "https://" + host + "/v2/settings/application/G"},
      {"", "", "G", "https:///v2/settings/application/G"},
  };
  // The channel has to be set before the call, as settingsUrl takes it from GlobalState at that
  // moment and has no parameter for it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.baseHost) + " [" + c.channel + "] " + c.group);
    GlobalState::setChannel(c.channel);
    EXPECT_EQ(ServiceUrlBuilder::settingsUrl(c.baseHost, c.group), c.expected);
  }
}

TEST_F(ServiceUrlBuilderTest, ClientVersionUrl) {
  const std::string base = "https://" + settingsHost(".zorvat.test") + "/v2/client-version/";
  // The process channel plays no part here.
  GlobalState::setChannel("zbeta");
  struct Case {
    const char* name;
    const char* channel;
    std::string expected;
  };
  // With the process channel at "zbeta", a builder that read it instead of the argument would add
  // a channel segment to the production and blank rows. Production matches without regard to case
  // but only as a whole word: "production2" keeps its segment. In the last row the slash inside
  // "../.." becomes "%2F", so the channel stays a single path segment.
  const Case cases[] = {
      {"MacPlayer", "production", base + "MacPlayer"},
      {"MacPlayer", "PRODUCTION", base + "MacPlayer"},
      {"MacPlayer", "", base + "MacPlayer"},
      {"MacPlayer", "  ", base + "MacPlayer"},
      {"MacPlayer", "zbeta", base + "MacPlayer/channel/zbeta"},
      {"MacVantry", "z.beta-2", base + "MacVantry/channel/z%2Ebeta%2D2"},
      {"Mac-Player.x", "production2", base + "Mac%2DPlayer%2Ex/channel/production2"},
      {"..", "../..", base + "%2E%2E/channel/%2E%2E%2F%2E%2E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " [" + c.channel + "]");
    EXPECT_EQ(ServiceUrlBuilder::clientVersionUrl("www.zorvat.test", c.name, c.channel),
              c.expected);
  }
}

TEST_F(ServiceUrlBuilderTest, RedeemTokenUrlIsOnTheApiHostOfTheBaseDomain) {
  GlobalState::setBaseUrl("https://www.zorvat.test/");
  EXPECT_EQ(ServiceUrlBuilder::redeemTokenUrl(),
            "https://apis.zorvat.test/deferred-deep-link/token-api/redeem-token");
  // This base URL has no trailing slash, unlike the one above, and a deeper domain: only the "www"
  // label gives way to "apis", and "test5" stays.
  GlobalState::setBaseUrl("https://www.test5.zorvat.test");
  EXPECT_EQ(ServiceUrlBuilder::redeemTokenUrl(),
            "https://apis.test5.zorvat.test/deferred-deep-link/token-api/redeem-token");
}

// Both forms of the API-key URLs give https, and the key is encoded: it can
// neither travel in the clear nor add query parameters.
TEST_F(ServiceUrlBuilderTest, ApiKeyUrlsAreHttpsWithTheKeyEncoded) {
  // Both prefixes end right after "apiKey=", so appending the encoded key gives the complete
  // expected URL.
  const std::string counters = std::string("https://") +
                               ZVT::ServiceUrlDefaults::kInstallerCountersApiHostLabel +
                               ".zorvat.test/v1.0/MultiIncrement/?apiKey=";
  const std::string upload = std::string("https://") +
                             ZVT::ServiceUrlDefaults::kInstallerVersionCompatibilityApiHostLabel +
                             ".zorvat.test/GetCurrentClientVersionUpload/?apiKey=";
  struct Case {
    const char* key;
    const char* encoded;
  };
  // In "a b&c=d" the "&" and "=" turn into "%26" and "%3D", so the server sees one parameter
  // instead of two. An empty key still leaves "?apiKey=" in place, because the query text handed
  // to compose is not empty.
  const Case cases[] = {
      {"K3y", "K3y"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"k#frag/..", "k%23frag%2F%2E%2E"},
      {"", ""},
  };
  // Each form is compared with the same expected strings, so kHttp must give exactly what kHttps
  // gives.
  for (const ServiceUrlBuilder::ApiKeyForm form :
       {ServiceUrlBuilder::ApiKeyForm::kHttp, ServiceUrlBuilder::ApiKeyForm::kHttps}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(ServiceUrlBuilder::multiIncrementUrl("www.zorvat.test", c.key, form),
                counters + c.encoded);
      EXPECT_EQ(ServiceUrlBuilder::clientVersionUploadUrl("www.zorvat.test", c.key, form),
                upload + c.encoded);
    }
  }
}

}  // namespace
