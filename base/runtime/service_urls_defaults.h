// The web hosts of the build: the one place where they are set. Everything
// else derives its hosts from the base URL that the program sets at start-up
// (GlobalState::setBaseUrl) or looks them up here through ServiceUrls.
#pragma once

namespace ZVT::ServiceUrlDefaults {

// The base URL a program uses when it is given none.
inline constexpr const char kDefaultBaseUrl[] = "https://www.zorvat.com";

// The base domain of production: the host of kDefaultBaseUrl without "www".
inline constexpr const char kProductionBaseDomain[] = ".zorvat.com";

// The client-telemetry ingestion host: where the crash handler posts its
// InfluxDB-style points.
inline constexpr const char kClientTelemetryHost[] = "client-telemetry.zorvat.com";

// The web host of each environment, keyed "0" to "6": production, five test
// environments and the regional partner's edition.
struct EnvironmentHost {
  const char* key;
  const char* host;
};
inline constexpr EnvironmentHost kEnvironmentHosts[] = {
    {"0", "www.zorvat.com"},         {"1", "www.test1.zorvat.com"}, {"2", "www.test2.zorvat.com"},
    {"3", "www.test3.zorvat.com"},   {"4", "www.test4.zorvat.com"}, {"5", "www.test5.zorvat.com"},
    {"6", "www.zorvat-partner.com"},
};

// Base domains of the non-production environments that are recognised from
// the base URL, with their environment keys.
struct EnvironmentDomain {
  const char* baseDomain;
  const char* key;
};
inline constexpr EnvironmentDomain kEnvironmentDomains[] = {
    {".test1.zorvat.com", "1"},
    {".test5.zorvat.com", "5"},
    {".zorvat-partner.com", "6"},
};

}  // namespace ZVT::ServiceUrlDefaults
