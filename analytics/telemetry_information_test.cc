#include "analytics/telemetry_information.h"

#include <gtest/gtest.h>

#include "analytics/influx_line_text.h"

namespace ZVT::Analytics {
namespace {

TEST(TelemetryInformation, TagsOnTheAllowListAndFieldsInLineSyntax) {
  SubsystemHandle<TelemetryInformation> information = TelemetryInformation::get();
  information->setPointTag("headless", "true");
  information->setPointTag("platform", "x");
  EXPECT_EQ(information->getPointTags(), (TelemetryInformation::TextMap{{"headless", "true"}}));
  information->setPointField("connectionStatus", 3);
  EXPECT_EQ(information->getPointFields().at("connectionStatus"), "3i");
  information->setPointField("connectionStatus", 4);
  EXPECT_EQ(information->getPointFields().at("connectionStatus"), "4i");
  information->setPointField("quoted", std::string("a\"b"));
  EXPECT_EQ(information->getPointFields().at("quoted"), "\"a\\\"b\"");
  information->setPointField("u", 5ull);
  EXPECT_EQ(information->getPointFields().at("u"), "5u");
  information->setPointField("bad key", 1);
  EXPECT_EQ(information->getPointFields().count("bad key"), 0u);
  information->removePointField("u");
  EXPECT_EQ(information->getPointFields().count("u"), 0u);
}

TEST(AnalyticsState, SettersNamesAndClock) {
  EXPECT_EQ(getDataCenterId(), -1);
  EXPECT_EQ(getServerPartitionId(), kUnsetServerValue);
  EXPECT_EQ(getPlaceVersion(), "0");
  setLocation("Springfield, IL");
  EXPECT_EQ(getLocation(), "SpringfieldIL");
  setStreamingEnabled(false);
  EXPECT_STREQ(streamingEnabledName(getStreamingEnabledState()), "disabled");
  EXPECT_STREQ(streamingEnabledName(3), "");
  EXPECT_STREQ(streamingModeName(0), "Unknown");
  setPlaceId(18446744073709551615ull);
  EXPECT_EQ(getPlaceId(), "18446744073709551615");
  const double before = getSecondsSinceStart();
  EXPECT_GE(before, 0.0);
  updateSessionStart("s1");
  EXPECT_LE(getSecondsSinceStart(), before + 1e-3);
  EXPECT_EQ(getSessionId(), "s1");
  EXPECT_FALSE(isContextInfoTelemetryEnabled()) << "flags not loaded";
}

TEST(InfluxLineText, KeyNames) {
  EXPECT_FALSE(InfluxDb::isValidKeyName(nullptr));
  EXPECT_FALSE(InfluxDb::isValidKeyName(""));
  EXPECT_FALSE(InfluxDb::isValidKeyName("_a"));
  EXPECT_TRUE(InfluxDb::isValidKeyName("performance/phasename"));
  EXPECT_TRUE(InfluxDb::isValidKeyName(std::string(128, 'a').c_str()));
  EXPECT_FALSE(InfluxDb::isValidKeyName(std::string(129, 'a').c_str()));
  std::string quoted;
  InfluxDb::appendQuoted(quoted, std::string_view("a\x01\xFF\\", 4));
  EXPECT_EQ(quoted, "\"a  \\\\\"");
}

}  // namespace
}  // namespace ZVT::Analytics
