// The event-ingest road: which forms an event takes, the two flattenings
// of its fields, the legacy body and batch body, the legacy URL with its
// refusals, and the legacy batch request as it would be posted.
#include "telemetry/event_ingest.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "base/runtime/url.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/request/base_url_test_util.h"
#include "platform/env_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"
#include "telemetry/batch_manager_test_util.h"
#include "telemetry/events.h"
#include "telemetry/reliability_counters.h"
#include "telemetry/signals_ingest_encoding.h"
#include "telemetry/telemetry_router.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::ScopedString;

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using Http::testing::ScopedBaseUrl;

// Each test event starts from this config, so its name is IngestEvent until setName changes it.
// That is why the allowlists and denylists below spell out that name.
const EventConfig<EventIngest> kConfig{{"IngestEvent", "default", nullptr}};

// Marks the flags as loaded before each test. A derived fixture that overrides SetUp has to call
// this one first, as LegacyRequestTest does.
class EventIngestTest : public ::testing::Test {
 protected:
  void SetUp() override { Flag::setFlagsLoaded(); }
};

// Flattens the event the legacy way and looks up one key. A missing key comes back as "<absent>",
// so a test can tell it from a key held with an empty value, which comes back as "".
std::string legacyPairs(const ZorvatTelemetryEvent& event, const std::string& key) {
  LegacyPairMap pairs;
  flattenLegacyFields(event, pairs);
  auto it = pairs.find(key);
  return it == pairs.end() ? "<absent>" : it->second;
}

// The same lookup on the proto side, through a freshly built row, so that one table can state both
// expected values next to each other.
std::string protoParameter(const ZorvatTelemetryEvent& event, const std::string& key) {
  const auto row = makeEventsParquet(event);
  auto it = row.parameters().find(key);
  return it == row.parameters().end() ? "<absent>" : it->second;
}

// --- The per-name choice -------------------------------------------------------

TEST_F(EventIngestTest, NameFlagsChooseProtoLegacyOrBoth) {
  // One row of the choice: the two switches, the dual-write allowlist, the proto denylist, and
  // then which of the two forms must come out.
  struct Case {
    const char* label;
    bool proto;
    bool dual;
    const char* allow;
    const char* deny;
    bool wantProto;
    bool wantLegacy;
  };
  // Dual write is settled first: with its switch on and the name listed, both forms are built,
  // even with the proto switch off or the name denied. Otherwise the proto switch and the denylist
  // choose one form. List entries are split at commas and compared exactly, so " IngestEvent" with
  // its leading blank denies nothing.
  const Case cases[] = {
      {"defaults: legacy only", false, false, "", "", false, true},
      {"proto on, not denied", true, false, "", "", true, false},
      {"proto on, denied", true, false, "", "IngestEvent", false, true},
      {"denied with blanks is not denied", true, false, "", " IngestEvent", true, false},
      {"dual on, listed, proto off", false, true, "Other,IngestEvent", "", true, true},
      {"dual on, listed and denied: both", true, true, "IngestEvent", "IngestEvent", true, true},
      {"dual on, not listed, proto on", true, true, "Other", "", true, false},
      {"dual listed but switch off", false, false, "IngestEvent", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The four overrides live for one pass of the loop, so no case inherits the switches or lists
    // of the case before it.
    ScopedFlag proto(FFlag::TelemetryProtoSerializationForEventIngest, c.proto);
    ScopedFlag dual(FFlag::TelemetryProtoSerializationForEventIngestDualWrite, c.dual);
    ScopedString allow(FString::TelemetryProtoSerializationForEventIngestDualWriteAllowlist,
                       c.allow);
    ScopedString deny(FString::TelemetryProtoSerializationForEventIngestRolloutDenylist, c.deny);
    ZorvatTelemetryEvent event(kConfig);
    const EventIngestForms forms = buildEventIngestForms(event);
    EXPECT_FALSE(forms.refused);
    EXPECT_EQ(forms.proto.has_value(), c.wantProto);
    EXPECT_EQ(forms.legacy.has_value(), c.wantLegacy);
    // Only a row that has a legacy twin is marked with serialization=proto. A row sent alone must
    // not carry the parameter at all, hence the count of zero rather than a check for an empty
    // value.
    if (forms.proto && forms.legacy) {
      EXPECT_EQ(forms.proto->parameters().at("serialization"), "proto");
    } else if (forms.proto) {
      EXPECT_EQ(forms.proto->parameters().count("serialization"), 0u);
    }
  }
}

TEST_F(EventIngestTest, AnEmptyNameNeverTakesTheProtoForm) {
  ScopedFlag proto(FFlag::TelemetryProtoSerializationForEventIngest, true);
  ScopedFlag dual(FFlag::TelemetryProtoSerializationForEventIngestDualWrite, true);
  // Both switches are on, so a false answer here cannot come from a switch being off.
  EXPECT_FALSE(useProtoForEventIngest(""));
  EXPECT_FALSE(isEventIngestDualWrite(""));
}

TEST_F(EventIngestTest, DefaultEventIsLegacyToVantryWithCtxFirst) {
  ZorvatTelemetryEvent event(kConfig);
  const EventIngestForms forms = buildEventIngestForms(event);
  ASSERT_TRUE(forms.legacy);
  EXPECT_EQ(forms.legacy->target, "vantry");
  // rfind with position 0 can match only at the start, which makes this a prefix test. ctx is
  // written even when it is empty, unlike ordinary fields, whose empty values are left out of the
  // body.
  EXPECT_EQ(forms.legacy->body.rfind("ctx=&evt=IngestEvent&", 0), 0u) << forms.legacy->body;
  // The time is the last part, percent-encoded: '-', ':' and '.' included.
  const std::regex lastPart(R"(&lt=\d{4}%2D\d\d%2D\d\dT\d\d%3A\d\d%3A\d\d%2E\d{3}Z$)");
  EXPECT_TRUE(std::regex_search(forms.legacy->body, lastPart)) << forms.legacy->body;
  // Decoding the whole body must give back the plain time, for example 2024-01-02T03:04:05.678Z,
  // with three digits of milliseconds and a closing Z.
  const std::string decoded = Url::decode(forms.legacy->body);
  EXPECT_TRUE(
      std::regex_search(decoded, std::regex(R"(&lt=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")));

  const auto row = makeEventsParquet(event);
  EXPECT_EQ(row.event_type(), "IngestEvent");
  EXPECT_EQ(row.target(), "vantry");
  EXPECT_TRUE(
      std::regex_match(row.event_time(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // An event that sets neither must leave the optional columns unset, which differs from holding
  // an empty text.
  EXPECT_FALSE(row.has_ip_address());
  EXPECT_FALSE(row.has_uid());
  // An empty context adds no parameter to the row, whereas the legacy body still writes "ctx=" for
  // it.
  EXPECT_EQ(row.parameters().count("ctx"), 0u);
}

TEST_F(EventIngestTest, ContextAndTargetTravelInBothForms) {
  ZorvatTelemetryEvent event(kConfig);
  event.setContext("a b/c");
  event.setEventTarget("studio-2.beta_x");
  LegacyPairMap none;
  // With no pairs the body shrinks to ctx, evt and lt, in that order. The blank becomes %20 and
  // the slash %2F.
  EXPECT_EQ(makeLegacyEventBody("a b/c", "Ev", none).rfind("ctx=a%20b%2Fc&evt=Ev&lt=", 0), 0u);
  const auto row = makeEventsParquet(event);
  // The row keeps the context as it was given, because percent-encoding belongs to the legacy body
  // alone.
  EXPECT_EQ(row.parameters().at("ctx"), "a b/c");
  EXPECT_EQ(row.target(), "studio-2.beta_x");
  const EventIngestForms forms = buildEventIngestForms(event);
  ASSERT_TRUE(forms.legacy);
  EXPECT_EQ(forms.legacy->target, "studio-2.beta_x");
}

// --- The flattenings -------------------------------------------------------------

TEST_F(EventIngestTest, FlatteningsTable) {
  struct Case {
    const char* label;
    std::function<void(ZorvatTelemetryEvent&)> fill;
    const char* key;
    const char* legacy;  // the legacy pair map's value
    const char* proto;   // the proto parameter
  };
  // A map yields one summary under its key plus a type suffix, such as m_int64s holding {"k":5},
  // and one entry per element under key/element, such as m/k holding 5. The large numbers are
  // 2^64-1 and 2^63, which a signed conversion would print as negative.
  const Case cases[] = {
      {"int64", [](auto& e) { e.addField("n", int64_t{-7}); }, "n", "-7", "-7"},
      {"uint64 above int64 max", [](auto& e) { e.addField("u", uint64_t{18446744073709551615u}); },
       "u", "18446744073709551615", "18446744073709551615"},
      {"bool", [](auto& e) { e.addField("b", true); }, "b", "true", "true"},
      {"double, C locale", [](auto& e) { e.addField("d", 0.5); }, "d", "0.500000", "0.500000"},
      {"int and string on one key: legacy keeps the int, proto the string",
       [](auto& e) {
         // Integers and strings are kept in separate lists of the event, so the second call does
         // not replace the first. Which value survives is decided by each flattening, and the two
         // decide differently.
         e.addField("same", int64_t{5});
         e.addField("same", std::string_view("text"));
       },
       "same", "5", "text"},
      {"list element a,b is sent as ab",
       [](auto& e) {
         // Commas join the elements, so a comma inside an element is dropped first. The result
         // "ab,c" splits back into two elements, where "a,b,c" would split into three.
         e.appendStringListField("list", "a,b");
         e.appendStringListField("list", "c");
       },
       "list", "ab,c", "ab,c"},
      {"int64 map summary", [](auto& e) { e.addMapField("m", "k", int64_t{5}); }, "m_int64s",
       R"({"k":5})", R"({"k":5})"},
      {"int64 map entry", [](auto& e) { e.addMapField("m", "k", int64_t{5}); }, "m/k", "5", "5"},
      {"uint64 map summary stays unsigned",
       [](auto& e) { e.addMapField("big", "k", uint64_t{9223372036854775808u}); }, "big_uint64s",
       R"({"k":9223372036854775808})", R"({"k":9223372036854775808})"},
      {"uint64 map entry",
       [](auto& e) { e.addMapField("big", "k", uint64_t{9223372036854775808u}); }, "big/k",
       "9223372036854775808", "9223372036854775808"},
      {"bool map", [](auto& e) { e.addMapField("f", "on", true); }, "f_bools", R"({"on":true})",
       R"({"on":true})"},
      {"double map", [](auto& e) { e.addMapField("x", "h", 0.25); }, "x_doubles", R"({"h":0.25})",
       R"({"h":0.25})"},
      {"string map", [](auto& e) { e.addMapField("s", "q", std::string_view("a\"b")); },
       "s_strings", R"({"q":"a\"b"})", R"({"q":"a\"b"})"},
      {"empty value kept in both maps", [](auto& e) { e.addField("empty", std::string_view("")); },
       "empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZorvatTelemetryEvent event(kConfig);
    c.fill(event);
    // Both flattenings read the same event, so neither may change it for the other.
    EXPECT_EQ(legacyPairs(event, c.key), c.legacy);
    EXPECT_EQ(protoParameter(event, c.key), c.proto);
  }
}

TEST_F(EventIngestTest, LegacyBodySkipsEmptyKeysAndValuesAndEncodesTheSlash) {
  ZorvatTelemetryEvent event(kConfig);
  // The flattening keeps empty values, as the table above shows. It is the body writer that leaves
  // out a pair when either its key or its value is empty.
  event.addField("emptyValue", std::string_view(""));
  event.addField("", std::string_view("emptyKey"));
  event.addMapField("m", "k", int64_t{5});
  // The two bytes are one accented letter in UTF-8. The encoder works byte by byte, so they become
  // %C3%A9, and the exclamation mark becomes %21.
  event.addField("sp ace", std::string_view("\xC3\xA9!"));
  const EventIngestForms forms = buildEventIngestForms(event);
  ASSERT_TRUE(forms.legacy);
  const std::string& body = forms.legacy->body;
  EXPECT_EQ(body.find("emptyValue"), std::string::npos) << body;
  EXPECT_EQ(body.find("emptyKey"), std::string::npos) << body;
  // The ampersand on either side pins a complete pair. Both are there because ctx always opens the
  // body and lt always closes it.
  EXPECT_NE(body.find("&m%2Fk=5&"), std::string::npos) << body;
  // Even the underscore of the suffix is encoded, as %5F, along with the braces, quotes and colon
  // of the JSON summary.
  EXPECT_NE(body.find("&m%5Fint64s=%7B%22k%22%3A5%7D&"), std::string::npos) << body;
  EXPECT_NE(body.find("&sp%20ace=%C3%A9%21&"), std::string::npos) << body;
  // Only the encoded alphabet: letters, digits, '%', '&', '='.
  EXPECT_TRUE(std::regex_match(body, std::regex("[A-Za-z0-9%&=]*"))) << body;

  const auto row = makeEventsParquet(event);
  // The row drops neither of the two: the empty value and the empty key both arrive as parameters.
  EXPECT_EQ(row.parameters().at("emptyValue"), "");
  EXPECT_EQ(row.parameters().at(""), "emptyKey");
}

// The C locale's separator decides unless the switch is on. A locale with a
// decimal comma is compiled into a temporary folder (LOCPATH), since the
// machine may have none installed.
TEST_F(EventIngestTest, LocaleIndependentDoubleSwitch) {
  test::TempFolder folder("zvt-locale");
  const std::string source = folder.child("comma.src");
  {
    FILE* out = std::fopen(source.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // A minimal locale source that sets only the number format: U002C is the comma, and thousands
    // are not grouped.
    std::fputs(
        "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND "
        "LC_NUMERIC\n",
        out);
    std::fclose(out);
  }
  // With -c, localedef writes its output in spite of warnings, which this source brings about by
  // leaving out the other categories. Exit code 1 stands for warnings only, so just the codes
  // above it skip the test.
  const auto made = platform::testing::runProgram(
      {"localedef", "-c", "-i", source, "-f", "UTF-8", folder.child("xx_XX.UTF-8")}, "", 60000);
  if (made.exitCode > 1) GTEST_SKIP() << "localedef failed: " << made.errors;
  // The C library looks in LOCPATH for compiled locales, so the variable has to be set before
  // setlocale is asked for the new name.
  platform::testing::ScopedEnv locpath("LOCPATH", folder.path());
  // The name is copied into a string because the next setlocale call may overwrite the buffer
  // behind the returned pointer.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "xx_XX.UTF-8") == nullptr) GTEST_SKIP() << "no comma locale";

  ZorvatTelemetryEvent event(kConfig);
  event.addField("d", 0.5);
  event.addMapField("m", "k", 0.5);
  // The values are gathered while the comma locale is active and compared only after it is
  // restored. The locale belongs to the whole process, so leaving it set would change number
  // formatting in later tests.
  const std::string commaLegacy = legacyPairs(event, "d");
  const std::string commaEntry = legacyPairs(event, "m/k");
  const std::string commaSummary = legacyPairs(event, "m_doubles");
  std::string pointLegacy;
  {
    // The switch is on for this one reading, with the comma locale still active, so a decimal
    // point in the result can come only from the switch.
    ScopedFlag on(FFlag::TelemetryLocaleIndependentEventIngestDoubles, true);
    pointLegacy = legacyPairs(event, "d");
  }
  std::setlocale(LC_NUMERIC, saved.c_str());

  EXPECT_EQ(commaLegacy, "0,500000");
  EXPECT_EQ(commaEntry, "0,500000");
  EXPECT_EQ(commaSummary, R"({"k":0.5})");  // JSON numbers never take the comma
  EXPECT_EQ(pointLegacy, "0.500000");
}

TEST_F(EventIngestTest, ReliabilityCountersGoWhereTheEventIsSerialised) {
  // Counters are attached only to listed names, which is why the events below are renamed from
  // IngestEvent to Counted.
  ScopedString list(DFString::ZorvatTelemetryReliabilityCountAllowList, "Counted");
  struct Case {
    const char* label;
    bool proto;
    bool dual;
    bool inProto;
    bool inLegacy;
  };
  // Each form must receive the counters whenever it is built. In the dual-write case the proto
  // switch is off and both forms still appear, because the name is on the allowlist.
  const Case cases[] = {
      {"legacy only", false, false, false, true},
      {"proto only", true, false, true, false},
      {"dual write", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedFlag proto(FFlag::TelemetryProtoSerializationForEventIngest, c.proto);
    ScopedFlag dual(FFlag::TelemetryProtoSerializationForEventIngestDualWrite, c.dual);
    ScopedString allow(FString::TelemetryProtoSerializationForEventIngestDualWriteAllowlist,
                       "Counted");
    ZorvatTelemetryEvent event(kConfig);
    event.setName("Counted");
    // A producer's own field of that name loses to the counters'.
    event.addField("reliabilityCounterCount", std::string_view("mine"));
    const EventIngestForms forms = buildEventIngestForms(event);
    if (c.inProto) {
      ASSERT_TRUE(forms.proto);
      // A GUID written as text has 32 hex digits and 4 hyphens, 36 characters in all.
      EXPECT_EQ(forms.proto->parameters().at("inSessionReliabilityCounterGuid").size(), 36u);
      EXPECT_NE(forms.proto->parameters().at("reliabilityCounterCount"), "mine");
    }
    if (c.inLegacy) {
      ASSERT_TRUE(forms.legacy);
      const std::string decoded = Url::decode(forms.legacy->body);
      EXPECT_NE(decoded.find("&inSessionReliabilityCounterCount="), std::string::npos);
      // Searching for the key together with the producer's value allows the counters' own pair of
      // that name to be present.
      EXPECT_EQ(decoded.find("reliabilityCounterCount=mine"), std::string::npos) << decoded;
    }
  }
}

// --- Batch body, URL and request ------------------------------------------------

TEST_F(EventIngestTest, BatchBodyIsAJsonArrayOfTheBodies) {
  // No records still give a valid JSON array, not an empty text.
  EXPECT_EQ(makeLegacyEventBatchBody({}), "[]");
  const std::vector<EventIngestBatchEvent> records = {{"ctx=&evt=A&lt=1", "vantry"},
                                                      {"ctx=&evt=B&lt=2", "vantry"}};
  const std::string body = makeLegacyEventBatchBody(records);
  EXPECT_EQ(body, R"(["ctx=&evt=A&lt=1","ctx=&evt=B&lt=2"])");
  // A body that is not ours still leaves valid JSON.
  const std::string odd = makeLegacyEventBatchBody({{"a\"b\\c", "vantry"}});
  const json::Document parsed(odd.data(), odd.size());
  ASSERT_FALSE(parsed.hasParseError()) << odd;
  EXPECT_EQ(parsed[size_t{0}].getString(), "a\"b\\c");
}

TEST_F(EventIngestTest, LegacyUrlIsShapedByTargetAndHostLabel) {
  struct Case {
    const char* base;
    const char* label;
    std::string target;
    const char* want;  // "" : refused
  };
  const Case cases[] = {
      {"https://www.example.test/", "vira2", "vantry", "https://vira2.example.test/vantry/pbe"},
      {"https://www.example.test/", "events-1", "a.b_c-d",
       "https://events-1.example.test/a.b_c-d/pbe"},
      {"https://127.0.0.1:4443/", "vira2", "vantry", "https://127.0.0.1:4443/vantry/pbe"},
      {"https://www.example.test/", "vira2", std::string(64, 'x'),
       "https://vira2.example.test/"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx/pbe"},
      {"https://www.example.test/", "vira2", std::string(65, 'x'), ""},
      {"https://www.example.test/", "vira2", "", ""},
      {"https://www.example.test/", "vira2", "a/b", ""},
      {"https://www.example.test/", "vira2", "..%2F", ""},
      {"https://www.example.test/", "vira2", "a b", ""},
      {"https://www.example.test/", "vira2", "a?x=1", ""},
      {"https://www.example.test/", "evil.test/x", "vantry", ""},
      {"https://www.example.test/", "evil.test", "vantry", ""},
      {"https://www.example.test/", "", "vantry", ""},
      {"https://www.example.test/", "-a", "vantry", ""},
      {"https://www.example.test/", "a_b", "vantry", ""},
      {"https://www.example.test/", "a@b", "vantry", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.label + " " + c.target);
    ScopedBaseUrl base(c.base);
    ScopedString label(DFString::AnalyticsEventStreamUrlEndpoint, c.label);
    EXPECT_EQ(getLegacyEventIngestUrl(c.target), c.want);
  }
}

TEST_F(EventIngestTest, ARefusedTargetBuildsNothing) {
  // One target with a slash, one empty and one with a blank: each must set the refused mark and
  // leave both forms unbuilt, so a caller can tell a refusal by the mark alone.
  for (const char* target : {"a/b", "", "x y"}) {
    SCOPED_TRACE(target);
    ZorvatTelemetryEvent event(kConfig);
    event.setEventTarget(target);
    const EventIngestForms forms = buildEventIngestForms(event);
    EXPECT_TRUE(forms.refused);
    EXPECT_FALSE(forms.proto);
    EXPECT_FALSE(forms.legacy);
  }
}

// Makes every HttpRequest through ScriptRequest, so the tests can inspect a request as built.
// Telemetry is switched on because the factory returns no request while it is disabled.
class LegacyRequestTest : public EventIngestTest {
 protected:
  void SetUp() override {
    EventIngestTest::SetUp();
    // The creation function is a static setting of HttpRequest, so the earlier one is kept and put
    // back in TearDown; otherwise later tests would go on making scripted requests.
    previous_ = HttpRequest::setCreateFunction(&ZVT::testing::ScriptRequest::create);
    enableTelemetry();
  }
  void TearDown() override { HttpRequest::setCreateFunction(previous_); }

  // A signal whose callback records its one result.
  BatchCompletionSignal signalRecording(std::vector<int>& results) {
    BatchCompletionSignal signal;
    // The callback holds the vector by reference, so the vector must outlive the signal and
    // anything that keeps hold of it.
    connectCompletion(signal, [&results](int result) { results.push_back(result); });
    return signal;
  }

  HttpRequest::CreateFunction previous_ = nullptr;
  ScopedBaseUrl base_{"https://www.example.test/"};
  const std::vector<EventIngestBatchEvent> records_ = {{"ctx=&evt=A&lt=1", "vantry"},
                                                       {"ctx=&evt=B&lt=2", "vantry"}};
};

TEST_F(LegacyRequestTest, RequestCarriesTheArrayToThePbePath) {
  std::vector<int> results;
  auto request = makeLegacyEventBatchRequest("vantry", records_, {}, signalRecording(results));
  ASSERT_TRUE(request);
  // No test override of the host label is active here, so vira2 comes from the setting itself.
  EXPECT_EQ(request->getUrl(), "https://vira2.example.test/vantry/pbe");
  EXPECT_EQ(request->getMethod(), "POST");
  EXPECT_EQ(request->getKind(), kTelemetryRequestKind);
  EXPECT_EQ(request->getHeader("Content-Type"), "application/json");
  EXPECT_FALSE(request->isBodyCompressed());
  EXPECT_EQ(request->getBody(), R"(["ctx=&evt=A&lt=1","ctx=&evt=B&lt=2"])");
  EXPECT_NE(request->getResponseTimeout(), 3000);  // only with BatchedReporterSetTimeout
  EXPECT_TRUE(results.empty());                    // served by the completion, not here
}

TEST_F(LegacyRequestTest, TimeoutAndCompressionFlags) {
  const std::string plain = R"(["ctx=&evt=A&lt=1","ctx=&evt=B&lt=2"])";
  {
    ScopedFlag timeout(FFlag::BatchedReporterSetTimeout, true);
    // The value 1234 differs from the 3000 checked in the test above, so a match shows that the
    // setting was read.
    ScopedInt value(DFInt::BatchedReporterTimeoutValue, 1234);
    auto request = makeLegacyEventBatchRequest("vantry", records_, {}, {});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getResponseTimeout(), 1234);
    EXPECT_TRUE(request->getRetry());
  }
  // decoder is the command line that unpacks the body, and encoding is the Content-Encoding
  // expected next to it.
  struct Case {
    const char* label;
    bool zstd;
    bool gzip;
    std::vector<std::string> decoder;
    const char* encoding;
  };
  const Case cases[] = {
      {"gzip", false, true, {"gzip", "-dc"}, "gzip"},
      {"zstd", true, false, {"zstd", "-dcq"}, "zstd"},
      {"zstd wins over gzip", true, true, {"zstd", "-dcq"}, "zstd"},
  };
  // Long enough to shrink under either codec.
  std::vector<EventIngestBatchEvent> many(50, records_[0]);
  // One body is 15 characters, 17 with its quotes, so 50 of them with 49 commas and two brackets
  // make 901 bytes of highly repetitive text.
  std::string manyPlain = makeLegacyEventBatchBody(many);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedFlag zstd(DFFlag::TelemetryEventIngestUseZstdCompression, c.zstd);
    ScopedFlag gzip(DFFlag::TelemetryEventIngestCompressBodyData, c.gzip);
    auto request = makeLegacyEventBatchRequest("vantry", many, {}, {});
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->isBodyCompressed());
    EXPECT_EQ(request->getHeader("Content-Encoding"), c.encoding);
    // An outside tool unpacks the body, so the check does not depend on the codec code that packed
    // it. The gzip and zstd programs must therefore be installed where the test runs.
    const auto decoded = platform::testing::runProgram(c.decoder, request->getBody(), 30000);
    EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
    EXPECT_EQ(decoded.output, manyPlain);
  }
}

TEST_F(LegacyRequestTest, NoRequestForNothingDisabledTelemetryOrARefusedUrl) {
  std::vector<int> results;
  // An empty batch gives no request and leaves the signal silent, unlike the refusals below, which
  // do answer.
  EXPECT_FALSE(makeLegacyEventBatchRequest("vantry", {}, {}, signalRecording(results)));
  EXPECT_TRUE(results.empty());  // nobody waits on an empty batch

  // before sets up the reason for the refusal and after undoes it, so the cases can run in any
  // order.
  struct Case {
    const char* label;
    std::function<void()> before;
    std::function<void()> after;
    std::string target;
  };
  const Case cases[] = {
      {"disabled", [] { disableTelemetry(); }, [] { enableTelemetry(); }, "vantry"},
      {"refused target", [] {}, [] {}, "../etc"},
      {"bad host label", [] { DFString::AnalyticsEventStreamUrlEndpoint.set("a.b/c"); },
       [] { DFString::AnalyticsEventStreamUrlEndpoint.set("vira2"); }, "vantry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one vector, so it is emptied first and each comparison sees the results of
    // its own call.
    results.clear();
    c.before();
    auto request = makeLegacyEventBatchRequest(c.target, records_, {}, signalRecording(results));
    // The state is restored before the checks, so it is back in place whatever they find.
    c.after();
    EXPECT_FALSE(request);
    // A refusal answers with 2, exactly once, and before the factory returns: nothing waits
    // between the call and this check.
    EXPECT_EQ(results, std::vector<int>{2});
  }
}

// --- The send, through a running batch manager -------------------------------------

class EventIngestSendTest : public testing::BatchManagerFixture {
 protected:
  void SetUp() override {
    BatchManagerFixture::SetUp();
    enableTelemetry();
  }
};

TEST_F(EventIngestSendTest, ADefaultEventArrivesAsOneLegacyBodyInAJsonArray) {
  testing::Results results;
  ZorvatTelemetryEvent event(kConfig);
  event.addField("count", int64_t{3});
  event.setSendType(kSendImmediate);
  sendEventIngest(event, results.callback(), *manager_);
  // The answer comes back after the post has gone through the batch manager, so the test polls for
  // it instead of checking at once.
  ASSERT_TRUE(ZVT::test::eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{0});
  const auto posted = sentTo("/vantry/pbe");
  ASSERT_EQ(posted.size(), 1u);
  const json::Document array(posted[0].body.data(), posted[0].body.size());
  ASSERT_TRUE(array.isArray()) << posted[0].body;
  ASSERT_EQ(array.size(), 1u);
  const std::string decoded = Url::decode(array[size_t{0}].getString());
  // regex_match must cover the entire body. The optional groups let other pairs stand before and
  // after count=3, while ctx stays first and lt last.
  EXPECT_TRUE(std::regex_match(
      decoded,
      std::regex(
          R"(ctx=&evt=IngestEvent&(.+&)?count=3&(.+&)?lt=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << decoded;
}

TEST_F(EventIngestSendTest, DualWriteHoldsTheRowAndOnlyTheLegacyCopyAnswers) {
  ScopedFlag dual(FFlag::TelemetryProtoSerializationForEventIngestDualWrite, true);
  ScopedString allow(FString::TelemetryProtoSerializationForEventIngestDualWriteAllowlist,
                     "IngestEvent");
  testing::Results results;
  ZorvatTelemetryEvent event(kConfig);
  // Taken before the send, so growth in this number shows that the row was stored in a batch.
  const uint64_t before = manager_->telemetryBatchRequestBytes();
  std::vector<std::string> backedUp;
  FLog::testing::LogCapture log;
  FLog::testing::ScopedChannel channel(FLog::ZorvatTelemetry, 6, 6);
  // The backup callback runs once for each form, so one event reports its name twice, first for
  // the proto row and then for the legacy body.
  sendEventIngest(event, results.callback(), *manager_, [&backedUp](std::string_view name) {
    backedUp.emplace_back(name);
    return false;  // a failed backup is logged and the send goes on
  });
  EXPECT_GT(manager_->telemetryBatchRequestBytes(), before);  // the row waits in the batch
  EXPECT_EQ(backedUp, (std::vector<std::string>{"IngestEvent", "IngestEvent"}));
  EXPECT_EQ(log.count("failed to back up event 'IngestEvent' (proto) to disk"), 1u);
  EXPECT_EQ(log.count("failed to back up event 'IngestEvent' (legacy) to disk"), 1u);
  manager_->flushAllBatches();
  ASSERT_TRUE(ZVT::test::eventually([&] { return sentTo("/vantry/pbe").size() == 1; }));
  ASSERT_TRUE(ZVT::test::eventually([&] { return results.count() == 1; }));
  // The poll above stops at the first answer. This pause gives a second one, from the proto copy,
  // time to show up, and the list of codes would then hold two entries.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(results.codes(), std::vector<int>{0});
}

// The event names of the EventsParquet rows in an optimized request body
// (gzipped or not).
std::vector<std::string> rowsIn(const std::string& body) {
  std::string raw = body;
  // A gzip stream starts with the bytes 1f 8b. The casts matter where char is signed, since 0x8b
  // would otherwise compare as a negative number.
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0x1f &&
      static_cast<uint8_t>(raw[1]) == 0x8b)
    raw = platform::testing::runProgram({"gzip", "-dc"}, raw, 30000).output;
  esi::SendOptimizedBatchRequest request;
  std::vector<std::string> names;
  // Returns a marker instead of an empty list, so a failed comparison shows that parsing went
  // wrong and not that there were no rows.
  if (!request.ParseFromString(raw)) return {"<unparsable>"};
  for (const auto& subBatch : request.sub_batches()) {
    // One request can carry sub-batches from several sources, and only the rows of event ingest
    // are wanted.
    if (subBatch.source() != "eventstream.eventingest.EventsParquet") continue;
    for (const std::string& payload : subBatch.payloads()) {
      eventstream::eventingest::EventsParquet row;
      names.push_back(row.ParseFromString(payload) ? row.event_type() : "<bad row>");
    }
  }
  return names;
}

// A row taken in under the proto switches leaves with its batch even when
// the switches are off by the time the batch is sent.
TEST_F(EventIngestSendTest, AHeldRowIsPostedWhateverTheSwitchesSayAtSendTime) {
  testing::Results results;
  {
    // Both switches end with this block, before the flush below, so the row is taken in with them
    // on and sent with them off.
    ScopedFlag proto(FFlag::TelemetryProtoSerializationForEventIngest, true);
    ScopedFlag oneBatch(FFlag::TelemetryProtoSerializationForEventIngestOneBatch, true);
    ZorvatTelemetryEvent event(kConfig);
    sendEventIngest(event, results.callback(), *manager_);
  }
  EXPECT_TRUE(sentTo("/vantry/pbe").empty());
  manager_->flushAllBatches();
  ASSERT_TRUE(ZVT::test::eventually([&] { return !sentTo("/events/optimized").empty(); }));
  EXPECT_EQ(rowsIn(sentTo("/events/optimized")[0].body), std::vector<std::string>{"IngestEvent"});
  ASSERT_TRUE(ZVT::test::eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{0});
  // Checked again after the flush, because switches that are off at send time must not turn the
  // held row into a legacy post.
  EXPECT_TRUE(sentTo("/vantry/pbe").empty());
}

TEST_F(EventIngestSendTest, ARefusedTargetAnswersTwoAndReachesNoBatch) {
  testing::Results results;
  ZorvatTelemetryEvent event(kConfig);
  event.setEventTarget("../admin");
  event.setSendType(kSendImmediate);
  FLog::testing::LogCapture log;
  sendEventIngest(event, results.callback(), *manager_);
  // There is no polling here: the refusal answers within the send call itself.
  EXPECT_EQ(results.codes(), std::vector<int>{2});
  EXPECT_EQ(log.count("sendEventIngest refused event 'IngestEvent': target '../admin'"), 1u);
  // Flushing and then waiting gives a wrongly stored event the chance to be posted, so the empty
  // list below means something.
  manager_->flushAllBatches();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace ZVT::Telemetry
