#include "net/http/request/url_trust.h"

#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls.h"
#include "base/runtime/service_urls_defaults.h"

ZVT_DFFLAG(EnableZorvatCNDomains, false)
ZVT_DFFLAG(AllowFtsVendorPinning, false)

namespace ZVT::Http {

namespace Defaults = ServiceUrlDefaults;

namespace {

// Whether the host can lie inside `domain` at all: it ends with the domain
// at a label boundary, once a ":port" and up to two trailing dots are set
// aside. Every host that Url::isSubdomainOf accepts passes; most others fail
// here at the cost of one comparison, sparing the URL's validation for each
// of the many domains a URL is held against.
bool mayBeInside(StringSlice host, StringSlice domain) {
  uint64_t end = host.size();
  while (end > 0 && host[end - 1] >= '0' && host[end - 1] <= '9') --end;
  if (end > 0 && host[end - 1] == ':') host = host.substr(0, end - 1);
  for (int dots = 0; dots < 2 && host.endsWith("."); ++dots) host = host.substr(0, host.size() - 1);
  if (!host.endsWithInsensitive(domain)) return false;
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

// Inside a domain: the domain itself or a sub-domain of it. An empty domain
// (a service host before any base URL is set) holds nothing.
bool inside(const Url& url, StringSlice domain) {
  return !domain.empty() && mayBeInside(url.host(), domain) && url.isSubdomainOf(domain);
}

template <size_t N>
bool insideAny(const Url& url, const char* const (&domains)[N]) {
  for (const char* domain : domains)
    if (inside(url, domain)) return true;
  return false;
}

// Every asset label joined to every global CDN domain, label by label:
// made once, since asset-host tests run for many URLs.
const std::vector<std::string>& assetHosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> list;
    for (const char* label : Defaults::kAssetHostLabels)
      for (const char* domain : Defaults::kGlobalCdnDomains)
        list.push_back(std::string(label) + "." + domain);
    return list;
  }();
  return hosts;
}

// The CDN tests shared by isCdnHost and isAssetHost.
bool isRegionalCdnHost(const Url& url) {
  return inside(url, Defaults::kChinaCdnDomain) || inside(url, Defaults::kChinaDeveloperCdnHost) ||
         isContentDeliveryBytesUrl(url);
}

bool isLoginPage(const Url& url) {
  for (const auto& page : Defaults::kOutsideLoginPages) {
    if (url.host() != page.host) continue;
    if (StringSlice(url.path()).startsWithInsensitive(page.pathPrefix)) return true;
  }
  return false;
}

// A script scheme, in any case: such a text runs code where it is opened.
bool isScriptText(StringSlice text) {
  return text.startsWithInsensitive("javascript:") || text.startsWithInsensitive("jscript:") ||
         text.startsWithInsensitive("vbscript:");
}

bool isChinaMainDomain(const Url& url) { return inside(url, Defaults::kChinaMainDomain); }

// "version" when its value is a base-10 integer above 1.
bool keepsVersion(StringSlice value) {
  int64_t version = 0;
  return parseSignedInteger(value, 10, version) && version > 1;
}

}  // namespace

bool mayCarrySecrets(const Url& url) {
  return url.isValid() && (url.scheme() == "https" || url.scheme() == "wss");
}

bool mayCarrySecrets(StringSlice text) { return mayCarrySecrets(Url(text)); }

bool isJavascriptUrl(StringSlice text) {
  return text.startsWith("javascript:") || text.startsWith("jscript:");
}

bool isPaymentProviderUrl(StringSlice text) {
  const Url url(text);
  return url.isHttp() && insideAny(url, Defaults::kPaymentProviderDomains);
}

bool isMakerDomain(const Url& url) {
  return insideAny(url, Defaults::kMakerProductionDomains) ||
         insideAny(url, Defaults::kMakerVietnamDomains) ||
         insideAny(url, Defaults::kMakerChinaDomains) || inside(url, Defaults::kMakerShortDomain);
}

bool isChinaDeveloperDomain(const Url& url) {
  constexpr size_t kCount = std::size(Defaults::kMakerChinaDomains);
  return inside(url, Defaults::kMakerChinaDomains[kCount - 1]);
}

bool isChinaRegionDomain(const Url& url) { return insideAny(url, Defaults::kMakerChinaDomains); }

bool isVietnamRegionDomain(const Url& url) {
  return insideAny(url, Defaults::kMakerVietnamDomains);
}

bool isCdnHost(const Url& url) {
  if (insideAny(url, Defaults::kGlobalCdnDomains)) return true;
  if (Flag::areFlagsLoaded() && DFFlag::EnableZorvatCNDomains && isChinaMainDomain(url))
    return true;
  return isRegionalCdnHost(url);
}

bool isContentDeliveryBytesUrl(const Url& url) {
  // The path first: it is cheap, and the service host is composed anew.
  const StringSlice path(url.path());
  if (!(path.size() > 8 && (path.startsWith("/v1/bytes") || path.startsWith("/v2/bytes"))))
    return false;
  return inside(url, ServiceUrls::contentDelivery());
}

bool isAssetHost(const Url& url) {
  for (const std::string& host : assetHosts())
    if (inside(url, host)) return true;
  if (insideAny(url, Defaults::kSecondaryCdnHosts)) return true;
  return isRegionalCdnHost(url);
}

bool isTrustedHost(const Url& url, bool includeAssetHosts) {
  if (isMakerDomain(url)) return true;
  if (!includeAssetHosts) return false;
  return isAssetHost(url) || inside(url, Defaults::kOutsideImageHost);
}

bool isTrustedUrl(const Url& url, bool includeAssetHosts) {
  // Login pages too only over http(s): "javascript://host/login.php" names
  // the same host and path but is a script.
  if (!url.isHttp()) return false;
  return isTrustedHost(url, includeAssetHosts) || isLoginPage(url);
}

bool isExternalUrl(const Url& url) { return url.isHttp() && !isMakerDomain(url); }

bool isExternalUrl(StringSlice text) { return isExternalUrl(Url(text)); }

bool isExternalUrl(const char* text, size_t length) {
  return isExternalUrl(StringSlice(text, length));
}

bool isCatalogUrl(StringSlice text) {
  if (!isTrustedHost(Url(text), false)) return false;
  for (StringSlice scheme : {StringSlice("https://"), StringSlice("http://")}) {
    if (!text.startsWithInsensitive(scheme)) continue;
    const StringSlice rest = text.substr(scheme.size());
    const StringSlice label(Defaults::kCatalogServiceLabel);
    if (rest.startsWithInsensitive(label) && rest.size() > label.size() &&
        rest[label.size()] == '.')
      return true;
  }
  return false;
}

bool isContentDeliveryHost(StringSlice host) {
  return !GlobalState::getBaseUrl().empty() && host == StringSlice(ServiceUrls::contentDelivery());
}

bool isFtsHost(StringSlice host) {
  const StringSlice label(Defaults::kFtsLabel);
  return host.startsWith(label) && host.substr(label.size()) == StringSlice(getCdnBaseDomain());
}

bool isThumbnailResizeUrl(const Url& url) {
  const std::string resizer = ServiceUrls::thumbnailsResizer();
  if (resizer.empty() || url.host() != resizer) return false;
  const StringSlice path(url.path());
  return path.size() > 10 && path.startsWithInsensitive("/v1/resize/");
}

std::string getCdnBaseDomain() {
  const Url base(GlobalState::getBaseUrl());
  if (isChinaDeveloperDomain(base)) return Defaults::kChinaDeveloperCdnHost;
  if (isChinaMainDomain(base)) return Defaults::kChinaMainCdnHost;
  return Defaults::kGlobalCdnDomains[0];
}

bool trustCheck(StringSlice text, bool external, bool includeAssetHosts, bool allowCdn) {
  return trustCheck(Url(text), text, external, includeAssetHosts, allowCdn);
}

bool trustCheck(const Url& url, StringSlice text, bool external, bool includeAssetHosts,
                bool allowCdn) {
  if (external) return isExternalUrl(url);
  if (isScriptText(text)) return false;
  if (text == StringSlice("about:blank")) return true;
  if (isTrustedUrl(url, includeAssetHosts)) return true;
  return allowCdn && url.isHttp() && isCdnHost(url);
}

bool isSafeUrl(StringSlice text) {
  return trustCheck(text, false, false, false) || isPaymentProviderUrl(text);
}

bool canonicalContentUrl(const Url& url, std::string* out) {
  if (!url.isValid()) return false;
  const std::string cdnBase = getCdnBaseDomain();
  const StringSlice host(url.host());
  const StringSlice fts(Defaults::kFtsLabel);

  const bool bytes = isContentDeliveryBytesUrl(url);
  bool qualifies = bytes || (host.startsWith(fts) && host.substr(fts.size()) == cdnBase);
  if (!qualifies && Flag::areFlagsLoaded() && DFFlag::AllowFtsVendorPinning) {
    // A pinned vendor host: the FTS letters, more of the first label, then
    // exactly the CDN base domain.
    const uint64_t dot = host.find('.');
    qualifies = dot != StringSlice::npos && host.startsWith(fts.substr(0, fts.size() - 1)) &&
                host.substr(dot + 1) == cdnBase;
  }

  bool result = false;
  std::string newHost;
  std::string newPath;
  if (qualifies) {
    StringSlice path(url.path());
    if (bytes) {
      path.dropFront(9);
    } else if (path.size() > 2 && path.startsWith("/v2")) {
      path.dropFront(3);
    }
    path.dropFront(1);
    const uint64_t slash = path.find('/');
    StringSlice segment = path.substr(0, slash);
    if (!segment.empty() && segment[0] == 's') segment.dropFront(1);
    // A path that names no asset host ("/v1/bytes" alone) gives no URL: an
    // empty first label would make a host of the bare domain.
    if (!segment.empty()) {
      newHost = segment.toString() + "." + cdnBase;
      if (slash != StringSlice::npos) newPath = path.substr(slash + 1).toString();
      result = true;
    }
  } else {
    for (const char* label : Defaults::kStorageCacheLabels) {
      const StringSlice prefix(label);
      if (host.startsWith(prefix) && host.substr(prefix.size()) == cdnBase) {
        newHost = host.substr(1).toString();
        newPath = url.path();
        result = true;
        break;
      }
    }
  }
  if (out == nullptr) return result;

  const Url::QueryParameters query = Url::getQueryParameters(url, false);
  Url::QueryParameters kept;
  for (const auto& [key, value] : query)
    if (key == "version" && keepsVersion(value)) kept.emplace_back(key, value);
  if (!result && ServiceUrls::isServiceHost(host, Defaults::kContentStoreLabel) &&
      StringSlice(url.path()).substr(1).startsWithInsensitive("v1/content")) {
    for (const auto& [key, value] : query)
      if (key == "hash") kept.emplace_back(key, value);
    newHost = url.host();
    newPath = url.path();
    result = true;
  }
  if (!result) return false;

  std::string joined;
  for (const auto& [key, value] : kept) {
    if (!joined.empty()) joined.push_back('&');
    joined += key;
    joined.push_back('=');
    joined += value;
  }
  *out = Url::fromParts(url.scheme(), newHost, newPath, joined, url.fragment()).toString();
  return true;
}

std::string getCanonicalContentUrl(StringSlice text) {
  std::string out;
  if (canonicalContentUrl(Url(text), &out)) return out;
  return text.toString();
}

}  // namespace ZVT::Http
