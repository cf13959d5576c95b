/*
 * Builds each ingestion URL by joining a prefix and a suffix, or taking one literal, and passing
 * the path to a single helper that looks up the host again on every call.
 */
#include "telemetry/telemetry_endpoints.h"

#include "base/runtime/service_urls.h"
#include "base/runtime/url.h"

ZVT_DFSTRING(TelemetryV2Url, "https://vira2.zorvat.com/client/pbe")

namespace ZVT::Telemetry {

// The extern declarations in the header give these constants external linkage; a plain
// namespace-scope const would be private to this file.
const std::string kTkzSignalsPrefix = "/experience-signals-ingest/tkz/v1";
const std::string kPublicSignalsPrefix = "/experience-signals-ingest/public/v1";
const std::string kEventsSuffix = "/events";
const std::string kSingleEventSuffix = "/events/single";
const std::string kOptimizedSuffix = "/events/optimized";
const std::string kUniformSuffix = "/events/uniform";

namespace {

// The two empty arguments are the query and the fragment, so nothing follows the path.
std::string apisUrl(const std::string& path) {
  return Url::fromParts("https", ServiceUrls::apis(), path, "", "").toString();
}

}  // namespace

std::string getTkzEventsUrl() { return apisUrl(kTkzSignalsPrefix + kEventsSuffix); }
std::string getTkzSingleEventUrl() { return apisUrl(kTkzSignalsPrefix + kSingleEventSuffix); }
std::string getTkzOptimizedEventsUrl() { return apisUrl(kTkzSignalsPrefix + kOptimizedSuffix); }
std::string getTkzUniformEventsUrl() { return apisUrl(kTkzSignalsPrefix + kUniformSuffix); }
std::string getPublicEventsUrl() { return apisUrl(kPublicSignalsPrefix + kEventsSuffix); }
std::string getPublicSingleEventUrl() { return apisUrl(kPublicSignalsPrefix + kSingleEventSuffix); }
std::string getPublicOptimizedEventsUrl() {
  return apisUrl(kPublicSignalsPrefix + kOptimizedSuffix);
}
std::string getPublicUniformEventsUrl() { return apisUrl(kPublicSignalsPrefix + kUniformSuffix); }

// The literal repeats prefix plus suffix by hand, so a change to either constant has to be made
// here too.
std::string getTkzEventsUrlFromLiteral() {
  return apisUrl("/experience-signals-ingest/tkz/v1/events");
}
std::string getPublicSingleEventUrlFromLiteral() {
  return apisUrl("/experience-signals-ingest/public/v1/events/single");
}

}  // namespace ZVT::Telemetry
