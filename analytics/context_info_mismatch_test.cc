/*
 * Checks the mismatch report by running each scenario in a child process, because the scenarios
 * set process-wide flags, context values and telemetry callbacks that would otherwise leak into
 * one another. A scenario installs a recording factory, sets context and process values that
 * disagree, calls a reporter and compares the recorded fields, flattened to one string, with the
 * exact expected text. The analytics and the HTTP reporter are both taken through the event form
 * and the point form, which the flags and throttles select.
 */
#include "analytics/context_info_mismatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "analytics/telemetry_information.h"
#include "base/flags/log_test_util.h"
#include "base/runtime/context_info.h"
#include "base/runtime/global_state.h"
#include "net/http/request/context_headers.h"
#include "net/http/request/http_shared.h"

namespace ZVT::Analytics {
namespace {

using Log::testing::RecordedField;
using Log::testing::RecordingFactory;
using Log::testing::RecordingFields;

// Also makes the fields containers that points mirror their fields into,
// and keeps the last one.
class MirroringFactory : public RecordingFactory {
 public:
  static std::shared_ptr<MirroringFactory> install() {
    auto factory = std::make_shared<MirroringFactory>();
    Telemetry::ZorvatTelemetryFactory::setFactoryCallback(factory);
    return factory;
  }
  // The shared pointer kept here lets a test read a point's fields after the reporting call has
  // returned; the next container replaces it.
  std::shared_ptr<Telemetry::IFieldsContainer> createFieldsContainer() override {
    lastMirror = std::make_shared<RecordingFields>();
    return lastMirror;
  }
  std::shared_ptr<RecordingFields> lastMirror;
};

// Flattens fields in their recorded order and marks integers with a trailing i, so a comparison
// catches a wrong order or type as well as a wrong value. A text A of x and an integer B of 16
// give "A=x;B=16i;".
std::string joined(const std::vector<RecordedField>& fields) {
  std::string out;
  for (const RecordedField& field : fields) {
    out += field.key + "=";
    if (const auto* text = std::get_if<std::string>(&field.value))
      out += *text;
    else if (const auto* number = std::get_if<int64_t>(&field.value))
      out += std::to_string(*number) + "i";
    else
      out += "?";
    out += ";";
  }
  return out;
}

void setContext(uint32_t key, const std::string& value) {
  ContextInfoManager::getGlobal().set(key, value);
}

// Gives each checked value two different settings, one in the analytics state and one in the
// global context, so that swapped sources show up in the expected text. Context key 1 pairs with
// the place id, 8 with its version, 2 with the universe, 3 with the data center and 9 to 11 with
// server address, port and streaming; key 0 comes back as PrimaryContext.
void setTheScene() {
  setPlaceId(9);
  setPlaceVersion(3);
  setUniverseId(5);
  setDataCenterId(7);
  setServerAddress("10.0.0.1", 53640);
  setStreamingEnabled(true);
  setContext(0, "primary");
  setContext(1, "900");
  setContext(8, "30");
  setContext(2, "42");
  setContext(3, "77");
  setContext(9, "10.0.0,2");
  setContext(10, "1");
  setContext(11, "disabled");
}

void eventForm() {
  auto factory = RecordingFactory::install();
  FFlag::MigrateAnalyticsSharedTelemetryToV2.word = 1;
  setTheScene();

  // Its own name and an empty mask report nothing.
  reportContextInfoMismatch("ContextInfoMismatch", 0x7f);
  reportContextInfoMismatch("m", 0);
  ZVT_CHILD_CHECK(factory->created() == 0);

  // 0x7f sets all seven bits and is reported as 127. The expected order is not bit order: the
  // place version, bit 0x08, follows the place id directly. The second row shows that a single bit
  // brings its own pair and the four closing fields alone.
  struct Row {
    int mask;
    const char* fields;
  } rows[] = {
      {0x7f,
       "PlaceIdFromContextInfo=900;PlaceIdFromAnalytics=9;"
       "PlaceVersionFromContextInfo=30;PlaceVersionFromAnalytics=3;"
       "UniverseIdFromContextInfo=42;UniverseIdFromAnalytics=5;"
       "DatacenterIdFromContextInfo=77;DatacenterIdFromAnalytics=7i;"
       "ServerIpFromContextInfo=10.0.0,2;ServerIpFromAnalytics=10.0.0.1;"
       "ServerPortFromContextInfo=1;ServerPortFromAnalytics=53640i;"
       "StreamingEnabledFromContextInfo=disabled;StreamingEnabledFromAnalytics=enabled;"
       "EventName=m;PrimaryContext=primary;CurrentContext=primary;MismatchedFields=127i;"},
      {kMismatchServerPort,
       "ServerPortFromContextInfo=1;ServerPortFromAnalytics=53640i;"
       "EventName=m;PrimaryContext=primary;CurrentContext=primary;MismatchedFields=32i;"},
  };
  for (const Row& row : rows) {
    const size_t before = factory->sent().size();
    reportContextInfoMismatch("m", row.mask);
    const auto sent = factory->sent();
    ZVT_CHILD_CHECK(sent.size() == before + 1);
    ZVT_CHILD_CHECK(sent.back().name == "ContextInfoMismatch");
    if (joined(sent.back().fields) != row.fields) {
      std::fprintf(stderr, "mask %d: %s\n", row.mask, joined(sent.back().fields).c_str());
      std::_Exit(1);
    }
  }
}

void pointForm() {
  auto factory = MirroringFactory::install();
  setTheScene();

  // The default throttle, 0, lets none through.
  reportContextInfoMismatch("m", kMismatchPlaceId);
  ZVT_CHILD_CHECK(factory->created() == 0);
  ZVT_CHILD_CHECK(reportMismatchPoint({{"A", std::string("x")}}, 0).empty());

  // A draw modulo 10000 lies in 0 to 9999, so a throttle of 10000 passes each draw and the counts
  // below do not depend on chance.
  DFInt::TelemetryContextInfoMismatchThrottleHundredthPercent.value = 10000;
  for (int i = 0; i < 3; ++i) reportContextInfoMismatch("m", kMismatchServerIp);
  ZVT_CHILD_CHECK(factory->sent("ContextInfoMismatch").size() == 3);
  ZVT_CHILD_CHECK(factory->lastMirror != nullptr);
  ZVT_CHILD_CHECK(joined(factory->lastMirror->recorded()) ==
                  "ServerIpFromContextInfo=10.0.0,2;ServerIpFromAnalytics=10.0.0.1;"
                  "EventName=m;PrimaryContext=primary;CurrentContext=primary;"
                  "MismatchedFields=16i;");

  // The logged text: each field as stored, commas in values as '_'.
  const std::string logged = reportMismatchPoint(
      {{"ServerIpFromContextInfo", std::string("10.0.0,2")}, {"MismatchedFields", int64_t{16}}},
      10000);
  ZVT_CHILD_CHECK(logged.find("ServerIpFromContextInfo=\"10.0.0_2\",") != std::string::npos);
  ZVT_CHILD_CHECK(logged.find("MismatchedFields=16i,") != std::string::npos);
  // The two lengths add up to the whole text, so nothing besides these two fields was logged.
  ZVT_CHILD_CHECK(logged.size() == std::string("ServerIpFromContextInfo=\"10.0.0_2\",").size() +
                                       std::string("MismatchedFields=16i,").size());
}

// The HTTP layer's report takes the same two forms.
void httpForms() {
  auto factory = MirroringFactory::install();
  GlobalState::setBaseUrl("https://www.zorvat.com");
  setContext(0, "primary");
  setContext(1, "ctx-place");
  Http::setPlaceId("http-place");

  Http::reportContextInfoMismatch("https://api.zorvat.com/v1?apikey=s", Http::kPlaceIdMismatch,
                                  "Http");
  ZVT_CHILD_CHECK(factory->created() == 0);

  DFInt::HttpContextInfoMismatchThrottleHundredthPercent.value = 10000;
  Http::reportContextInfoMismatch("https://api.zorvat.com/v1?apikey=s", Http::kPlaceIdMismatch,
                                  "Http");
  ZVT_CHILD_CHECK(factory->sent("ContextInfoMismatch").size() == 1);
  // Unlike the analytics report, this one has no EventName, adds RequestUrl and HttpType, and
  // carries the URL with its apikey value redacted. Both forms must produce this same string.
  const std::string expected =
      "PlaceIdFromContextInfo=ctx-place;PlaceIdFromHttp=http-place;"
      "PrimaryContext=primary;CurrentContext=primary;"
      "RequestUrl=https://api.zorvat.com/v1?apikey=<redacted>;MismatchedFields=1i;HttpType=Http;";
  ZVT_CHILD_CHECK(factory->lastMirror != nullptr);
  ZVT_CHILD_CHECK(joined(factory->lastMirror->recorded()) == expected);

  FFlag::MigrateHttpTelemetryToV2.word = 1;
  Http::reportContextInfoMismatch("https://api.zorvat.com/v1?apikey=s", Http::kPlaceIdMismatch,
                                  "Http");
  const auto sent = factory->sent("ContextInfoMismatch");
  // The point sent before the flag was set, plus one event.
  ZVT_CHILD_CHECK(sent.size() == 2);
  ZVT_CHILD_CHECK(joined(sent.back().fields) == expected);
}

class ContextInfoMismatchReport : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for the child instead of going on from a bare
  // fork, so threads of the parent cannot leave locks held in it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ContextInfoMismatchReport, EventFormCarriesTheDifferingValuesInOrder) {
  // The child leaves through _Exit(0) once the scenario returns, which skips static destructors
  // and exit handlers. A failed check has to end the child with another code for the parent to
  // notice.
  EXPECT_EXIT(
      {
        eventForm();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ContextInfoMismatchReport, PointFormPassesItsThrottleByAFreshDraw) {
  EXPECT_EXIT(
      {
        pointForm();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ContextInfoMismatchReport, HttpReportTakesBothForms) {
  EXPECT_EXIT(
      {
        httpForms();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZVT::Analytics
