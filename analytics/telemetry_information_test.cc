/*
 * Checks the telemetry state, the global tags and fields, and the key and quoting rules they rest
 * on. The TelemetryInformation service and the state both outlive a single test, so tests clean up
 * after themselves: those on the service remove their keys, and those on the state use a fixture
 * that resets it before and after. The place-id test also has to empty the callback slots and
 * switch its flag off by hand.
 */
#include "analytics/telemetry_information.h"

#include <gtest/gtest.h>

#include "analytics/influx_line_text.h"
#include "analytics/upward_functions.h"
#include "base/runtime/global_state.h"

namespace ZVT::Analytics {
namespace {

TEST(TelemetryInformation, TagsOnTheAllowListAndFieldsInLineSyntax) {
  SubsystemHandle<TelemetryInformation> information = TelemetryInformation::get();
  information->setPointTag("headless", "true");
  // Not on the allow-list, so it is dropped without a sign.
  information->setPointTag("platform", "x");
  // Compares the whole map, so it also fails if an earlier test in the process left a tag behind.
  EXPECT_EQ(information->getPointTags(), (TelemetryInformation::TextMap{{"headless", "true"}}));
  information->setPointField("connectionStatus", 3);
  EXPECT_EQ(information->getPointFields().at("connectionStatus"), "3i");
  information->setPointField("connectionStatus", 4);
  EXPECT_EQ(information->getPointFields().at("connectionStatus"), "4i");
  // The stored value is six characters long: the two outer quotes, a, a backslash, the inner quote
  // and b.
  information->setPointField("quoted", std::string("a\"b"));
  EXPECT_EQ(information->getPointFields().at("quoted"), "\"a\\\"b\"");
  information->setPointField("u", 5ull);
  EXPECT_EQ(information->getPointFields().at("u"), "5u");
  // The blank makes the key invalid.
  information->setPointField("bad key", 1);
  EXPECT_EQ(information->getPointFields().count("bad key"), 0u);
  information->removePointField("u");
  EXPECT_EQ(information->getPointFields().count("u"), 0u);
  // The service outlives the test; later lines must not carry these.
  information->removePointTag("headless");
  information->removePointField("connectionStatus");
  information->removePointField("quoted");
}

TEST(TelemetryInformation, WhatAPassingHandleSetsStaysForLaterLines) {
  // The temporary handle is released at the end of the statement, so the values read through the
  // later handle show that the service survived in between.
  TelemetryInformation::get()->setPointField("connectionStatus", 7);
  TelemetryInformation::get()->setPointTag("headless", "false");
  const SubsystemHandle<TelemetryInformation> later = TelemetryInformation::get();
  EXPECT_EQ(later->getPointFields().at("connectionStatus"), "7i");
  EXPECT_EQ(later->getPointTags().at("headless"), "false");
  later->removePointField("connectionStatus");
  later->removePointTag("headless");
}

// Each test starts from the initial state and leaves it so: the lines that
// later tests write read the place id and the streaming state.
class AnalyticsState : public ::testing::Test {
 protected:
  void SetUp() override { resetStateForTest(); }
  void TearDown() override { resetStateForTest(); }
};

TEST_F(AnalyticsState, SettersNamesAndClock) {
  EXPECT_EQ(getDataCenterId(), -1);
  EXPECT_EQ(getServerPartitionId(), kUnsetServerValue);
  EXPECT_EQ(getPlaceVersion(), "0");
  EXPECT_EQ(getHttpClientValue(), -1.0);
  recordHttpClientValue(2.5);
  EXPECT_EQ(getHttpClientValue(), 2.5);
  setLocation("Springfield, IL");
  EXPECT_EQ(getLocation(), "SpringfieldIL");
  setStreamingEnabled(false);
  EXPECT_STREQ(streamingEnabledName(getStreamingEnabledState()), "disabled");
  // 3 is the first number past the three known states.
  EXPECT_STREQ(streamingEnabledName(3), "");
  EXPECT_STREQ(streamingModeName(0), "Unknown");
  // The largest uint64_t; a conversion through a signed type would show as -1.
  setPlaceId(18446744073709551615ull);
  EXPECT_EQ(getPlaceId(), "18446744073709551615");
  // Measured from the reset in SetUp, so it is already close to zero.
  const double before = getSecondsSinceStart();
  EXPECT_GE(before, 0.0);
  updateSessionStart("s1");
  // The new id restarts the clock. The reading is compared with the earlier one plus a
  // millisecond, since both may be tiny and some time passes after the restart.
  EXPECT_LE(getSecondsSinceStart(), before + 1e-3);
  EXPECT_EQ(getSessionId(), "s1");
  EXPECT_FALSE(isContextInfoTelemetryEnabled()) << "flags not loaded";
}

TEST_F(AnalyticsState, StreamingStateReachesTheGlobalByte) {
  // A reference, so each check below reads the byte as it is then and not a copy from before the
  // calls.
  const uint8_t& byte = GlobalState::slotBlock().telemetryInfoByte;
  struct Step {
    bool enabled;
    uint8_t state;
    const char* name;
  };
  // The byte changes with each call, also back from disabled to enabled.
  const Step steps[] = {{true, 1, "enabled"}, {false, 2, "disabled"}, {true, 1, "enabled"}};
  for (const Step& step : steps) {
    setStreamingEnabled(step.enabled);
    EXPECT_EQ(getStreamingEnabledState(), step.state);
    EXPECT_EQ(byte, step.state);
    EXPECT_STREQ(streamingEnabledName(byte), step.name);
  }
}

TEST_F(AnalyticsState, SpareValuesKeepWhatWasSet) {
  EXPECT_EQ(getSpareInteger(), -1);
  EXPECT_EQ(getSpareText1(), "");
  EXPECT_EQ(getSpareText2(), "");
  EXPECT_EQ(getSpareText3(), "");
  setSpareInteger(-7);
  // Texts are kept as given, commas and blanks too, each in its own slot.
  setSpareText1("a, b");
  setSpareText2("");
  // Longer than what usual std::string implementations keep inside the object, so the allocated
  // form is covered too.
  setSpareText3(std::string(300, 'z'));
  // Overwrites the second text after the third was set, which would show a setter that writes into
  // its neighbour.
  setSpareText2("two");
  EXPECT_EQ(getSpareInteger(), -7);
  EXPECT_EQ(getSpareText1(), "a, b");
  EXPECT_EQ(getSpareText2(), "two");
  EXPECT_EQ(getSpareText3(), std::string(300, 'z'));
}

TEST_F(AnalyticsState, PlaceIdReachesTheApplicationOnlyThroughALiveService) {
  // Set directly and not through a scoped helper, so it stays on until it is set to 0 further
  // down.
  DFFlag::PerfDataUseAdaptiveSampling.word = 1;
  // The setter never brings the service to life (it outlives its handles,
  // so an earlier test may have made it).
  const bool aliveBefore = static_cast<bool>(UpwardFunctions::tryGet());
  setPlaceId(1);
  EXPECT_EQ(static_cast<bool>(UpwardFunctions::tryGet()), aliveBefore);

  // Each entry is the slot that was called, 0 for the first and 1 for the second, with the id it
  // received.
  std::vector<std::pair<int, uint64_t>> calls;
  {
    SubsystemHandle<UpwardFunctions> upward = UpwardFunctions::get();
    upward->setCallback<UpwardFunctions::PlaceIdFunction>(
        &UpwardFunctions::Table::firstFunction, [&](uint64_t id) { calls.emplace_back(0, id); });
    upward->setCallback<UpwardFunctions::PlaceIdFunction>(
        &UpwardFunctions::Table::secondFunction, [&](uint64_t id) { calls.emplace_back(1, id); });
    setPlaceId(5);
    setPlaceId(0);
    upward->setCallback(&UpwardFunctions::Table::firstFunction, UpwardFunctions::PlaceIdFunction());
    setPlaceId(6);  // its slot is empty
    // Filled again before the flag goes off, so that the missing call for 7 is due to the flag and
    // not to an empty slot.
    upward->setCallback<UpwardFunctions::PlaceIdFunction>(
        &UpwardFunctions::Table::firstFunction, [&](uint64_t id) { calls.emplace_back(0, id); });
    DFFlag::PerfDataUseAdaptiveSampling.word = 0;
    setPlaceId(7);  // the flag is off
    // The table outlives this test: nothing of it may point at `calls`.
    upward->setCallback(&UpwardFunctions::Table::firstFunction, UpwardFunctions::PlaceIdFunction());
    upward->setCallback(&UpwardFunctions::Table::secondFunction,
                        UpwardFunctions::PlaceIdFunction());
  }
  // 5 went to the first slot and 0 to the second; 6 met an empty slot and 7 a flag that was off,
  // so neither left an entry.
  EXPECT_EQ(calls, (std::vector<std::pair<int, uint64_t>>{{0, 5}, {1, 0}}));
  // The id is stored even when no callback is made.
  EXPECT_EQ(getPlaceId(), "7");
}

TEST(InfluxLineText, KeyNames) {
  EXPECT_FALSE(InfluxDb::isValidKeyName(nullptr));
  EXPECT_FALSE(InfluxDb::isValidKeyName(""));
  EXPECT_FALSE(InfluxDb::isValidKeyName("_a"));
  EXPECT_TRUE(InfluxDb::isValidKeyName("performance/phasename"));
  // 128 characters is the longest valid key; the next line is one over.
  EXPECT_TRUE(InfluxDb::isValidKeyName(std::string(128, 'a').c_str()));
  EXPECT_FALSE(InfluxDb::isValidKeyName(std::string(129, 'a').c_str()));
  std::string quoted;
  // The length is given explicitly: a, a control byte, 0xFF and one backslash. The two unprintable
  // bytes each become a blank and the backslash is doubled.
  InfluxDb::appendQuoted(quoted, std::string_view("a\x01\xFF\\", 4));
  EXPECT_EQ(quoted, "\"a  \\\\\"");
}

}  // namespace
}  // namespace ZVT::Analytics
