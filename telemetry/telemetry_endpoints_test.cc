/*
 * Checks the URL builders against a base URL that each test sets for its own scope. One table
 * pairs every builder with its full path and runs under two kinds of base, and a second test
 * changes the base between two calls. The last test looks only at the default of a flag.
 */
#include "telemetry/telemetry_endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "base/runtime/url.h"
#include "net/http/request/base_url_test_util.h"

namespace ZVT::Telemetry {
namespace {

using Http::testing::ScopedBaseUrl;

TEST(TelemetryEndpoints, EveryBuilderOnBothKindsOfBaseDomain) {
  // Plain function pointers let one loop call every builder under every base.
  struct Builder {
    std::string (*build)();
    const char* path;
  };
  const Builder builders[] = {
      {getTkzEventsUrl, "/experience-signals-ingest/tkz/v1/events"},
      {getTkzSingleEventUrl, "/experience-signals-ingest/tkz/v1/events/single"},
      {getTkzOptimizedEventsUrl, "/experience-signals-ingest/tkz/v1/events/optimized"},
      {getTkzUniformEventsUrl, "/experience-signals-ingest/tkz/v1/events/uniform"},
      {getPublicEventsUrl, "/experience-signals-ingest/public/v1/events"},
      {getPublicSingleEventUrl, "/experience-signals-ingest/public/v1/events/single"},
      {getPublicOptimizedEventsUrl, "/experience-signals-ingest/public/v1/events/optimized"},
      {getPublicUniformEventsUrl, "/experience-signals-ingest/public/v1/events/uniform"},
      {getTkzEventsUrlFromLiteral, "/experience-signals-ingest/tkz/v1/events"},
      {getPublicSingleEventUrlFromLiteral, "/experience-signals-ingest/public/v1/events/single"},
  };
  struct Base {
    const char* url;
    const char* host;
  };
  // A base domain with a leading "." gets the "apis" label; a bare host
  // (the local collector's) is every service's host as it stands.
  const Base bases[] = {{"https://www.example.test", "apis.example.test"},
                        {"https://127.0.0.1:8443/", "127.0.0.1:8443"}};
  for (const Base& base : bases) {
    // The base has to be in place before a builder runs, because the host is read inside the call.
    ScopedBaseUrl scoped(base.url);
    for (const Builder& b : builders) {
      const std::string url = b.build();
      EXPECT_EQ(url, std::string("https://") + base.host + b.path);
      const Url parsed(url);
      EXPECT_TRUE(parsed.query().empty());
      EXPECT_TRUE(parsed.fragment().empty());
    }
    EXPECT_EQ(getTkzEventsUrlFromLiteral(), getTkzEventsUrl());
    EXPECT_EQ(getPublicSingleEventUrlFromLiteral(), getPublicSingleEventUrl());
  }
}

TEST(TelemetryEndpoints, FollowsTheBaseUrlPerCall) {
  ScopedBaseUrl first("https://www.one.test");
  // The result is an owned string, so the later change of base cannot alter it.
  const std::string before = getPublicOptimizedEventsUrl();
  ScopedBaseUrl second("https://www.two.test");
  EXPECT_EQ(before, "https://apis.one.test/experience-signals-ingest/public/v1/events/optimized");
  EXPECT_EQ(getPublicOptimizedEventsUrl(),
            "https://apis.two.test/experience-signals-ingest/public/v1/events/optimized");
}

TEST(TelemetryEndpoints, TelemetryV2UrlDefault) {
  const Url url(DFString::TelemetryV2Url.value());
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.path(), "/client/pbe");
  // Only a non-empty host is required, so the default may move to another host without failing
  // here.
  EXPECT_FALSE(url.host().empty());
}

}  // namespace
}  // namespace ZVT::Telemetry
