/*
 * Checks the URL trust predicates and the content-URL rewriting against addresses with known
 * answers. Most tests walk a table in which a row holds one URL and the result expected from each
 * function, so related functions are compared on the same input. The fixture sets up the base URL
 * before each test body, and tests about other regions replace it partway through. Flags keep
 * their defaults here except in one test, which changes them in a child process so that the other
 * tables stay valid.
 */
#include "net/http/request/url_trust.h"
#include "net/http/request/base_url_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"

namespace ZVT::Http {
namespace {

// The service hosts (content delivery, thumbnail resizer, content store)
// and the CDN base domain follow the base URL; each test fixes it.
class UrlTrust : public ::testing::Test {
 private:
  // gtest builds a new fixture object for each test, so this is constructed before the body runs
  // and destroyed after it. The tables rely on the hosts it leads to, contentdelivery.zorvat.com
  // and zvtcdn.com among them.
  testing::ScopedBaseUrl baseUrl_;
};

// One URL with the answer expected for each set of trustCheck options. Rows are filled by
// position, so the field order must stay in step with the column heading of the table.
struct TrustCase {
  const char* url;
  bool external;  // trustCheck(url, true, ...)
  bool internal;  // trustCheck(url, false, false, false), as the facade asks
  // trustCheck(url, false, true, false): asset hosts and the outside image host count as well.
  bool withAssets;
  bool withCdn;  // trustCheck(url, false, false, true)
  // In this table it differs from `internal` only for the http(s) payment-provider rows, which
  // isSafeUrl adds on top of trustCheck.
  bool safe;     // isSafeUrl
};

TEST_F(UrlTrust, TrustCheckTable) {
  const TrustCase cases[] = {
      // url                                          ext    int    asset  cdn    safe
      {"about:blank", false, true, true, true, true},
      {"about:blank#x", false, false, false, false, false},
      // Script texts never pass, in any case or shape.
      {"javascript:alert(1)", false, false, false, false, false},
      {"jscript:alert(1)", false, false, false, false, false},
      {"JavaScript:alert(1)", false, false, false, false, false},
      {"javascript://www.zorvat.com/%0Aalert(1)", false, false, false, false, false},
      {"javascript://t3.zvtcdn.com/x", false, false, false, false, false},
      // Maker domains over http and https, their sub-domains, other regions.
      {"http://api.zorvat.com/v1/x", false, true, true, true, true},
      {"https://zorvat.com/", false, true, true, true, true},
      {"https://WWW.ZORVAT.COM/home", false, true, true, true, true},
      {"https://www.test1.zorvat.com/", false, true, true, true, true},
      {"https://www.zorvat.vn/", false, true, true, true, true},
      {"https://a.b.zorvat-partner.com/", false, true, true, true, true},
      {"https://zvt.gg/x", false, true, true, true, true},
      {"https://www.zorvat.com:8443/x", false, true, true, true, true},
      // Look-alikes and outside hosts.
      {"https://evilzorvat.com/", true, false, false, false, false},
      {"https://zorvat.com.evil.test/", true, false, false, false, false},
      {"http://www.evil.test/", true, false, false, false, false},
      // A user part makes the URL invalid: inside no domain, so external.
      {"https://user@www.zorvat.com/", true, false, false, false, false},
      // Other schemes are neither external nor trusted.
      {"ftp://www.zorvat.com/", false, false, false, false, false},
      {"file://zvtcdn.com/etc/passwd", false, false, false, false, false},
      // Payment providers: outside the facade's trust, yet safe to open.
      {"https://www.payments.example/checkout", true, false, false, false, true},
      {"http://cardgate.example/pay", true, false, false, false, true},
      {"ftp://payments.example/", false, false, false, false, false},
      // Outside login pages: host exact, path prefix in any case.
      {"https://login.social.example/login.php?next=1", true, true, true, true, true},
      {"https://login.social.example/LOGIN.PHP", true, true, true, true, true},
      {"https://login.social.example/other", true, false, false, false, false},
      {"https://www.social.example/logout.php", true, true, true, true, true},
      {"https://uploads.videosite.example/any/path", true, true, true, true, true},
      {"https://www.search.example/accounts/ServiceLoginAuth", true, true, true, true, true},
      {"https://x.login.social.example/login.php", true, false, false, false, false},
      // CDN and asset hosts pass only when asked for.
      {"https://t3.zvtcdn.com/abc", true, false, true, true, false},
      {"https://c0.zvtcdn-partner.cn/abc", true, false, true, true, false},
      {"https://images.zvtcdn.com/x", true, false, true, true, false},
      {"https://zvtcdn.com/x", true, false, false, true, false},
      {"https://x.zvtcdn.cn/x", true, false, true, true, false},
      {"https://img.videosite.example/x.jpg", true, false, true, false, false},
      // Content-delivery bytes URLs are maker URLs and CDN URLs at once.
      {"https://contentdelivery.zorvat.com/v1/bytes/t1/h", false, true, true, true, true},
  };
  for (const TrustCase& c : cases) {
    // All rows share the same expectation lines, so the trace is what names the failing URL.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(trustCheck(c.url, true, false, false), c.external);
    // With `external` set, trustCheck returns isExternalUrl before it looks at the other two
    // options.
    EXPECT_EQ(trustCheck(c.url, true, true, true), c.external);  // options ignored
    EXPECT_EQ(trustCheck(c.url, false, false, false), c.internal);
    EXPECT_EQ(trustCheck(c.url, false, true, false), c.withAssets);
    EXPECT_EQ(trustCheck(c.url, false, false, true), c.withCdn);
    EXPECT_EQ(isSafeUrl(c.url), c.safe);
    EXPECT_EQ(isExternalUrl(c.url), c.external);
    // Gives the pointer-and-length overload a length that leaves out the terminating null.
    const std::string text(c.url);
    EXPECT_EQ(isExternalUrl(text.data(), text.size()), c.external);
  }
}

// Two tests of differing strictness: isJavascriptUrl compares the case as written and skips no
// leading space, while trustCheck ignores case when it refuses a script. A false from
// isJavascriptUrl therefore does not mean that the text is no script.
TEST_F(UrlTrust, JavascriptUrlIsRecognisedExactlyButNeverTrusted) {
  EXPECT_TRUE(isJavascriptUrl("javascript:void(0)"));
  EXPECT_TRUE(isJavascriptUrl("jscript:x"));
  EXPECT_FALSE(isJavascriptUrl("JavaScript:void(0)"));
  EXPECT_FALSE(isJavascriptUrl(" javascript:x"));
  // Even with asset and CDN hosts allowed, the script test comes before any host is looked at.
  EXPECT_FALSE(trustCheck("javascript:void(0)", false, true, true));
  EXPECT_FALSE(isSafeUrl("jscript:x"));
}

// The first 22 characters spell a maker host, and the rest of the array turns it into a host under
// evil.test. An overload that read on to the terminating null would call both external.
TEST_F(UrlTrust, ExternalTextStopsAtTheGivenLength) {
  const char text[] = "https://www.zorvat.com.evil.test/";
  EXPECT_FALSE(isExternalUrl(text, 22));  // "https://www.zorvat.com"
  // sizeof counts the terminating null, hence the minus one: 34 bytes hold 33 characters.
  EXPECT_TRUE(isExternalUrl(text, sizeof text - 1));
}

// The last row begins with a maker domain but does not end with one; matching works from the end
// of the host, so it belongs to no region.
TEST_F(UrlTrust, RegionDomains) {
  struct Case {
    const char* url;
    // A true chinaDeveloper needs a true china: the developer domain is the last entry of the
    // China list, so that list's order matters.
    bool maker, vietnam, china, chinaDeveloper;
  } cases[] = {
      {"https://www.zorvat.com/", true, false, false, false},
      {"https://zorvat.vn/", true, true, false, false},
      {"https://www.zorvat-vn.com/", true, true, false, false},
      {"https://www.zorvat.cn/", true, false, true, false},
      {"https://www.zorvat-partner.com/", true, false, true, false},
      {"https://api.zvtdev-partner.com/", true, false, true, true},
      {"https://zvtdev-partner.com.evil.test/", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Url url(c.url);
    EXPECT_EQ(isMakerDomain(url), c.maker);
    EXPECT_EQ(isPlatformUrl(url), c.maker);
    EXPECT_EQ(isVietnamRegionDomain(url), c.vietnam);
    EXPECT_EQ(isChinaRegionDomain(url), c.china);
    EXPECT_EQ(isChinaDeveloperDomain(url), c.chinaDeveloper);
  }
}

TEST_F(UrlTrust, CdnAndAssetHosts) {
  struct Case {
    const char* url;
    bool cdn, asset;
  } cases[] = {
      {"https://zvtcdn.com/", true, false},
      {"https://t7.zvtcdn.com/", true, true},
      {"https://a.t7.zvtcdn-partner.cn/", true, true},
      {"https://tr.zvtcdn.com/", true, true},
      {"https://static.zvtcdn-partner.cn/", true, true},
      {"https://t8.zvtcdn.com/", true, false},
      {"https://zvtcdn.cn/", true, true},
      {"https://cdn.zvtdev-partner.com/", true, true},
      // The main CDN host of the China region is a base domain only.
      {"https://cdn.zorvat-partner.com/", false, false},
      {"https://contentdelivery.zorvat.com/v2/bytes/x", true, true},
      {"https://contentdelivery.zorvat.com/v1/bytes", true, true},
      {"https://contentdelivery.zorvat.com/v1/byte", false, false},
      {"https://contentdelivery.zorvat.com/V1/bytes/x", false, false},
      {"https://contentdelivery.zorvat.com/v1/assets/x", false, false},
      {"https://www.zorvat.com/v1/bytes/x", false, false},
      {"https://www.zorvat-partner.com/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Url url(c.url);
    EXPECT_EQ(isCdnHost(url), c.cdn);
    EXPECT_EQ(isCdnUrl(url), c.cdn);
    EXPECT_EQ(isAssetHost(url), c.asset);
  }
  // "/v1/bytes" has 9 characters and just passes the more-than-8 test; "/v1/byte" has 8 and fails
  // it.
  EXPECT_TRUE(isContentDeliveryBytesUrl(Url("https://contentdelivery.zorvat.com/v1/bytes")));
  EXPECT_FALSE(isContentDeliveryBytesUrl(Url("https://contentdelivery.zorvat.com/v1/byte")));
}

// The flags-loaded marker cannot be cleared, so the part that needs it
// unset runs in a fresh process of its own.
TEST_F(UrlTrust, ChinaMainDomainIsCdnOnlyWithItsFlagAndLoadedFlags) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // fork, so flags that earlier tests may have loaded are not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports only through its exit code: `ok` gathers each step, and one failed step
  // makes the code 1. Order matters, since each flag is checked before and after it takes effect.
  // For pinning, "ftsv2" begins with the FTS letters and the rest of the host is the CDN base, so
  // segment "s4" gives host 4.zvtcdn.com; "ftx" lacks those letters and stays out.
  EXPECT_EXIT(
      {
        GlobalState::setBaseUrl("https://www.zorvat.com");
        const Url url("https://static.zorvat-partner.com/x");
        bool ok = !Flag::areFlagsLoaded() && !isCdnHost(url);
        DFFlag::EnableZorvatCNDomains.word = 1;
        ok = ok && !isCdnHost(url);  // the flag alone does not count yet
        Flag::setFlagsLoaded();
        ok = ok && isCdnHost(url) && !isAssetHost(url);
        // Vendor pinning widens the FTS hosts the same way.
        const Url pinned("https://ftsv2.zvtcdn.com/s4/h");
        ok = ok && !canonicalContentUrl(pinned, nullptr);
        DFFlag::AllowFtsVendorPinning.word = 1;
        std::string out;
        ok = ok && canonicalContentUrl(pinned, &out) && out == "https://4.zvtcdn.com/h";
        ok = ok && !canonicalContentUrl(Url("https://ftx.zvtcdn.com/s4/h"), nullptr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(UrlTrust, ServiceHosts) {
  // The label must be followed directly by a dot: in "catalogs." the next character is an 's'. The
  // host must also lie in a maker domain, and the text must start with http or https.
  EXPECT_TRUE(isCatalogUrl("https://catalog.zorvat.com/v1/search"));
  EXPECT_TRUE(isCatalogUrl("HTTP://CATALOG.zorvat.com/v1/search"));
  EXPECT_TRUE(isCatalogUrl("https://catalog.zorvat.vn/x"));
  EXPECT_FALSE(isCatalogUrl("https://catalog.evil.test/v1"));
  EXPECT_FALSE(isCatalogUrl("https://catalogs.zorvat.com/v1"));
  EXPECT_FALSE(isCatalogUrl("https://www.zorvat.com/catalog.json"));
  EXPECT_FALSE(isCatalogUrl("ftp://catalog.zorvat.com/"));

  // This takes a bare host and compares it exactly, so neither another case nor a sub-domain
  // matches.
  EXPECT_TRUE(isContentDeliveryHost("contentdelivery.zorvat.com"));
  EXPECT_FALSE(isContentDeliveryHost("ContentDelivery.zorvat.com"));
  EXPECT_FALSE(isContentDeliveryHost("x.contentdelivery.zorvat.com"));

  // What follows the label must equal the whole CDN base domain, so text added at either end
  // fails.
  EXPECT_TRUE(isFtsHost("fts.zvtcdn.com"));
  EXPECT_FALSE(isFtsHost("fts.zvtcdn.com.evil.test"));
  EXPECT_FALSE(isFtsHost("x.fts.zvtcdn.com"));

  EXPECT_TRUE(isThumbnailResizeUrl(Url("https://thumbnailsresizer.zorvat.com/v1/resize/a")));
  EXPECT_TRUE(isThumbnailResizeUrl(Url("https://thumbnailsresizer.zorvat.com/V1/Resize/a")));
  // The path has 11 characters here and passes the more-than-10 test; without the final slash it
  // has 10 and fails.
  EXPECT_TRUE(isThumbnailResizeUrl(Url("https://thumbnailsresizer.zorvat.com/v1/resize/")));
  EXPECT_FALSE(isThumbnailResizeUrl(Url("https://thumbnailsresizer.zorvat.com/v1/resize")));
  EXPECT_FALSE(isThumbnailResizeUrl(Url("https://x.thumbnailsresizer.zorvat.com/v1/resize/a")));
}

// isContentDeliveryHost asks for a base URL before it compares, and the bytes test goes through
// inside(), which refuses an empty domain.
TEST_F(UrlTrust, ContentDeliveryHostNeedsABaseUrl) {
  GlobalState::setBaseUrl("");
  EXPECT_FALSE(isContentDeliveryHost(""));
  EXPECT_FALSE(isContentDeliveryHost("contentdelivery.zorvat.com"));
  EXPECT_FALSE(isContentDeliveryBytesUrl(Url("https://contentdelivery.zorvat.com/v1/bytes/a")));
}

// getCdnBaseDomain reads the base URL on each call, so a change takes effect at once, and
// isFtsHost follows it: the FTS host of the former base stops matching.
TEST_F(UrlTrust, CdnBaseDomainFollowsTheBaseUrl) {
  EXPECT_EQ(getCdnBaseDomain(), "zvtcdn.com");
  GlobalState::setBaseUrl("https://www.zvtdev-partner.com");
  EXPECT_EQ(getCdnBaseDomain(), "cdn.zvtdev-partner.com");
  EXPECT_TRUE(isFtsHost("fts.cdn.zvtdev-partner.com"));
  EXPECT_FALSE(isFtsHost("fts.zvtcdn.com"));
  GlobalState::setBaseUrl("https://www.zorvat-partner.com");
  EXPECT_EQ(getCdnBaseDomain(), "cdn.zorvat-partner.com");
}

// The scheme decides, not the port: http on 443 is still refused. A user part or a missing scheme
// makes the URL invalid, which is refused as well.
TEST_F(UrlTrust, SecretsGoOnlyOverEncryptedTransfers) {
  struct Case {
    const char* url;
    bool secrets;
  } cases[] = {
      {"https://www.zorvat.com/x", true},
      {"HTTPS://api.zorvat.com/", true},
      {"wss://chat.zorvat.com/socket", true},
      {"http://www.zorvat.com/x", false},
      {"http://api.zorvat.com:443/x", false},
      {"ws://chat.zorvat.com/", false},
      {"https://user:pw@www.zorvat.com/", false},
      {"www.zorvat.com/x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mayCarrySecrets(c.url), c.secrets);
    EXPECT_EQ(mayCarrySecrets(Url(c.url)), c.secrets);
  }
}

// Trace of "/v2/bytes/st4/abc/def": the 9-character prefix and a slash go, the first segment "st4"
// loses its 's' and becomes host t4.zvtcdn.com, and "abc/def" is the new path. A version is parsed
// only to decide whether it stays, so "02" is kept as written while "1" is dropped. The kept
// version comes before the hash, whatever their order in the source.
TEST_F(UrlTrust, CanonicalContentUrls) {
  struct Case {
    const char* url;
    // Differs from the out-text result only for the content-store row, because canonicalContentUrl
    // returns before that check when it has no out text.
    bool recognised;        // without an out text
    const char* canonical;  // nullptr: not composed
  } cases[] = {
      // Bytes URLs: the first segment after the prefix names the asset host.
      {"https://contentdelivery.zorvat.com/v1/bytes/t4/abc?version=3&sig=x#f", true,
       "https://t4.zvtcdn.com/abc?version=3#f"},
      {"https://contentdelivery.zorvat.com/v2/bytes/st4/abc/def", true,
       "https://t4.zvtcdn.com/abc/def"},
      // FTS URLs drop "/v2" and a leading 's' of the host label.
      {"https://fts.zvtcdn.com/v2/s3a/hash123?version=1", true, "https://3a.zvtcdn.com/hash123"},
      {"https://fts.zvtcdn.com/c2/h?version=02&version=x", true,
       "https://c2.zvtcdn.com/h?version=02"},
      {"https://fts.zvtcdn.com/c2", true, "https://c2.zvtcdn.com/"},
      // Storage-cache labels lose their first letter.
      {"https://sc5.zvtcdn.com/path/x?expires=1", true, "https://c5.zvtcdn.com/path/x"},
      {"https://sc8.zvtcdn.com/path/x", false, nullptr},
      // Content-store URLs are recognised only with an out text, keeping
      // their hash.
      {"https://contentstore.zorvat.com/v1/content?hash=abc&x=1&version=2", false,
       "https://contentstore.zorvat.com/v1/content?version=2&hash=abc"},
      {"https://contentstore.zorvat.com/v2/content?hash=abc", false, nullptr},
      // A bytes path that names no asset host composes nothing.
      {"https://contentdelivery.zorvat.com/v1/bytes", false, nullptr},
      {"https://contentdelivery.zorvat.com/v1/bytes/s/x", false, nullptr},
      {"https://www.zorvat.com/x", false, nullptr},
      {"not a url", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Url url(c.url);
    EXPECT_EQ(canonicalContentUrl(url, nullptr), c.recognised);
    // A marker value: it must survive a false result, since the out text is written only on
    // success.
    std::string out = "untouched";
    EXPECT_EQ(canonicalContentUrl(url, &out), c.canonical != nullptr);
    EXPECT_EQ(out, c.canonical != nullptr ? c.canonical : "untouched");
    // When there is no canonical form the caller gets its own text back, even for "not a url".
    EXPECT_EQ(getCanonicalContentUrl(c.url), c.canonical != nullptr ? c.canonical : c.url);
  }
}

}  // namespace
}  // namespace ZVT::Http
