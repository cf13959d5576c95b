/*
 * Puts the identity, signature and secret headers on an outgoing request and reports when two
 * sources of that identity disagree. stampRequest is the outermost step: it drops external URLs,
 * applies the grants token, then hands on to addContextHeaders, which picks the context registry
 * or the process-wide values as the source. The steps share no state but the request itself, and a
 * header already present wins, so their order decides the result. Only the registry path compares
 * both sources, and it passes the differences as bits to reportContextInfoMismatch.
 */
#include "net/http/request/context_headers.h"

#include <string>

#include "analytics/context_info_mismatch.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/context_info.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/http_stats_reporter.h"
#include "net/http/request/url_redaction.h"
#include "net/http/request/url_trust.h"

// Each switch starts off. Those that change headers are consulted only once areFlagsLoaded()
// holds, so a request sent earlier is stamped as if they were off.
ZVT_DFFLAG(GrantTokenCarriage, false)
ZVT_FFLAG(UseContextInfoForTkzHttpHeaders, false)
ZVT_DFFLAG(CheckContextInfoAgainstHttpGlobals, false)
ZVT_DFFLAG(HttpSkipJobSigFallbackWhenAlreadySet, false)
ZVT_DFFLAG(HttpReportJobSigFallback, false)
ZVT_FSTRING(PublicGatewayCompressTestChannel, "")
ZVT_FFLAG(EnableSpireSvidAuth, false)
ZVT_DFFLAG(ReportSendSpireSvidJwt, false)
ZVT_DFFLAG(HttpSendMatchmakingContext, false)
ZVT_FFLAG(MigrateHttpTelemetryToV2, false)
ZVT_DFINT(HttpContextInfoMismatchThrottleHundredthPercent, 0)

namespace ZVT::Http {

namespace {

// Context-information keys.
constexpr uint32_t kContextNameKey = 0;
constexpr uint32_t kPlaceIdKey = 1;
constexpr uint32_t kUniverseIdKey = 2;
constexpr uint32_t kGameIdKey = 5;
constexpr uint32_t kPlayerCountKey = 7;
constexpr uint32_t kLocaleKey = 13;
constexpr uint32_t kJobSignatureKey = 19;

// Built on the first call and kept for the life of the process. The record takes the address of
// the throttle value, not a copy of the number.
const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points>& mismatchEventRecord() {
  static const Telemetry::EventConfig<Telemetry::EventIngest | Telemetry::Points> record{
      {"ContextInfoMismatch", "TelemetryMigration",
       &DFInt::HttpContextInfoMismatchThrottleHundredthPercent.value}};
  return record;
}

// Compares as numbers, in 64 bits, so a registry text of 4294967301 is not taken for a count of 5
// as it would be after narrowing. Text that does not parse counts as different.
bool samePlayerCount(const std::string& text, int32_t count) {
  int64_t value = 0;
  return parseSignedInteger(text, 10, value) && value >= INT32_MIN && value <= INT32_MAX &&
         value == count;
}

// Identity from the context registry, compared with the process-wide
// values when the flag asks for it.
void stampIdentityFromContext(HttpRequest& request, const Url& url) {
  // Read once into locals, so the comparison further down judges the same values that were offered
  // as headers.
  const std::string gameId = ContextInfoManager::getContextInfo(kGameIdKey);
  const std::string placeId = ContextInfoManager::getContextInfo(kPlaceIdKey);
  const std::string universeId = ContextInfoManager::getContextInfo(kUniverseIdKey);
  const std::string playerCount = ContextInfoManager::getContextInfo(kPlayerCountKey);
  setHeaderIfMissing(request, kGameIdHeader, gameId);
  setHeaderIfMissing(request, kPlaceIdHeader, placeId);
  setHeaderIfMissing(request, kUniverseIdHeader, universeId);
  if (isCatalogUrl(url.toString()))
    setHeaderIfMissing(request, kInExperienceLocaleHeader,
                       ContextInfoManager::getContextInfo(kLocaleKey));
  setHeaderIfMissing(request, kPlayerCountHeader, playerCount);

  // The comparison comes after the stamping and changes no header. It looks at the two sources,
  // not at the request, so a header set by the caller has no influence on it.
  if (!(Flag::areFlagsLoaded() && DFFlag::CheckContextInfoAgainstHttpGlobals)) return;
  // One bit for each differing value: if only place and player count differ, 0x1 | 0x100 gives
  // 0x101. If all agree the mask stays 0 and the report call returns at once.
  uint32_t fields = 0;
  if (placeId != getPlaceId()) fields |= kPlaceIdMismatch;
  if (universeId != getUniverseId()) fields |= kUniverseIdMismatch;
  if (gameId != getGameId()) fields |= kGameIdMismatch;
  if (!samePlayerCount(playerCount, getPlayerCount())) fields |= kPlayerCountMismatch;
  reportContextInfoMismatch(url.toString(), fields, "HttpClient");
}

void stampIdentityFromProcess(HttpRequest& request, const Url& url) {
  setHeaderIfMissing(request, kGameIdHeader, getGameId());
  setHeaderIfMissing(request, kPlaceIdHeader, getPlaceId());
  setHeaderIfMissing(request, kUniverseIdHeader, getUniverseId());
  if (isCatalogUrl(url.toString()))
    setHeaderIfMissing(request, kInExperienceLocaleHeader, getInExperienceLocale());
  // The number's text is never empty, so a count of 0 is sent as "0", while an empty id above
  // leaves its header out.
  setHeaderIfMissing(request, kPlayerCountHeader, std::to_string(getPlayerCount()));
}

void stampJobSignature(HttpRequest& request, const Url& url, bool serverContext,
                       HttpStatsReporter* reporter) {
  if (serverContext && Flag::areFlagsLoaded() && FFlag::UseContextInfoForTkzHttpHeaders) {
    // Leaving here keeps a signature set by the caller from being counted as a fallback: without
    // this return, an empty registry value would reach the report below although the header stays
    // as it was.
    if (DFFlag::HttpSkipJobSigFallbackWhenAlreadySet && request.hasHeader(kJobSignatureHeader))
      return;
    const std::string signature = ContextInfoManager::getContextInfo(kJobSignatureKey);
    if (!signature.empty()) {
      setHeaderIfMissing(request, kJobSignatureHeader, signature);
      return;
    }
    setHeaderIfMissing(request, kJobSignatureHeader, getJobSignature());
    if (reporter != nullptr && DFFlag::HttpReportJobSigFallback)
      reporter->onJobSignatureFallback(url.host(), url.path());
    return;
  }
  setHeaderIfMissing(request, kJobSignatureHeader, getJobSignature());
}

}  // namespace

// Because the first value stays, stamping the same request twice keeps the values of the first
// pass.
void setHeaderIfMissing(HttpRequest& request, StringSlice name, StringSlice value) {
  if (value.empty() || request.hasHeader(name)) return;
  request.setHeader(name, value);
}

void applyGrantsToken(HttpRequest& request, const Url& url) {
  if (!(Flag::areFlagsLoaded() && DFFlag::GrantTokenCarriage)) return;
  // Removal comes before the checks on token and URL, so a token from an earlier stamping does not
  // survive when the request's token is now empty or its URL may not carry secrets.
  request.removeAllHeaders(kGrantsTokenHeader);
  const std::string& token = request.getGrantsToken();
  if (!token.empty() && mayCarrySecrets(url)) request.setHeader(kGrantsTokenHeader, token);
}

void addContextHeaders(HttpRequest& request, const Url& url, StringSlice sessionData,
                       HttpStatsReporter* reporter) {
  detail::addContextHeaders(request, url, sessionData, kIsServerContext, reporter);
}

void detail::addContextHeaders(HttpRequest& request, const Url& url, StringSlice sessionData,
                               bool serverContext, HttpStatsReporter* reporter) {
  const bool flagsLoaded = Flag::areFlagsLoaded();
  const bool secrets = mayCarrySecrets(url);

  if (serverContext)
    stampIdentityFromContext(request, url);
  else
    stampIdentityFromProcess(request, url);
  setHeaderIfMissing(request, kRequesterHeader, getRequester());
  if (flagsLoaded)
    setHeaderIfMissing(request, kCompressTestHeader,
                       *FString::PublicGatewayCompressTestChannel.get());
  stampJobSignature(request, url, serverContext, reporter);
  // The key is fetched only when it is about to be set: the URL's right to carry it, its presence
  // and the caller's own header are checked first.
  if (secrets && hasAccessKey() && !request.hasHeader(kAccessKeyHeader))
    request.setHeader(kAccessKeyHeader, getAccessKey());
  if (secrets && flagsLoaded && FFlag::EnableSpireSvidAuth) {
    setHeaderIfMissing(request, kSvidJwtHeader, getSvidToken());
    // Only a request that carries the token has sent it: an empty token
    // stamps nothing.
    if (reporter != nullptr && DFFlag::ReportSendSpireSvidJwt && request.hasHeader(kSvidJwtHeader))
      reporter->onSvidJwtSent();
  }
  setHeaderIfMissing(request, kProxiedIpHeader, getProxiedIp());
  if (flagsLoaded && DFFlag::HttpSendMatchmakingContext)
    setHeaderIfMissing(request, kMatchmakingContextHeader, getMatchmakingContext());
  // Must follow the identity stamping, which may have just added the universe id. Session data
  // goes out only if neither the caller nor that step supplied one.
  if (!request.hasHeader(kUniverseIdHeader))
    setHeaderIfMissing(request, kSessionDataHeader, sessionData);
}

void stampRequest(HttpRequest& request, StringSlice urlText, StringSlice sessionData,
                  HttpStatsReporter* reporter) {
  const Url url(urlText);
  if (isExternalUrl(url)) return;
  // Stands before the next check on purpose of order: requests marked external and WebSocket
  // upgrades skip the context headers but still follow the grants-token rule.
  applyGrantsToken(request, url);
  if (request.isExternal() || request.hasWebSocketMark() || request.isWebSocket()) return;
  addContextHeaders(request, url, sessionData, reporter);
}

void reportContextInfoMismatch(StringSlice url, uint32_t fields, StringSlice kind) {
  if (fields == 0) return;
  Analytics::MismatchFields report;
  // Adds two rows for a set bit, the registry's value and then the process-wide one; a mask of
  // 0x101 yields four rows. Registry values are read again here, so callers pass only the mask.
  const auto pair = [&](uint32_t bit, const char* fromContext, uint32_t key, const char* fromHttp,
                        std::string httpValue) {
    if ((fields & bit) == 0) return;
    report.push_back({fromContext, ContextInfoManager::getContextInfo(key)});
    report.push_back({fromHttp, std::move(httpValue)});
  };
  pair(kPlaceIdMismatch, "PlaceIdFromContextInfo", kPlaceIdKey, "PlaceIdFromHttp", getPlaceId());
  pair(kUniverseIdMismatch, "UniverseIdFromContextInfo", kUniverseIdKey, "UniverseIdFromHttp",
       getUniverseId());
  pair(kGameIdMismatch, "GameIdFromContextInfo", kGameIdKey, "GameIdFromHttp", getGameId());
  pair(kPlayerCountMismatch, "PlayerCountFromContextInfo", kPlayerCountKey, "PlayerCountFromHttp",
       std::to_string(getPlayerCount()));
  report.push_back({"PrimaryContext", ContextInfoManager::getGlobalContextInfo(kContextNameKey)});
  report.push_back({"CurrentContext", ContextInfoManager::getContextInfo(kContextNameKey)});
  // Telemetry is no place for secrets: the URL goes in its redacted form.
  const std::string redacted = redactUrl(Url(url));
  report.push_back({"RequestUrl", redacted.empty() ? url.toString() : redacted});
  report.push_back({"MismatchedFields", int64_t{fields}});
  report.push_back({"HttpType", kind.toString()});

  // With the flag off, the throttle is passed along with the point; with it on, the event's record
  // carries the throttle.
  if (!FFlag::MigrateHttpTelemetryToV2) {
    Analytics::reportMismatchPoint(report, DFInt::HttpContextInfoMismatchThrottleHundredthPercent);
    return;
  }
  const std::shared_ptr<Telemetry::IZorvatTelemetryEvent> event =
      Telemetry::ZorvatTelemetryFactory::create(mismatchEventRecord());
  // The factory may give no event, and a throttled one is dropped before the fields are copied
  // into it.
  if (!event || event->isEventIngestThrottled()) return;
  Analytics::addMismatchFields(*event, report);
  event->send();
}

}  // namespace ZVT::Http
