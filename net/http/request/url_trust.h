// Which URLs the HTTP layer treats as the maker's own, as content delivery
// or asset hosts, as trusted pages, or as outside ("external") addresses,
// and the one rule for which URLs may carry secrets.
//
// Host tests match a domain when the URL's host is the domain or a
// sub-domain of it, ASCII case ignored (ZVT::Url::isSubdomainOf); an
// invalid URL (one with a user part, say) is inside no domain. The host
// lists are settings of the build (base/runtime/service_urls_defaults.h);
// the service hosts come from ZVT::ServiceUrls and so from the base URL.
//
// Script URLs ("javascript:", "jscript:", in any case) are never trusted:
// a page opened from such a text runs whatever it holds.
#pragma once

#include <cstddef>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/url.h"

ZVT_DECLARE_DFFLAG(EnableZorvatCNDomains)
ZVT_DECLARE_DFFLAG(AllowFtsVendorPinning)

namespace ZVT::Http {

// --- Secrets ---------------------------------------------------------------

// The one rule for secrets: access keys, identity and grants tokens, the
// CSRF token and bearer tokens go only to URLs whose transfer is encrypted
// (https, or wss for a WebSocket). A plain http URL of the maker's own
// domains carries none of them. Whether a host gets a secret at all is the
// caller's decision; this is the transport half of it.
bool mayCarrySecrets(const Url& url);
bool mayCarrySecrets(StringSlice text);

// --- Hosts -----------------------------------------------------------------

// The text starts with "javascript:" or "jscript:", exactly as written.
bool isJavascriptUrl(StringSlice text);
// An http(s) URL on a payment provider's domain.
bool isPaymentProviderUrl(StringSlice text);

// The host lies in one of the maker's domains: production, Vietnam region,
// China region or the short domain, tried in that order.
bool isMakerDomain(const Url& url);
// The same test under the name the rest of the HTTP client uses.
inline bool isPlatformUrl(const Url& url) { return isMakerDomain(url); }
bool isChinaDeveloperDomain(const Url& url);
bool isChinaRegionDomain(const Url& url);
bool isVietnamRegionDomain(const Url& url);

// A content-delivery host: a global CDN domain; the China-region main domain
// while the flags are loaded and EnableZorvatCNDomains is on; the
// China-region CDN domain or the developer domain's CDN host; or a
// content-delivery bytes URL.
bool isCdnHost(const Url& url);
inline bool isCdnUrl(const Url& url) { return isCdnHost(url); }
// On the content-delivery service host with a path of more than 8
// characters starting "/v1/bytes" or "/v2/bytes" (case as written).
bool isContentDeliveryBytesUrl(const Url& url);
// An asset label on a global CDN domain ("t0.zvtcdn.com"), a secondary CDN
// host, or one of the China-region CDN hosts or a bytes URL.
bool isAssetHost(const Url& url);
// A maker domain; with `includeAssetHosts` also an asset host or the outside
// image host.
bool isTrustedHost(const Url& url, bool includeAssetHosts);
// An http(s) URL on a trusted host, or an http(s) URL of one of the outside
// login pages.
bool isTrustedUrl(const Url& url, bool includeAssetHosts);

// An http(s) URL outside the maker's domains. Other schemes are not
// external: they never reach the network through the HTTP client.
bool isExternalUrl(const Url& url);
bool isExternalUrl(StringSlice text);
bool isExternalUrl(const char* text, size_t length);

// A URL on a maker domain that starts, ASCII case ignored, with
// "https://catalog." or "http://catalog." (the catalog service).
bool isCatalogUrl(StringSlice text);
// A base URL is configured and `host` is the content-delivery service host,
// exactly.
bool isContentDeliveryHost(StringSlice host);
// `host` is the FTS label followed by the CDN base domain ("fts.zvtcdn.com").
bool isFtsHost(StringSlice host);
// On the thumbnail-resizer host with a path of more than 10 characters
// starting "/v1/resize/", ASCII case ignored.
bool isThumbnailResizeUrl(const Url& url);

// The CDN base domain of the configured base URL: the developer domain's CDN
// host inside the China-region developer domain, the main domain's CDN host
// inside the China-region main domain, else the first global CDN domain.
std::string getCdnBaseDomain();

// --- Trust checks ------------------------------------------------------------

// With `external`: true exactly for an http(s) URL outside the maker's
// domains. Without: true for "about:blank", a trusted URL (isTrustedUrl with
// `includeAssetHosts`), and with `allowCdn` an http(s) URL on a CDN host.
// Script URLs are never trusted.
bool trustCheck(StringSlice text, bool external, bool includeAssetHosts, bool allowCdn);
// The same check of `text` already parsed into `url`, for callers that go on
// to use the parsed URL (to redact it, say) and parse it once.
bool trustCheck(const Url& url, StringSlice text, bool external, bool includeAssetHosts,
                bool allowCdn);
// trustCheck(text, false, false, false), or a payment provider's URL.
bool isSafeUrl(StringSlice text);

// --- Content URLs --------------------------------------------------------------

// True when `url` is a content URL of the CDN: a bytes URL or an FTS URL
// (whose first path segment names the asset host), or a storage-cache host
// (whose canonical host drops the label's first letter). With `out`, the
// canonical URL is written there: the same scheme, the canonical host and
// path, of the query only "version" (a base-10 integer above 1) and, for a
// content-store "v1/content" URL (also recognised then), "hash", and the
// fragment.
bool canonicalContentUrl(const Url& url, std::string* out);
// The canonical form of `text`, or `text` itself when it is none.
std::string getCanonicalContentUrl(StringSlice text);

}  // namespace ZVT::Http
