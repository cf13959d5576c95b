#include "telemetry/signals_ingest_encoding.h"

#include <utility>

#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "telemetry/engine_batch_encoding.h"
#include "telemetry/telemetry_endpoints.h"

ZVT_FFLAG(TelemetryProtoSerializationForEventIngest, false)
ZVT_FFLAG(TelemetryProtoSerializationForEventIngestOneBatch, false)

namespace ZVT::Telemetry {

namespace {

constexpr char kEngineBatchSource[] = "eventstream.enginetelemetry.EngineTelemetryBatchEvent";
// The HTTP client's kind of telemetry requests.
constexpr uint32_t kTelemetryRequestKind = 23;

uint32_t batchEncodeCategory() {
  static const uint32_t index = Memory::registerCategory("telemetry/batch_encode", 0);
  return index;
}

bool loadedOn(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

// The signal's callables learn the failure when no request could carry
// them (no HTTP back end is installed).
void failUnsent(const BatchCompletionSignal& signal) {
  if (signal) (*signal)(2);
}

// `beforeSend` (when set) sees the request before it leaves, so that it is
// registered before its completion can arrive.
std::shared_ptr<HttpRequest> post(const std::string& url, std::string serialized,
                                  BatchCompletionSignal signal, RequestCompletion completion,
                                  const AdditionalRequestHook* beforeSend = nullptr) {
  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  if (request == nullptr) {
    FLOG_FMT(FLog::ZvtTelemetryBatch, FLog::LogSeverity::Warning,
             "[FLog::ZvtTelemetryBatch] No HTTP back end for {}", url);
    failUnsent(signal);
    return nullptr;
  }
  request->setUrl(StringSlice(url));
  request->setMethodPost();
  request->setPostDataMoved(std::move(serialized), true);
  request->setKind(kTelemetryRequestKind);
  request->setHeader("Content-Type", "application/x-protobuf");
  request->setHeader("zvt-public-caller-application-name", "engine-telemetry-v2-batch-event");
  // The batch manager retries on its own; the client's retries and the
  // short time-out come only with the switch.
  const bool setTimeout = loadedOn(FFlag::BatchedReporterSetTimeout);
  if (setTimeout) request->setResponseTimeout(DFInt::BatchedReporterTimeoutValue.get());
  request->setRetry(setTimeout);
  if (beforeSend != nullptr && *beforeSend) (*beforeSend)(request);
  // The closure holds the request until the client has run and dropped it.
  request->send([request, signal = std::move(signal), completion = std::move(completion)](
                    HttpError error, HttpResponse& response) {
    BatchManager::httpCallback(error, response, request, kTelemetryBatchType, signal);
  });
  return request;
}

// The combined request carries the engine batch and the records: the
// callables of both learn its outcome. The records' own request carries
// theirs alone.
std::shared_ptr<HttpRequest> postOptimized(TelemetryBatch& batch, std::string serialized,
                                           bool combined,
                                           const AdditionalRequestHook* beforeSend = nullptr) {
  BatchCompletionSignal signal =
      combined ? joinCompletions(batch.takeBatchSignal(), batch.takeEventIngestSignal())
               : batch.takeEventIngestSignal();
  return post(getPublicOptimizedEventsUrl(), std::move(serialized), std::move(signal), nullptr,
              beforeSend);
}

}  // namespace

esi::SendEventRequest buildSendEventRequest(TelemetryBatch& batch, int64_t batchTimestampMs) {
  esi::SendEventRequest request;
  esi::Event* event = request.mutable_event();
  event->set_source(kEngineBatchSource);
  event->set_payload(buildEngineTelemetryBatchEvent(batch, batchTimestampMs).SerializeAsString());
  return request;
}

std::shared_ptr<HttpRequest> postOptimizedBatch(TelemetryBatch& batch, std::string serialized) {
  return postOptimized(batch, std::move(serialized),
                       loadedOn(FFlag::TelemetryProtoSerializationForEventIngestOneBatch));
}

std::shared_ptr<HttpRequest> postSingleEvent(TelemetryBatch& batch, std::string serialized,
                                             RequestCompletion completion) {
  return post(getPublicSingleEventUrl(), std::move(serialized), batch.takeBatchSignal(),
              std::move(completion));
}

std::shared_ptr<HttpRequest> sendTelemetryBatch(TelemetryBatch& batch, RequestCompletion completion,
                                                int64_t batchTimestampMs,
                                                AdditionalRequestHook hook) {
  Memory::CategoryScope category(batchEncodeCategory());
  const bool proto = loadedOn(FFlag::TelemetryProtoSerializationForEventIngest);
  const bool dualWrite = loadedOn(FFlag::TelemetryProtoSerializationForEventIngestDualWrite);
  const bool oneBatch = loadedOn(FFlag::TelemetryProtoSerializationForEventIngestOneBatch);

  if (oneBatch && (proto || dualWrite)) {
    esi::SendOptimizedBatchRequest& request = batch.request();
    esi::SendOptimizedBatchRequest::SubBatch* engine = request.add_sub_batches();
    engine->set_source(kEngineBatchSource);
    engine->add_payloads(
        buildEngineTelemetryBatchEvent(batch, batchTimestampMs).SerializeAsString());
    return postOptimized(batch, request.SerializeAsString(), true);
  }

  // Records held by the batch always leave, whatever the flags say now: the
  // flags may have changed since they were added. Their request carries the
  // event-ingest signal; callables that joined the batch signal ride with
  // the engine batch below.
  if (batch.hasCurrentSubBatch())
    postOptimized(batch, batch.request().SerializeAsString(), false, &hook);

  esi::SendEventRequest single = buildSendEventRequest(batch, batchTimestampMs);
  return postSingleEvent(batch, single.SerializeAsString(), std::move(completion));
}

}  // namespace ZVT::Telemetry
