// A cut telemetry batch leaves as signals-ingest requests: the event-ingest
// records as a sub-batch of an optimized batch, the engine batch event as a
// second sub-batch of the same request or alone in a single-event request.
// Three flags choose the shape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/flags/fast_flags.h"
#include "net/http/request/http_request.h"
#include "telemetry/batch_manager.h"
#include "telemetry/telemetry_batch.h"

ZVT_DECLARE_FFLAG(TelemetryProtoSerializationForEventIngest)
ZVT_DECLARE_FFLAG(TelemetryProtoSerializationForEventIngestDualWrite)
ZVT_DECLARE_FFLAG(TelemetryProtoSerializationForEventIngestOneBatch)

namespace ZVT::Telemetry {

// Called with a separately sent optimized request before it is sent (to
// register it before its completion can arrive).
using AdditionalRequestHook = TVQ::function<void(const std::shared_ptr<HttpRequest>&)>;

esi::SendEventRequest buildSendEventRequest(TelemetryBatch& batch, int64_t batchTimestampMs);
std::shared_ptr<HttpRequest> postOptimizedBatch(TelemetryBatch& batch, std::string serialized);
std::shared_ptr<HttpRequest> postSingleEvent(TelemetryBatch& batch, std::string serialized,
                                             RequestCompletion completion);
// With one batch and proto serialisation (or dual write) on, one combined
// optimized request; otherwise the held event-ingest records (whatever the
// flags say now) in an optimized request of their own, handed to `hook`,
// then the engine batch in a single-event request. Each request completes
// through BatchManager::httpCallback with the signal it took; `completion`
// rides with the single-event request uncalled. Returns the request sent
// last (null when none could be made; its callables then get 2).
std::shared_ptr<HttpRequest> sendTelemetryBatch(TelemetryBatch& batch, RequestCompletion completion,
                                                int64_t batchTimestampMs,
                                                AdditionalRequestHook hook);

}  // namespace ZVT::Telemetry
