// The header names of the HTTP layer, and the context headers: requests to
// the maker's own services carry the identity of the running experience and
// process (game, place, universe, player count, job signature, requester,
// access key, identity token...). The client stamps them when it sends a
// request; a header the caller set is never replaced.
//
// Secrets (the access key, the identity token, the grants token) are
// stamped only on URLs that may carry them (mayCarrySecrets: https), so a
// plain http URL of the maker's domains gets the identity but no secret.
//
// When the process-wide values and the context registry disagree, the
// mismatch is reported to telemetry ("ContextInfoMismatch").
#pragma once

#include <cstdint>
#include <string>

#include "base/flags/fast_flags.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/url.h"

ZVT_DECLARE_DFFLAG(GrantTokenCarriage)
ZVT_DECLARE_FFLAG(UseContextInfoForTkzHttpHeaders)
ZVT_DECLARE_DFFLAG(CheckContextInfoAgainstHttpGlobals)
ZVT_DECLARE_DFFLAG(HttpSkipJobSigFallbackWhenAlreadySet)
ZVT_DECLARE_DFFLAG(HttpReportJobSigFallback)
ZVT_DECLARE_FSTRING(PublicGatewayCompressTestChannel)
ZVT_DECLARE_FFLAG(EnableSpireSvidAuth)
ZVT_DECLARE_DFFLAG(ReportSendSpireSvidJwt)
ZVT_DECLARE_DFFLAG(HttpSendMatchmakingContext)
ZVT_DECLARE_FFLAG(MigrateHttpTelemetryToV2)
ZVT_DECLARE_DFINT(HttpContextInfoMismatchThrottleHundredthPercent)

namespace ZVT {

class HttpRequest;
class HttpStatsReporter;

namespace Http {

// --- Header names and values -------------------------------------------------

inline constexpr char kAcceptHeader[] = "Accept";
inline constexpr char kContentTypeHeader[] = "Content-Type";
inline constexpr char kSessionIdHeader[] = "Zorvat-Session-Id";
inline constexpr char kGameIdHeader[] = "Zorvat-Game-Id";
inline constexpr char kPlaceIdHeader[] = "Zorvat-Place-Id";
inline constexpr char kPlaySessionIdHeader[] = "Zorvat-Play-Session-Id";
inline constexpr char kPlayTestSessionIdHeader[] = "zorvat-vantry-play-test-session-id";
inline constexpr char kUniverseIdHeader[] = "Zorvat-Universe-Id";
inline constexpr char kInExperienceLocaleHeader[] = "Zvt-In-Experience-Locale";
inline constexpr char kJobSignatureHeader[] = "Zorvat-Job-Signature";
inline constexpr char kProxiedIpHeader[] = "Zorvat-Proxied-IP";
inline constexpr char kProxiedPlayerUserAgentHeader[] = "Zorvat-Proxied-Player-User-Agent";
inline constexpr char kDataModelModeHeader[] = "Zorvat-DataModel-Mode";
inline constexpr char kRequesterHeader[] = "Requester";
inline constexpr char kScriptIdentityHeader[] = "Zorvat-Script-Identity";
inline constexpr char kPlayerCountHeader[] = "PlayerCount";
inline constexpr char kMatchmakingContextHeader[] = "Zorvat-Matchmaking-Context";
inline constexpr char kAccessKeyHeader[] = "accesskey";
inline constexpr char kGrantsTokenHeader[] = "x-grants-token";
inline constexpr char kSvidJwtHeader[] = "X-Zorvat-SVID-JWT";
inline constexpr char kCsrfTokenHeader[] = "X-CSRF-TOKEN";
inline constexpr char kAssetTypeHeader[] = "AssetType";
inline constexpr char kThumbnailModerationAccessKeyHeader[] = "Thumbnail-Moderation-Access-Key";
inline constexpr char kCdnProviderHeader[] = "Zvt-Cdn-Provider";
inline constexpr char kEdgeHeader[] = "x-zorvat-edge";
inline constexpr char kRegionHeader[] = "x-zorvat-region";
inline constexpr char kMachineIdHeader[] = "zorvat-machine-id";
inline constexpr char kOriginHeader[] = "X-Zvtl-Origin";
inline constexpr char kAuthenticationNegotiationHeader[] = "ZVTAuthenticationNegotiation";
inline constexpr char kSavedVersionOnlyHeader[] = "issavedversiononly";
inline constexpr char kIsSaveHeader[] = "Is-Save";
inline constexpr char kContentHashHeader[] = "Content-Hash";
inline constexpr char kCommitterUserIdHeader[] = "TKZ-Committer-User-Id";
inline constexpr char kSaveUserIdHeader[] = "TKZ-Save-User-Id";
inline constexpr char kAutosaveUserIdHeader[] = "TKZ-Autosave-User-Id";
inline constexpr char kAutosaveHeader[] = "TKZ-Autosave";
inline constexpr char kCharsetUtf8[] = "charset=utf-8";
inline constexpr char kAnyContentType[] = "*/*";
inline constexpr char kFormUrlEncodedContentType[] = "application/x-www-form-urlencoded";
inline constexpr char kJsonContentType[] = "application/json";
inline constexpr char kJsonPatchContentType[] = "application/json-patch+json";
inline constexpr char kXmlContentType[] = "application/xml";
inline constexpr char kTextPlainContentType[] = "text/plain";
inline constexpr char kTextXmlContentType[] = "text/xml";
inline constexpr char kTextXmlUtf8ContentType[] = "text/xml; charset=utf-8";
inline constexpr char kProtobufContentType[] = "application/x-protobuf";
inline constexpr char kDateHeader[] = "Date";
inline constexpr const char* kVideoSiteImageHost = ServiceUrlDefaults::kOutsideImageHost;
inline constexpr char kOtSpanIdHeader[] = "ot-tracer-spanid";
inline constexpr char kOtTraceIdHeader[] = "ot-tracer-traceid";
inline constexpr char kOtSampledHeader[] = "ot-tracer-sampled";
inline constexpr char kB3SpanIdHeader[] = "X-B3-SpanId";
inline constexpr char kB3TraceIdHeader[] = "X-B3-TraceId";
inline constexpr char kB3SampledHeader[] = "X-B3-Sampled";
inline constexpr char kExperienceAuthorizationHeader[] = "ZVT-ExperienceAuthorization";
inline constexpr char kAssetTypeIdHeader[] = "zorvat-assettypeid";
inline constexpr char kSessionDataHeader[] = "zvt-session-data";
inline constexpr char kUncompressedSizeHeader[] = "x-zvt-uncompressed-size-bytes";
inline constexpr char kCompressTestHeader[] = "x-pg-compress-test";

// --- Stamping ------------------------------------------------------------------

// Game servers stamp the identity from the context registry; neither
// program of this system is one.
inline constexpr bool kIsServerContext = false;

// Mismatch bits of the context report.
inline constexpr uint32_t kPlaceIdMismatch = 0x1;
inline constexpr uint32_t kUniverseIdMismatch = 0x2;
inline constexpr uint32_t kGameIdMismatch = 0x80;
inline constexpr uint32_t kPlayerCountMismatch = 0x100;

// Sets the header unless the value is empty or the request already has a
// header of that name (ASCII case ignored).
void setHeaderIfMissing(HttpRequest& request, StringSlice name, StringSlice value);

// The grants-token rule, for a URL that is not external: while the flags
// are loaded and GrantTokenCarriage is on, every "x-grants-token" header is
// removed, then the request's grants token (when it has one) is set, on a
// URL that may carry secrets only.
void applyGrantsToken(HttpRequest& request, const Url& url);

// The context headers of a request to `url` (the stamping proper; the
// caller has checked that the request is for the maker). `sessionData` is
// the session-data provider's text, sent when the request has no universe
// id. `reporter` (the client's statistics reporter, may be null) hears,
// when their flags are on, that the identity token went out
// (ReportSendSpireSvidJwt) and that a job signature fell back to the
// process-wide one (HttpReportJobSigFallback).
void addContextHeaders(HttpRequest& request, const Url& url, StringSlice sessionData = {},
                       HttpStatsReporter* reporter = nullptr);

// What the client does at send for the request's current URL: unless the
// URL is external: the grants-token rule; then, unless the request is
// marked external or is a WebSocket upgrade, the context headers.
void stampRequest(HttpRequest& request, StringSlice url, StringSlice sessionData = {},
                  HttpStatsReporter* reporter = nullptr);

// Reports a mismatch between the context registry and the process-wide
// values (`fields`, the mismatch bits; nothing when 0). `kind` names the
// reporter ("HttpClient", "Http"). The URL is reported in its redacted
// form. While MigrateHttpTelemetryToV2 is on the report is a telemetry
// event made through the factory (none before telemetry installs one).
void reportContextInfoMismatch(StringSlice url, uint32_t fields, StringSlice kind);

namespace detail {
// addContextHeaders with the context mode chosen by the caller instead of
// the build.
void addContextHeaders(HttpRequest& request, const Url& url, StringSlice sessionData,
                       bool serverContext, HttpStatsReporter* reporter = nullptr);
}  // namespace detail

}  // namespace Http
}  // namespace ZVT
