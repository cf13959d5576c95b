/*
 * Checks the hosts, environment lookups and URL builders against base URLs set through
 * GlobalState. That state is shared by the whole process and is not restored, so each test that
 * depends on the base domain sets its own URL first. The service list is expanded here again,
 * which lets the checks cover every builder without naming it.
 */
#include "base/runtime/service_urls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"

namespace ZVT {
namespace {

// Every builder with its label, straight from the list that declares them.
std::vector<std::pair<std::string, std::string>> allBuilders() {
  // The hosts are composed during this call, so the base URL must be set before it; a vector taken
  // earlier keeps the old hosts.
  return {
#define ZVT_SERVICE(function, label) {ServiceUrls::function(), label},
#include "base/runtime/service_urls_list.inc"
#undef ZVT_SERVICE
  };
}

TEST(ServiceUrlsTest, HostsFromTheBaseUrl) {
  // The upper-case label and the path show that neither reaches the base domain.
  GlobalState::setBaseUrl("https://WWW.example.test/x");
  EXPECT_EQ(GlobalState::getBaseUrl(), "https://WWW.example.test/x");
  EXPECT_EQ(GlobalState::getBaseDomain(), ".example.test");
  EXPECT_EQ(ServiceUrls::apis(), "apis.example.test");
  EXPECT_EQ(ServiceUrls::ephemeralCountersApi(), "ephemeralcounters.api.example.test");
  EXPECT_EQ(ServiceUrls::contentDelivery(), "contentdelivery.example.test");
  EXPECT_EQ(ServiceUrls::thumbnailsResizer(), "thumbnailsresizer.example.test");
  EXPECT_EQ(ServiceUrls::gamesApi(), "games.api.example.test");
  EXPECT_EQ(ServiceUrls::www(), "www.example.test");
  const auto builders = allBuilders();
  // Adding or removing a service means changing this count. It also keeps the loop below from
  // passing on an empty list.
  EXPECT_EQ(builders.size(), 51u);
  for (const auto& [host, label] : builders) EXPECT_EQ(host, label + ".example.test");
  EXPECT_EQ(ServiceUrls::buildHost(""), ".example.test");

  EXPECT_TRUE(ServiceUrls::isServiceHost("apis.example.test", "apis"));
  // These three fail for different reasons: letter case, extra text after the domain, and one
  // extra character before the label.
  EXPECT_FALSE(ServiceUrls::isServiceHost("APIS.example.test", "apis"));
  EXPECT_FALSE(ServiceUrls::isServiceHost("apis.example.test.evil", "apis"));
  EXPECT_FALSE(ServiceUrls::isServiceHost("xapis.example.test", "apis"));
  EXPECT_FALSE(ServiceUrls::isProductionDomain());
  EXPECT_EQ(ServiceUrls::getEnvironmentKey(), "");
}

TEST(ServiceUrlsTest, BaseDomainTable) {
  struct Case {
    const char* baseUrl;
    const char* domain;
    const char* apis;
  } cases[] = {
      {"https://WWW.example.test/x", ".example.test", "apis.example.test"},
      {"https://m.example.test", ".example.test", "apis.example.test"},
      {"http://localhost:8080/path", "localhost:8080", "localhost:8080"},
      {"http://www.example.test:8443", ".example.test:8443", "apis.example.test:8443"},
      {"example.test", "example.test", "example.test"},
      {"", "", ""},
      {"www.h.test", ".h.test", "apis.h.test"},
  };
  for (const Case& c : cases) {
    GlobalState::setBaseUrl(c.baseUrl);
    EXPECT_EQ(GlobalState::getBaseDomain(), c.domain) << c.baseUrl;
    EXPECT_EQ(ServiceUrls::apis(), c.apis) << c.baseUrl;
  }
  GlobalState::setBaseUrl("http://localhost:8080/path");
  // With no leading dot in the domain, every service falls back to the same host.
  for (const auto& [host, label] : allBuilders()) EXPECT_EQ(host, "localhost:8080") << label;
}

TEST(ServiceUrlsTest, EnvironmentsOfTheBuild) {
  GlobalState::setBaseUrl(ServiceUrlDefaults::kDefaultBaseUrl);
  EXPECT_EQ(GlobalState::getBaseDomain(), ServiceUrlDefaults::kProductionBaseDomain);
  EXPECT_TRUE(ServiceUrls::isProductionDomain());
  // Empty although "0" has a host entry, because the domain table lists only environments 1, 5 and
  // 6.
  EXPECT_EQ(ServiceUrls::getEnvironmentKey(), "");
  // The default URL and the host of environment "0" are separate constants; this keeps them in
  // step.
  EXPECT_EQ("https://" + ServiceUrls::getEnvironmentHost("0"), ServiceUrlDefaults::kDefaultBaseUrl);
  for (const auto& entry : ServiceUrlDefaults::kEnvironmentHosts) {
    EXPECT_EQ(ServiceUrls::getEnvironmentHost(entry.key), entry.host);
    EXPECT_TRUE(std::string(entry.host).starts_with("www.")) << entry.host;
  }
  EXPECT_EQ(ServiceUrls::getEnvironmentHost("7"), "");
  EXPECT_EQ(ServiceUrls::getEnvironmentHost(""), "");
  // Each listed domain is recognised from its environment's own host.
  for (const auto& entry : ServiceUrlDefaults::kEnvironmentDomains) {
    GlobalState::setBaseUrl("https://" + ServiceUrls::getEnvironmentHost(entry.key) + "/");
    EXPECT_EQ(GlobalState::getBaseDomain(), entry.baseDomain);
    EXPECT_EQ(ServiceUrls::getEnvironmentKey(), entry.key);
    EXPECT_FALSE(ServiceUrls::isProductionDomain());
  }
}

TEST(ServiceUrlsTest, LabelReplacingBuilders) {
  EXPECT_EQ(ServiceUrls::gamePersistenceUrl("https://www.example.test", "v1/data"),
            "https://gamepersistence.example.test/v1/data/");
  EXPECT_EQ(ServiceUrls::gamePersistenceUrl("https://www.example.test/", "v1"),
            "https://gamepersistence.example.test/v1/");
  EXPECT_EQ(ServiceUrls::assetGameUrl("https://www.example.test", "/Game/Join"),
            "https://assetgame.example.test/Game/Join");
  // One slash of "//x" is dropped and the other follows the URL's own, so two remain.
  EXPECT_EQ(ServiceUrls::assetGameUrl("https://www.example.test/", "//x"),
            "https://assetgame.example.test//x");
  // An "m" label is swapped just as "www" is, while a host with neither comes back unchanged.
  EXPECT_EQ(ServiceUrls::assetGameBaseUrl("https://m.example.test"),
            "https://assetgame.example.test");
  EXPECT_EQ(ServiceUrls::assetGameBaseUrl("https://example.test"), "https://example.test");

  EXPECT_EQ(stripTrailingSlashes("https://h.test///"), "https://h.test");
  EXPECT_EQ(stripTrailingSlashes("///"), "");
  EXPECT_EQ(stripTrailingSlashes("a/b"), "a/b");
}

}  // namespace
}  // namespace ZVT
