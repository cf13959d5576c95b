/*
 * Copies a cut batch into a protobuf message, entry by entry, and computes the checksum that goes
 * into its metadata. The builder writes the metadata first, then the batch's own metrics sorted by
 * kind into counters and stats, then the optional self metrics, the two event-ingest counters and
 * finally the points. The entries all carry the one batch timestamp, which is also the number
 * hashed into the checksum. Nothing in the batch is changed, so the same batch can be encoded
 * again; only the uuid then differs.
 */
#include "telemetry/engine_batch_encoding.h"

#include <charconv>
#include <string>

#include "base/data/hash.h"
#include "base/flags/flog.h"
#include "base/runtime/guid.h"
#include "base/runtime/memory.h"
#include "base/runtime/system_util.h"
#include "telemetry/telemetry_common.h"

// Read through value() on each build, so a changed salt takes effect with the next message.
ZVT_FSTRING(ZorvatTelemetryCheckSumSalt, "zvtelemetry")

namespace ZVT::Telemetry {

namespace et = ::eventstream::enginetelemetry;

namespace {

// A match on the value counts whatever the key is: mode=variant and arm=control are both dropped,
// while mode=Variant stays because the comparison is exact.
bool isDroppedStringAttribute(const std::string& key, const std::string& value) {
  return key == "RolloutFlagsInVariant" || key == "RolloutFlagsInControl" ||
         key == "RESERVED_grouped_dimensions" || value == "control" || value == "variant";
}

// Each value type goes to its own map, so one key may stand under two types at once. Only the
// string map is filtered; a bool or number is copied even under a key that the filter names.
void convertAttributes(const Attributes& from, et::EngineTelemetryAttributes& to) {
  for (const auto& [key, value] : from.bools()) (*to.mutable_bool_attributes())[key] = value;
  for (const auto& [key, value] : from.int64s()) (*to.mutable_int64_attributes())[key] = value;
  for (const auto& [key, value] : from.uint64s()) (*to.mutable_uint64_attributes())[key] = value;
  for (const auto& [key, value] : from.doubles()) (*to.mutable_double_attributes())[key] = value;
  for (const auto& [key, value] : from.strings())
    if (!isDroppedStringAttribute(key, value)) (*to.mutable_string_attributes())[key] = value;
}

// Points keep every entry; fields and tags have the same typed maps.
template <class Bools, class Int64s, class Uint64s, class Doubles, class Strings>
void convertPointMaps(const Attributes& from, Bools& bools, Int64s& int64s, Uint64s& uint64s,
                      Doubles& doubles, Strings& strings) {
  for (const auto& [key, value] : from.bools()) bools[key] = value;
  for (const auto& [key, value] : from.int64s()) int64s[key] = value;
  for (const auto& [key, value] : from.uint64s()) uint64s[key] = value;
  for (const auto& [key, value] : from.doubles()) doubles[key] = value;
  for (const auto& [key, value] : from.strings()) strings[key] = value;
}

void setSampleRate(double rate, auto& entry) {
  // A NaN rate is not 1.0, so it is written.
  if (!(rate == 1.0)) entry.set_sample_rate(rate);
}

void addCounter(et::EngineTelemetryBatchEvent& message, const V2EventBase& event,
                int64_t timestampMs) {
  et::EngineTelemetryCounterMetricEvent* counter = message.add_counters();
  counter->set_name(event.getName());
  counter->set_event_timestamp_millisecond(timestampMs);
  counter->set_value(event.getValue());
  setSampleRate(event.getSampleRate(), *counter);
  convertAttributes(event.getAttributes(), *counter->mutable_attributes());
}

// Fills what batch histograms and the key-length self metric have in common. Sample rate and
// attributes are left to the caller, because the self metric goes out without them.
void addHistogramBody(et::EngineTelemetryHistogramMetricEvent& stat,
                      const V2HistogramEvent& histogram, int64_t timestampMs) {
  stat.set_name(histogram.getName());
  stat.set_event_timestamp_millisecond(timestampMs);
  stat.set_sum(histogram.getSum());
  stat.set_count(static_cast<uint64_t>(histogram.getCount()));
  const V2HistogramEvent::Buckets buckets = histogram.copyBuckets();
  stat.mutable_bucket_indices()->Reserve(static_cast<int>(buckets.size()));
  stat.mutable_counts_in_buckets()->Reserve(static_cast<int>(buckets.size()));
  // The two lists are parallel: position i in one belongs to position i in the other, so both must
  // grow in the same step. Samples 10, 10 and 1000 give two indices with the counts 2 and 1.
  for (const auto& [index, count] : buckets) {
    stat.add_bucket_indices(index);
    stat.add_counts_in_buckets(static_cast<uint64_t>(count));
  }
}

void addEventIngestReportCounter(et::EngineTelemetryBatchEvent& message, double value,
                                 const char* endpoint, int64_t timestampMs) {
  et::EngineTelemetryCounterMetricEvent* counter = message.add_counters();
  counter->set_name("ZVTTelemetryEventIngestReportCounter");
  counter->set_event_timestamp_millisecond(timestampMs);
  counter->set_value(value);
  (*counter->mutable_attributes()->mutable_string_attributes())["endpoint"] = endpoint;
}

// The static is set on the first call and kept for the life of the process, so the system is asked
// once and not for each batch.
int64_t deviceMemoryMb() {
  static const int64_t mb = static_cast<int64_t>(SystemUtil::getTotalPhysicalMemoryMB());
  return mb;
}

}  // namespace

uint64_t computeBatchChecksum(std::string_view saltedText) {
  Memory::CategoryScope category(telemetryCategory());
  const std::string digest = Crypto::md5Hex(saltedText.data(), saltedText.size());
  // The min keeps substr in range should the digest be shorter than eight digits; an MD5 in
  // hexadecimal has 32, so normally the last eight are taken.
  const std::string_view tail =
      std::string_view(digest).substr(digest.size() - std::min(digest.size(), kChecksumDigits));
  uint64_t value = 0;
  std::from_chars(tail.data(), tail.data() + tail.size(), value, 16);
  // Eight hexadecimal digits fit in 32 bits, so the parse cannot overflow. The result lies between
  // 0 and 2147483646: a tail of ffffffff is 4294967295, which leaves 1.
  return value % kChecksumModulus;
}

et::EngineTelemetryBatchEvent buildEngineTelemetryBatchEvent(const TelemetryBatch& batch,
                                                             int64_t batchTimestampMs) {
  et::EngineTelemetryBatchEvent message;
  message.set_version(1);
  message.set_uuid(Guid::generateString());
  message.set_batch_timestamp_milliseconds(batchTimestampMs);

  auto* metadata = message.mutable_metadata();
  auto* checksum = metadata->mutable_batch_checksum();
  checksum->set_version(kChecksumScheme);
  // The hashed text is the salt followed directly by the timestamp in decimal, with a minus sign
  // if negative. It has to be the same number as the message's batch timestamp, or a receiver that
  // recomputes the checksum gets another value.
  checksum->set_value(computeBatchChecksum(FString::ZorvatTelemetryCheckSumSalt.value() +
                                           std::to_string(batchTimestampMs)));

  const TelemetryBatch::MetricMap& metrics = batch.metrics();
  if (!metrics.empty()) {
    metadata->mutable_release_information()->set_tag_device_memory_in_mb(deviceMemoryMb());
    // Taking the mutable pointer already marks the rollout information as present, so a batch with
    // metrics carries it even when both flag lists are null or empty.
    auto* rollout = metadata->mutable_rollout_flags_information();
    if (const auto& control = batch.controlFlags(); control && !control->empty()) {
      rollout->mutable_rollout_flags_in_control()->Reserve(static_cast<int>(control->size()));
      for (const std::string& name : *control) rollout->add_rollout_flags_in_control(name);
    }
    if (const auto& variant = batch.variantFlags(); variant && !variant->empty()) {
      rollout->mutable_rollout_flags_in_variant()->Reserve(static_cast<int>(variant->size()));
      for (const std::string& name : *variant) rollout->add_rollout_flags_in_variant(name);
    }
    // The kind decides where an event goes and is also what makes the cast to the histogram type
    // valid. An event of another kind adds nothing.
    for (const auto& entry : metrics) {
      for (const std::shared_ptr<V2EventBase>& event : entry.value) {
        if (event->getKind() == kV2Counter) {
          addCounter(message, *event, batchTimestampMs);
        } else if (event->getKind() == kV2Histogram) {
          auto* stat = message.add_stats();
          addHistogramBody(*stat, static_cast<const V2HistogramEvent&>(*event), batchTimestampMs);
          setSampleRate(event->getSampleRate(), *stat);
          convertAttributes(event->getAttributes(), *stat->mutable_attributes());
        }
      }
    }
  }

  // Self metrics come after the batch's own entries and before the event-ingest counters. An empty
  // one is logged and not written as zero.
  if (selfMetricsEnabled()) {
    const V2CounterEvent& reports = batch.reportCounter();
    if (reports.getValue() > 0) {
      et::EngineTelemetryCounterMetricEvent* counter = message.add_counters();
      counter->set_name(reports.getName());
      counter->set_event_timestamp_millisecond(batchTimestampMs);
      counter->set_value(reports.getValue());
    } else {
      FLOG_FMT(FLog::ZvtTelemetryBatch, FLog::LogSeverity::Info,
               "[FLog::ZvtTelemetryBatch] Reporting batch with no reports");
    }
    const V2HistogramEvent& keyLengths = batch.keyLengthStats();
    if (keyLengths.getCount() > 0) {
      addHistogramBody(*message.add_stats(), keyLengths, batchTimestampMs);
    } else {
      FLOG_FMT(FLog::ZvtTelemetryBatch, FLog::LogSeverity::Info,
               "[FLog::ZvtTelemetryBatch] Reporting batch with no keys");
    }
  }

  // These two counters are added outside the self-metrics check and even at zero, so they are the
  // last two counters of each message.
  addEventIngestReportCounter(message, static_cast<double>(batch.eventIngestPayloadCount()),
                              "events_optimized", batchTimestampMs);
  addEventIngestReportCounter(message, batch.legacyEventIngestReportCounter().getValue(), "escv2",
                              batchTimestampMs);

  message.mutable_points()->Reserve(static_cast<int>(batch.points().size()));
  for (const BatchedPoint& point : batch.points()) {
    et::EngineTelemetryPointEvent* entry = message.add_points();
    entry->set_name(point.name);
    entry->set_event_timestamp_millisecond(batchTimestampMs);
    // Asking for the mutable fields and tags marks them as present, so a point without entries
    // still has both, empty. The maps go through convertPointMaps, which has no filter: a field
    // mode=variant is kept here.
    auto* fields = entry->mutable_fields();
    convertPointMaps(point.fields, *fields->mutable_bool_fields(), *fields->mutable_int64_fields(),
                     *fields->mutable_uint64_fields(), *fields->mutable_double_fields(),
                     *fields->mutable_string_fields());
    auto* tags = entry->mutable_tags();
    convertPointMaps(point.tags, *tags->mutable_bool_tags(), *tags->mutable_int64_tags(),
                     *tags->mutable_uint64_tags(), *tags->mutable_double_tags(),
                     *tags->mutable_string_tags());
  }
  return message;
}

}  // namespace ZVT::Telemetry
