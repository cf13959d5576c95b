// The batch that collects what leaves in one engine-telemetry request: V2
// counters and histograms merged by kind, name, attributes and sample rate,
// points, event-ingest records, the rollout-flag state of when it was opened
// and the completion callables of the producers.
//
// The batch manager keeps one live batch and cuts it by swapping its whole
// contents into a freshly built one under both guards; the swapped-out batch
// then belongs to the sending path alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/telemetry_factory.h"
#include "base/runtime/hash_map.h"
#include "base/runtime/signal.h"
#include "base/runtime/tvq_lock.h"
#include "eventstream/eventingest/events_parquet.pb.h"
#include "telemetry/v2_events.h"
#include "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest_api.pb.h"

ZVT_DECLARE_FLOG(ZvtTelemetryBatch)
// The batch's own metrics (the report counter and the key-length histogram).
ZVT_DECLARE_FFLAG(ZorvatTelemetryEnableTestMetrics_V0)

namespace ZVT::Telemetry {

namespace esi = ::zorvat::experiencesignalsingest::experiencesignalsingest::v1;

// The completion signal of a batch or request: its slots receive the result
// code (0 sent, 2 failed). Shared so that it can travel from the batch to
// the request that carries its callables; null until the first connect.
using BatchCompletionSignal = std::shared_ptr<Signal<int32_t>>;

// Connects `callback` (when not empty) to `*signal`, creating the signal on
// first use. Each connected callback is called at most once.
void connectCompletion(BatchCompletionSignal& signal, TelemetryCompletion callback);
// One signal that serves the callables of both (either may be null), for a
// request that carries what both stand for.
BatchCompletionSignal joinCompletions(BatchCompletionSignal first, BatchCompletionSignal second);

// The record in which the router hands over a point.
struct V2Point {
  V2Point() = default;
  V2Point(std::string name, Attributes fields, Attributes tags);
  std::string name;
  // One (field attributes, tag attributes) pair.
  std::vector<std::pair<Attributes, Attributes>> attributes;
  uint64_t sizeEstimate = 0;
};

struct BatchedPoint {
  std::string name;
  Attributes fields;
  Attributes tags;
  uint64_t sizeEstimate = 0;
  friend bool operator==(const BatchedPoint&, const BatchedPoint&) = default;
};

// The 64-bit key under which a metric event is kept.
uint64_t metricKey(const V2EventBase& event);
// Whether two events may be merged: same kind, name, attributes (every
// typed map) and sample rate.
bool mergeable(const V2EventBase& a, const V2EventBase& b);
// True when the flags are loaded and ZorvatTelemetryEnableTestMetrics_V0 is on.
bool selfMetricsEnabled();

class TelemetryBatch {
 public:
  using MetricMap = TVQ::HashMap<uint64_t, std::vector<std::shared_ptr<V2EventBase>>>;

  // Created now, with the current rollout-flags timestamp and lists.
  TelemetryBatch();
  TelemetryBatch(const TelemetryBatch&) = delete;
  TelemetryBatch& operator=(const TelemetryBatch&) = delete;

  void addPoint(V2Point point, TelemetryCompletion callback);
  // Adds the event, or merges it into the one under its key when that one
  // has the same kind, name, attributes and sample rate; an event that only
  // shares the key is kept beside it. The event is not copied.
  void addMetricEvent(std::shared_ptr<V2EventBase> event, TelemetryCompletion callback);
  void addEventIngestRecord(const eventstream::eventingest::EventsParquet& record,
                            TelemetryCompletion callback);
  void countLegacyEventIngest();

  uint64_t requestByteSize() const;
  uint64_t eventByteSize() const;
  int64_t createdAt() const;
  int64_t rolloutFlagsTimestamp() const;

  // The cut tests: the last three return true when the contents moved into
  // `fresh`.
  static void cutInto(TelemetryBatch& live, TelemetryBatch& fresh);
  static bool cutIfOverSize(TelemetryBatch& live, TelemetryBatch& fresh, int64_t eventThreshold,
                            int64_t requestThreshold);
  static bool cutIfDue(TelemetryBatch& live, TelemetryBatch& fresh, int64_t dueUnixMs);
  static bool cutIfRolloutFlagsChanged(TelemetryBatch& live, TelemetryBatch& fresh);

  void ensureRolloutFlags();

  friend bool operator==(const TelemetryBatch& a, const TelemetryBatch& b);

  // Read by the encoders on a cut batch, which only the sending path holds.
  const std::vector<BatchedPoint>& points() const { return points_; }
  const MetricMap& metrics() const { return metrics_; }
  const std::optional<std::vector<std::string>>& controlFlags() const { return controlFlags_; }
  const std::optional<std::vector<std::string>>& variantFlags() const { return variantFlags_; }
  const V2HistogramEvent& keyLengthStats() const { return *keyLengthStats_; }
  const V2CounterEvent& reportCounter() const { return *reportCounter_; }
  const V2CounterEvent& legacyEventIngestReportCounter() const { return *legacyReportCounter_; }
  esi::SendOptimizedBatchRequest& request() { return request_; }
  const esi::SendOptimizedBatchRequest& request() const { return request_; }
  bool hasCurrentSubBatch() const { return currentSubBatch_ != nullptr; }
  // Payloads of the event-ingest sub-batch (0 without one).
  int eventIngestPayloadCount() const {
    return currentSubBatch_ != nullptr ? currentSubBatch_->payloads_size() : 0;
  }
  // Takes the signal out (the batch no longer holds it).
  BatchCompletionSignal takeBatchSignal() { return std::move(batchSignal_); }
  BatchCompletionSignal takeEventIngestSignal() { return std::move(eventIngestSignal_); }

 private:
  static void swapContents(TelemetryBatch& a, TelemetryBatch& b);

  uint64_t requestBytes_ = 0;
  uint64_t eventBytes_ = 0;
  int64_t createdAt_ = 0;
  int64_t rolloutFlagsTimestamp_ = 0;
  std::optional<std::vector<std::string>> controlFlags_;
  std::optional<std::vector<std::string>> variantFlags_;
  mutable TVQ::Mutex guard_{"TelemetryBatchGuard"};
  std::vector<BatchedPoint> points_;
  MetricMap metrics_;
  std::unique_ptr<V2HistogramEvent> keyLengthStats_;
  std::unique_ptr<V2CounterEvent> reportCounter_;
  std::unique_ptr<V2CounterEvent> legacyReportCounter_;
  BatchCompletionSignal batchSignal_;
  BatchCompletionSignal eventIngestSignal_;
  esi::SendOptimizedBatchRequest request_;
  // Into request_; moves with it on a swap (the repeated field's elements
  // stay where they are).
  esi::SendOptimizedBatchRequest::SubBatch* currentSubBatch_ = nullptr;
};

}  // namespace ZVT::Telemetry
