// The crash telemetry sources as the telemetry services receive them: the
// sources run over a snapshot with the handler's dictionary holding a
// crash's annotations, their sends go through the telemetry objects, the
// router made around each send and the real HTTP client over TLS to the
// local telemetry collector (tools/telemetry-collector) on 127.0.0.1. What
// arrived is read back as the services would read it: the legacy event
// bodies split and URL-decoded, the ephemeral counter bodies as JSON, and
// the protobuf batches by python3 over the generated schema modules.
#include "crashhandler/crash_telemetry_sources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/url.h"
#include "crashhandler/crashpad_callback.h"
#include "crashhandler/chosen_crash_snapshot_test_util.h"
#include "crashhandler/vantry_crashpad_handler.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/database_test_util.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/process_snapshot.h"
#include "testsupport/peers.h"
#include "platform/eventually_test_util.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/telemetry_collector_test_util.h"
#include "telemetry/telemetry_router.h"

namespace ZVT {
namespace {

using Http::testing::runProgram;
using Http::testing::TestCertificates;
using Telemetry::testing::CollectedRequest;
using Telemetry::testing::CollectorOptions;
using Telemetry::testing::ScopedCollectorClient;
using Telemetry::testing::TelemetryCollectorPeer;

// Bodies for "clientcrash" land on this path and those for "VantrySessionLengthSummary" on the
// next one, so the path alone tells a test which of the two event sources has sent.
constexpr char kEventPath[] = "/mac_vantry/pbe";
constexpr char kSessionPath[] = "/mac_vantry_crashpad_handler/pbe";
// A request here has a small JSON object as its whole body, such as {"C":1}, so the tests compare
// these bodies as plain text.
constexpr char kCountersPath[] = "/v1.1/Counters/BatchIncrement";
// Points and the crash counter both travel to this path inside protobuf batches, so a request here
// says nothing of its content until batchTexts has decoded it.
constexpr char kSinglePath[] = "/experience-signals-ingest/public/v1/events/single";
// A key in the service's GUID form, made up for the tests.
constexpr char kApiKey[] = "0F1E2D3C-4B5A-4697-8877-665544332211";

using Annotations = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using FixtureSnapshot = crashpad::test::ChosenCrashSnapshot;

// The handler's dictionary holds `annotations` for the scope, and what it
// held before afterwards.
class ScopedHandlerAnnotations {
 public:
  // The copy in saved_ is taken in the initializer list, before set() clears the dictionary. Taken
  // any later it would hold the test's own annotations, and the destructor would restore those.
  explicit ScopedHandlerAnnotations(const Annotations& annotations)
      : saved_(crashpad::CrashpadInfo::instance()->simpleAnnotations()) {
    set(annotations);
  }
  ~ScopedHandlerAnnotations() { set(saved_); }
  ScopedHandlerAnnotations(const ScopedHandlerAnnotations&) = delete;
  ScopedHandlerAnnotations& operator=(const ScopedHandlerAnnotations&) = delete;

  // Clearing first makes the dictionary hold exactly `annotations`; without it a key of an earlier
  // crash would stay and be sent with this one. The expectation reports an entry that the
  // dictionary refuses, which would otherwise show up only as a field that did not arrive.
  static void set(const Annotations& annotations) {
    crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::instance();
    info->clearSimpleAnnotations();
    for (const auto& [key, value] : annotations) EXPECT_TRUE(info->setSimpleAnnotation(key, value));
  }

 private:
  Annotations saved_;
};

// The legacy event bodies of `request`: each item's pairs, split at '&' and
// '=' with the URL encoding undone.
std::vector<Pairs> legacyEvents(const CollectedRequest& request) {
  // The body is a JSON array of strings, each string one event in query form, such as
  // "evt=clientcrash&user_id=77". The result keeps the order of the events and of the pairs within
  // each, and repeated keys too.
  std::vector<Pairs> out;
  const json::Document body(request.body.data(), request.body.size());
  EXPECT_TRUE(body.isArray()) << request.body;
  for (size_t i = 0; i < body.size(); ++i) {
    const std::string item = body[i].getString();
    Pairs pairs;
    size_t start = 0;
    // The comparison is <= so that the text after a final '&' still counts as a piece. For "a=1&b"
    // (size 5) the pieces are "a=1" from 0 and "b" from 4; start then becomes 6 and the loop ends.
    // An empty item gives one pair of empty strings.
    while (start <= item.size()) {
      size_t end = item.find('&', start);
      if (end == std::string::npos) end = item.size();
      const std::string piece = item.substr(start, end - start);
      const size_t eq = piece.find('=');
      // Each half is decoded only after the split, so an encoded '&' or '=' inside a value cannot
      // be taken for a separator. Without '=' the find result is npos, substr(0, npos) is the
      // whole piece, and the value is empty.
      pairs.emplace_back(
          Url::decode(StringSlice(piece.substr(0, eq))),
          eq == std::string::npos ? std::string() : Url::decode(StringSlice(piece.substr(eq + 1))));
      start = end + 1;
    }
    out.push_back(std::move(pairs));
  }
  return out;
}

// The first pair with the key wins. An absent key gives nullopt and a key sent with an empty value
// gives "", so a test can tell a field that was left out from one that was sent empty.
std::optional<std::string> pairValue(const Pairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

// python3 over the generated schema modules: a SendEventRequest's engine
// batch as protobuf's own JSON form, field names as in the schema.
constexpr const char* kBatchScript = R"(
import sys
sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format
from zorvat.experiencesignalsingest.experiencesignalsingest.v1 import \
    experience_signals_ingest_api_pb2 as api
from eventstream.enginetelemetry import engine_telemetry_batch_event_pb2 as et
request = api.SendEventRequest()
request.ParseFromString(sys.stdin.buffer.read())
if not request.event.source.endswith('EngineTelemetryBatchEvent'):
    print('{}')
else:
    batch = et.EngineTelemetryBatchEvent()
    batch.ParseFromString(request.event.payload)
    print(json_format.MessageToJson(batch, preserving_proto_field_name=True))
)";

// Where the fixed path does not exist, the bare name leaves the choice to the search path. The
// error_code overload makes a failed lookup count as "not there" instead of throwing.
std::string protobufPython() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

// The engine batches of the single-event requests among `requests`, as
// protobuf's JSON text.
std::vector<std::string> batchTexts(const std::vector<CollectedRequest>& requests) {
  // One text comes out per single-event request, in the order of `requests`. A request whose event
  // is not an engine batch still adds an entry, the script's "{}", so positions here match the
  // single-event requests and not all requests.
  std::vector<std::string> out;
  for (const CollectedRequest& r : requests) {
    if (r.path != kSinglePath) continue;
    // After "-c" and the script, the next argument is sys.argv[1], the directory that the script
    // puts first in its module path. The request body goes in on standard input as raw bytes,
    // since a protobuf message is not text.
    const auto result = runProgram({protobufPython(), "-c", kBatchScript,
                                    std::string(ZVT_BINARY_DIR) + "/telemetry/schemas/python"},
                                   r.body, 20000);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    out.push_back(result.output);
  }
  return out;
}

// Calls `check` with each point named `name` in the single-event batches
// among `requests`, and the batch's text; returns how many there were.
template <typename Check>
int forEachPoint(const std::vector<CollectedRequest>& requests, const std::string& name,
                 Check check) {
  // The count matters as much as the check: expectations inside `check` pass trivially when no
  // point came, so callers also compare the result with the number they need.
  int found = 0;
  for (const std::string& text : batchTexts(requests)) {
    const json::Document batch(text.data(), text.size());
    const json::Value points = batch["points"];
    for (size_t i = 0; i < points.size(); ++i) {
      if (points[i]["name"].getString() != name) continue;
      ++found;
      check(points[i], text);
    }
  }
  return found;
}

// Each test gets its own collector, with the telemetry client pointed at it for the length of the
// test. The counter name, the API key and the annotation dictionary are shared by the whole
// process, so whatever a test sets there has to be put back before the next one runs.
class CrashTelemetrySourcesTest : public ::testing::Test {
 protected:
  // The assertions stop the set-up at the first failure; the test body is then skipped but
  // TearDown still runs. For that reason the counter name is saved before the first assertion, so
  // that TearDown has the right value to restore.
  void SetUp() override {
    Flag::setFlagsLoaded();
    Telemetry::enableTelemetry();
    Telemetry::setEphemeralCountersApiKey(kApiKey);
    savedCounterName_ = crashCounterName;
    // The short name shows up in every expected counter, as in {"C":1} and {"C-Tainted":1}, and as
    // the "crashCounter" field of the crash counter.
    crashCounterName = "C";
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    // Made here and not in a constructor, because a derived fixture changes options_ in its own
    // constructor, which runs before SetUp.
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_, options_);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
  }
  // The order counts: first the routers made for the sends have to end, then the client goes, then
  // the collector it talks to. A router still at work would otherwise lose its peer, or reach into
  // the next test. The wait is an EXPECT, so the remaining clean-up runs even when it times out.
  void TearDown() override {
    EXPECT_TRUE(test::eventually([] { return !routerAlive(); }, 5.0))
        << "a router outlived the sends";
    client_.reset();
    collector_.reset();
    crashCounterName = savedCounterName_;
    Telemetry::setEphemeralCountersApiKey("");
  }

  // A null handle means that no router is registered and counts as not alive. Tests poll this
  // through eventually() to learn that the sends are over and that no further request is on its
  // way.
  static bool routerAlive() {
    subsysDetail::SubsystemHandleImpl* handle = Telemetry::IZorvatTelemetryImpl::getCurrentHandle();
    return handle != nullptr && handle->instanceAlive();
  }

  // Runs the four sources, as the handler does for one crash.
  static void runSources(crashpad::ProcessSnapshot* snapshot) {
    // The sources are made anew here and destroyed on return. This fits the path in which
    // UserDataCB produces at once; work put off until the client's release would keep a pointer to
    // its source and need it to live longer.
    crashpad::UserStreamDataSources sources = makeCrashTelemetryDataSources();
    EXPECT_EQ(sources.size(), 4u);
    for (const auto& source : sources) EXPECT_EQ(source->ProduceStreamData(snapshot), nullptr);
  }

  // The bodies of the ephemeral counter requests, once `count` came.
  std::multiset<std::string> counterBodies(size_t count) {
    // The wait ends at `count` or more, but everything that came is returned, so one counter too
    // many fails the caller's comparison. A multiset ignores the order of arrival and still keeps
    // duplicates apart: two {"C":1} bodies do not equal one.
    EXPECT_TRUE(test::eventually(
        [&] { return collector_->requestsUnder(kCountersPath).size() >= count; }, 5.0));
    std::multiset<std::string> out;
    for (const CollectedRequest& r : collector_->requestsUnder(kCountersPath)) out.insert(r.body);
    return out;
  }

  // Read once, when SetUp starts the collector; a change after that has no effect on it.
  CollectorOptions options_;
  TestCertificates certs_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
  std::string savedCounterName_;
};

// Only the first source runs, so the single request on the event path must be its own. The test
// covers the renaming of keys, the withheld ones, the choice of rollout blocks by name and type,
// and the crash reason taken from the signal.
TEST_F(CrashTelemetrySourcesTest, CrashAttributesArriveAtTheTargetWithTheSignalAsReason) {
  // The keys are chosen for their edges. " user_id" and "\tNote\n" carry blanks that the filter
  // removes, while "AuthToken" and "HttpProxy" have values that must show up neither in a request
  // nor in the log.
  ScopedHandlerAnnotations annotations({{"ShouldDeriveCrashReasonFromException", "True"},
                                        {"AppVersion", "1.2"},
                                        {" user_id", "77"},
                                        {"AuthToken", "s3cr3t-token"},
                                        {"HttpProxy", "http://proxy.example:3128"},
                                        {"\tNote\n", "kept"}});
  FixtureSnapshot snapshot;
  snapshot.setException(SIGSEGV, 1 /* SEGV_MAPERR */, 0x10);
  // Of these three objects one qualifies: the second has a known name but another type, and the
  // third has the string type but a name that is not sent. If the type were ignored, "not a
  // string" would go out as RolloutFlagsInVariant.
  snapshot.addModule("/usr/bin/client",
                     {{"RolloutFlagsInControl", crashpad::kAnnotationTypeString, "FlagA,FlagB"},
                      {"RolloutFlagsInVariant", 0x8001, "not a string"},
                      {"OtherBlock", crashpad::kAnnotationTypeString, "never sent"}});
  // The second module supplies the block that the first one could not, which shows that the search
  // goes through all modules and not just the main one.
  snapshot.addModule("/usr/lib/libz.so",
                     {{"RolloutFlagsInVariant", crashpad::kAnnotationTypeString, "FlagC"}});
  // The capture has to exist before the source runs, since the lines checked at the end are
  // written during the send.
  crashpad::test::LogCapture log;
  crashpad::UserStreamDataSources sources = makeCrashTelemetryDataSources();
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0]->ProduceStreamData(&snapshot), nullptr);

  // An ASSERT, because the next statement takes element 0 of the same list and there would be none
  // after a timeout.
  ASSERT_TRUE(
      test::eventually([&] { return collector_->requestsUnder(kEventPath).size() == 1; }, 5.0));
  const std::vector<Pairs> events = legacyEvents(collector_->requestsUnder(kEventPath)[0]);
  ASSERT_EQ(events.size(), 1u);
  const Pairs& event = events[0];
  EXPECT_EQ(pairValue(event, "evt"), "clientcrash");
  EXPECT_EQ(pairValue(event, "ZvtCrashReason"), "NATIVE-SIGSEGV");
  EXPECT_EQ(pairValue(event, "AppVersion"), "1.2");
  EXPECT_EQ(pairValue(event, "user_id"), "77");
  EXPECT_EQ(pairValue(event, "Note"), "kept") << "the key is sent trimmed";
  EXPECT_EQ(pairValue(event, "RolloutFlagsInControl"), "FlagA,FlagB");
  EXPECT_EQ(pairValue(event, "RolloutFlagsInVariant"), "FlagC") << "only string objects";
  EXPECT_EQ(pairValue(event, "OtherBlock"), std::nullopt);
  EXPECT_EQ(pairValue(event, "AuthToken"), std::nullopt);
  EXPECT_EQ(pairValue(event, "HttpProxy"), std::nullopt);

  // The points copy keeps the types: " user_id" is a string, not the
  // integer a bare "user_id" would be.
  ASSERT_TRUE(
      test::eventually([&] { return !collector_->requestsUnder(kSinglePath).empty(); }, 5.0));
  // The loop may visit several batches; comparing the count with 0 proves that the lambda ran at
  // least once.
  EXPECT_GT(forEachPoint(collector_->requests(), "clientcrash",
                         [](const json::Value& point, const std::string& text) {
                           EXPECT_EQ(point["fields"]["string_fields"]["user_id"].getString(), "77")
                               << text;
                           EXPECT_FALSE(point["fields"]["int64_fields"]["user_id"].exists())
                               << text;
                         }),
            0)
      << "the clientcrash point";

  // Nothing of the secret or the proxy left the handler; the log shows
  // the keys, not their values.
  for (const CollectedRequest& r : collector_->requests()) {
    // Both needles consist of characters that URL encoding leaves alone, and protobuf stores
    // strings as plain bytes, so a search of the raw body finds them in either format. The full
    // proxy value would not do, as its "://" is encoded in a legacy body.
    EXPECT_EQ(r.body.find("s3cr3t-token"), std::string::npos) << r.path;
    EXPECT_EQ(r.body.find("proxy.example"), std::string::npos) << r.path;
  }
  EXPECT_TRUE(log.contains("User callback reports event : clientcrash"));
  EXPECT_TRUE(log.contains("!Filtered out: AuthToken=<redacted>"));
  EXPECT_TRUE(log.contains("!Filtered out: HttpProxy=<redacted>"));
  // The two spaces are intended: the line shows the raw key " user_id" first and the name it is
  // sent under second.
  EXPECT_TRUE(log.contains("Add attribute:  user_id as user_id=77"));
  EXPECT_TRUE(log.contains("User callback gets string block: RolloutFlagsInControl"));
  EXPECT_FALSE(log.contains("s3cr3t-token"));
  EXPECT_FALSE(log.contains("proxy.example"));
}

// This is the counterpart of the test above: the bare key "user_id" becomes an integer, and a key
// made of blanks alone trims to an empty name and is dropped.
TEST_F(CrashTelemetrySourcesTest, AnIntegerUserIdAndAnEmptyFilterResult) {
  ScopedHandlerAnnotations annotations({{"user_id", "4242"}, {" \t", "blank key"}});
  FixtureSnapshot snapshot;
  crashpad::test::LogCapture log;
  ZorvatTelemetryReporter<Telemetry::EventIngest | Telemetry::Points> reporter(
      crashAttributesEventConfig, kCrashTelemetrySendType, true);
  // Called directly with a reporter of the test's own, so that its state can be looked at after
  // the send; the handler's sources keep their reporters to themselves.
  sendAllCrashAttributes(reporter, &snapshot, &trimCrashAttributeKey);
  EXPECT_FALSE(reporter.hasEvent()) << "the event ends with its send";
  EXPECT_TRUE(log.contains("!Filtered out:  \t"));
  ASSERT_TRUE(
      test::eventually([&] { return !collector_->requestsUnder(kSinglePath).empty(); }, 5.0));
  EXPECT_GT(forEachPoint(collector_->requests(), "clientcrash",
                         [](const json::Value& point, const std::string& text) {
                           // Protobuf's JSON form writes 64-bit integers as strings, hence
                           // getString() on an integer field. The type is proved by the map the
                           // value sits in, int64_fields, and not by its JSON form.
                           EXPECT_EQ(point["fields"]["int64_fields"]["user_id"].getString(), "4242")
                               << text;
                           EXPECT_EQ(text.find("blank key"), std::string::npos);
                         }),
            0);
  // No snapshot exception and no "ShouldDeriveCrashReasonFromException":
  // no reason.
  ASSERT_EQ(collector_->requestsUnder(kEventPath).size(), 1u);
  EXPECT_EQ(pairValue(legacyEvents(collector_->requestsUnder(kEventPath)[0])[0], "ZvtCrashReason"),
            std::nullopt);
}

// What one crash's annotations make the four sources send.
struct AnnotationCase {
  const char* name;
  Annotations annotations;
  // The next two flags stand for exactly one request when true and none when false.
  bool attributesSent;                  // "clientcrash"
  bool sessionSent;                     // "VantrySessionLengthSummary"
  // Complete bodies, one entry per expected request; an empty set means that the case must not
  // count at all.
  std::multiset<std::string> counters;  // ephemeral counter bodies
  // The crash counter's fields beyond "crashCounter"; unset: not sent.
  std::optional<std::map<std::string, std::string>> crashCounterFields;
  const char* logLine;  // a line the case must log, or null
};

// The case's name, for the test's name and its messages.
void PrintTo(const AnnotationCase& c, std::ostream* os) { *os << c.name; }

class CrashTelemetryAnnotationTest : public CrashTelemetrySourcesTest,
                                     public ::testing::WithParamInterface<AnnotationCase> {};

// The crash counter's string attributes beyond the ones every counter
// carries ("tag_..."), or none when no "VantryCrashCounter" came.
std::optional<std::map<std::string, std::string>> crashCounterFields(
    const std::vector<CollectedRequest>& requests) {
  // Three results are possible: nullopt when no crash counter came, an empty map when it came with
  // nothing but "tag_" attributes, and otherwise its fields.
  std::optional<std::map<std::string, std::string>> out;
  for (const std::string& text : batchTexts(requests)) {
    const json::Document batch(text.data(), text.size());
    const json::Value counters = batch["counters"];
    for (size_t i = 0; i < counters.size(); ++i) {
      if (counters[i]["name"].getString() != "VantryCrashCounter") continue;
      // A second counter is reported here, and emplace() then starts a new map, so the fields
      // returned are those of the last one and not a mix of both.
      EXPECT_FALSE(out) << "one crash counter per crash";
      out.emplace();
      EXPECT_EQ(counters[i]["value"].getDouble(), 1.0);
      const json::Value attributes = counters[i]["attributes"]["string_attributes"];
      for (auto it = attributes.memberBegin(); it != attributes.memberEnd(); ++it) {
        const std::string key = it->name();
        // rfind with position 0 can match only at the start, which makes this a prefix test:
        // "tag_x" is left out, while "my_tag_x" gives npos and is kept.
        if (key.rfind("tag_", 0) != 0) (*out)[key] = it->value().getString();
      }
    }
  }
  return out;
}

// All four sources run for each case, so a row states both what must arrive and what must not. The
// waits below accept "at least" the expected number; the exact comparisons come after the routers
// have ended, when a surplus request has had its chance to arrive.
TEST_P(CrashTelemetryAnnotationTest, SourcesSendWhatTheAnnotationsCallFor) {
  const AnnotationCase& c = GetParam();
  ScopedHandlerAnnotations annotations(c.annotations);
  FixtureSnapshot snapshot;
  snapshot.setException(SIGSEGV, 1, 0x10);
  // A rollout block: the crash attributes go out even without annotations.
  snapshot.addModule("/usr/bin/client",
                     {{"RolloutFlagsInControl", crashpad::kAnnotationTypeString, "FlagA"}});
  crashpad::test::LogCapture log;
  runSources(&snapshot);

  // Everything is handed on by the time the sources return; what is to come
  // has come once the crash counter's batch has.
  EXPECT_TRUE(test::eventually(
      [&] {
        // The crash counter has no part in this condition; its batch is covered by the wait for
        // the routers that follows.
        return collector_->requestsUnder(kCountersPath).size() >= c.counters.size() &&
               collector_->requestsUnder(kEventPath).size() >= (c.attributesSent ? 1u : 0u) &&
               collector_->requestsUnder(kSessionPath).size() >= (c.sessionSent ? 1u : 0u);
      },
      5.0));
  EXPECT_TRUE(test::eventually([] { return !routerAlive(); }, 5.0));
  // Copied only now, so that crashCounterFields works on the finished set of requests.
  const std::vector<CollectedRequest> requests = collector_->requests();

  EXPECT_EQ(collector_->requestsUnder(kEventPath).size(), c.attributesSent ? 1u : 0u);
  EXPECT_EQ(collector_->requestsUnder(kSessionPath).size(), c.sessionSent ? 1u : 0u);
  EXPECT_EQ(counterBodies(c.counters.size()), c.counters);
  std::optional<std::map<std::string, std::string>> want = c.crashCounterFields;
  // The counter's name is a field of every crash counter sent, so the table leaves it out. A case
  // with nullopt stays nullopt, which equals only a result without any crash counter.
  if (want) (*want)["crashCounter"] = "C";
  EXPECT_EQ(crashCounterFields(requests), want);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
  }
}

using FieldMap = std::map<std::string, std::string>;

// The case of a value decides, and differently per key: a hang needs "true", a simulated crash
// "True", and the counters take "true" for a tainted process. Each has a row with the other
// spelling to pin that down. Counter bodies add up: AppVersion "1.2" and channel "beta" give C,
// C-1.2 and C-Channel-beta, three requests. The session summary is sent only where one of its own
// fields was set, so even a row that is no hang expects none without them.
const AnnotationCase kAnnotationCases[] = {
    {"Empty",
     {},
     true,
     false,
     {"{\"C\":1}"},
     FieldMap{},
     "The crashpad::SimpleStringDictionary is empty. No attributes to send."},
    {"Hang",
     {{"ANRDetected", "true"}, {"TotalSessionTime", "5"}},
     true,
     false,
     {},
     std::nullopt,
     "This event is a hang, not a crash. We skip reporting session end as the session may "
     "continue."},
    {"HangCountersSkipped",
     {{"ANRDetected", "true"}},
     true,
     false,
     {},
     std::nullopt,
     "This event is a hang, not a crash. We skip reporting counters as they are needed only for "
     "crashes"},
    {"HangIsExactlyLowerCaseTrue",
     {{"ANRDetected", "True"}},
     true,
     false,
     {"{\"C\":1}"},
     FieldMap{},
     nullptr},
    {"SimulatedLowerCaseIsACrash",
     {{"IsSimulated", "true"}},
     true,
     false,
     {"{\"C\":1}"},
     FieldMap{},
     nullptr},
    {"Simulated",
     {{"IsSimulated", "True"}},
     true,
     false,
     {},
     std::nullopt,
     "This event is a simulated crash, not incrementing counter"},
    {"Tainted",
     {{"IsProcessTainted", "true"}},
     true,
     false,
     {"{\"C\":1}", "{\"C-Tainted\":1}"},
     FieldMap{{"IsProcessTainted", "true"}},
     nullptr},
    {"TaintedUpperCaseIsNot",
     {{"IsProcessTainted", "True"}},
     true,
     false,
     {"{\"C\":1}"},
     FieldMap{},
     nullptr},
    {"AppVersionAndChannel",
     {{"AppVersion", "1.2"}, {"ZorvatChannel", "beta"}},
     true,
     false,
     {"{\"C\":1}", "{\"C-1.2\":1}", "{\"C-Channel-beta\":1}"},
     FieldMap{{"AppVersion", "1.2"}, {"ZorvatChannel", "beta"}},
     "ZorvatEphemeralCounter report : C-1.2 value=1"},
    {"SessionLength",
     {{"TotalSessionTime", "120"},
      {"ActiveSessionTime", "60"},
      {"vantrySid", "sid-1"},
      {"clientId", "client-9"}},
     true,
     true,
     {"{\"C\":1}"},
     FieldMap{},
     "add vantrySid=sid-1"},
};

// The names become part of the test names, so they must be unique and made of letters and digits.
// The array has to be defined above this line, as ValuesIn copies it during static initialization.
INSTANTIATE_TEST_SUITE_P(Cases, CrashTelemetryAnnotationTest, ::testing::ValuesIn(kAnnotationCases),
                         [](const ::testing::TestParamInfo<AnnotationCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CrashTelemetrySourcesTest, SessionLengthSendsOnlyItsFourFields) {
  // "AppVersion" is the odd one out: a field for the crash attributes but not for this summary,
  // and its absence is checked below.
  ScopedHandlerAnnotations annotations({{"TotalSessionTime", "120"},
                                        {"ActiveSessionTime", "60"},
                                        {"vantrySid", "sid-1"},
                                        {"clientId", "client-9"},
                                        {"AppVersion", "1.2"}});
  crashpad::UserStreamDataSources sources = makeCrashTelemetryDataSources();
  // Index 1 is the session summary in registration order. It reads annotations only, so a null
  // snapshot will do.
  EXPECT_EQ(sources[1]->ProduceStreamData(nullptr), nullptr);
  ASSERT_TRUE(
      test::eventually([&] { return collector_->requestsUnder(kSessionPath).size() == 1; }, 5.0));
  const std::vector<Pairs> events = legacyEvents(collector_->requestsUnder(kSessionPath)[0]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(pairValue(events[0], "evt"), "VantrySessionLengthSummary");
  EXPECT_EQ(pairValue(events[0], "TotalSessionTime"), "120");
  EXPECT_EQ(pairValue(events[0], "ActiveSessionTime"), "60");
  EXPECT_EQ(pairValue(events[0], "vantrySid"), "sid-1");
  EXPECT_EQ(pairValue(events[0], "clientId"), "client-9");
  EXPECT_EQ(pairValue(events[0], "AppVersion"), std::nullopt);
  EXPECT_TRUE(collector_->requestsUnder(kEventPath).empty());
}

// One set of sources serves two crashes here, unlike runSources, which makes new ones each time.
// Only this way can a field left in the held counter show up.
TEST_F(CrashTelemetrySourcesTest, EachCrashCountsWithItsOwnFields) {
  // The sources live from crash to crash: the second crash's counter
  // carries nothing of the first's.
  crashpad::UserStreamDataSources sources = makeCrashTelemetryDataSources();
  {
    ScopedHandlerAnnotations first({{"AppVersion", "1.2"}, {"IsProcessTainted", "true"}});
    // Index 3 is the crash counter. The inner scope puts the dictionary back before the second
    // crash, so nothing of the first can come from there.
    EXPECT_EQ(sources[3]->ProduceStreamData(nullptr), nullptr);
  }
  ASSERT_TRUE(
      test::eventually([&] { return collector_->requestsUnder(kSinglePath).size() >= 1; }, 5.0));
  // The first crash's router must be gone before `seen` is taken; a late request of the first
  // crash would otherwise be counted among the second's.
  EXPECT_TRUE(test::eventually([] { return !routerAlive(); }, 5.0));
  EXPECT_EQ(crashCounterFields(collector_->requests()),
            (FieldMap{{"crashCounter", "C"}, {"AppVersion", "1.2"}, {"IsProcessTainted", "true"}}));
  const size_t seen = collector_->requests().size();
  {
    ScopedHandlerAnnotations second(Annotations{{"ZorvatChannel", "beta"}});
    EXPECT_EQ(sources[3]->ProduceStreamData(nullptr), nullptr);
  }
  ASSERT_TRUE(test::eventually([&] { return collector_->requests().size() > seen; }, 5.0));
  EXPECT_TRUE(test::eventually([] { return !routerAlive(); }, 5.0));
  std::vector<CollectedRequest> later = collector_->requests();
  // requests() returns everything since the collector started, so the first `seen` entries are cut
  // off and what remains belongs to the second crash.
  later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(seen));
  EXPECT_EQ(crashCounterFields(later),
            (FieldMap{{"crashCounter", "C"}, {"ZorvatChannel", "beta"}}));
}

// Nothing is sent here, so the test needs no collector: describe() shows the fields that
// addAnnotations has set. In the first case the reason is left out along with everything else
// because the crash is simulated. In the third, "AppVersion" is not among the copied keys, and the
// reason stands before the TKZaaS fields, so the text follows the order of setting and not that of
// the map.
TEST(CrashCounterAnnotations, CopiesTheCrashKeysUnlessSimulated) {
  const Telemetry::CounterConfig config{{"VantryCrashCounter", "TelemetryMigration", nullptr}};
  const struct {
    Annotations annotations;
    const char* want;
  } cases[] = {
      {{{"IsSimulated", "True"}, {"ZvtCrashReason", "NATIVE-SIGSEGV"}},
       "VantryCrashCounter value=1"},
      {{{"IsSimulated", "true"}, {"ServerType", "edge"}},
       "VantryCrashCounter value=1 ServerType=edge"},
      {{{"IsProcessTainted", "True"},
        {"RolloutSessionId", "r-1"},
        {"ZvtCrashReason", "NATIVE-SIGABRT"},
        {"TKZaaSApplication", "app"},
        {"TKZaaSApplicationIsInternal", "false"},
        {"AppVersion", "1.2"}},
       "VantryCrashCounter value=1 IsProcessTainted=True RolloutSessionId=r-1 "
       "ZvtCrashReason=NATIVE-SIGABRT TKZaaSApplication=app TKZaaSApplicationIsInternal=false"},
      {{{"IsProcessTainted", "true"}}, "VantryCrashCounter value=1"},
  };
  for (const auto& c : cases) {
    // A new counter per case, since the fields set by addAnnotations stay in the object.
    ZorvatCrashCounter counter(config, kCrashTelemetrySendType, true);
    counter.addAnnotations(c.annotations);
    EXPECT_EQ(counter.describe(), c.want);
  }
}

// A reporter that records what it was given.
class RecordingReporter : public IEventReporter {
 public:
  std::string describe() const override { return "recording " + std::to_string(calls); }
  // Each call is kept as its own entry, so the test sees how the annotations were divided between
  // modules and not just their union.
  void addAnnotations(const CrashAnnotations& annotations) override { seen.push_back(annotations); }
  void setField(std::string_view, std::string_view) override {}
  bool send() override {
    ++sends;
    return true;
  }
  std::vector<CrashAnnotations> seen;
  int calls = 0;
  int sends = 0;
};

// Both reporters have to see the same modules in the same order and be sent once each, not once
// per module.
TEST(TelemetryProducer, EveryReporterGetsEachModulesAnnotationsThenIsSent) {
  FixtureSnapshot snapshot;
  snapshot.addModule("/a", {}, {{"ServerType", "edge"}});
  // A module without simple annotations leads to no call at all, which is why `want` below has two
  // entries for three modules.
  snapshot.addModule("/b", {});
  snapshot.addModule("/c", {}, {{"RolloutSessionId", "r-2"}});
  auto first = std::make_shared<RecordingReporter>();
  auto second = std::make_shared<RecordingReporter>();
  // The null entry in the middle must be passed over, and the reporter behind it must still be
  // served.
  TelemetryProducer producer({first, nullptr, second});
  crashpad::test::LogCapture log;
  EXPECT_EQ(producer.ProduceStreamData(&snapshot), nullptr);
  const std::vector<CrashAnnotations> want = {{{"ServerType", "edge"}},
                                              {{"RolloutSessionId", "r-2"}}};
  EXPECT_EQ(first->seen, want);
  EXPECT_EQ(second->seen, want);
  EXPECT_EQ(first->sends, 1);
  EXPECT_EQ(second->sends, 1);
  EXPECT_TRUE(log.contains("ZorvatCrashCounter reports recording 0"));
}

TEST(CrashAttributeFilter, TrimsTheCBlanksAtBothEnds) {
  // All six blanks appear at the front and three at the back. The next line shows that a blank
  // inside a key stays, and the one after it that a key of blanks alone becomes the empty name,
  // which leaves the attribute out.
  EXPECT_EQ(trimCrashAttributeKey(" \t\n\v\f\ruser_id \r\n"), "user_id");
  EXPECT_EQ(trimCrashAttributeKey("a b"), "a b");
  EXPECT_EQ(trimCrashAttributeKey(" \t "), "");
  EXPECT_EQ(trimCrashAttributeKey(""), "");
  EXPECT_TRUE(isWithheldCrashAttribute("HttpProxy"));
  EXPECT_TRUE(isWithheldCrashAttribute("SentryAuthToken"));
  EXPECT_FALSE(isWithheldCrashAttribute("httpproxy")) << "the proxy key is exact";
  EXPECT_FALSE(isWithheldCrashAttribute("AppVersion"));
}

// --- Bounds ------------------------------------------------------------------

class CrashTelemetryStalledTest : public CrashTelemetrySourcesTest {
 protected:
  // Set in the constructor because SetUp, which runs later, hands options_ to the collector. Tests
  // on this fixture call release() at the end, so that the stalled requests can finish and
  // TearDown's wait for the routers can succeed.
  CrashTelemetryStalledTest() { options_.failMode = "stall"; }
};

// The steady clock is not moved by changes of the system time, so a clock adjustment cannot fail
// or hide a bound.
double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The four sources share one hold deadline instead of getting a budget each. The limit is 1200 +
// 2500 = 3700 ms, which is below a single full wait of 5 s, so even one send that ignored the
// deadline would fail the test.
TEST_F(CrashTelemetryStalledTest, AllFourSourcesEndByTheReportsHoldDeadline) {
  constexpr long kHoldMs = 1200;
  ScopedHandlerAnnotations annotations({{"AppVersion", "1.2"}, {"TotalSessionTime", "5"}});
  FixtureSnapshot snapshot;
  snapshot.setException(SIGSEGV, 1, 0x10);
  const auto start = std::chrono::steady_clock::now();
  {
    // The phase must be open before the sources run, because each source sets up its own
    // crash-path deadline inside it and takes the limit from there.
    const crashpad::ScopedUserStreamPhase phase(crashpad::HoldDeadline::FromNow(kHoldMs));
    runSources(&snapshot);
  }
  // Measured before the wait for the collector below, which may itself take up to 5 s and is not
  // part of the bound.
  const double spent = msSince(start);
  // The margin is for a loaded sanitizer build; unbounded, the four
  // blocking waits alone would take 15 s.
  EXPECT_LT(spent, kHoldMs + 2500.0);
  // The first source's event reached the stalled collector: the bound
  // ended waits on real requests (those posted after it passed may be
  // aborted before they are read).
  EXPECT_TRUE(
      test::eventually([&] { return collector_->requestsUnder(kEventPath).size() == 1; }, 5.0));
  EXPECT_TRUE(collector_->release());
}

// The two kinds of blocking send are tried one at a time, without the wrapper that runs the
// sources. With a hold of 600 ms the limit is 3100 ms, again less than the 5 s that a send waits
// without a deadline.
TEST_F(CrashTelemetryStalledTest, EachBlockingSendEndsByItsBound) {
  ScopedHandlerAnnotations annotations(Annotations{{"AppVersion", "1.2"}});
  FLog::testing::LogCapture log;
  // The failure lines go to this channel, which is opened for the scope so that the counts at the
  // end have something to find.
  FLog::testing::ScopedChannel channel(FLog::ErrorReporterImpl, 6, 3);
  const struct {
    const char* name;
    std::function<void()> send;
  } cases[] = {
      {"reporter",
       [] {
         ZorvatTelemetryReporter<Telemetry::EventIngest | Telemetry::Points> reporter(
             crashAttributesEventConfig, kCrashTelemetrySendType, true);
         reporter.setStringField("AppVersion", "1.2");
         reporter.send();
       }},
      {"crash counter",
       [] {
         ZorvatCrashCounter counter(crashCounterConfig, kCrashTelemetrySendType, true);
         counter.setField("crashCounter", "C");
         // The return value cannot show the failure here, so the log line counted below is the
         // only evidence that this wait ran out.
         EXPECT_TRUE(counter.send()) << "the send reports success either way";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr long kHoldMs = 600;
    const auto start = std::chrono::steady_clock::now();
    {
      const crashpad::ScopedUserStreamPhase phase(crashpad::HoldDeadline::FromNow(kHoldMs));
      // UserDataCB makes this object around each producer; a send called directly needs it made by
      // hand, inside the phase whose hold deadline it is to respect.
      const ScopedCrashPathDeadline deadline;
      c.send();
    }
    EXPECT_LT(msSince(start), kHoldMs + 2500.0);
    // Waiting here keeps the first send's router from running on into the second case and its time
    // measurement.
    EXPECT_TRUE(test::eventually([] { return !routerAlive(); }, 5.0));
  }
  // Exactly one line per kind: each case sends once, and neither failure may be logged under the
  // other's name.
  EXPECT_EQ(log.count("[FLog::ErrorReporterImpl] Blocking send in ZorvatTelemetryReporter failed"),
            1u);
  EXPECT_EQ(log.count("[FLog::ErrorReporterImpl] Blocking send in ZorvatCrashCounter failed"), 1u);
  EXPECT_TRUE(collector_->release());
}

TEST_F(CrashTelemetrySourcesTest, SentryUploadEventFields) {
  // `strings` and `integers` name the fields that must arrive, split by type. The second row maps
  // the outcome's members to them: 413 is statusCode, 22 httpErrorCode, 99 dumpSizeBytes, then the
  // error, channel and release texts.
  const struct {
    SentryUploadOutcome outcome;
    FieldMap strings;
    FieldMap integers;
  } cases[] = {
      {{"success", 200, 0, 123456, "", "", ""},
       {{"outcome", "success"}},
       {{"statusCode", "200"}, {"httpErrorCode", "0"}, {"dumpSizeBytes", "123456"}}},
      {{"failure", 413, 22, 99, "too large", "beta", "1.2.3"},
       {{"outcome", "failure"},
        {"sentryError", "too large"},
        {"channel", "beta"},
        {"release", "1.2.3"}},
       {{"statusCode", "413"}, {"httpErrorCode", "22"}, {"dumpSizeBytes", "99"}}},
  };
  // These fields are left out when their text is empty, as in the first row; they must then not
  // exist at all, rather than arrive as "".
  const std::set<std::string> optional = {"sentryError", "channel", "release"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.outcome);
    // The collector keeps the requests of both rows, so each row looks only at those after this
    // count.
    const size_t seen = collector_->requests().size();
    crashpad::test::LogCapture log;
    reportSentryUploadTelemetry(c.outcome);
    EXPECT_FALSE(log.contains("Blocking send on Sentry upload telemetry failed"));
    ASSERT_TRUE(test::eventually([&] { return collector_->requests().size() > seen; }, 5.0));
    EXPECT_TRUE(test::eventually([] { return !routerAlive(); }, 5.0));
    std::vector<CollectedRequest> requests = collector_->requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(seen));
    // The legacy targets end in "/pbe", as the paths for the crash and session events do, so no
    // request of this event may have that ending.
    for (const CollectedRequest& r : requests)
      EXPECT_NE(r.path.substr(r.path.size() - 4), "/pbe") << "points only: " << r.path;
    const int points = forEachPoint(
        requests, "SentryUpload", [&](const json::Value& point, const std::string& text) {
          const json::Value fields = point["fields"];
          for (const auto& [key, value] : c.strings)
            EXPECT_EQ(fields["string_fields"][key].getString(), value) << key;
          // The numbers are compared as text for the same reason as "user_id" above. A zero is
          // expected too: httpErrorCode "0" must be present after a successful upload.
          for (const auto& [key, value] : c.integers)
            EXPECT_EQ(fields["int64_fields"][key].getString(), value) << key << text;
          for (const std::string& key : optional)
            if (c.strings.count(key) == 0) {
              EXPECT_FALSE(fields["string_fields"][key].exists()) << key;
            }
        });
    // Exactly one: none would mean that the checks in the lambda did not run, and two that the
    // upload was reported twice.
    EXPECT_EQ(points, 1);
  }
}

// The counterpart of the line that must not appear in the test above: with the collector stalled
// the send cannot complete, so the 400 ms hold has to end the wait and the failure has to be
// logged.
TEST_F(CrashTelemetryStalledTest, SentryUploadEventLogsASendThatDidNotComplete) {
  crashpad::test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  {
    const crashpad::ScopedUserStreamPhase phase(crashpad::HoldDeadline::FromNow(400));
    // Made by hand as in the test of the blocking sends, since this report does not pass through a
    // data source.
    const ScopedCrashPathDeadline deadline;
    reportSentryUploadTelemetry({"failure", 0, 28, 10, "timeout", "", ""});
  }
  EXPECT_LT(msSince(start), 400 + 2500.0);
  EXPECT_TRUE(log.contains("Blocking send on Sentry upload telemetry failed"));
  EXPECT_TRUE(collector_->release());
}

}  // namespace
}  // namespace ZVT
