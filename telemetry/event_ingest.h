// The event-ingest road of an event: the EventsParquet row and the legacy
// URL-encoded body, the per-name choice between them, and the legacy batch
// request (a JSON array of bodies posted to "/<target>/pbe").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/tasks/function.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "telemetry/batch_manager.h"

ZVT_DECLARE_FFLAG(TelemetryProtoSerializationForEventIngest)
ZVT_DECLARE_FFLAG(TelemetryProtoSerializationForEventIngestDualWrite)
ZVT_DECLARE_FSTRING(TelemetryProtoSerializationForEventIngestDualWriteAllowlist)
ZVT_DECLARE_FSTRING(TelemetryProtoSerializationForEventIngestRolloutDenylist)
ZVT_DECLARE_FFLAG(TelemetryLocaleIndependentEventIngestDoubles)
ZVT_DECLARE_DFFLAG(TelemetryEventIngestUseZstdCompression)
ZVT_DECLARE_DFINT(TelemetryEventIngestZstdCompressionLevel)
ZVT_DECLARE_DFFLAG(TelemetryEventIngestCompressBodyData)
ZVT_DECLARE_DFSTRING(AnalyticsEventStreamUrlEndpoint)

namespace ZVT::Telemetry {

class ZorvatTelemetryEvent;

using LegacyPairMap = std::unordered_map<std::string, std::string>;

// The target of an event without one.
inline constexpr std::string_view kDefaultEventTarget = "vantry";

bool isEventIngestDualWrite(std::string_view name);
bool useProtoForEventIngest(std::string_view name);

// The target goes into the URL path as one segment: 1 to 64 of
// [A-Za-z0-9._-]; anything else is refused rather than escaped.
bool isValidEventTarget(std::string_view target);
// An RFC 1035 label: 1 to 63 letters, digits and '-', no '-' at either end.
bool isDnsLabel(std::string_view label);

// The text of a field value in both flattenings.
std::string eventValueText(int64_t value);
std::string eventValueText(uint64_t value);
std::string eventValueText(double value);
std::string eventValueText(bool value);

// The legacy flattening of the event's fields into `pairs` (an existing key
// is never replaced: the first pair with a key wins).
void flattenLegacyFields(const ZorvatTelemetryEvent& event, LegacyPairMap& pairs);

eventstream::eventingest::EventsParquet makeEventsParquet(const ZorvatTelemetryEvent& event);
std::string makeLegacyEventBody(std::string_view context, std::string_view name,
                                const LegacyPairMap& pairs);
std::string makeLegacyEventBatchBody(const std::vector<EventIngestBatchEvent>& records);
// Empty when the target or DFString AnalyticsEventStreamUrlEndpoint cannot
// shape a URL (see isValidEventTarget, isDnsLabel).
std::string getLegacyEventIngestUrl(std::string_view target);
// Null when nothing is to be sent. The request is not started: post it with
// send(legacyEventBatchCompletion(request, signal)). A non-empty record list
// that yields no request (telemetry disabled, a refused target or host
// label, no HTTP back end) serves `signal` with 2 so that no producer waits
// for an answer that never comes.
std::shared_ptr<HttpRequest> makeLegacyEventBatchRequest(std::string_view target,
                                                         std::vector<EventIngestBatchEvent> records,
                                                         RequestCompletion completion,
                                                         BatchCompletionSignal signal);
// The completion a legacy batch request is posted with: the outcome, the
// response, the request and `signal` go to BatchManager::httpCallback with
// batch type 1 ("eventingest_batch"), which also drops the request's
// pending record.
HttpCompletionCallback legacyEventBatchCompletion(std::shared_ptr<HttpRequest> request,
                                                  BatchCompletionSignal signal);

// Stores a backup record under the event's name; false when it failed. The
// router passes one only while disk backup is on.
using EventIngestBackup = TVQ::function<bool(std::string_view name)>;

// The forms an event goes out in: the proto row alone, the legacy record
// alone, or both (dual write, where only the legacy copy reports to the
// producer). Refused: the target cannot shape a URL, nothing is built.
struct EventIngestForms {
  bool refused = false;
  std::optional<eventstream::eventingest::EventsParquet> proto;
  std::optional<EventIngestBatchEvent> legacy;
};
// Steps of a send up to the reports, reliability counting included.
EventIngestForms buildEventIngestForms(ZorvatTelemetryEvent& event);

// The router's event-ingest send after its throttle: target, per-name
// choice, reliability counting, then the proto row and/or the legacy body
// reported to `manager`. A target that cannot shape a URL is refused: the
// callback gets 2.
void sendEventIngest(ZorvatTelemetryEvent& event, TelemetryCompletion callback,
                     BatchManager& manager, const EventIngestBackup& backup = {});

}  // namespace ZVT::Telemetry
