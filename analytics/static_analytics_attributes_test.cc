/*
 * Checks the quoting rules on small strings, then the shape of the texts built from the real
 * machine. The attributes object is built once per process and the point tags are shared too, so
 * the tests are tied together by that state: whichever takes the first handle fixes the texts for
 * the others.
 */
#include "analytics/static_analytics_attributes.h"

#include <gtest/gtest.h>

#include <regex>

#include "analytics/telemetry_information.h"

namespace ZVT::Analytics {
namespace {

TEST(StaticAnalyticsAttributes, QuotedValues) {
  std::string value = "a,b\"c\\d";
  EXPECT_EQ(quoteStaticValue(value), "\"a_b\\\"c\\\\d\"");
  EXPECT_EQ(value, "a_b\"c\\d") << "the commas are replaced in the argument itself";
  std::string empty;
  EXPECT_EQ(quoteStaticValue(empty), "\"\"");
  // A value read from the machine cannot end the line.
  std::string lines = "Model\r\nX\x7f";
  // Carriage return and line feed each become their own space, hence two between "Model" and "X";
  // 0x7f gives the last one.
  EXPECT_EQ(quoteStaticValue(lines), "\"Model  X \"");
}

TEST(StaticAnalyticsAttributes, ExtendedFieldsCarryTheHardwareAsQuotedTexts) {
  SubsystemHandle<AnalyticsStaticAttributes> attributes = AnalyticsStaticAttributes::get();
  const std::string& extended = attributes->extendedStaticFields();
  // rfind with position 0 can match only at the start, so this is a prefix test; the substr below
  // relies on it.
  ASSERT_EQ(extended.rfind(attributes->staticFields(), 0), 0u) << extended;
  const std::string hardware = extended.substr(attributes->staticFields().size());
  // The whole remainder must match, in this order. Only manufacturer may be absent, and
  // corelogical and rammb must not be zero.
  EXPECT_TRUE(std::regex_match(hardware,
                               std::regex(",platformid=\"0\",cpu=\"[^\"]*\",binary_arch=\"x86_64\","
                                          "coretotal=\"[0-9]+\",corelogical=\"[1-9][0-9]*\","
                                          "corephysical=\"[0-9]+\"(,manufacturer=\"[^\"]+\")?,"
                                          "gpu=\"Main Display\",rammb=\"[1-9][0-9]*\"")))
      << hardware;
  EXPECT_EQ(extended.find_first_of("\r\n"), std::string::npos);
}

TEST(StaticAnalyticsAttributes, TagTextTakesTheApplicationTagOnceAtConstruction) {
  SubsystemHandle<TelemetryInformation> information = TelemetryInformation::get();
  // Must come before the first handle, as construction reads the tag. If an earlier test has
  // already built the object, this no longer affects its texts.
  information->removePointTag("application");
  {
    SubsystemHandle<AnalyticsStaticAttributes> attributes = AnalyticsStaticAttributes::get();
    const std::string& tags = attributes->staticTags();
    EXPECT_EQ(tags.rfind("application=Vantry,", 0), 0u) << tags;
    EXPECT_NE(tags.find(",appversion=0.748.0.7481526"), std::string::npos) << tags;
    EXPECT_TRUE(std::regex_match(
        attributes->staticFields(),
        std::regex("device=\"[^\"]*\",osversion=\"[0-9]+\\.[0-9]+\\.[0-9]+\",64bit=\"[01]\"")))
        << attributes->staticFields();
    information->setPointTag("application", "a b");
    EXPECT_EQ(attributes->staticTags(), tags) << "a tag set later changes nothing";
  }
  // The texts are built once per process: a later handle gets the same.
  {
    // The tag is still "a b" here, so an object rebuilt for this handle would start with
    // "application=a" and fail the check.
    SubsystemHandle<AnalyticsStaticAttributes> attributes = AnalyticsStaticAttributes::get();
    EXPECT_EQ(attributes->staticTags().rfind("application=Vantry,", 0), 0u)
        << attributes->staticTags();
  }
  // Leaves the shared tags without "application" for tests that run later in the process.
  information->removePointTag("application");
}

}  // namespace
}  // namespace ZVT::Analytics
