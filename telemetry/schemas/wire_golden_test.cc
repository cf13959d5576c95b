// The wire bytes of the telemetry schemas, built in C++ and compared byte for
// byte: one table per message family. Maps are given one entry each, since
// the encoder never asks for deterministic output and the entries of a
// larger map have no fixed order.
#include <gtest/gtest.h>

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/runtime/memory.h"
#include "eventstream/enginetelemetry/engine_telemetry_attributes.pb.h"
#include "eventstream/enginetelemetry/engine_telemetry_batch_event.pb.h"
#include "eventstream/enginetelemetry/engine_telemetry_point_fields.pb.h"
#include "eventstream/enginetelemetry/engine_telemetry_point_tags.pb.h"
#include "eventstream/enginetelemetry/metadata/engine_telemetry_metadata.pb.h"
#include "eventstream/eventingest/events_parquet.pb.h"
#include "telemetry/schemas/wire_test_util.h"
#include "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest.pb.h"
#include "zorvat/experiencesignalsingest/experiencesignalsingest/v1/experience_signals_ingest_api.pb.h"

namespace {

namespace et = eventstream::enginetelemetry;
namespace md = eventstream::enginetelemetry::metadata;
namespace si = zorvat::experiencesignalsingest::experiencesignalsingest::v1;
using eventstream::eventingest::EventsParquet;
using ZVT::Telemetry::testing::hexOf;
using ZVT::Telemetry::testing::unspaced;

// One row of a table. The message is built by a callable, not beforehand, so it is made and
// serialised inside the row's trace. An empty hex string expects zero bytes.
struct Case {
  const char* what;
  std::function<std::string()> build;
  const char* hex;
};

// Serialises any of the generated message types. The check is an EXPECT because gtest's ASSERT
// macros need a function returning void; after a failure the row still goes on to compare whatever
// the string holds.
template <typename M>
std::string bytesOf(const M& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

// A mismatch in one row does not stop the rows after it, and the trace puts the row's name beside
// the failure. Both sides are reduced to unspaced lower-case hex before they are compared.
void expectTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexOf(c.build()), unspaced(c.hex));
  }
}

// As a varint this takes ten bytes: nine groups of seven bits carry 63 bits, each with the
// continuation bit set (ff), and the last byte holds the one bit left (01).
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

TEST(SchemaWire, Metadata) {
  expectTable({
      {"nothing set", [] { return bytesOf(md::EngineTelemetryMetadata()); }, ""},
      {"checksum version 1 value 0: the zero value is set, so written",
       [] {
         // A tag byte is the field number shifted left by three, plus the wire type. So 08 is
         // field 1 as a varint and 10 is field 2 as a varint, each followed here by its value.
         md::EngineTelemetryBatchChecksum c;
         c.set_version(1);
         c.set_value(0);
         return bytesOf(c);
       },
       "08 01 10 00"},
      {"only a checksum 1/5",
       [] {
         md::EngineTelemetryMetadata m;
         // Both mutable calls return the same nested message; the first creates it. The outer tag
         // 2a is field 5, length-delimited (5 * 8 + 2), and 04 counts the four checksum bytes
         // after it.
         m.mutable_batch_checksum()->set_version(1);
         m.mutable_batch_checksum()->set_value(5);
         return bytesOf(m);
       },
       "2a 04 08 01 10 05"},
      {"the largest checksum value is unsigned",
       [] {
         md::EngineTelemetryBatchChecksum c;
         c.set_value(kMaxU64);
         return bytesOf(c);
       },
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"memory 0 (no size known) is written",
       [] {
         md::EngineTelemetryReleaseInformation r;
         r.set_tag_device_memory_in_mb(0);
         return bytesOf(r);
       },
       "30 00"},
      {"rollout lists keep order and duplicates",
       [] {
         // Strings cannot be packed, so each element repeats its list's tag: 0a three times for
         // the variant list, then 12 for the control list.
         md::EngineTelemetryRolloutFlagsInformation r;
         r.add_rollout_flags_in_variant("a");
         r.add_rollout_flags_in_variant("b");
         r.add_rollout_flags_in_variant("a");
         r.add_rollout_flags_in_control("c");
         return bytesOf(r);
       },
       "0a 01 61 0a 01 62 0a 01 61 12 01 63"},
      {"empty rollout lists write nothing inside a set block",
       [] {
         md::EngineTelemetryMetadata m;
         // The mutable call alone marks the block as present, with nothing added to it. It then
         // costs a tag and a zero length, 22 00, where an untouched block costs nothing.
         m.mutable_rollout_flags_information();
         return bytesOf(m);
       },
       "22 00"},
      {"replay false is written",
       [] {
         md::EngineTelemetryReplayInformation r;
         r.set_is_replay(false);
         return bytesOf(r);
       },
       "08 00"},
      {"what the encoder sets, in field order whatever the order of setting",
       [] {
         md::EngineTelemetryMetadata m;
         // Set as fields 5, 4, 3 and written as 3, 4, 5. The memory size 8192 is 64 * 128, so its
         // low seven bits are zero: 80 (zero with the continuation bit), then 40 (64).
         m.mutable_batch_checksum()->set_version(1);
         m.mutable_batch_checksum()->set_value(5);
         m.mutable_rollout_flags_information()->add_rollout_flags_in_variant("f1");
         m.mutable_rollout_flags_information()->add_rollout_flags_in_control("f2");
         m.mutable_release_information()->set_tag_device_memory_in_mb(8192);
         return bytesOf(m);
       },
       "1a 03 30 80 40 22 08 0a 02 66 31 12 02 66 32 2a 04 08 01 10 05"},
  });

  // The other direction: the ten-byte varint must come back with its top bit intact, and a field
  // missing from the input must read as unset, not as a zero that was sent.
  md::EngineTelemetryBatchChecksum back;
  ASSERT_TRUE(
      back.ParseFromString(std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)));
  EXPECT_EQ(back.value(), kMaxU64);
  EXPECT_FALSE(back.has_version());
}

TEST(SchemaWire, Maps) {
  expectTable({
      {"eight empty attribute maps", [] { return bytesOf(et::EngineTelemetryAttributes()); }, ""},
      {"eight empty tag maps", [] { return bytesOf(et::EngineTelemetryPointTags()); }, ""},
      {"eight empty field maps", [] { return bytesOf(et::EngineTelemetryPointFields()); }, ""},
      {"a negative int32 takes a 10-byte varint",
       [] {
         // A map is sent as a repeated nested message with the key in field 1 and the value in
         // field 2. A negative int32 is sign-extended to 64 bits, so the entry is 3 key bytes, 1
         // value tag and 10 varint bytes: 0e, or 14.
         et::EngineTelemetryAttributes a;
         (*a.mutable_int32_attributes())["a"] = -1;
         return bytesOf(a);
       },
       "0a 0e 0a 01 61 10 ff ff ff ff ff ff ff ff ff 01"},
      {"uint32 max takes 5 bytes",
       [] {
         // Thirty-two set bits fill four groups of seven and leave four bits over, hence ff four
         // times and then 0f. The entry length 09 is 3 for the key, 1 for the tag and 5 for the
         // value.
         et::EngineTelemetryPointTags t;
         (*t.mutable_uint32_tags())["u"] = 4294967295u;
         return bytesOf(t);
       },
       "1a 09 0a 01 75 10 ff ff ff ff 0f"},
      {"uint64 max",
       [] {
         et::EngineTelemetryPointTags t;
         (*t.mutable_uint64_tags())["m"] = kMaxU64;
         return bytesOf(t);
       },
       "22 0e 0a 01 6d 10 ff ff ff ff ff ff ff ff ff 01"},
      {"an empty key and a zero value are both written",
       [] {
         // Map entries differ from ordinary fields without presence: the key and the value are
         // written even at their defaults, so the entry has four bytes, 0a 00 10 00, and not none.
         et::EngineTelemetryPointFields f;
         (*f.mutable_int64_fields())[""] = 0;
         return bytesOf(f);
       },
       "12 04 0a 00 10 00"},
      {"false is written",
       [] {
         et::EngineTelemetryAttributes a;
         (*a.mutable_bool_attributes())["b"] = false;
         return bytesOf(a);
       },
       "32 05 0a 01 62 10 00"},
      {"an empty string value is written",
       [] {
         et::EngineTelemetryPointTags t;
         (*t.mutable_string_tags())["s"] = "";
         return bytesOf(t);
       },
       "2a 05 0a 01 73 12 00"},
      {"a float keeps 32 bits",
       [] {
         // The value tag 15 is field 2 with the 32-bit wire type (2 * 8 + 5). The four bytes are
         // little-endian, so 0.1f, whose bits are 3dcccccd, reads cd cc cc 3d.
         et::EngineTelemetryPointFields f;
         (*f.mutable_float_fields())["f"] = 0.1f;
         return bytesOf(f);
       },
       "3a 08 0a 01 66 15 cd cc cc 3d"},
      {"a double keeps 64 bits",
       [] {
         // Here the value tag is 11, field 2 with the 64-bit wire type, and the entry length is 3
         // + 1 + 8 = 12, or 0c.
         et::EngineTelemetryAttributes a;
         (*a.mutable_double_attributes())["d"] = 0.1;
         return bytesOf(a);
       },
       "42 0c 0a 01 64 11 9a 99 99 99 99 99 b9 3f"},
      {"one key in two maps gives two entries",
       [] {
         // The maps are separate fields, so the same key does not clash. The int64 map is field 2
         // (tag 12) and precedes the string map, field 5 (tag 2a), although the string was put in
         // first.
         et::EngineTelemetryAttributes a;
         (*a.mutable_string_attributes())["k"] = "v";
         (*a.mutable_int64_attributes())["k"] = 1;
         return bytesOf(a);
       },
       "12 05 0a 01 6b 10 01 2a 06 0a 01 6b 12 01 76"},
      {"maps go in field order whatever the order of filling",
       [] {
         et::EngineTelemetryAttributes a;
         (*a.mutable_double_attributes())["d"] = 0.0;
         (*a.mutable_int32_attributes())["i"] = 1;
         return bytesOf(a);
       },
       "0a 05 0a 01 69 10 01 42 0c 0a 01 64 11 00 00 00 00 00 00 00 00"},
  });
}

TEST(SchemaWire, Events) {
  expectTable({
      {"a counter value set to 0.0 is written",
       [] {
         // The field tracks presence, so setting it to its default still produces the tag and
         // eight zero bytes. The next row is the other half of the rule: without the call nothing
         // appears.
         et::EngineTelemetryCounterMetricEvent c;
         c.set_value(0.0);
         return bytesOf(c);
       },
       "11 00 00 00 00 00 00 00 00"},
      {"an unset value is not",
       [] {
         et::EngineTelemetryCounterMetricEvent c;
         c.set_name("c");
         return bytesOf(c);
       },
       "0a 01 63"},
      {"the counter's sample rate is an 8-byte double under 57",
       [] {
         // The 57 in the row's name is the whole tag byte in decimal, not the field number: hex 39
         // is 7 * 8 + 1, so field 7 with the 64-bit wire type.
         et::EngineTelemetryCounterMetricEvent c;
         c.set_sample_rate(0.5);
         return bytesOf(c);
       },
       "39 00 00 00 00 00 00 e0 3f"},
      {"empty attributes and metadata are zero-length records",
       [] {
         et::EngineTelemetryCounterMetricEvent c;
         c.mutable_attributes();
         c.mutable_metadata();
         return bytesOf(c);
       },
       "2a 00 32 00"},
      {"a negative bucket index lies inside the packed run",
       [] {
         // A packed list has one tag and one byte length for the whole run. The indices are plain
         // varints, not zigzag, so -1 takes ten bytes and 3 takes one: length 0b, or 11.
         et::EngineTelemetryHistogramMetricEvent h;
         h.add_counts_in_buckets(1);
         h.add_counts_in_buckets(2);
         h.add_bucket_indices(-1);
         h.add_bucket_indices(3);
         return bytesOf(h);
       },
       "22 02 01 02 2a 0b ff ff ff ff ff ff ff ff ff 01 03"},
      {"empty bucket lists write nothing",
       [] {
         // An empty packed list leaves out even its tag and length, unlike a nested message that
         // was touched but left empty.
         et::EngineTelemetryHistogramMetricEvent h;
         h.set_name("h");
         return bytesOf(h);
       },
       "0a 01 68"},
      {"the histogram's sample rate goes under 81",
       [] {
         // Again the number in the name is the tag byte: 81 is hex 51, field 10 with the 64-bit
         // wire type. The count, field 3, comes out ahead of it although it is set second.
         et::EngineTelemetryHistogramMetricEvent h;
         h.set_sample_rate(1.0);
         h.set_count(0);
         return bytesOf(h);
       },
       "18 00 51 00 00 00 00 00 00 f0 3f"},
      {"a point's empty tags, fields and metadata",
       [] {
         et::EngineTelemetryPointEvent p;
         p.mutable_metadata();
         p.mutable_fields();
         p.mutable_tags();
         p.set_mult(2.0);
         return bytesOf(p);
       },
       "11 00 00 00 00 00 00 00 40 2a 00 32 00 3a 00"},
      {"batch version, event time and source_is_tkz false",
       [] {
         et::EngineTelemetryBatchEvent b;
         b.set_source_is_tkz(false);
         b.set_ingest_timestamp_milliseconds(5);
         b.set_version(1);
         return bytesOf(b);
       },
       "08 01 28 05 50 00"},
      {"a batch of no events, with version, uuid, time and metadata",
       [] {
         et::EngineTelemetryBatchEvent b;
         b.set_version(1);
         b.set_uuid("u");
         b.set_batch_timestamp_milliseconds(7);
         b.mutable_metadata();
         return bytesOf(b);
       },
       "08 01 12 01 75 1a 00 20 07"},
      {"repeated events one record each, in list order, lists in field order",
       [] {
         // The calls mix the lists on purpose. Counters are field 6, stats 7 and points 8, so the
         // output groups them by list, and only the two counters keep their order relative to each
         // other, a before b.
         et::EngineTelemetryBatchEvent b;
         b.add_points()->set_name("p");
         b.add_counters()->set_name("a");
         b.add_stats()->set_name("h");
         b.add_counters()->set_name("b");
         return bytesOf(b);
       },
       "32 03 0a 01 61 32 03 0a 01 62 3a 03 0a 01 68 42 03 0a 01 70"},
      {"an empty request_ip, once set, is written",
       [] {
         et::EngineTelemetryBatchEvent b;
         b.set_request_ip("");
         return bytesOf(b);
       },
       "4a 00"},
  });

  // The batch with nothing but version, uuid, time and metadata is a whole
  // message that parses back as such.
  et::EngineTelemetryBatchEvent back;
  // The length 9 is passed because the literal contains a zero byte; built from the pointer alone,
  // the string would stop after six bytes, before the metadata's zero length.
  ASSERT_TRUE(back.ParseFromString(std::string("\x08\x01\x12\x01u\x1a\x00\x20\x07", 9)));
  EXPECT_TRUE(back.has_metadata());
  EXPECT_FALSE(back.has_ingest_timestamp_milliseconds());
  // Sizes cannot be negative, so a sum of zero means that each of the three lists is empty.
  EXPECT_EQ(back.counters_size() + back.stats_size() + back.points_size(), 0);
}

TEST(SchemaWire, EventsParquet) {
  expectTable({
      {"a target set to the empty string is written",
       [] {
         EventsParquet r;
         r.set_target("");
         return bytesOf(r);
       },
       "4a 00"},
      {"no parameters, no field 5; an ip_address never set, no field 2",
       [] {
         EventsParquet r;
         r.set_event_type("e");
         return bytesOf(r);
       },
       "0a 01 65"},
      {"a cleared field is omitted",
       [] {
         EventsParquet r;
         r.set_event_type("e");
         r.set_ip_address("x");
         // Clearing removes the presence as well as the text. Setting the address to an empty
         // string instead would leave 12 00 in the output.
         r.clear_ip_address();
         return bytesOf(r);
       },
       "0a 01 65"},
      {"an empty key and value are both written",
       [] {
         EventsParquet r;
         (*r.mutable_parameters())[""] = "";
         return bytesOf(r);
       },
       "2a 04 0a 00 12 00"},
      {"what the system sets, in field order",
       [] {
         EventsParquet r;
         r.set_target("vantry");
         (*r.mutable_parameters())["k"] = "v";
         r.set_event_time("t");
         r.set_event_type("e");
         return bytesOf(r);
       },
       "0a 01 65 22 01 74 2a 06 0a 01 6b 12 01 76 4a 06 76 61 6e 74 72 79"},
  });
}

// Compares lengths only, so the third record can hold a large map, whose entry order is not fixed
// and whose bytes could not be listed in a table.
TEST(SchemaWire, EventsParquetSizeIsTheSerialisedLength) {
  std::vector<EventsParquet> records(3);
  records[0].set_target("");
  records[1].set_event_type("e");
  (*records[1].mutable_parameters())[""] = "";
  // Lengths past 127 take two-byte prefixes, and a map of many entries.
  records[2].set_event_type(std::string(300, 'x'));
  records[2].set_event_time("2024-01-02T03:04:05.678Z");
  records[2].set_target("vantry");
  // The value lengths run from 0 to 199, so prefixes of both widths occur. At i = 118 the entry
  // reaches 8 key bytes + 2 + 118 = 128 and its own length needs two bytes; from i = 128 the
  // value's length does too.
  for (int i = 0; i < 200; ++i)
    (*records[2].mutable_parameters())["key" + std::to_string(i)] = std::string(i, 'v');
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t size = records[i].ByteSizeLong();
    EXPECT_EQ(size, records[i].SerializeAsString().size());
  }
}

TEST(SchemaWire, SignalsIngest) {
  expectTable({
      {"an empty event", [] { return bytesOf(si::Event()); }, ""},
      {"a set empty context",
       [] {
         si::Event e;
         e.mutable_zorvat_ctx();
         return bytesOf(e);
       },
       "1a 00"},
      {"the payload is bytes, carried as they are",
       [] {
         si::Event e;
         e.set_source("s");
         // The explicit length keeps the trailing zero byte, which a string built from the literal
         // alone would lose. The record's length 02 counts both bytes.
         e.set_payload(std::string("\xff\x00", 2));
         return bytesOf(e);
       },
       "0a 01 73 12 02 ff 00"},
      {"a source with blocked false and empty strings", [] { return bytesOf(si::Source()); }, ""},
      {"a blocked source",
       [] {
         si::Source s;
         s.set_blocked(true);
         return bytesOf(s);
       },
       "18 01"},
      {"a response text is field 2",
       [] {
         si::Response r;
         r.set_message("m");
         return bytesOf(r);
       },
       "12 01 6d"},
      {"an empty optimized request", [] { return bytesOf(si::SendOptimizedBatchRequest()); }, ""},
      {"an empty payload element is still written",
       [] {
         // Elements of a repeated field are written even when empty, since dropping one would
         // change the count. The sub-batch is 3 source bytes, 2 for the empty payload and 3 for x,
         // hence 08.
         si::SendOptimizedBatchRequest r;
         auto* sub = r.add_sub_batches();
         sub->set_source("s");
         sub->add_payloads("");
         sub->add_payloads("x");
         return bytesOf(r);
       },
       "0a 08 0a 01 73 12 00 12 01 78"},
      {"an empty sub-batch source is not written",
       [] {
         si::SendOptimizedBatchRequest r;
         // The source here is a single field without presence, so its empty default is left out,
         // and only the payload's three bytes remain in the sub-batch.
         r.add_sub_batches()->add_payloads("x");
         return bytesOf(r);
       },
       "0a 03 12 01 78"},
      {"a single-event request with its event set",
       [] {
         si::SendEventRequest r;
         r.mutable_event();
         return bytesOf(r);
       },
       "0a 00"},
      {"blocked false, once set, is written",
       [] {
         // This field has presence, so an explicit false can be told from a request that leaves
         // the setting out. Compare the deleted flag in the last row, which has none.
         si::UpdateSourceRequest r;
         r.set_blocked(false);
         return bytesOf(r);
       },
       "18 00"},
      {"blocked unset writes nothing", [] { return bytesOf(si::UpdateSourceRequest()); }, ""},
      {"an empty kafka_topic, once set, is written",
       [] {
         si::UpdateSourceRequest r;
         r.set_kafka_topic("");
         return bytesOf(r);
       },
       "12 00"},
      {"deleted false",
       [] {
         si::DeleteSourceResponse r;
         // The call leaves no trace on the wire: a field without presence is skipped at its
         // default, so a reader cannot tell a set false from an unset one.
         r.set_deleted(false);
         return bytesOf(r);
       },
       ""},
  });
}

// protobuf's log lines, for as long as the capture lives.
class LogCapture {
 public:
  // SetLogHandler returns the handler it replaces, which is kept for the destructor. The lines are
  // shared between captures, so they are cleared here to drop what an earlier one collected.
  LogCapture() : previous_(google::protobuf::SetLogHandler(&LogCapture::record)) {
    lines().clear();
  }
  // The handler is global to the process, so captures that overlap must end in the reverse order
  // of their creation, or a later handler would be put back over an earlier one.
  ~LogCapture() { google::protobuf::SetLogHandler(previous_); }
  // A copy would put the previous handler back a second time, possibly while the first capture is
  // still in use.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Static because protobuf takes a plain function pointer with no context argument, so the
  // handler has no object in which to store its lines.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
  }

 private:
  // Level, file and line number are dropped: a message of any level that reaches the handler
  // counts as a line.
  static void record(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    lines().push_back(message);
  }

  google::protobuf::LogHandler* previous_;
};

// Invalid UTF-8 in a string field is logged, naming the field, and written
// all the same; a bytes payload is never checked. A map's entry is named by
// its message: how the rest of the name reads differs between protobuf
// versions.
TEST(SchemaWire, InvalidUtf8IsLoggedAndWrittenAsItIs) {
  struct Utf8Case {
    const char* what;
    std::function<std::string()> build;
    const char* hex;
    const char* field;  // what the log line names; null: nothing may be logged
  };
  const std::vector<Utf8Case> cases = {
      {"batch uuid",
       [] {
         et::EngineTelemetryBatchEvent b;
         // c3 opens a two-byte sequence, but 28 is not a continuation byte. The other rows use
         // bytes that are invalid alone: fe and ff do not occur in UTF-8, and 80 is a continuation
         // with nothing before it.
         b.set_uuid("\xc3\x28");
         return bytesOf(b);
       },
       "12 02 c3 28", "eventstream.enginetelemetry.EngineTelemetryBatchEvent.uuid"},
      {"attribute value",
       [] {
         et::EngineTelemetryAttributes a;
         (*a.mutable_string_attributes())["k"] = "\xfe";
         return bytesOf(a);
       },
       "2a 06 0a 01 6b 12 01 fe", "eventstream.enginetelemetry.EngineTelemetryAttributes."},
      {"parameter key",
       [] {
         EventsParquet r;
         (*r.mutable_parameters())["\xff"] = "";
         return bytesOf(r);
       },
       "2a 05 0a 01 ff 12 00", "eventstream.eventingest.EventsParquet."},
      {"event source",
       [] {
         si::Event e;
         e.set_source("\x80");
         return bytesOf(e);
       },
       "0a 01 80", "zorvat.experiencesignalsingest.experiencesignalsingest.v1.Event.source"},
      {"event payload",
       [] {
         si::Event e;
         // The same byte is invalid as the parameter key above; only the field's type differs, so
         // silence here shows that the check depends on string against bytes.
         e.set_payload("\xff");
         return bytesOf(e);
       },
       "12 01 ff", nullptr},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row, in place before the message is built, so that lines from one row
    // are not counted in the next.
    LogCapture capture;
    // The builder must run just once per row: a second serialisation would log again and break the
    // count of one below.
    EXPECT_EQ(hexOf(c.build()), unspaced(c.hex));
    if (c.field == nullptr) {
      EXPECT_TRUE(LogCapture::lines().empty());
      continue;
    }
    // An ASSERT, because the next check reads the first line and there may be none. It ends the
    // whole test, but the capture's destructor still restores the handler.
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find(c.field), std::string::npos) << LogCapture::lines()[0];
  }
}

// A message built on the heap allocates through the program's global
// operator new and so is charged to the current memory category; one built
// on an arena with a block of its own takes its messages, lists and maps
// from that block. (Text longer than a string's inline buffer still comes
// from the heap, and is charged, either way.)
TEST(SchemaAllocation, HeapMessagesAreChargedToTheCurrentCategory) {
  namespace Memory = ZVT::Memory;
  // Static, so the category is registered once per process even when the test is repeated.
  static const uint32_t category = Memory::registerCategory("test/telemetry_schemas", 0);
  ASSERT_NE(category, 0u);
  // Takes a pointer so that the same work runs on a heap batch and on an arena batch; nested
  // messages made through add and mutable calls live where their parent does.
  const auto fill = [](et::EngineTelemetryBatchEvent* batch) {
    for (int i = 0; i < 20; ++i) {
      et::EngineTelemetryCounterMetricEvent* c = batch->add_counters();
      // The longest name, counter-19, has ten characters and fits the inline buffer of the common
      // standard libraries, as do the map's key and value. Longer text would reach the heap and
      // break the arena's expected zero.
      c->set_name("counter-" + std::to_string(i));
      c->set_value(i);
      (*c->mutable_attributes()->mutable_string_attributes())["key"] = "value";
      batch->add_stats()->add_counts_in_buckets(static_cast<uint64_t>(i));
    }
    batch->mutable_metadata()->mutable_batch_checksum()->set_value(5);
  };
  // Counts what the work allocates under the category. The count is reset first and the scope
  // encloses only the call; the callable itself is converted to a std::function before the scope
  // opens.
  const auto chargedWhile = [&](const std::function<void()>& work) {
    Memory::resetCategoryAllocationCount(category, Memory::kMemoryTypeHeap);
    {
      Memory::CategoryScope scope(category);
      work();
    }
    return Memory::getCategoryAllocationCount(category, Memory::kMemoryTypeHeap);
  };

  // The batch is created and destroyed inside the measured call, so the count has to include
  // allocations already freed. Twenty counters and twenty stats are at least forty separate
  // messages, well over the bound.
  EXPECT_GT(chargedWhile([&] {
              et::EngineTelemetryBatchEvent batch;
              fill(&batch);
            }),
            20u);

  // One mebibyte, allocated outside the measured call. It must be large enough for the whole
  // batch, because an arena that runs out of its block takes another from the heap. Declared
  // before the arena, it also outlives it.
  std::vector<char> block(1 << 20);
  google::protobuf::ArenaOptions options;
  options.initial_block = block.data();
  options.initial_block_size = block.size();
  google::protobuf::Arena arena(options);
  EXPECT_EQ(chargedWhile([&] {
              // The arena owns this message, so nothing deletes it; its memory stays in use until
              // the arena goes at the end of the test.
              fill(google::protobuf::Arena::CreateMessage<et::EngineTelemetryBatchEvent>(&arena));
            }),
            0u);
}

}  // namespace
