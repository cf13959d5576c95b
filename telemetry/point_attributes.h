// The two attribute sets of a point made from an event on the Points
// backend: the point attributes (the event's fields enriched with the
// process's static field text, context, session and device values and the
// sampling multiplier), which become the point's field attributes, and the
// common attributes (static tag text, build, channel, server and experiment
// values), which become its tag attributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/flags/fast_flags.h"
#include "telemetry/v2_events.h"

ZVT_DECLARE_DFSTRING(SkipFieldOverwriteWhitelist)
ZVT_DECLARE_DFFLAG(TelemetryMultAsDouble)
ZVT_DECLARE_DFFLAG(EnablePerfPlaytestIdTag)
ZVT_DECLARE_FFLAG(ZorvatTelemetryTagAsStagingSourceEnvironment)
ZVT_DECLARE_FFLAG(AddZvtTransportServerPortToAnalytics)

namespace ZVT::Telemetry {

// Pairs of a static attribute text: split at every ','; in each piece the
// key runs to the first '=', the value from there to the end of the piece
// or its first line feed. Pieces without '=' or with an empty value are
// skipped; a later piece replaces an earlier one of the same key.
std::unordered_map<std::string, std::string> parseStaticAttributeText(std::string_view text);

// The point attributes of the event `eventName` from the attributes built
// from its fields; `userId` may be empty; `throttle` is the event's Points
// throttle in hundredths of a percent.
Attributes makePointAttributes(std::string_view eventName, Attributes fields,
                               std::string_view userId, int32_t throttle);

// The common attributes of a point of `pointType` (4 statistic, 5 counter,
// any other value event).
Attributes makeCommonAttributes(int32_t pointType);

}  // namespace ZVT::Telemetry
