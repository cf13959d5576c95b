// The web hosts of the build: the one place where they are set. Everything
// else derives its hosts from the base URL that the program sets at start-up
// (GlobalState::setBaseUrl) or looks them up here through ServiceUrls.
#pragma once

namespace ZVT::ServiceUrlDefaults {

// The base URL a program uses when it is given none.
inline constexpr const char kDefaultBaseUrl[] = "https://www.zorvat.com";

// The base domain of production: the host of kDefaultBaseUrl without "www".
inline constexpr const char kProductionBaseDomain[] = ".zorvat.com";

// The asset-delivery service: the https scheme and its host, 32 characters,
// the prefix the HTTP cache recognises asset-delivery URLs by.
inline constexpr const char kAssetDeliveryPrefix[] = "https://assetdelivery.zorvat.com";
static_assert(sizeof(kAssetDeliveryPrefix) - 1 == 32);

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

// --- Trust of HTTP URLs --------------------------------------------------
// The hosts the HTTP layer treats as the maker's own, as content delivery,
// as asset hosts, as payment pages or as outside login pages. Each list is
// tried in order; a host matches a domain when it is the domain or a
// sub-domain of it (ASCII case ignored).

// The maker's production domains, its Vietnam-region and China-region
// domains (the last China-region one is the developer domain; the third is
// the main one), and its short domain.
inline constexpr const char* kMakerProductionDomains[] = {"zorvat.com", "zorvatlabs.com"};
inline constexpr const char* kMakerVietnamDomains[] = {"zorvat.vn", "zorvat-vn.com"};
inline constexpr const char* kMakerChinaDomains[] = {
    "zorvat.cn", "zorvat-cn.com", "zorvat-partner.com", "zorvatcn.net", "zvtdev-partner.com"};
inline constexpr const char kMakerShortDomain[] = "zvt.gg";

// Content delivery: the global CDN domains (the second is the China
// partner's), the China-region main domain (a CDN domain only while
// EnableZorvatCNDomains is on), the China-region CDN domain, the developer
// domain's CDN host and the main domain's CDN host (a CDN base domain only).
inline constexpr const char* kGlobalCdnDomains[] = {"zvtcdn.com", "zvtcdn-partner.cn"};
inline constexpr const char kChinaMainDomain[] = "zorvat-partner.com";
inline constexpr const char kChinaCdnDomain[] = "zvtcdn.cn";
inline constexpr const char kChinaDeveloperCdnHost[] = "cdn.zvtdev-partner.com";
inline constexpr const char kChinaMainCdnHost[] = "cdn.zorvat-partner.com";

// Asset hosts: each label combined with each global CDN domain
// ("t0.zvtcdn.com"), then the secondary CDN hosts.
inline constexpr const char* kAssetHostLabels[] = {"t0", "t1", "t2", "t3", "t4",
                                                   "t5", "t6", "t7", "c0"};
inline constexpr const char* kSecondaryCdnHosts[] = {"tr.zvtcdn.com", "images.zvtcdn.com",
                                                     "static.zvtcdn-partner.cn"};

// Payment providers whose pages the client may open.
inline constexpr const char* kPaymentProviderDomains[] = {"payments.example", "cardgate.example"};

// The image host of an outside video site (trusted together with asset
// hosts).
inline constexpr const char kOutsideImageHost[] = "img.videosite.example";

// Outside login pages: an exact host and a path prefix (ASCII case ignored;
// an empty prefix stands for every path).
struct LoginPage {
  const char* host;
  const char* pathPrefix;
};
inline constexpr LoginPage kOutsideLoginPages[] = {
    {"login.social.example", "/login.php"},
    {"secure.social.example", "/connect/uiserver.php"},
    {"www.social.example", "/connect/uiserver.php"},
    {"www.social.example", "/logout.php"},
    {"uploads.videosite.example", ""},
    {"www.videosite.example", "/auth_sub_request"},
    {"www.videosite.example", "/signin"},
    {"www.videosite.example", "/issue_auth_sub_token"},
    {"www.search.example", "/accounts/serviceloginauth"},
    {"accounts.search.example", "/serviceloginauth"},
};

// The catalog service's host label: its URLs start with "https://" or
// "http://", the label and a dot.
inline constexpr const char kCatalogServiceLabel[] = "catalog";

// The FTS label (three letters and a dot) and the numbered storage-cache
// labels 0 to 7, each put before the CDN base domain.
inline constexpr const char kFtsLabel[] = "fts.";
inline constexpr const char* kStorageCacheLabels[] = {"sc0.", "sc1.", "sc2.", "sc3.",
                                                      "sc4.", "sc5.", "sc6.", "sc7."};

// The label prefix of the content-store service host.
inline constexpr const char kContentStoreLabel[] = "contentstore";

// --- The installer ---------------------------------------------------------

// The host labels that replace the "www" label of the installer's base host:
// the settings and client-version services, the counters API and the
// version-compatibility API.
inline constexpr const char kInstallerSettingsHostLabel[] = "clientsettings";
inline constexpr const char kInstallerCountersApiHostLabel[] = "ephemeralcounters.api";
inline constexpr const char kInstallerVersionCompatibilityApiHostLabel[] =
    "versioncompatibility.api";

// The links of the installer's panels: the two buttons of the
// minimum-requirements panel (the creator documentation portal's home page
// and its page on setting up Vantry) and the help article shown with the
// unsupported-system message.
inline constexpr const char kInstallerMinSpecPortalLink[] = "https://create.zorvat.com/docs";
inline constexpr const char kInstallerMinSpecLearnMoreLink[] =
    "https://create.zorvat.com/docs/vantry/setup";
inline constexpr const char kInstallerUnsupportedSystemLink[] =
    "https://help.zorvat.com/articles/system-requirements";

// The help centre whose articles the installer's failure panels open (their
// paths, "/hc/articles/<number>", are put after it).
inline constexpr const char kInstallerHelpCenterUrl[] = "https://help.zorvat.com";

}  // namespace ZVT::ServiceUrlDefaults
