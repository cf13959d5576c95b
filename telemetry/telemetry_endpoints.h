// The URLs of the telemetry ingestion endpoints, built anew for every request
// from the current service host and a fixed path, so one change of the base
// URL moves them all with the next batch.
#pragma once

#include <string>

#include "base/flags/fast_flags.h"

// Registered for settings that name it; nothing reads it.
ZVT_DECLARE_DFSTRING(TelemetryV2Url)

namespace ZVT::Telemetry {

// The signals-ingest paths, stored apart and joined per call.
extern const std::string kTkzSignalsPrefix;     // "/experience-signals-ingest/tkz/v1"
extern const std::string kPublicSignalsPrefix;  // "/experience-signals-ingest/public/v1"
extern const std::string kEventsSuffix;         // "/events"
extern const std::string kSingleEventSuffix;    // "/events/single"
extern const std::string kOptimizedSuffix;      // "/events/optimized"
extern const std::string kUniformSuffix;        // "/events/uniform"

// "https://" + the apis host + the path, no query, no fragment.
std::string getTkzEventsUrl();
std::string getTkzSingleEventUrl();
std::string getTkzOptimizedEventsUrl();
std::string getTkzUniformEventsUrl();
std::string getPublicEventsUrl();
std::string getPublicSingleEventUrl();
std::string getPublicOptimizedEventsUrl();
std::string getPublicUniformEventsUrl();
// The same two paths written as one literal each.
std::string getTkzEventsUrlFromLiteral();
std::string getPublicSingleEventUrlFromLiteral();

}  // namespace ZVT::Telemetry
