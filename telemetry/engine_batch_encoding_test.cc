/*
 * Checks the batch message against independent views of it: checksums recomputed by python3,
 * field-by-field reads of the protobuf, and protoc decoding the serialized request. The tests fill
 * a TelemetryBatch, build the message at a fixed timestamp and compare counts, order and field
 * presence. The salt and the flags are process-wide state, so the fixture resets the salt after
 * each test and scoped objects hold the flag changes. The python3 and protoc programs must be
 * runnable for the tests that use them.
 */
#include "telemetry/engine_batch_encoding.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "platform/process/program_test_util.h"
#include "telemetry/signals_ingest_encoding.h"

// protoc over the schema tree, as the schema tests run it: the telemetry
// test program finds the same files in the source tree and at their Debian
// places.
#ifndef ZVT_PROTOC
#define ZVT_PROTOC "protoc"
#endif
#ifndef ZVT_SCHEMA_ROOT
// The path is made by joining adjacent string literals, so ZVT_SOURCE_DIR has to be a literal
// itself.
#define ZVT_SCHEMA_ROOT ZVT_SOURCE_DIR "/telemetry/schemas"
#endif
#ifndef ZVT_GOOGLEAPIS_DIR
#define ZVT_GOOGLEAPIS_DIR "/usr/share/gocode/src/github.com/gogo/googleapis"
#endif
#ifndef ZVT_PROTOBUF_INCLUDE_DIR
#define ZVT_PROTOBUF_INCLUDE_DIR "/usr/include"
#endif
#include "telemetry/schemas/wire_test_util.h"

namespace ZVT::Telemetry {
namespace {

namespace et = ::eventstream::enginetelemetry;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;

// Builds attributes from literal pairs. The map makes the keys unique, and the key is passed as
// pointer and length.
Attributes strings(const std::map<std::string, std::string>& entries) {
  Attributes a;
  for (const auto& [k, v] : entries) a.setString(k.data(), k.size(), v);
  return a;
}

// The scheme as the ingestion side would compute it, in python3's hashlib:
// one checksum per line of `texts`, in one run.
std::vector<uint64_t> checksumsInPython(const std::vector<std::string>& texts) {
  // Each text ends in a newline, so splitting leaves one empty piece at the end, which the script
  // cuts off with [:-1]: two texts give three pieces and two checksums. A text must not contain a
  // newline itself, or it would count as two.
  std::string input;
  for (const std::string& text : texts) input += text + "\n";
  const auto result = platform::testing::runProgram(
      {"python3", "-c",
       "import hashlib,sys\n"
       "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
       "    print(int(hashlib.md5(line).hexdigest()[-8:],16)%2147483647)\n"},
      input, 20000);
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. After a
  // failed run the vector may be too short, so callers check its size.
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::vector<uint64_t> out;
  size_t at = 0;
  // Takes one number per finished line; text after the last newline is ignored.
  for (size_t end; (end = result.output.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(std::stoull(result.output.substr(at, end - at)));
  return out;
}

uint64_t checksumInPython(const std::string& text) {
  const auto all = checksumsInPython({text});
  // The fallback of all one bits lies far above the checksum modulus, so a failed python run
  // cannot pass for a matching checksum, and the empty vector is not indexed.
  return all.empty() ? ~uint64_t{0} : all[0];
}

class EngineBatchEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override { Flag::setFlagsLoaded(); }
  // ChecksumMatchesHashlib leaves the salt of its last case set. Without this reset, later tests
  // that expect the default salt would depend on the order of the run.
  void TearDown() override { FString::ZorvatTelemetryCheckSumSalt.set("zvtelemetry"); }
};

TEST_F(EngineBatchEncodingTest, ChecksumMatchesHashlib) {
  EXPECT_EQ(FString::ZorvatTelemetryCheckSumSalt.value(), "zvtelemetry");
  struct Case {
    const char* salt;
    int64_t timestamp;
  };
  // The timestamps cover zero, a negative number and both ends of the 64-bit range, since the sign
  // and each digit are part of the hashed text. A second salt shows that the setting is really
  // used.
  const Case cases[] = {{"zvtelemetry", 0},
                        {"zvtelemetry", 1700000000000},
                        {"zvtelemetry", -5},
                        {"zvtelemetry", INT64_MAX},
                        {"zvtelemetry", INT64_MIN},
                        {"other", 1700000000000},
                        {"", 1}};
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.salt + std::to_string(c.timestamp));
  const std::vector<uint64_t> expected = checksumsInPython(texts);
  // An ASSERT, because the loop below indexes expected by the position in texts.
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // The checksum is checked twice: here on the ready text, and below through a whole message,
    // which also proves that the builder joins salt and timestamp in the expected way.
    EXPECT_EQ(computeBatchChecksum(texts[i]), expected[i]);
    EXPECT_LT(expected[i], kChecksumModulus);
    // Has to come before the build, which reads the salt at that moment.
    FString::ZorvatTelemetryCheckSumSalt.set(cases[i].salt);
    TelemetryBatch batch;
    const auto message = buildEngineTelemetryBatchEvent(batch, cases[i].timestamp);
    EXPECT_EQ(message.metadata().batch_checksum().version(), 1);
    EXPECT_EQ(message.metadata().batch_checksum().value(), expected[i]);
  }
}

TEST_F(EngineBatchEncodingTest, WritesMetricsFieldByField) {
  // With self metrics on, the message would hold a further counter and a further stat, and the
  // exact counts and positions below would no longer fit.
  ScopedFlag selfMetrics(FFlag::ZorvatTelemetryEnableTestMetrics_V0, false);
  ScopedFlag separate(FFlag::TelemetryProtoSerializationForEventIngestOneBatch, false);
  constexpr int64_t kTs = 1700000000123;
  TelemetryBatch batch;
  // Of these seven entries two survive: mode and arm fall to their values, three others to their
  // keys. That leaves kept and caseKept.
  Attributes attributes = strings({{"kept", "x"},
                                   {"mode", "variant"},
                                   {"arm", "control"},
                                   {"RolloutFlagsInVariant", "A"},
                                   {"RolloutFlagsInControl", "B"},
                                   {"RESERVED_grouped_dimensions", "C"},
                                   {"caseKept", "Variant"}});
  // The second argument is the length of the key, 1 for these one-letter names.
  attributes.setBool("b", 1, true);
  attributes.setInt64("i", 1, -4);
  // One more than INT64_MAX, so it would not survive a detour through a signed 64-bit type.
  attributes.setUint64("u", 1, 1ull << 63);
  attributes.setDouble("d", 1, 2.5);
  batch.addMetricEvent(std::make_shared<V2CounterEvent>("hits", attributes, 3, 1.0), nullptr);
  // Covers two edge cases at once: a rate other than 1.0, which must be written, and empty
  // attributes, which must still be present.
  batch.addMetricEvent(std::make_shared<V2CounterEvent>("half", Attributes(), 1, 0.5), nullptr);
  auto stat = std::make_shared<V2HistogramEvent>("load_ms", strings({{"phase", "start"}}), 10.0);
  // After both merges the histogram holds 10, 1000 and 10: sum 1020, count 3 and two buckets. The
  // merged ones have no attributes, and the phase of the first is expected to remain.
  stat->merge(std::make_shared<V2HistogramEvent>("load_ms", Attributes(), 1000.0));
  stat->merge(std::make_shared<V2HistogramEvent>("load_ms", Attributes(), 10.0));
  batch.addMetricEvent(stat, nullptr);
  batch.addPoint(V2Point("ping", strings({{"mode", "variant"}}), strings({{"host", "h1"}})),
                 nullptr);
  eventstream::eventingest::EventsParquet record;
  record.set_event_type("evt");
  // Two records here and one legacy count below give the two event-ingest counters different
  // values, 2 and 1, so a mix-up of the endpoints would show.
  batch.addEventIngestRecord(record, nullptr);
  batch.addEventIngestRecord(record, nullptr);
  batch.countLegacyEventIngest();

  const et::EngineTelemetryBatchEvent m = buildEngineTelemetryBatchEvent(batch, kTs);
  EXPECT_EQ(m.version(), 1);
  // A uuid of 32 hexadecimal digits and four hyphens; with braces around it the length would be
  // 38.
  EXPECT_EQ(m.uuid().size(), 36u);
  EXPECT_EQ(m.uuid().find('{'), std::string::npos);
  EXPECT_EQ(m.batch_timestamp_milliseconds(), kTs);
  // These are checks of presence, not of value: a field set to its default would fail them as
  // well.
  EXPECT_FALSE(m.has_ingest_timestamp_milliseconds());
  EXPECT_FALSE(m.has_request_ip());
  EXPECT_FALSE(m.has_source_is_tkz());
  ASSERT_TRUE(m.metadata().has_release_information());
  EXPECT_GT(m.metadata().release_information().tag_device_memory_in_mb(), 0);
  EXPECT_FALSE(m.metadata().release_information().has_tag_application());
  EXPECT_TRUE(m.metadata().has_rollout_flags_information());
  EXPECT_FALSE(m.metadata().has_replay_information());
  EXPECT_FALSE(m.metadata().has_user_information());

  // Two counters from the batch and the two event-ingest counters. The checks below go by index,
  // so they also fix this order.
  ASSERT_EQ(m.counters_size(), 4);
  const auto& hits = m.counters(0);
  EXPECT_EQ(hits.name(), "hits");
  EXPECT_EQ(hits.value(), 3);
  EXPECT_EQ(hits.event_timestamp_millisecond(), kTs);
  EXPECT_FALSE(hits.has_sample_rate()) << "a rate of 1.0 stays off the wire";
  EXPECT_FALSE(hits.has_metadata());
  EXPECT_FALSE(hits.has_ingest_timestamp_milliseconds());
  const auto& kept = hits.attributes().string_attributes();
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at("kept"), "x");
  EXPECT_EQ(kept.at("caseKept"), "Variant") << "the match is case-sensitive";
  EXPECT_EQ(hits.attributes().bool_attributes().at("b"), true);
  EXPECT_EQ(hits.attributes().int64_attributes().at("i"), -4);
  EXPECT_EQ(hits.attributes().uint64_attributes().at("u"), 1ull << 63);
  EXPECT_EQ(hits.attributes().double_attributes().at("d"), 2.5);
  EXPECT_TRUE(hits.attributes().int32_attributes().empty());
  EXPECT_EQ(m.counters(1).name(), "half");
  ASSERT_TRUE(m.counters(1).has_sample_rate());
  EXPECT_EQ(m.counters(1).sample_rate(), 0.5);
  EXPECT_TRUE(m.counters(1).has_attributes()) << "present even when empty";

  struct Report {
    const char* endpoint;
    double value;
  };
  // Listed in the order in which the builder adds them, straight after the batch's own two
  // counters, hence the index 2 + i.
  const Report reports[] = {{"events_optimized", 2}, {"escv2", 1}};
  for (int i = 0; i < 2; ++i) {
    const auto& c = m.counters(2 + i);
    EXPECT_EQ(c.name(), "ZVTTelemetryEventIngestReportCounter");
    EXPECT_EQ(c.value(), reports[i].value);
    EXPECT_EQ(c.attributes().string_attributes().at("endpoint"), reports[i].endpoint);
  }

  ASSERT_EQ(m.stats_size(), 1);
  const auto& s = m.stats(0);
  EXPECT_EQ(s.name(), "load_ms");
  EXPECT_EQ(s.sum(), 1020.0);
  EXPECT_EQ(s.count(), 3u);
  EXPECT_FALSE(s.has_sample_rate());
  EXPECT_EQ(s.attributes().string_attributes().at("phase"), "start");
  ASSERT_EQ(s.bucket_indices_size(), 2);
  ASSERT_EQ(s.counts_in_buckets_size(), 2);
  // The map pairs index and count by position and makes the comparison independent of the order in
  // which the buckets were written.
  std::map<int32_t, uint64_t> buckets;
  for (int i = 0; i < 2; ++i) buckets[s.bucket_indices(i)] = s.counts_in_buckets(i);
  EXPECT_EQ(buckets, (std::map<int32_t, uint64_t>{{histogramBucketIndex(10.0), 2},
                                                  {histogramBucketIndex(1000.0), 1}}));

  ASSERT_EQ(m.points_size(), 1);
  const auto& p = m.points(0);
  EXPECT_EQ(p.name(), "ping");
  EXPECT_EQ(p.event_timestamp_millisecond(), kTs);
  EXPECT_FALSE(p.has_mult());
  EXPECT_EQ(p.fields().string_fields().at("mode"), "variant") << "points drop nothing";
  EXPECT_EQ(p.tags().string_tags().at("host"), "h1");
}

// Release and rollout information depend on the metrics map, which points do not fill; the
// checksum is written in any case.
TEST_F(EngineBatchEncodingTest, PointsOnlyBatchHasNoReleaseOrRolloutInformation) {
  TelemetryBatch batch;
  batch.addPoint(V2Point("a", {}, {}), nullptr);
  batch.addPoint(V2Point("b", {}, {}), nullptr);
  const auto first = buildEngineTelemetryBatchEvent(batch, 42);
  EXPECT_FALSE(first.metadata().has_release_information());
  EXPECT_FALSE(first.metadata().has_rollout_flags_information());
  EXPECT_TRUE(first.metadata().has_batch_checksum());
  ASSERT_EQ(first.counters_size(), 2);
  EXPECT_EQ(first.counters(0).value(), 0) << "no sub-batch: events_optimized 0";
  EXPECT_EQ(first.counters(0).attributes().string_attributes().at("endpoint"), "events_optimized");
  ASSERT_EQ(first.points_size(), 2);
  EXPECT_EQ(first.points(0).name(), "a");
  EXPECT_EQ(first.points(1).name(), "b");
  EXPECT_TRUE(first.points(0).has_fields());
  EXPECT_TRUE(first.points(0).has_tags());

  // The same batch again: the same entries under a new uuid.
  auto second = buildEngineTelemetryBatchEvent(batch, 42);
  EXPECT_NE(first.uuid(), second.uuid());
  // With the uuid made equal, all other bytes must match. The comparison can be exact because no
  // map in this message has more than one entry, so protobuf's unspecified map order plays no
  // part.
  second.set_uuid(first.uuid());
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
}

TEST_F(EngineBatchEncodingTest, SelfMetricsAndTheirLogLines) {
  ScopedChannel channel(FLog::ZvtTelemetryBatch, 6, 6);
  struct Case {
    bool on;
    bool filled;
    int counters;  // besides the two event-ingest counters
    int stats;
    size_t noReportLines;
  };
  // Off and filled leaves only the counter abc. On and filled adds the report counter and the
  // key-length stat. On and empty adds neither, but logs each of the two lines once, so one column
  // serves for both messages.
  const Case cases[] = {
      {false, true, 1, 0, 0},
      {true, true, 2, 1, 0},
      {true, false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "on " << c.on << " filled " << c.filled);
    ScopedFlag flag(FFlag::ZorvatTelemetryEnableTestMetrics_V0, c.on);
    TelemetryBatch batch;
    if (c.filled)
      batch.addMetricEvent(std::make_shared<V2CounterEvent>("abc", Attributes(), 1, 1.0), nullptr);
    // Starts capturing just before the build, once the batch has been filled.
    LogCapture log;
    const auto m = buildEngineTelemetryBatchEvent(batch, 7);
    ASSERT_EQ(m.counters_size(), c.counters + 2);
    EXPECT_EQ(m.stats_size(), c.stats);
    if (c.on && c.filled) {
      // Index 1 lies between the batch's counter and the event-ingest pair. The key abc has three
      // characters and no attributes, so the key-length stat has sum 3 and count 1.
      EXPECT_EQ(m.counters(1).name(), "ZVTTelemetryReportCounter");
      EXPECT_EQ(m.counters(1).value(), 1);
      EXPECT_TRUE(m.counters(1).attributes().string_attributes().empty());
      EXPECT_EQ(m.stats(0).name(), "ZVTTelemetryKeyLengthStats");
      EXPECT_EQ(m.stats(0).sum(), 3);
      EXPECT_EQ(m.stats(0).count(), 1u);
    }
    EXPECT_EQ(log.count("[FLog::ZvtTelemetryBatch] Reporting batch with no reports"),
              c.noReportLines);
    EXPECT_EQ(log.count("[FLog::ZvtTelemetryBatch] Reporting batch with no keys"), c.noReportLines);
  }
}

// The ingestion side's view: protoc decodes the single-event request and
// then its payload as the engine batch.
TEST_F(EngineBatchEncodingTest, ProtocDecodesTheSingleEventRequest) {
  using ZVT::Telemetry::testing::quotedValues;
  using ZVT::Telemetry::testing::runProtoc;
  constexpr char kApiFile[] =
      "zorvat/experiencesignalsingest/experiencesignalsingest/v1/"
      "experience_signals_ingest_api.proto";
  TelemetryBatch batch;
  batch.addMetricEvent(
      std::make_shared<V2CounterEvent>("crashes", strings({{"platform", "linux"}}), 2, 1.0),
      nullptr);
  const int64_t ts = 1700000000999;
  // The builder for the whole request wraps the batch message as a serialized payload, so this
  // test covers both layers.
  const esi::SendEventRequest request = buildSendEventRequest(batch, ts);
  const auto outer = runProtoc(
      {"--decode=zorvat.experiencesignalsingest.experiencesignalsingest.v1.SendEventRequest",
       kApiFile},
      request.SerializeAsString());
  ASSERT_EQ(outer.exitCode, 0) << outer.errors;
  EXPECT_EQ(quotedValues(outer.output, "source"),
            std::vector<std::string>{"eventstream.enginetelemetry.EngineTelemetryBatchEvent"});
  EXPECT_EQ(outer.output.find("zorvat_ctx"), std::string::npos);
  // The extracted payload is fed straight into the second protoc run, so quotedValues has to give
  // back the raw bytes and not their escaped text form.
  const auto payloads = quotedValues(outer.output, "payload");
  ASSERT_EQ(payloads.size(), 1u);

  const auto inner = runProtoc({"--decode=eventstream.enginetelemetry.EngineTelemetryBatchEvent",
                                "eventstream/enginetelemetry/engine_telemetry_batch_event.proto"},
                               payloads[0]);
  ASSERT_EQ(inner.exitCode, 0) << inner.errors;
  EXPECT_NE(inner.output.find("version: 1"), std::string::npos) << inner.output;
  EXPECT_NE(inner.output.find("batch_timestamp_milliseconds: " + std::to_string(ts)),
            std::string::npos);
  // Written with the default salt as a literal, so the test needs the setting to be at its default
  // when the request is built.
  const std::string checksum = std::to_string(checksumInPython("zvtelemetry" + std::to_string(ts)));
  EXPECT_NE(inner.output.find("value: " + checksum), std::string::npos) << inner.output;
  // The exact list of names also shows that self metrics are off here: the report counter and the
  // key-length stat would add two more names.
  EXPECT_EQ(quotedValues(inner.output, "name"),
            (std::vector<std::string>{"crashes", "ZVTTelemetryEventIngestReportCounter",
                                      "ZVTTelemetryEventIngestReportCounter"}));
  EXPECT_NE(inner.output.find("value: \"linux\""), std::string::npos) << inner.output;
}

}  // namespace
}  // namespace ZVT::Telemetry
