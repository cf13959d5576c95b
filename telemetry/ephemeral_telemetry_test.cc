// Ephemeral counters and stats: the counter batch, the two legacy requests
// and their key, and the deprecation switch of a counter send.
#include "telemetry/ephemeral_telemetry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/service_urls.h"
#include "net/http/client/http_client_backend_test_util.h"
#include "net/http/request/base_url_test_util.h"
#include "telemetry/counters.h"
#include "telemetry/telemetry_router.h"
#include "telemetry/telemetry_router_test_util.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using testing::RecordingRouter;
using testing::ScopedRecordingRouter;

// Has four hyphens, so the URL checks can tell strict encoding from an encoding that leaves '-'
// alone.
constexpr char kKey[] = "B1D39F27-64A8-4C5E-8E02-F3A9B716C4D0";
// The same key with each '-' as %2D; letters and digits stay as they are.
constexpr char kEncodedKey[] = "B1D39F27%2D64A8%2D4C5E%2D8E02%2DF3A9B716C4D0";

// Requests are built (never sent) with the scripted back end.
class EphemeralTest : public ::testing::Test {
 protected:
  // The setter hands back the creator that was in place, kept here so TearDown can restore it. The
  // key is set for every test because no request is built without one.
  void SetUp() override {
    previousCreate_ = HttpRequest::setCreateFunction(&ZVT::testing::ScriptRequest::create);
    setEphemeralCountersApiKey(kKey);
  }
  // Both settings outlive the fixture, so they are undone here: the creator goes back and the
  // empty string clears the key.
  void TearDown() override {
    HttpRequest::setCreateFunction(previousCreate_);
    setEphemeralCountersApiKey("");
  }
  // Drains the batch as a side effect, so a second call on the same batch finds it empty. The
  // completion does nothing because the request is not sent.
  static std::shared_ptr<HttpRequest> build(EphemeralCounterBatch& batch) {
    return batch.buildRequest([](const std::shared_ptr<HttpRequest>&) {}).request;
  }

  // As a fixture member it is constructed before SetUp and destroyed after TearDown, so it covers
  // the whole test.
  Http::testing::ScopedBaseUrl baseUrl_;
  HttpRequest::CreateFunction previousCreate_ = nullptr;
};

TEST_F(EphemeralTest, BothEndpointsCarryTheStrictlyEncodedKeyAndLogWithoutIt) {
  const std::string host = ServiceUrls::ephemeralCountersApi();
  // Stops here on an empty host, since the expected URLs below are put together from the same
  // value and could match without any host in them.
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(getEphemeralCountersUrl(),
            "https://" + host + "/v1.1/Counters/BatchIncrement?apiKey=" + kEncodedKey);
  EXPECT_EQ(
      getEphemeralStatsUrl(),
      "https://" + host + "/v1.0/SequenceStatistics/BatchAddToSequencesV2?apiKey=" + kEncodedKey);

  EphemeralCounterBatch batch;
  batch.add("c", 1);
  const std::shared_ptr<HttpRequest> request = build(batch);
  ASSERT_TRUE(request);
  // The fragment searched for has no hyphen, so it would be found whether the key were logged raw
  // or encoded.
  EXPECT_EQ(request->getLogUrl().find("64A8"), std::string::npos) << request->getLogUrl();

  // The cut falls at '?' or at '#'; a URL with neither, and the empty one, come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/p?apiKey=secret", "https://h/p"},
      {"https://h/p#frag", "https://h/p"},
      {"https://h/p", "https://h/p"},
      {"", ""},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(urlWithoutQuery(url), logged);
}

TEST_F(EphemeralTest, ACounterRequestIsAnUncompressedJsonPostOfTheTelemetryKind) {
  EphemeralCounterBatch batch;
  batch.add("name", 1);
  batch.add("name", 1);
  batch.add("other", -3);
  // A default string_view has a null data pointer and length 0; the count must still land under
  // the empty name.
  batch.add(std::string_view(), 4);
  const std::shared_ptr<HttpRequest> request = build(batch);
  ASSERT_TRUE(request);
  // The two adds of "name" are summed, 1 + 1 = 2. The exact text also pins the member order, here
  // the order in which the names were first added.
  EXPECT_EQ(request->getBody(), R"({"name":2,"other":-3,"":4})");
  EXPECT_FALSE(request->isBodyCompressed());
  EXPECT_EQ(request->getMethod(), "POST");
  EXPECT_EQ(request->getKind(), kTelemetryRequestKind);
  EXPECT_EQ(request->getHeader("Content-Type"), "application/json");
  EXPECT_EQ(request->getUrl(), getEphemeralCountersUrl());
  EXPECT_EQ(batch.size(), 0u) << "the counts left with the request";
  EXPECT_FALSE(build(batch)) << "an empty batch builds nothing";
}

TEST_F(EphemeralTest, TheTimeoutSwitchSetsTheResponseTimeoutAndAllowsRetries) {
  Flag::setFlagsLoaded();
  ScopedFlag timeout(FFlag::BatchedReporterSetTimeout, true);
  ScopedInt value(DFInt::BatchedReporterTimeoutValue, 1234);
  const std::shared_ptr<HttpRequest> request = makeEphemeralStatRequest({{"s", 2}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->getResponseTimeout(), 1234);
  EXPECT_TRUE(request->getRetry());
}

TEST_F(EphemeralTest, CountsSaturateAtTheEndsOfTheirRange) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    std::vector<int32_t> adds;
    int64_t count;
  };
  // Clamping happens at each add, not on the final total: for kMax, kMax, -5 the second add stays
  // at kMax and the third gives kMax - 5. Opposite ends do not clamp: kMax + kMin is 2147483647 -
  // 2147483648 = -1.
  const Case cases[] = {
      {{kMax, 1}, kMax},  {{kMax - 1, 1}, kMax}, {{kMax, kMax, -5}, kMax - 5},
      {{kMin, -1}, kMin}, {{-2, kMin}, kMin},    {{kMax, kMin}, -1},
  };
  for (const Case& c : cases) {
    // A fresh batch per case, so no count carries over from the case before.
    EphemeralCounterBatch batch;
    for (int32_t add : c.adds) batch.add("n", add);
    const std::shared_ptr<HttpRequest> request = build(batch);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getBody(), "{\"n\":" + std::to_string(c.count) + "}");
  }
}

TEST_F(EphemeralTest, WhileTelemetryIsDisabledTheCountsAreDropped) {
  EphemeralCounterBatch batch;
  batch.add("n", 1);
  // This state is not tied to the fixture, so the test must switch telemetry on again itself. The
  // checks in between are EXPECT, not ASSERT, so a failing one cannot skip that step.
  disableTelemetry();
  EXPECT_FALSE(build(batch));
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_FALSE(makeEphemeralStatRequest({{"s", 1}}));
  enableTelemetry();
  EXPECT_FALSE(build(batch)) << "the dropped counts do not come back";
}

TEST_F(EphemeralTest, WithoutAnApiKeyNothingIsRequested) {
  // Takes back the key that SetUp has just set.
  setEphemeralCountersApiKey("");
  LogCapture log;
  EphemeralCounterBatch batch;
  batch.add("n", 1);
  EXPECT_FALSE(build(batch));
  EXPECT_FALSE(makeEphemeralStatRequest({{"s", 1}}));
  // Two builds are refused, one for counters and one for stats, yet the message is expected just
  // once.
  EXPECT_EQ(log.count("No ephemeral counters API key is set"), 1u);
}

TEST_F(EphemeralTest, AStatRequestListsTheRecordsInOrderUnaggregated) {
  const std::shared_ptr<HttpRequest> request =
      makeEphemeralStatRequest({{"b", 2.5}, {"a", -1}, {"b", 2.5}});
  ASSERT_TRUE(request);
  // The repeated "b" stays as two entries of 2.5; a counter batch would have merged equal names
  // into one sum.
  EXPECT_EQ(request->getBody(),
            R"([{"Key":"b","Value":2.5},{"Key":"a","Value":-1},{"Key":"b","Value":2.5}])");
  EXPECT_EQ(request->getUrl(), getEphemeralStatsUrl());
  EXPECT_FALSE(makeEphemeralStatRequest({}));
}

// --- The deprecation switch -------------------------------------------------------------

TEST(EphemeralDeprecation, TheListsDecideOnlyWhileTheSwitchIsOnAndTheFlagsLoaded) {
  struct Case {
    bool loaded;
    bool on;
    const char* first;
    const char* second;
    const char* name;
    bool dropped;
  };
  // A lone "*" is no wildcard: with "*" and "" the name "*" is dropped but "a" is kept, and only
  // "*" in both lists drops every name. Otherwise either list is enough to drop a name. Entries
  // are split at commas and not trimmed, so "a, b" holds "a" and " b": the name "b" is kept and "
  // b" is dropped.
  const Case cases[] = {
      {false, true, "*", "*", "a", false},  {true, false, "*", "*", "a", false},
      {true, true, "", "", "a", false},     {true, true, "*", "*", "anything", true},
      {true, true, "*", "", "*", true},     {true, true, "*", "", "a", false},
      {true, true, "a,b", "", "b", true},   {true, true, "a,b", "", "c", false},
      {true, true, "", "m,n", "n", true},   {true, true, "a, b", "", "b", false},
      {true, true, "a, b", "", " b", true},
  };
  for (const Case& c : cases) {
    // The loop has no step that unloads the flags, so rows with loaded false must stay ahead of
    // the others.
    if (c.loaded) Flag::setFlagsLoaded();
    ScopedFlag on(DFFlag::DeprecateLegacyTelemetryCounters, c.on);
    // Both lists are set for each row, so nothing is left over from the row before.
    DFString::DeprecateLegacyTelemetryCountersDenyListAM.set(c.first);
    DFString::DeprecateLegacyTelemetryCountersDenyListNZ.set(c.second);
    EXPECT_EQ(isDeprecatedLegacyCounter(c.name), c.dropped)
        << c.loaded << c.on << " [" << c.first << "] [" << c.second << "] " << c.name;
  }
}

TEST(EphemeralDeprecation, ADroppedCounterIsLoggedAndReportedAndNeverHandedOver) {
  Flag::setFlagsLoaded();
  ScopedRecordingRouter recorder;
  ScopedFlag on(DFFlag::DeprecateLegacyTelemetryCounters, true);
  ScopedFlag reporting(DFFlag::DeprecateLegacyTelemetryCountersReporting, true);
  DFString::DeprecateLegacyTelemetryCountersDenyListAM.set("a,b");
  DFString::DeprecateLegacyTelemetryCountersDenyListNZ.set("");
  static const EphemeralCounterConfig kDropped = {{"b", "default", nullptr}};
  static const EphemeralCounterConfig kKept = {{"c", "default", nullptr}};
  ScopedChannel channel(FLog::ZorvatTelemetry, 6, 6);
  LogCapture log;
  ZorvatTelemetryEphemeralCounter dropped(kDropped);
  sendEphemeralCounterWithDeprecation(dropped);
  ZorvatTelemetryEphemeralCounter kept(kKept);
  sendEphemeralCounterWithDeprecation(kept);

  EXPECT_TRUE(log.contains("Excluding EphemeralCounter from legacy ECS: b"));
  EXPECT_TRUE(log.contains("Sending EphemeralCounter (c:1)"));
  std::vector<std::string> handedOver;
  std::vector<std::pair<std::string, std::string>> actions;
  // The recorder holds counter hand-overs and action reports together. The two tests are
  // independent, so a report sent as an ephemeral counter would also show up in handedOver and
  // fail the check.
  for (const testing::Handover& h : RecordingRouter::taken()) {
    if (h.operation == "ephemeral") handedOver.push_back(h.name);
    if (h.name == "LegacyTelemetryCountersAction")
      actions.emplace_back(h.fields.findStringField("action").value_or("?"),
                           h.fields.findStringField("name").value_or("?"));
  }
  EXPECT_EQ(handedOver, std::vector<std::string>{"c"});
  // Each send leaves one report, in call order; a missing field would show as "?" and fail the
  // comparison.
  EXPECT_EQ(actions,
            (std::vector<std::pair<std::string, std::string>>{{"Dropped", "b"}, {"Sent", "c"}}));
}

}  // namespace
}  // namespace ZVT::Telemetry
