/*
 * Adds fields to a FieldsContainer and checks what the finders and typed lists give back. The
 * first two tests cover plain storage and the uint64 conversion; the others cover the well-known
 * fields, some of which depend on process-wide flags and the global context information, so those
 * are set before the fields that read them are added.
 */
#include "telemetry/fields_container.h"

#include <gtest/gtest.h>

#include "analytics/telemetry_information.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/context_info.h"

ZVT_DECLARE_FFLAG(UseContextInfoToReplaceExistingTelemetryFields)
ZVT_DECLARE_FFLAG(UseContextInfoToPopulateNewTelemetryFields)

namespace ZVT::Telemetry {
namespace {

using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;

// The argument's type picks the overload, so the integers are spelled int64_t{1}: a bare 1
// converts equally well to int64_t, uint64_t, double and bool and would not compile.
TEST(FieldsContainer, ListsKeepEveryEntryAndMapsTheFirst) {
  FieldsContainer f;
  f.addField("a", int64_t{1});
  f.addField("a", int64_t{2});
  EXPECT_EQ(f.getInt64Fields().size(), 2u);
  EXPECT_EQ(f.findInt64Field("a"), 1);
  f.addMapField("m", "k", int64_t{1});
  f.addMapField("m", "k", int64_t{2});
  f.addMapField("m", "j", int64_t{3});
  EXPECT_EQ(f.getInt64MapFields().at("m").at("k"), 1);
  EXPECT_EQ(f.getInt64MapFields().at("m").size(), 2u);
  f.addField("x", true);
  EXPECT_EQ(f.findInt64Field("x"), std::nullopt) << "each finder looks in its own list";
  f.addField("null", static_cast<const char*>(nullptr));
  // A null text is stored as an empty string; a field that was left out would give std::nullopt
  // and fail here.
  EXPECT_EQ(f.findStringField("null"), "");
  f.appendStringListField("k", "a");
  f.appendStringListField("k", "a");
  EXPECT_EQ(f.getStringListFields().at("k"), (std::vector<std::string>{"a", "a"}));
}

// With the flag at 0 a uint64 field keeps its type. At 1, a value up to INT64_MAX moves to the
// int64 list, and a larger one becomes decimal text under the name plus "_from_uint64_overflow";
// 9223372036854775807 and 9223372036854775808 test both sides of that limit.
TEST(FieldsContainer, TheUint64Rule) {
  Flag::setFlagsLoaded();
  struct Case {
    int32_t flag;
    uint64_t value;
    std::optional<int64_t> asInt64;
    std::optional<std::string> asText;
  };
  const Case cases[] = {
      {0, 5, std::nullopt, std::nullopt},
      {0, 9223372036854775808ull, std::nullopt, std::nullopt},
      {1, 5, 5, std::nullopt},
      {1, 9223372036854775807ull, INT64_MAX, std::nullopt},
      {1, 9223372036854775808ull, std::nullopt, "9223372036854775808"},
      {1, UINT64_MAX, std::nullopt, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    ScopedInt flag(DFInt::ZorvatTelemetryUint64addFieldWorkaound, c.flag);
    FieldsContainer f;
    f.addField("u", c.value);
    f.addMapField("m", "k", c.value);
    EXPECT_EQ(f.findInt64Field("u"), c.asInt64) << c.value;
    EXPECT_EQ(f.findStringField("u_from_uint64_overflow"), c.asText) << c.value;
    EXPECT_EQ(f.findUInt64Field("u").has_value(), c.flag == 0) << c.value;
    EXPECT_EQ(f.getUInt64MapFields().at("m").at("k"), c.value) << "maps are never converted";
  }
}

TEST(WellKnownFields, PlaceAndUniverseIdsWithTheContextFlags) {
  FieldsContainer plain;
  plain.addPlaceIdField("123");
  plain.addPlaceIdField("-5");
  plain.addPlaceIdField("abc");
  plain.addPlaceIdField("");
  // Negative, non-numeric and empty texts still add an entry, with value 0. The ASSERT ends the
  // test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(plain.getUInt64Fields().size(), 4u);
  EXPECT_EQ(plain.getUInt64Fields()[0].second, 123u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(plain.getUInt64Fields()[i].second, 0u) << i;
  plain.addDataCenterIdField();
  EXPECT_EQ(plain.findInt64Field("tag_datacenterid"), -1);

  Flag::setFlagsLoaded();
  ScopedFlag replace(FFlag::UseContextInfoToReplaceExistingTelemetryFields, true);
  ScopedFlag populate(FFlag::UseContextInfoToPopulateNewTelemetryFields, true);
  ContextInfoManager::getGlobal().set(2, "77");
  ContextInfoManager::getGlobal().set(1, "42");
  FieldsContainer f;
  f.addUniverseIdField();
  EXPECT_EQ(f.findStringField("universeid"), "77");
  EXPECT_EQ(f.findStringField("universeid_fromcontext"), "77");
  f.addPlaceIdField("9");
  // A place id given by the caller keeps the context copy out; the empty text then brings in 42.
  EXPECT_EQ(f.findUInt64Field("placeid_fromcontext"), std::nullopt);
  f.addPlaceIdField("");
  EXPECT_EQ(f.findUInt64Field("placeid_fromcontext"), 42u);
}

TEST(WellKnownFields, HttpMasksAndRedaction) {
  HttpFieldValues values;
  values.responseBody = "body";
  values.statusCode = 503;
  values.requestUrl = "https://user:pw@api.example.test/v1?token=s3cret&x=1";
  values.errorCode = "Timedout";
  values.responseHeaders =
      "HTTP/1.1 503\r\nSet-Cookie: sid=abc\r\nContent-Type: text/plain\r\n"
      "authorization: Bearer t\r\nProxy-Authorization: Basic q\r\nCookie: a=b\r\n";
  struct Case {
    uint32_t mask;
    std::vector<std::string> names;
  };
  // Bits add up: 0x10000001 selects the body and the headers, 0x6 the status code and the URL, so
  // the bit left over in 0x1000000F, 0x8, selects the error code. 0x10 selects nothing.
  const Case cases[] = {
      {0x10000001, {"httpresponsebody", "httpresponseheaders"}},
      {0x10, {}},
      {0x6, {"httpresponsestatuscode", "httprequesturl"}},
      {0x1000000F,
       {"httpresponsebody", "httpresponsestatuscode", "httprequesturl", "httpresponseerrorcode",
        "httpresponseheaders"}},
  };
  for (const Case& c : cases) {
    FieldsContainer f;
    f.addHttpFields(values, c.mask);
    std::vector<std::string> names;
    for (const auto& [name, v] : f.getStringFields()) names.push_back(name);
    for (const auto& [name, v] : f.getInt64Fields()) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << c.mask;
  }
  FieldsContainer f;
  f.addHttpFields(values, 0x1000000F);
  EXPECT_EQ(f.getStringFields()[0].first, "httpresponsebody");
  // The user and password collapse into one marker, and parameter names stay readable while their
  // values go.
  EXPECT_EQ(f.findStringField("httprequesturl"),
            "https://<redacted>@api.example.test/v1?token=<redacted>&x=<redacted>");
  // Header names match in any case and keep their spelling, as the lower-case "authorization"
  // shows; the status line and Content-Type pass through unchanged.
  EXPECT_EQ(f.findStringField("httpresponseheaders"),
            "HTTP/1.1 503\r\nSet-Cookie: <redacted>\r\nContent-Type: text/plain\r\n"
            "authorization: <redacted>\r\nProxy-Authorization: <redacted>\r\n"
            "Cookie: <redacted>\r\n");
}

TEST(WellKnownFields, AppFieldsBeforeTheFlagsAreLoadedAndSessionId) {
  FieldsContainer f;
  f.addAppFields();
  EXPECT_EQ(f.getStringFields().size(), 7u);
  EXPECT_EQ(f.findStringField("tag_application"), "Vantry");
  EXPECT_EQ(f.findStringField("tag_channel"), "production");
  EXPECT_EQ(getTelemetrySessionId(), getTelemetrySessionId());
  EXPECT_EQ(getTelemetrySessionId().size(), 36u);
  EXPECT_EQ(makePointTagName("x"), "tag.x");
  EXPECT_EQ(makePrefixedName("label.", "y"), "label.y");
}

}  // namespace
}  // namespace ZVT::Telemetry
