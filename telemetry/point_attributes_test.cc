/*
 * Checks which keys, types and texts end up in the two attribute sets of a point, and that the
 * attribute builder and the line builder report a place id mismatch alike. The tests of the makers
 * prepare shared state (analytics values, flags, the current context), call a maker and look the
 * result up by key in the map of the expected type. Flag overrides end with their scope, while
 * analytics values, the current context and the telemetry factory are set back by hand. A value
 * left behind could change what a later test sees.
 */
#include "telemetry/point_attributes.h"

#include <gtest/gtest.h>

#include <regex>

#include "analytics/context_info_mismatch.h"
#include "analytics/influx_points.h"
#include "analytics/influx_points_text.h"
#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/context_info.h"
#include "base/runtime/global_state.h"
#include "telemetry/fields_container.h"
#include "telemetry/telemetry_common.h"

ZVT_DECLARE_FFLAG(UseContextInfoToReplaceExistingTelemetryFields)
ZVT_DECLARE_FFLAG(UseContextInfoToPopulateNewTelemetryFields)
ZVT_DECLARE_FFLAG(CheckContextInfoAgainstTelemetryGlobals)
ZVT_DECLARE_DFSTRING(PerfPlaytestId)

namespace ZVT::Telemetry {
namespace {

using FLog::testing::ScopedString;

using FLog::testing::ScopedFlag;

// Looks only among the string attributes, so nullopt means either that the key is absent or that
// it is held under another type. The tests use this to show that a numeric value has no string
// twin.
std::optional<std::string> stringOf(const Attributes& a, const std::string& key) {
  const auto it = a.strings().find(key);
  if (it == a.strings().end()) return std::nullopt;
  return it->second;
}

Attributes fieldsOf(const FieldsContainer& fields) { return Attributes(fields); }

TEST(PointAttributes, StaticTextParsing) {
  using Map = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* text;
    Map pairs;
  };
  // In the first text "b" has no '=' and "c=" has no value, so both drop out, and the second "a"
  // replaces 1 by 2. In the third the value ends at the line feed, yet the piece after the next
  // comma is still read. The quotes in the last text belong to the values and stay in them.
  const Case cases[] = {
      {"a=1,b,c=,a=2", Map{{"a", "2"}}},
      {"", Map{}},
      {"k=v\nrest,x=y", Map{{"k", "v"}, {"x", "y"}}},
      {"a=b=c", Map{{"a", "b=c"}}},
      {"device=\"m\",64bit=\"1\"", Map{{"device", "\"m\""}, {"64bit", "\"1\""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStaticAttributeText(c.text), c.pairs) << c.text;
}

TEST(PointAttributes, TheEventsOwnFieldsAndWhatIsAdded) {
  Analytics::setLocation("Paris, FR");
  Analytics::setPlaceId(0);
  FieldsContainer own;
  own.addField("count", int64_t{3});
  const Attributes a = makePointAttributes("Ev", fieldsOf(own), "", 10000);
  EXPECT_EQ(a.int64s().at("count"), 3);
  // The comma and the space do not reach the attribute.
  EXPECT_EQ(stringOf(a, "location"), "ParisFR");
  // The analytics place id is expected as text with the line protocol's integer suffix, so 0 reads
  // "0i" and 42 further down reads "42i". A place id taken from the context is an unsigned 64-bit
  // attribute instead.
  EXPECT_EQ(stringOf(a, "placeid"), "0i") << "no place id without context use";
  EXPECT_EQ(stringOf(a, "placeversion"), "0i");
  EXPECT_EQ(stringOf(a, "mult"), "1.000000");
  EXPECT_EQ(stringOf(a, "sessionid"), std::string(getTelemetrySessionId()));
  EXPECT_TRUE(stringOf(a, "device").has_value()) << "from the static field text";
  EXPECT_TRUE(stringOf(a, "64bit").has_value());
  EXPECT_GT(a.uint64s().at("deviceram"), 0u);
  // The tier is worked out again from the deviceram value of the same result, so the check does
  // not depend on the memory of the test machine.
  EXPECT_EQ(stringOf(a, "devicetier"), getRamTierName(a.uint64s().at("deviceram")));
  // Only the shape is checked, because the value depends on when the test runs.
  EXPECT_TRUE(std::regex_match(*stringOf(a, "clientTimestamp"),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  EXPECT_GE(a.doubles().at("sessionDuration"), 0.0);
  EXPECT_FALSE(stringOf(a, "userid").has_value()) << "only for performance playtests";
  EXPECT_FALSE(stringOf(a, "serverIp").has_value());

  // An event's own location and placeid (of any type) stay.
  FieldsContainer placed;
  placed.addField("location", "Here");
  placed.addField("placeid", uint64_t{77});
  // The event's own 77 must win over the analytics 42 and must not gain a string twin "42i", since
  // the key would then stand in the point under two types.
  Analytics::setPlaceId(42);
  const Attributes b = makePointAttributes("Ev", fieldsOf(placed), "", 10000);
  EXPECT_EQ(stringOf(b, "location"), "Here");
  EXPECT_EQ(b.uint64s().at("placeid"), 77u);
  EXPECT_FALSE(stringOf(b, "placeid").has_value());
  EXPECT_EQ(stringOf(makePointAttributes("Ev", Attributes(), "", 10000), "placeid"), "42i");

  // These values outlive the test, so they are emptied for the tests that follow.
  Analytics::setLocation("");
  Analytics::setPlaceId(0);
}

TEST(PointAttributes, StaticFieldsAndTheSkipList) {
  struct Case {
    bool stringField;
    const char* skipList;
    bool keepsOwn;
  };
  // The list is matched by whole names between commas: "x,device" protects the event's own string,
  // while "devic", a mere prefix, does not.
  const Case cases[] = {
      {true, "", false},
      {true, "x,device", true},
      {true, "devic", false},
      {false, "device", false},  // a non-string field is always overwritten
  };
  for (const Case& c : cases) {
    ScopedString skip(DFString::SkipFieldOverwriteWhitelist, c.skipList);
    FieldsContainer own;
    if (c.stringField)
      own.addField("device", "mine");
    else
      own.addField("device", int64_t{5});
    const Attributes a = makePointAttributes("Ev", fieldsOf(own), "", 10000);
    if (c.keepsOwn) {
      EXPECT_EQ(stringOf(a, "device"), "mine") << c.skipList;
    } else {
      ASSERT_TRUE(stringOf(a, "device").has_value()) << c.skipList;
      // The static text wraps this value in quotes and the event's own "mine" has none, so the
      // leading quote tells which of the two won.
      EXPECT_EQ(stringOf(a, "device")->front(), '"') << "the static quoted text";
      EXPECT_EQ(a.int64s().count("device"), 0u) << "one key, one type";
    }
  }
}

TEST(PointAttributes, MultiplierAndPlaytestUserId) {
  Flag::setFlagsLoaded();
  struct Case {
    bool asDouble;
    int32_t throttle;
    const char* text;
    double value;
  };
  // mult is 10000 divided by the throttle: 3000 gives 3.333333 as text with six decimals, 2500
  // gives 4.0 as a double. A null text marks the cases that expect the double, and value is read
  // only for those. 1.0 and 4.0 have exact binary forms, so they can be compared with EXPECT_EQ.
  const Case cases[] = {
      {false, 10000, "1.000000", 0},
      {false, 3000, "3.333333", 0},
      {true, 10000, nullptr, 1.0},
      {true, 2500, nullptr, 4.0},
  };
  for (const Case& c : cases) {
    ScopedFlag asDouble(DFFlag::TelemetryMultAsDouble, c.asDouble);
    const Attributes a = makePointAttributes("Ev", Attributes(), "", c.throttle);
    if (c.text != nullptr) {
      EXPECT_EQ(stringOf(a, "mult"), c.text) << c.throttle;
    } else {
      EXPECT_EQ(a.doubles().at("mult"), c.value) << c.throttle;
      EXPECT_FALSE(stringOf(a, "mult").has_value());
    }
  }

  // With a playtest id set, the user id is added as integer text: "123" becomes "123i", the
  // negative "-7" becomes "-1i" and the non-numeric "abc" becomes "0i".
  ScopedString playtest(DFString::PerfPlaytestId, "run1");
  struct User {
    const char* given;
    const char* userid;
  };
  for (const User& u : {User{"123", "123i"}, User{"-7", "-1i"}, User{"abc", "0i"}})
    EXPECT_EQ(stringOf(makePointAttributes("Ev", Attributes(), u.given, 10000), "userid"), u.userid)
        << u.given;
}

TEST(PointAttributes, ContextInformationReplacesAndCompletes) {
  Flag::setFlagsLoaded();
  ContextInfoManager context;
  // The assertions below show where each number ends up: 1 is the place id, 8 the place version, 9
  // the server address and 10 the port. Address and port differ from the analytics ones set
  // further down, so a check can tell which source was used.
  context.set(1, "555");
  context.set(8, "12");
  context.set(9, "10.1.2.3");
  context.set(10, "53640");
  ContextInfoManager::setCurrent(&context);
  Analytics::setServerAddress("192.0.2.1", 8080);
  {
    // When replacing, the plain keys hold the context's values, and placeversion gains no
    // _fromcontext twin.
    ScopedFlag replace(FFlag::UseContextInfoToReplaceExistingTelemetryFields, true);
    const Attributes a = makePointAttributes("Ev", Attributes(), "", 10000);
    EXPECT_EQ(a.uint64s().at("placeid"), 555u);
    EXPECT_EQ(stringOf(a, "placeversion"), "12i");
    EXPECT_EQ(stringOf(a, "serverip"), "10.1.2.3");
    EXPECT_EQ(stringOf(a, "port"), "53640");
    EXPECT_FALSE(stringOf(a, "serverIp").has_value());
    EXPECT_FALSE(stringOf(a, "placeversion_fromcontext").has_value());
  }
  {
    // When populating, version, address and port keep their analytics values under the plain keys,
    // with the context's beside them under _fromcontext. The place id is the exception: its plain
    // key takes the context's 555.
    ScopedFlag populate(FFlag::UseContextInfoToPopulateNewTelemetryFields, true);
    const Attributes a = makePointAttributes("Ev", Attributes(), "", 10000);
    EXPECT_EQ(a.uint64s().at("placeid"), 555u) << "completed from the context";
    EXPECT_EQ(stringOf(a, "placeversion"), "0i") << "the analytics version stays";
    EXPECT_EQ(stringOf(a, "placeversion_fromcontext"), "12i");
    EXPECT_EQ(stringOf(a, "serverip"), "192.0.2.1");
    EXPECT_EQ(stringOf(a, "port"), "8080");
    EXPECT_EQ(stringOf(a, "serverip_fromcontext"), "10.1.2.3");
    EXPECT_EQ(stringOf(a, "port_fromcontext"), "53640");
  }
  {
    // The spelling of the address key depends on the switches: serverIp when both are off,
    // serverip when either is on.
    const Attributes a = makePointAttributes("Ev", Attributes(), "", 10000);
    EXPECT_EQ(stringOf(a, "serverIp"), "192.0.2.1") << "without context use";
    EXPECT_EQ(stringOf(a, "port"), "8080");
    EXPECT_FALSE(stringOf(a, "serverip").has_value());
  }
  // The current context is a pointer to the local object above, so it is cleared before that
  // object goes away.
  ContextInfoManager::setCurrent(nullptr);
  Analytics::setServerAddress("", -1);
}

// Whether the place id a point was given from the context, or the global
// context's one when it took none, differs from the analytics place id is
// one rule for both writers of points: the typed attributes and the text
// line report the same mismatch.
TEST(PointAttributes, PlaceIdMismatchIsReportedWhateverFilledThePlaceId) {
  Flag::setFlagsLoaded();
  ScopedFlag migrated(FFlag::MigrateAnalyticsSharedTelemetryToV2, true);
  ScopedFlag check(FFlag::CheckContextInfoAgainstTelemetryGlobals, true);
  auto factory = std::make_shared<Log::testing::RecordingFactory>();
  ZorvatTelemetryFactory::setFactoryCallback(factory);
  Analytics::setPlaceId(9);
  // The global context belongs to the process, so its place id is saved here and put back at the
  // end.
  ContextInfoManager& global = ContextInfoManager::getGlobal();
  const std::string savedGlobal = global.get(1);
  ContextInfoManager current;
  ContextInfoManager::setCurrent(&current);

  // The place-id bit of the last report of `name`; 0 when none came.
  const auto placeBit = [&](const std::string& name) -> int64_t {
    const auto sent = factory->sent("ContextInfoMismatch");
    // Searches from the newest report back, since the factory keeps the reports of earlier cases
    // too. A report without a mask gives -1, which cannot be mistaken for the 0 of agreement.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      const auto* event = it->field("EventName");
      if (event == nullptr || std::get<std::string>(*event) != name) continue;
      const auto* mask = it->field("MismatchedFields");
      return mask == nullptr ? -1 : std::get<int64_t>(*mask) & Analytics::kMismatchPlaceId;
    }
    return 0;
  };

  struct Case {
    bool replace;
    bool populate;
    const char* current;  // the calling thread's context place id
    const char* global;   // the process's context place id
    bool mismatch;
  };
  // The analytics place id is 9 throughout. With both switches off the global value is compared
  // with it, so 777 differs and 9 agrees, whatever the current context holds. With either switch
  // on the current value is compared instead: 555 differs although the global 9 agrees, and 9
  // agrees although the global 777 differs.
  const Case cases[] = {
      {false, false, "555", "777", true},  // nothing taken: the global one differs
      {false, false, "555", "9", false},   // nothing taken: the global one agrees
      {true, false, "555", "9", true},     // replaced by a differing value
      {false, true, "555", "9", true},     // completed by a differing value
      {true, true, "555", "9", true},
      {true, false, "9", "777", false},  // replaced by the agreeing value
      {false, true, "9", "777", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    ScopedFlag replace(FFlag::UseContextInfoToReplaceExistingTelemetryFields, c.replace);
    ScopedFlag populate(FFlag::UseContextInfoToPopulateNewTelemetryFields, c.populate);
    current.set(1, c.current);
    global.set(1, c.global);
    const std::string label = std::string("replace ") + (c.replace ? "on" : "off") + ", populate " +
                              (c.populate ? "on" : "off") + ", current " + c.current + ", global " +
                              c.global;

    // The writer's prefix and the case number give each call an event name of its own, so placeBit
    // cannot pick up the report of an earlier case or of the other writer.
    const std::string attributesName = "Attributes" + std::to_string(n);
    makePointAttributes(attributesName, Attributes(), "", 10000);
    EXPECT_EQ(placeBit(attributesName), c.mismatch ? Analytics::kMismatchPlaceId : 0)
        << "attributes: " << label;

    const std::string lineName = "Line" + std::to_string(n);
    EXPECT_FALSE(Analytics::InfluxDb::buildLineProtocol(lineName, {}, "", 0, 10000).empty());
    EXPECT_EQ(placeBit(lineName), c.mismatch ? Analytics::kMismatchPlaceId : 0)
        << "line: " << label;
    ++n;
  }

  ContextInfoManager::setCurrent(nullptr);
  global.set(1, savedGlobal);
  ZorvatTelemetryFactory::setFactoryCallback(nullptr);
  Analytics::setPlaceId(0);
}

TEST(PointAttributes, CommonAttributes) {
  Flag::setFlagsLoaded();
  struct Type {
    int32_t pointType;
    const char* type;
  };
  for (const Type& t :
       {Type{4, "statistic"}, Type{5, "counter"}, Type{0, "event"}, Type{7, "event"}}) {
    EXPECT_EQ(stringOf(makeCommonAttributes(t.pointType), "type"), t.type) << t.pointType;
  }
  const Attributes a = makeCommonAttributes(0);
  EXPECT_EQ(stringOf(a, "application"), "Vantry") << "from the static tag text";
  // These literals pin the version of the build and have to move with it. The major number is the
  // second part of the text: 0.748.0.7481526 gives 748.
  EXPECT_EQ(stringOf(a, "appversion"), "0.748.0.7481526");
  EXPECT_EQ(stringOf(a, "engineversion"), "0.748.0.7481526");
  EXPECT_EQ(a.int64s().at("engineversionmajor"), 748);
  EXPECT_EQ(stringOf(a, "source_env"), "prod");
  EXPECT_EQ(stringOf(a, "osversion"), cachedOsVersion());
  EXPECT_EQ(stringOf(a, "channel"),
            Analytics::InfluxDb::escapeLineProtocol(GlobalState::getChannel()));
  EXPECT_EQ(stringOf(a, "streamingenabled"), "unknown");
  // An unset value adds no attribute here, not even an empty one; the core script version below is
  // the exception.
  EXPECT_FALSE(stringOf(a, "serverpartitionid").has_value()) << "unset";
  EXPECT_FALSE(stringOf(a, "gameinstanceisolationtag").has_value());
  EXPECT_TRUE(stringOf(a, "universal_app_core_script_version").has_value()) << "even empty";
  EXPECT_FALSE(stringOf(a, "playtestid").has_value());
  EXPECT_FALSE(stringOf(a, "zvtTransportServerPort").has_value());

  {
    ScopedFlag staging(FFlag::ZorvatTelemetryTagAsStagingSourceEnvironment, true);
    ScopedFlag playtestTag(DFFlag::EnablePerfPlaytestIdTag, true);
    ScopedString playtest(DFString::PerfPlaytestId, "run 1,a=b");
    const Attributes b = makeCommonAttributes(0);
    EXPECT_EQ(stringOf(b, "source_env"), "staging");
    // Space, comma and '=' separate the parts of a line protocol tag, so each of them gets a
    // backslash.
    EXPECT_EQ(stringOf(b, "playtestid"), "run\\ 1\\,a\\=b");
    EXPECT_FALSE(stringOf(b, "runteamcityid").has_value()) << "empty";
  }

  ScopedFlag transport(FFlag::AddZvtTransportServerPortToAnalytics, true);
  EXPECT_FALSE(stringOf(makeCommonAttributes(0), "zvtTransportServerPort").has_value())
      << "no context registry on this thread";
  ContextInfoManager context;
  ContextInfoManager::setCurrent(&context);
  // A port of -1 adds no attribute, while 7001 is passed on as text. The context is already
  // current, so changing it in the loop is enough for the next call to see the new port.
  for (const char* port : {"-1", "7001"}) {
    context.set(21, port);
    const auto value = stringOf(makeCommonAttributes(0), "zvtTransportServerPort");
    if (std::string(port) == "-1") {
      EXPECT_FALSE(value.has_value());
    } else {
      EXPECT_EQ(value, port);
    }
  }
  ContextInfoManager::setCurrent(nullptr);
}

}  // namespace
}  // namespace ZVT::Telemetry
