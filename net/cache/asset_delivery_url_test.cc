// Asset-delivery URLs and their asset ids.
#include <gtest/gtest.h>

#include <string>

#include "base/runtime/service_urls_defaults.h"
#include "net/cache/asset_delivery_url.h"

namespace ZVT::HttpCache::asset_url_tests {
namespace {

TEST(AssetDeliveryUrlTest, ThePrefixIsMatchedWholeAndCaseSensitively) {
  const std::string prefix = ServiceUrlDefaults::kAssetDeliveryPrefix;
  // The cut-off case below takes the first 31 characters, which is one short only while the prefix
  // is 32 long, so another length stops the test here.
  ASSERT_EQ(prefix.size(), 32u);
  struct Case {
    std::string url;
    bool matches;
  };
  // The ".co" URL has 34 characters and passes the length check, so the character comparison has
  // to reject it; the 31-character and empty ones fail on length alone.
  const Case cases[] = {
      {prefix + "/v1/asset?id=12", true},
      {prefix, true},
      {prefix.substr(0, 31), false},
      {"http://assetdelivery.zorvat.com/v1/asset?id=12", false},
      {"https://AssetDelivery.zorvat.com/v1/asset", false},
      {"https://assetdelivery.zorvat.co/v1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAssetDeliveryUrl(c.url), c.matches) << c.url;

  // A test may point it at a local server, over that prefix's length.
  setAssetDeliveryPrefixForTesting("http://127.0.0.1:8080");
  EXPECT_TRUE(isAssetDeliveryUrl("http://127.0.0.1:8080/v1/asset?id=1"));
  EXPECT_FALSE(isAssetDeliveryUrl(prefix + "/v1/asset?id=12"));
  // The prefix is shared by the whole process, so it is put back for tests that run after this
  // one.
  setAssetDeliveryPrefixForTesting("");
  EXPECT_TRUE(isAssetDeliveryUrl(prefix + "/v1/asset?id=12"));
}

TEST(AssetDeliveryUrlTest, TheIdIsTheDigitsAfterTheFirstIdParameter) {
  struct Case {
    const char* url;
    uint64_t id;
  };
  // "?uid=9" gives 0 because the search text includes the "?" or "&". The two 20-digit ids
  // straddle the 64-bit limit: with a last digit of 5 the value still fits, with 6 the overflow
  // check returns 0.
  const Case cases[] = {
      {"https://a.example.com/v1/asset?id=123&x=1", 123},
      {"https://a.example.com/v1/asset?a=1&id=77", 77},
      {"https://a.example.com/v1/asset?id=abc", 0},
      {"https://a.example.com/v1/asset?id=", 0},
      {"https://a.example.com/v1/asset?id=12&id=34", 12},
      // "?id=" wins over an earlier "&id=".
      {"https://a.example.com/x&id=5?id=6", 6},
      {"https://a.example.com/v1/asset?id=18446744073709551615", 18446744073709551615u},
      {"https://a.example.com/v1/asset?id=18446744073709551616", 0},
      {"https://a.example.com/v1/asset?uid=9", 0},
      {"https://a.example.com/v1/asset", 0},
      {"?id", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(getAssetIdFromUrl(c.url), c.id) << c.url;
}

}  // namespace
}  // namespace ZVT::HttpCache::asset_url_tests
