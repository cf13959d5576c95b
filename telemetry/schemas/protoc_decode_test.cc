// The requests as the ingestion side reads them: C++ serialisations decoded
// by Debian's protoc from the .proto tree (--decode), payload by payload,
// and raw (--decode_raw) for the wire types behind the tags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventstream/enginetelemetry/engine_telemetry_batch_event.pb.h"
#include "eventstream/eventingest/events_parquet.pb.h"
#include "telemetry/schemas/wire_test_util.h"
#include "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest_api.pb.h"

namespace {

namespace et = eventstream::enginetelemetry;
namespace si = zorvat::experiencesignalsingest::experiencesignalsingest::v1;
using eventstream::eventingest::EventsParquet;
using ZVT::Telemetry::testing::quotedValues;
using ZVT::Telemetry::testing::runProtoc;

// Used in two ways: as the type protoc decodes, and as the source string that tells the receiver
// how to read a payload.
constexpr char kBatchName[] = "eventstream.enginetelemetry.EngineTelemetryBatchEvent";
constexpr char kBatchFile[] = "eventstream/enginetelemetry/engine_telemetry_batch_event.proto";
constexpr char kParquetName[] = "eventstream.eventingest.EventsParquet";
constexpr char kParquetFile[] = "eventstream/eventingest/events_parquet.proto";
// Ends in a dot, so a message name can be appended directly.
constexpr char kApiPackage[] = "zorvat.experiencesignalsingest.experiencesignalsingest.v1.";
constexpr char kApiFile[] =
    "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest_api.proto";

// protoc's text for `bytes` read as the message `type` of `file`.
std::string decode(const std::string& type, const std::string& file, const std::string& bytes) {
  // A failed run is reported with protoc's own error text, but the output is still returned, so
  // the caller's comparison shows what did come out.
  const auto result = runProtoc({"--decode=" + type, file}, bytes);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

// Needs no schema, so the result shows what is on the wire and not what the .proto files call it.
std::string decodeRaw(const std::string& bytes) {
  const auto result = runProtoc({"--decode_raw"}, bytes);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

// A batch as the encoder fills it: a counter, a stat, a point and the
// metadata, one entry per map.
et::EngineTelemetryBatchEvent sampleBatch() {
  // Protobuf does not promise an order for the entries of a map. With a single entry in each, the
  // decoded text can be compared as a whole. Any change here needs the same change in
  // kSampleBatchText.
  et::EngineTelemetryBatchEvent batch;
  batch.set_version(1);
  batch.set_uuid("3f2c6b1e-0000-4000-8000-000000000001");
  batch.set_batch_timestamp_milliseconds(1700000000000);
  auto* metadata = batch.mutable_metadata();
  metadata->mutable_release_information()->set_tag_device_memory_in_mb(8192);
  metadata->mutable_rollout_flags_information()->add_rollout_flags_in_variant("FlagA");
  metadata->mutable_batch_checksum()->set_version(1);
  metadata->mutable_batch_checksum()->set_value(5);

  auto* counter = batch.add_counters();
  counter->set_name("crashes");
  // Zero is set on purpose: the expected text has "value: 0", so the field is written because it
  // was set, whatever its value.
  counter->set_value(0.0);
  counter->set_event_timestamp_millisecond(1700000000001);
  (*counter->mutable_attributes()->mutable_string_attributes())["platform"] = "linux";
  counter->set_sample_rate(1.0);

  auto* stat = batch.add_stats();
  stat->set_name("load_ms");
  stat->set_sum(22.5);
  stat->set_count(2);
  // Two buckets with one entry each agree with the count of 2. One index is negative, to show that
  // the sign survives.
  stat->add_counts_in_buckets(1);
  stat->add_counts_in_buckets(1);
  stat->add_bucket_indices(73);
  stat->add_bucket_indices(-272);
  (*stat->mutable_attributes()->mutable_string_attributes())["phase"] = "start";

  auto* point = batch.add_points();
  point->set_name("ping");
  point->set_mult(1.0);
  (*point->mutable_tags()->mutable_string_tags())["host"] = "h1";
  (*point->mutable_fields()->mutable_double_fields())["ms"] = 12.5;
  (*point->mutable_fields()->mutable_int64_fields())["n"] = -3;
  return batch;
}

// protoc prints fields by field number, not in the order they were set: metadata comes before the
// batch timestamp, and int64_fields before double_fields. Unset fields do not appear, and a whole
// double loses its fraction, so 1.0 reads as 1.
constexpr char kSampleBatchText[] = R"(version: 1
uuid: "3f2c6b1e-0000-4000-8000-000000000001"
metadata {
  release_information {
    tag_device_memory_in_mb: 8192
  }
  rollout_flags_information {
    rollout_flags_in_variant: "FlagA"
  }
  batch_checksum {
    version: 1
    value: 5
  }
}
batch_timestamp_milliseconds: 1700000000000
counters {
  name: "crashes"
  value: 0
  event_timestamp_millisecond: 1700000000001
  attributes {
    string_attributes {
      key: "platform"
      value: "linux"
    }
  }
  sample_rate: 1
}
stats {
  name: "load_ms"
  sum: 22.5
  count: 2
  counts_in_buckets: 1
  counts_in_buckets: 1
  bucket_indices: 73
  bucket_indices: -272
  attributes {
    string_attributes {
      key: "phase"
      value: "start"
    }
  }
}
points {
  name: "ping"
  mult: 1
  tags {
    string_tags {
      key: "host"
      value: "h1"
    }
  }
  fields {
    int64_fields {
      key: "n"
      value: -3
    }
    double_fields {
      key: "ms"
      value: 12.5
    }
  }
}
)";

TEST(SchemaDecode, SendEventRequestCarriesTheBatch) {
  si::SendEventRequest request;
  request.mutable_event()->set_source(kBatchName);
  // The batch travels as serialised bytes inside the request. Decoding the request therefore shows
  // it as one quoted string, and a second decode with the batch's own type is needed to see its
  // fields.
  request.mutable_event()->set_payload(sampleBatch().SerializeAsString());

  const std::string text =
      decode(std::string(kApiPackage) + "SendEventRequest", kApiFile, request.SerializeAsString());
  // The expected piece spans two lines, so it also requires source to be the first field printed
  // in the event.
  EXPECT_NE(text.find("event {\n  source: \"" + std::string(kBatchName) + "\"\n"),
            std::string::npos)
      << text;
  // A context that was not set must be absent altogether, not present and empty.
  EXPECT_EQ(text.find("zorvat_ctx"), std::string::npos) << text;
  const std::vector<std::string> payloads = quotedValues(text, "payload");
  ASSERT_EQ(payloads.size(), 1u) << text;
  EXPECT_EQ(decode(kBatchName, kBatchFile, payloads[0]), kSampleBatchText);
}

TEST(SchemaDecode, OptimizedRequestHasTheEventIngestSubBatchFirst) {
  EventsParquet first, second;
  first.set_event_type("GameJoin");
  first.set_event_time("2024-01-02T03:04:05.678Z");
  first.set_target("vantry");
  (*first.mutable_parameters())["ctx"] = "launch";
  second.set_event_type("Other");
  // An empty target that was set still appears as target: "" in the text below, while event_time,
  // which was not set, is left out.
  second.set_target("");

  si::SendOptimizedBatchRequest request;
  auto* ingest = request.add_sub_batches();
  ingest->set_source(kParquetName);
  ingest->add_payloads(first.SerializeAsString());
  ingest->add_payloads(second.SerializeAsString());
  auto* engine = request.add_sub_batches();
  engine->set_source(kBatchName);
  engine->add_payloads(sampleBatch().SerializeAsString());

  const std::string text = decode(std::string(kApiPackage) + "SendOptimizedBatchRequest", kApiFile,
                                  request.SerializeAsString());
  // Repeated fields keep the order in which they were added, so the sources come out as the
  // sub-batches were built.
  EXPECT_EQ(quotedValues(text, "source"), (std::vector<std::string>{kParquetName, kBatchName}))
      << text;
  // Collects the payloads of both sub-batches in one list, 2 + 1 = 3. The first two are read as
  // EventsParquet and the last as the batch.
  const std::vector<std::string> payloads = quotedValues(text, "payloads");
  ASSERT_EQ(payloads.size(), 3u) << text;
  EXPECT_EQ(decode(kParquetName, kParquetFile, payloads[0]),
            "event_type: \"GameJoin\"\n"
            "event_time: \"2024-01-02T03:04:05.678Z\"\n"
            "parameters {\n  key: \"ctx\"\n  value: \"launch\"\n}\n"
            "target: \"vantry\"\n");
  EXPECT_EQ(decode(kParquetName, kParquetFile, payloads[1]),
            "event_type: \"Other\"\ntarget: \"\"\n");
  EXPECT_EQ(decode(kBatchName, kBatchFile, payloads[2]), kSampleBatchText);
}

// Raw decoding shows each field's number and, by its form, its wire type:
// a plain number is a varint, 0x… a fixed 64-bit value, a string a
// length-delimited record.
TEST(SchemaDecode, RawTagsOfTheEngineEvents) {
  // A tag is the field number times 8 plus the wire type. For a varint the type is 0, so fields 1,
  // 5 and 10 give 8, 40 and 80. The false value is still written, as "10: 0", because it was set.
  et::EngineTelemetryBatchEvent batch;
  batch.set_version(1);                        // tag byte 8
  batch.set_ingest_timestamp_milliseconds(5);  // 40
  batch.set_source_is_tkz(false);              // 80
  EXPECT_EQ(decodeRaw(batch.SerializeAsString()), "1: 1\n5: 5\n10: 0\n");

  et::EngineTelemetryCounterMetricEvent counter;
  // Doubles have wire type 1: 2 * 8 + 1 = 17 and 7 * 8 + 1 = 57. The hex values are the IEEE 754
  // bits of 2.0 and 0.5.
  counter.set_value(2.0);        // 17
  counter.set_sample_rate(0.5);  // 57
  EXPECT_EQ(decodeRaw(counter.SerializeAsString()),
            "2: 0x4000000000000000\n7: 0x3fe0000000000000\n");

  et::EngineTelemetryHistogramMetricEvent stat;
  // Repeated numbers are packed: both counts share one tag, 4 * 8 + 2 = 34, followed by the length
  // 2 and the bytes 1 and 2. That fills bytes 0 to 3, so the next tag stands at 4.
  stat.add_counts_in_buckets(1);  // 34
  stat.add_counts_in_buckets(2);
  // A negative varint takes ten bytes. With its tag and length the field covers bytes 4 to 15,
  // which puts the tag of sample_rate at 16. In the raw text it shows as nine \377 and one \001.
  stat.add_bucket_indices(-1);  // 42
  stat.set_sample_rate(1.0);    // 81
  const std::string bytes = stat.SerializeAsString();
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 34);
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 42);
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 81);
  EXPECT_EQ(decodeRaw(bytes),
            "4: \"\\001\\002\"\n"
            "5: \"\\377\\377\\377\\377\\377\\377\\377\\377\\377\\001\"\n"
            "10: 0x3ff0000000000000\n");
}

}  // namespace
