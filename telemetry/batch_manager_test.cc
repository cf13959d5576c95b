// The batch manager: reports, cuts, timers, sending and waiting, shutdown,
// the registry of requests in flight and the utilities beside it, against
// the scripted transport.
#include "telemetry/batch_manager.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/time.h"
#include "telemetry/batch_manager_test_util.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/v2_events.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedInt;
using testing::BatchManagerFixture;
using testing::Results;
using ZVT::test::eventually;
using ZVT::testing::Answer;

// The target of a legacy record comes before this path: a record for "vantry" is posted to
// /vantry/pbe.
constexpr char kLegacyPath[] = "/pbe";
constexpr char kCountersPath[] = "/v1.1/Counters/BatchIncrement";
constexpr char kStatsPath[] = "/v1.0/SequenceStatistics/BatchAddToSequencesV2";
constexpr char kSinglePath[] = "/events/single";

std::shared_ptr<V2EventBase> counterEvent(const char* name, double value = 1.0) {
  return std::make_shared<V2CounterEvent>(name, Attributes(), value, 1.0);
}

// Measured on the steady clock, so a change of the wall clock during a test cannot bend the wait
// bounds checked against it.
double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

class BatchManagerTest : public BatchManagerFixture {};

// --- Cutting the telemetry batch ----------------------------------------------------------

TEST_F(BatchManagerTest, CutReasonsCutOnlyWhenTheirConditionHolds) {
  // tryCutAndSendBatch returns nothing, so the log line is what tells which condition decided and
  // whether the cut went through.
  LogCapture log;
  manager_->tryCutAndSendBatch({BatchCutReason::SendTypeImmediate, Time::nowUnixMilliseconds()});
  EXPECT_TRUE(log.contains("Batch cut unsuccessful - batch is empty"));

  // The batch has to hold something here: a cut that wrongly succeeds then shows as the byte count
  // falling to zero.
  manager_->reportToBatch(counterEvent("a"), kSendBatched, {});
  ASSERT_GT(manager_->telemetryBatchRequestBytes(), 0u);
  struct Case {
    BatchCutReason reason;
    int64_t timeOffsetMs;
    const char* logged;
  };
  // None of these cuts: the batch is young, small, its rollout stamp current
  // and the manager not shutting down.
  const Case kept[] = {
      {BatchCutReason::BatchSize, 0, "Batch cut unsuccessful - batch event size: 0"},
      {BatchCutReason::TimeSinceLastCut, 0, "Batch cut unsuccessful - time since last cut:"},
      {BatchCutReason::ShuttingDown, 0, "Batch cut unsuccessful - not actually shutting down)"},
      {BatchCutReason::UpdatedRolloutFlags, 0,
       "Batch cut unsuccessful - rollout flag timestamps were the same"},
  };
  // Each case starts from an empty log, otherwise a message left by the case before could satisfy
  // the check. The remaining bytes show that the refused cut left the contents in place.
  for (const Case& c : kept) {
    log.clear();
    manager_->tryCutAndSendBatch({c.reason, Time::nowUnixMilliseconds() + c.timeOffsetMs});
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_GT(manager_->telemetryBatchRequestBytes(), 0u) << c.logged;
  }
  // Sending is asynchronous, so proving that nothing was posted needs some time to pass first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(sentTo(kSinglePath).empty());

  // A batch exactly one interval old is due.
  log.clear();
  // The caller supplies the time, so a batch can be aged without sleeping. With an interval of
  // 1000 ms, a request stamped now + 1000 puts at least 1000 ms between the last cut and the
  // request, and reaching the interval is enough.
  manager_->tryCutAndSendBatch(
      {BatchCutReason::TimeSinceLastCut,
       Time::nowUnixMilliseconds() + DFInt::TelemetryBatchSignalTimerIntervalMs.get()});
  EXPECT_TRUE(log.contains("Batch cut success - time since last cut:"));
  // The batch is empty as soon as the call returns, while its request reaches the transport later;
  // that is why just the next check polls.
  EXPECT_EQ(manager_->telemetryBatchRequestBytes(), 0u);
  ASSERT_TRUE(eventually([&] { return sentTo(kSinglePath).size() == 1; }));
}

TEST_F(BatchManagerTest, ARecordOverTheSizeThresholdLeavesWithEverythingBeforeIt) {
  manager_->reportToBatch(counterEvent("first"), kSendBatched, {});  // same length as "later"
  // The threshold is derived from a measured record instead of a fixed number, so it follows any
  // change in the encoding. Both names have five letters: if one record takes 120 bytes, the
  // threshold is 240 and the second record reaches exactly 240, which already cuts.
  const uint64_t one = manager_->telemetryBatchRequestBytes();
  ASSERT_GT(one, 0u);
  // The second record brings the bytes exactly to the threshold.
  ScopedInt threshold(DFInt::TelemetryBatchRequestByteSizeThreshold, static_cast<int32_t>(one * 2));
  Results results;
  LogCapture log;
  manager_->reportToBatch(counterEvent("later"), kSendBatched, results.callback());
  // The event size in this message is 0, so it is the request size reaching its threshold that
  // causes the cut.
  EXPECT_TRUE(log.contains("Batch cut success - batch event size: 0, batch request size: " +
                           std::to_string(one * 2)));
  EXPECT_EQ(manager_->telemetryBatchRequestBytes(), 0u);
  // The callback came with the second record alone, so one call is expected although the request
  // carries both records.
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetrySent});
  EXPECT_EQ(sentTo(kSinglePath).size(), 1u) << "one request: the batch is never split";
}

TEST_F(BatchManagerTest, AnImmediateSendCutsAndItsCallbackHearsTheOutcome) {
  // The transport reports a network error with no HTTP status, so the outcome the callback hears
  // has to come from the error.
  answer(Answer{0, "", "", HttpError::NetFail});
  Results results;
  manager_->reportToBatch(counterEvent("now"), kSendImmediate, results.callback());
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetryFailed});
  // Read without polling right after the callback was heard: the request's record must leave the
  // registry before the callbacks are served, or this check would race.
  EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);
  // The error counter is a report of its own and may be handed over after the callback has run, so
  // it is awaited separately.
  ASSERT_TRUE(eventually([&] { return counters("zvttelemetry_http_errorcount").size() == 1; }));
  const testing::Handover counted = counters("zvttelemetry_http_errorcount")[0];
  EXPECT_EQ(unsignedField(counted, "error_code"), 8u);
  EXPECT_EQ(counted.fields.findStringField("batch_type"), "batch");
  EXPECT_EQ(counted.fields.findStringField("endpoint"), "events_single");
}

// --- Ephemeral and legacy batches -----------------------------------------------------------

TEST_F(BatchManagerTest, TwoAddsOfOneCounterLeaveAsOneMemberCountingTwo) {
  // Adds under one name are summed in the batch: 1 + 1 leaves as the single member "name" with the
  // value 2, not as two members.
  manager_->reportEphemeralCounter("name", 1, kSendBatched);
  manager_->reportEphemeralCounter("name", 1, kSendBatched);
  manager_->flushAllBatches();
  ASSERT_TRUE(eventually([&] { return sentTo(kCountersPath).size() == 1; }));
  EXPECT_EQ(sentTo(kCountersPath)[0].body, R"({"name":2})");
  // The first flush moved the contents out, so this one finds an empty batch and its sender
  // returns a null request, which is not posted.
  manager_->flushAllBatches();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sentTo(kCountersPath).size(), 1u) << "an empty batch makes no request";
}

TEST_F(BatchManagerTest, LegacyRecordsGoOneRequestPerTarget) {
  Results results;
  // One callback is shared by all three records. A and B travel in the same request to "vantry"
  // and C in its own to "player", so two requests must produce three calls.
  manager_->reportToEventIngest(legacyRecord("ctx=&evt=A", "vantry"), kSendBatched,
                                results.callback());
  manager_->reportToEventIngest(legacyRecord("ctx=&evt=B", "vantry"), kSendBatched,
                                results.callback());
  manager_->reportToEventIngest(legacyRecord("ctx=&evt=C", "player"), kSendBatched,
                                results.callback());
  manager_->flushAllBatches();
  ASSERT_TRUE(eventually([&] { return results.count() == 3; }));
  EXPECT_EQ(sentTo("/vantry/pbe").size(), 1u);
  EXPECT_EQ(sentTo("/player/pbe").size(), 1u);
  EXPECT_EQ(results.codes(), (std::vector<int>{0, 0, 0}));
}

TEST_F(BatchManagerTest, ARefusedTargetTellsItsProducerTwoAndMakesNoRequest) {
  Results results;
  manager_->reportToEventIngest(legacyRecord("ctx=&evt=A", "../x"), kSendImmediate,
                                results.callback());
  // Checked without polling: with no request there is no completion to wait for, so the batch
  // serves its callbacks on the reporting thread while building.
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetryFailed});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);
}

TEST_F(BatchManagerTest, SendTypeTwoWaitsAtMostTheTimeoutValueAndTheThreadsDeadline) {
  // The final -1 leaves the request unanswered, so the wait can end through a time limit but not
  // through a completion.
  answer(Answer{200, "", "", HttpError::OK, -1});
  ScopedInt timeout(DFInt::BatchedReporterTimeoutValue, 300);
  auto start = std::chrono::steady_clock::now();
  manager_->reportEphemeralStat({"stat", 1.5}, kSendImmediateWait);
  double took = elapsedMs(start);
  // The lower bound, 10 ms under the 300 ms timeout, shows that the call really blocked; the wide
  // upper bound leaves room for a slow machine.
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 2000);
  ASSERT_EQ(sentTo(kStatsPath).size(), 1u);
  EXPECT_EQ(sentTo(kStatsPath)[0].body, R"([{"Key":"stat","Value":1.5}])");

  // The deadline is an absolute time in milliseconds on the monotonic clock, while Time::now()
  // counts seconds, hence the factor 1000. It falls 60 ms from now, well before the 300 ms
  // timeout.
  setTelemetryWaitDeadline(Time::now() * 1000.0 + 60);
  start = std::chrono::steady_clock::now();
  manager_->reportEphemeralCounter("c", 1, kSendImmediateWait);
  took = elapsedMs(start);
  // The deadline belongs to the thread and outlasts the call, so it is cleared here; left set, it
  // would cut short later waits on this thread. The elapsed time is taken first.
  setTelemetryWaitDeadline(0);
  // 250 ms is below the 300 ms timeout, so a wait that ignored the deadline would fail here.
  EXPECT_LT(took, 250) << "the thread's deadline ends the wait first";
  EXPECT_EQ(sentTo(kCountersPath).size(), 1u);
}

TEST_F(BatchManagerTest, ImmediateSendsOfTheOtherKindsDoNotWait) {
  answer(Answer{200, "", "", HttpError::OK, -1});
  auto start = std::chrono::steady_clock::now();
  // The telemetry batch treats send type 2 like 1: it sends at once, but the caller does not wait.
  manager_->reportToBatch(counterEvent("x"), kSendImmediateWait, {});
  manager_->reportEphemeralStat({"s", 1}, kSendImmediate);
  EXPECT_LT(elapsedMs(start), 250);
  // Both requests are still open after the calls returned, which shows that neither call waited
  // for a completion.
  EXPECT_EQ(manager_->getPendingRequestsCount(), 2u);
}

// --- Registry ---------------------------------------------------------------------------

TEST_F(BatchManagerTest, ACompletionBeforeItsRegistrationLeavesNoRecord) {
  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  LogCapture log;
  // Erasing a request that has no record plays the part of a completion that overtakes the
  // registration. The manager remembers the request, so the later add registers nothing; otherwise
  // a record would stay behind that no completion removes.
  manager_->erasePendingRequest(request);
  EXPECT_TRUE(log.contains("pending request not found and potentially already erased"));
  manager_->addPendingRequest(request);
  EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);

  // A second request registers normally, which shows that the remembered completion applies to its
  // own request and does not block others.
  std::shared_ptr<HttpRequest> other = HttpRequest::create(0);
  manager_->addPendingRequest(other);
  EXPECT_TRUE(manager_->hasPendingRequest(other));
  // getPendingRequest hands the record over and takes it out of the registry, unlike
  // hasPendingRequest, which just looks. The count is therefore 0 afterwards.
  PendingRequestPtr record = manager_->getPendingRequest(other);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->sameRequest(other));
  EXPECT_FALSE(record->sameRequest(request));
  EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);
}

TEST_F(BatchManagerTest, ARequestIsRegisteredBeforeItIsPosted) {
  // The responder runs when the client starts the transfer: the record must
  // be there already.
  std::atomic<int> registeredAtStart{-1};
  BatchManager* manager = manager_.get();
  transport_->setResponder([&](const std::string&, const HttpRequest& request) {
    // Records are matched by shared ownership, not by address, so the responder recovers an owning
    // pointer from the reference it is given. The cast is needed because the registry takes
    // pointers to non-const requests.
    const std::shared_ptr<HttpRequest> owner =
        std::const_pointer_cast<HttpRequest>(request.shared_from_this());
    registeredAtStart = manager->hasPendingRequest(owner) ? 1 : 0;
    return Answer{200};
  });
  manager_->reportEphemeralCounter("c", 1, kSendImmediate);
  // -1 means the responder has not run yet; 0 would mean that the transfer started before the
  // record existed.
  ASSERT_TRUE(eventually([&] { return registeredAtStart.load() != -1; }));
  EXPECT_EQ(registeredAtStart.load(), 1);
  ASSERT_TRUE(eventually([&] { return manager_->getPendingRequestsCount() == 0; }));
}

// --- Shutdown ---------------------------------------------------------------------------

TEST_F(BatchManagerTest, ShutdownFlushesOnceThenDropsReportsButFlushStillSends) {
  LogCapture log;
  manager_->reportEphemeralCounter("before", 1, kSendBatched);
  manager_->shutdown();
  manager_->shutdown();
  // The second shutdown must not flush again, so the flush message appears once for two calls.
  EXPECT_EQ(log.count("Flushing all telemetry batches"), 1u);
  // No polling is needed: shutdown waits for the requests in flight, so the flushed counter has
  // already reached the transport.
  ASSERT_EQ(sentTo(kCountersPath).size(), 1u);
  EXPECT_TRUE(manager_->isShuttingDown());

  Results dropped;
  manager_->reportToBatch(counterEvent("after"), kSendImmediate, dropped.callback());
  manager_->reportEphemeralCounter("after", 1, kSendImmediate);
  // A dropped report still answers its producer, and does so before the reporting call returns.
  EXPECT_EQ(dropped.codes(), std::vector<int>{kTelemetryFailed});
  EXPECT_EQ(manager_->telemetryBatchRequestBytes(), 0u);
  EXPECT_EQ(sentTo(kCountersPath).size(), 1u);
}

TEST_F(BatchManagerTest, ShutdownWithAStalledRequestReturnsWithinItsBudgetAndAbortsIt) {
  ScopedInt budget(DFInt::InfluxPointReporterShutdownTimeoutMs, 300);
  answer(Answer{200, "", "", HttpError::OK, -1});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  // The transport must hold the request before shutdown begins, so that the budget is spent on a
  // transfer that has really started.
  ASSERT_TRUE(eventually([&] { return sentTo(kLegacyPath).size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  manager_->shutdown();
  const double took = elapsedMs(start);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 1500);
  // Aborting completes the request through its normal callback, which may run on the HTTP client's
  // thread after shutdown has returned.
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetryFailed}) << "aborted";
  EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);
  ASSERT_TRUE(eventually([&] { return transport_->pendingCount() == 0; }));
}

TEST_F(BatchManagerTest, ABudgetOfZeroOrAPassedDeadlineAbortsWithoutWaiting) {
  answer(Answer{200, "", "", HttpError::OK, -1});
  for (int variant = 0; variant < 2; ++variant) {
    Results results;
    manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
    // The request is registered on the reporting thread before it is posted, so the count can be
    // read at once.
    ASSERT_EQ(manager_->getPendingRequestsCount(), 1u);
    const auto start = std::chrono::steady_clock::now();
    if (variant == 0) {
      ScopedInt budget(DFInt::InfluxPointReporterShutdownTimeoutMs, 0);
      manager_->waitForPendingRequests();
    } else {
      // A deadline 1 ms in the past counts as already expired. Zero would not do, because it
      // clears the deadline instead of ending the wait.
      setTelemetryWaitDeadline(Time::now() * 1000.0 - 1);
      manager_->waitForPendingRequests();
      setTelemetryWaitDeadline(0);
    }
    EXPECT_LT(elapsedMs(start), 200) << variant;
    EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);
    ASSERT_TRUE(eventually([&] { return results.count() == 1; })) << variant;
    EXPECT_EQ(results.codes(), std::vector<int>{kTelemetryFailed});
  }
}

// What was never sent when the manager goes is not silently forgotten.
TEST_F(BatchManagerTest, DestructionTellsWaitingProducersTwo) {
  Results results;
  // One report goes to the telemetry batch and one to a legacy batch, since callbacks are held by
  // both kinds and destruction has to serve both.
  manager_->reportToBatch(counterEvent("kept"), kSendBatched, results.callback());
  manager_->reportToEventIngest(legacyRecord(), kSendBatched, results.callback());
  EXPECT_EQ(results.count(), 0u);
  // This must release the last handle, because the manager is destroyed at that point; the
  // destructor serves the callbacks itself, so the next line needs no polling.
  manager_.reset();
  EXPECT_EQ(results.codes(), (std::vector<int>{kTelemetryFailed, kTelemetryFailed}));
}

// --- Timers -----------------------------------------------------------------------------

TEST_F(BatchManagerTest, TheFlushTimerSendsBatchedReportsAndRearms) {
  // Set before the first report, because a batched report is what starts the timers.
  ScopedInt interval(DFInt::ZorvatTelemetryBatchedReporterTimerIntervalMs, 100);
  manager_->reportEphemeralCounter("tick", 1, kSendBatched);
  ASSERT_TRUE(eventually([&] { return sentTo(kCountersPath).size() == 1; }));
  // The timer is one-shot and nothing here flushes by hand, so this second counter can leave only
  // if the first firing armed the timer again.
  manager_->reportEphemeralCounter("tock", 1, kSendBatched);
  ASSERT_TRUE(eventually([&] { return sentTo(kCountersPath).size() == 2; }))
      << "the timer was armed again";
}

TEST_F(BatchManagerTest, TheSignalTimerCutsABatchOnceItIsOldEnough) {
  ScopedInt interval(DFInt::TelemetryBatchSignalTimerIntervalMs, 150);
  manager_->reportEphemeralStat({"start", 1}, kSendBatched);  // starts both timers
  manager_->reportToBatch(counterEvent("aging"), kSendBatched, {});
  ASSERT_TRUE(eventually([&] { return sentTo(kSinglePath).size() == 1; }));
  EXPECT_EQ(manager_->telemetryBatchRequestBytes(), 0u);
}

TEST_F(BatchManagerTest, TimersNeitherFireIntoNorMakeAManagerAfterItIsGone) {
  ScopedInt flush(DFInt::ZorvatTelemetryBatchedReporterTimerIntervalMs, 80);
  ScopedInt signal(DFInt::TelemetryBatchSignalTimerIntervalMs, 80);
  manager_->reportEphemeralCounter("lost", 1, kSendBatched);
  manager_.reset();
  // 400 ms covers five intervals of 80 ms, enough for a timer that was not cancelled to fire.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // A null instance shows that no late timer callback created a new manager.
  EXPECT_EQ(BatchManager::getCurrentHandle()->instancePointer(), nullptr);
  EXPECT_TRUE(sent().empty());
}

class BatchManagerBeforeFlagsTest : public BatchManagerFixture {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the choice is in place before the
  // fixture prepares the test.
  BatchManagerBeforeFlagsTest() { loadFlags_ = false; }
};

TEST_F(BatchManagerBeforeFlagsTest, ReportsAreBatchedButNoTimerRunsUntilFlagsLoad) {
  ASSERT_FALSE(Flag::areFlagsLoaded());
  ScopedInt interval(DFInt::ZorvatTelemetryBatchedReporterTimerIntervalMs, 50);
  manager_->reportEphemeralCounter("early", 1, kSendBatched);
  // Six intervals of 50 ms pass, so a timer started by the first report would have sent the
  // counter by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(sent().empty());

  // After loading, the next batched report starts the timers, once.
  Flag::setFlagsLoaded();
  manager_->reportEphemeralCounter("early", 1, kSendBatched);
  ASSERT_TRUE(eventually([&] { return sentTo(kCountersPath).size() == 1; }));
  // The value 2 shows that the report made before the flags loaded stayed in the batch and left
  // together with the later one.
  EXPECT_EQ(sentTo(kCountersPath)[0].body, R"({"early":2})");
}

// --- Concurrency ------------------------------------------------------------------------

TEST_F(BatchManagerTest, ConcurrentReportsCutsAndFlushesLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  Results results;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    // Odd threads report to "vantry" and even ones to "player", so both legacy batches are shared
    // by two threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        manager_->reportEphemeralCounter("race", 1, kSendBatched);
        manager_->reportToEventIngest(legacyRecord("ctx=&evt=R", t % 2 ? "vantry" : "player"),
                                      kSendBatched, results.callback());
        manager_->reportToBatch(counterEvent("race"), kSendBatched, results.callback());
        // Flushes fall on every tenth round and cuts on every seventh, so they overlap the other
        // threads' reports at shifting points and coincide at rounds 0, 70 and 140.
        if (i % 10 == 0) manager_->flushAllBatches();
        if (i % 7 == 0)
          manager_->tryCutAndSendBatch(
              {BatchCutReason::SendTypeImmediate, Time::nowUnixMilliseconds()});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Flushed after all threads have joined, so whatever the last rounds left in the batches is sent
  // and no report can follow it.
  manager_->flushAllBatches();
  // Two reports in each round carry the callback and the counter has none: 4 threads x 150 rounds
  // x 2 = 1200 calls. A lost record or a callback served twice would change the count.
  const size_t expected = static_cast<size_t>(kThreads) * kRounds * 2;
  ASSERT_TRUE(eventually([&] { return results.count() == expected; }, 20.0));
  for (int code : results.codes()) EXPECT_EQ(code, kTelemetrySent);

  int counted = 0;
  // The flushes spread the counter over an unpredictable number of requests, so their values are
  // added up; the sum must be 4 x 150 = 600 however the adds were grouped.
  for (const testing::Sent& s : sentTo(kCountersPath)) {
    rapidjson::Document body;
    body.Parse(s.body.c_str());
    ASSERT_TRUE(body.IsObject()) << s.body;
    counted += body["race"].GetInt();
  }
  EXPECT_EQ(counted, kThreads * kRounds);
  ASSERT_TRUE(eventually([&] { return manager_->getPendingRequestsCount() == 0; }));
}

// --- Utilities --------------------------------------------------------------------------

TEST(BatchManagerUtilities, SplitAndTrimKeepsBlankPartsButNoTrailingOne) {
  // An empty part between two delimiters is kept, but one after a trailing delimiter is not:
  // "a,,b" gives three parts and "a," gives one. The tab survives because trimming removes 0x20
  // alone.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a , b ", {"a", "b"}},
      {"a,", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {"  ,x", {"", "x"}},
      {"\ta ", {"\ta"}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(splitAndTrim(text, ','), parts) << text;
}

TEST(BatchManagerUtilities, JoinWithCommasDropsTheCommasInsideEachString) {
  EXPECT_EQ(joinWithCommas({}), "");
  EXPECT_EQ(joinWithCommas({"a,b", "c"}), "ab,c");
  // The first string loses its comma and becomes empty but keeps its place, so the joined parts
  // are "", "" and "x", which gives ",,x".
  EXPECT_EQ(joinWithCommas({",", "", "x"}), ",,x");
}

TEST(BatchManagerUtilities, AnInfluxLineBecomesAPointWithTagsAndFields) {
  // The blank after "host=a," ends the tags. The rest is split at commas and each part trimmed at
  // its outer ends before it is split at '=', so "zone = b " becomes the key "zone " with the
  // value " b". "bad" has no '=' and is skipped.
  const V2Point point =
      convertInfluxLineToV2Point("cpu,host=a, zone = b ,load=0.5, x = 1,bad", "p_");
  EXPECT_EQ(point.name, "p_cpu");
  ASSERT_EQ(point.attributes.size(), 1u);
  const auto& [fields, tags] = point.attributes[0];
  // The tags end at the first blank after the measurement.
  Attributes expectedTags;
  expectedTags.setString("host", 4, "a");
  Attributes expectedFields;
  expectedFields.setString("zone ", 5, " b");
  expectedFields.setString("load", 4, "0.5");
  expectedFields.setString("x ", 2, " 1");
  // This field is not in the line: the conversion adds it to every point's fields. The number
  // beside each key is its length, with the inner blank counted, as in "zone " with 5.
  expectedFields.setString("RESERVED_DATA_SOURCE", 20, "v2_adapter");
  EXPECT_TRUE(tags == expectedTags);
  EXPECT_TRUE(fields == expectedFields);
}

}  // namespace
}  // namespace ZVT::Telemetry
