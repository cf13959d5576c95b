// Completion handling and retries of the batch manager: the retry decision,
// the back-off with jitter, the result telemetry and the producers'
// callbacks, against the scripted transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/random.h"
#include "base/runtime/time.h"
#include "telemetry/batch_manager.h"
#include "telemetry/batch_manager_test_util.h"

namespace ZVT::Telemetry {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using testing::BatchManagerFixture;
using testing::Results;
using ZVT::test::eventually;
using ZVT::testing::Answer;

// sentTo matches this as a substring of the URL, so transfers to other endpoints stay out of the
// attempt counts below.
constexpr char kLegacyPath[] = "/vantry/pbe";
constexpr char kResponseCounter[] = "zvttelemetry_http_responsecount";
constexpr char kErrorCounter[] = "zvttelemetry_http_errorcount";

// --- The decision ---------------------------------------------------------------------

TEST(BatchRetryDecision, ErrorsAreRetryableAsTheTableSaysAndTwoOnlyBySwitch) {
  // Two rows of the table depend on flags, and those switches are honoured only once the flags
  // count as loaded.
  Flag::setFlagsLoaded();
  struct Case {
    HttpError error;
    bool retryable;
  };
  // DnsResolve and ConnectFail stand as false here because their switches are still at their
  // defaults. The same two errors are expected to be true at the end of the test.
  const Case cases[] = {
      {HttpError::InvalidUrl, false},
      {HttpError::DnsResolve, false},
      {HttpError::ConnectFail, false},
      {HttpError::OutOfMemory, false},
      {HttpError::Timedout, true},
      {HttpError::TooManyRedirects, false},
      {HttpError::InvalidRedirect, false},
      {HttpError::NetFail, true},
      {HttpError::Aborted, false},
      {HttpError::SslConnectFail, true},
      {HttpError::TlsVerificationFail, true},
      {HttpError::Unknown, false},
      {HttpError::ConnectionClosed, false},
      {HttpError::ServerProtocolError, false},
      {HttpError::CreatorEnvironmentsNotSupportedByService, false},
      {HttpError::InactivityTimeout, false},
      {HttpError::TooManyOutstandingRequests, false},
      {HttpError::InvalidRangeResponse, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BatchManager::isRetryableHttpError(c.error), c.retryable) << toString(c.error);

  // Made after the loop on purpose: overrides in force earlier would turn two rows of the table
  // true.
  ScopedFlag dns(FFlag::TelemetryRetryOnDnsResolve, true);
  ScopedFlag connect(FFlag::TelemetryRetryOnConnectFail, true);
  EXPECT_TRUE(BatchManager::isRetryableHttpError(HttpError::DnsResolve));
  EXPECT_TRUE(BatchManager::isRetryableHttpError(HttpError::ConnectFail));
}

TEST(BatchRetryDecision, SwitchedErrorsStayFinalBeforeTheFlagsLoad) {
  ScopedFlag dns(FFlag::TelemetryRetryOnDnsResolve, true);
  ScopedFlag connect(FFlag::TelemetryRetryOnConnectFail, true);
  // This is the test's precondition. With the flags loaded, the two overrides above would make
  // both errors retryable and the expectations below would fail for another reason.
  ASSERT_FALSE(Flag::areFlagsLoaded());
  EXPECT_FALSE(BatchManager::isRetryableHttpError(HttpError::DnsResolve));
  EXPECT_FALSE(BatchManager::isRetryableHttpError(HttpError::ConnectFail));
}

TEST(BatchRetryDecision, OnlyTheSixBusyStatusesAreRetryable) {
  for (int32_t status : {408, 429, 500, 502, 503, 504})
    EXPECT_TRUE(BatchManager::isRetryableHttpStatus(status)) << status;
  // 499, 501 and 505 sit right beside retryable codes, so a decision by range, such as every 5xx,
  // would fail here. -1 and 0 stand for input that is no HTTP status at all.
  for (int32_t status : {-1, 0, 200, 204, 301, 400, 401, 404, 499, 501, 505, 599})
    EXPECT_FALSE(BatchManager::isRetryableHttpStatus(status)) << status;
}

TEST(BatchRetryDecision, LimitsOnAttemptsAndConcurrentRetries) {
  Flag::setFlagsLoaded();
  // The handle must outlive the loop, since shouldRetryRequest gets only the raw pointer from it.
  BatchManagerHandle manager = BatchManager::get();
  ScopedChannel channel(FLog::TelemetryBatchManager, 6, 6);
  LogCapture log;
  struct Case {
    HttpError error;
    int32_t status;
    int32_t attempt;
    int32_t maxAttempts;
    bool retried;
    const char* logged;
  };
  // Attempts count from 0 and the limit is compared with the attempt that just ended. With a limit
  // of 2, attempts 0 and 1 may be followed by another and attempt 2 may not, which makes three
  // transfers at most. A limit of 0 refuses even the first retry.
  const Case cases[] = {
      {HttpError::OK, 503, 0, 2, true, nullptr},
      {HttpError::OK, 503, 1, 2, true, nullptr},
      {HttpError::OK, 503, 2, 2, false, "Max retry attempts reached (2)"},
      {HttpError::OK, 200, 0, 2, false, nullptr},
      {HttpError::OK, 501, 0, 2, false, nullptr},
      {HttpError::OK, 404, 0, 2, false, nullptr},
      {HttpError::Timedout, 0, 0, 2, true, nullptr},
      {HttpError::Timedout, 0, 0, 0, false, "Max retry attempts reached (0)"},
      // A transport error decides alone: the status does not count.
      {HttpError::Aborted, 503, 0, 2, false, nullptr},
  };
  for (const Case& c : cases) {
    // Cleared for each case, or the "(2)" message of an earlier row could satisfy a later one.
    log.clear();
    ScopedInt attempts(DFInt::ZvtTelemetryMaxRetryAttempts, c.maxAttempts);
    EXPECT_EQ(BatchManager::shouldRetryRequest(c.error, c.status, c.attempt, manager.get()),
              c.retried)
        << toString(c.error) << " " << c.status << " attempt " << c.attempt;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
  }
  // Status 503 at attempt 0 is retried in the table above, so here only the null manager can be
  // the reason for the refusal.
  EXPECT_FALSE(BatchManager::shouldRetryRequest(HttpError::OK, 503, 0, nullptr));

  // A slot in use: with one concurrent retry allowed nothing more is retried.
  ScopedInt concurrent(DFInt::ZvtTelemetryMaxConcurrentRetriedRequests, 0);
  log.clear();
  // A limit of 0 leaves no slot even when none is in use, so the refusal can be checked without
  // setting up a real retry.
  EXPECT_FALSE(manager->canRequestBeQueued(0));
  EXPECT_TRUE(log.contains("Max concurrent retries reached (0)"));
}

TEST(BatchRetryDecision, FreeingASlotAtZeroChangesNothing) {
  Flag::setFlagsLoaded();
  BatchManagerHandle manager = BatchManager::get();
  ScopedChannel channel(FLog::TelemetryBatchManager, 6, 6);
  LogCapture log;
  // No slot was taken before this call. The count has to stay at 0, because a count of -1 would
  // let one retry more than the limit through.
  manager->freeRetrySlot();
  EXPECT_EQ(manager->concurrentRetries(), 0);
  EXPECT_TRUE(log.contains("concurrentRetriesCount is already 0, cannot decrement"));
}

TEST(BatchRetryDecision, EndpointLabelsAndBatchTypeLabels) {
  // The plain events URL and the empty one share "escv2", so that label is the fallback and not
  // proof of a particular endpoint.
  const std::pair<const char*, const char*> urls[] = {
      {"https://apis.zorvat.com/public/v1/events/optimized", "events_optimized"},
      {"https://apis.zorvat.com/public/v1/events/single", "events_single"},
      {"https://apis.zorvat.com/public/v1/events", "escv2"},
      {"", "escv2"},
  };
  for (const auto& [url, label] : urls) EXPECT_EQ(BatchManager::getEndpointName(url), label);
  EXPECT_EQ(batchTypeLabel(0), "batch");
  EXPECT_EQ(batchTypeLabel(1), "eventingest_batch");
  // Values on both sides of the known types, 7 and -1, must reach the fallback label rather than
  // index past a table.
  EXPECT_EQ(batchTypeLabel(7), "unknown_batch");
  EXPECT_EQ(batchTypeLabel(-1), "unknown_batch");
}

// --- Back-off ------------------------------------------------------------------------

// Random parameters (from a fixed seed) and the process's own draws: every
// delay stays within its attempt's jittered window and under the cap, and
// one request's delays never add up to more than the budget.
TEST(BatchRetryBackoff, DelaysStayInTheirWindowUnderTheCapAndWithinTheBudget) {
  Flag::setFlagsLoaded();
  Random parameters(20261218);
  for (int round = 0; round < 300; ++round) {
    const auto base = static_cast<int32_t>(parameters.nextInRange(0, 2000));
    const auto multiplier = static_cast<int32_t>(parameters.nextInRange(1, 4));
    // The range never exceeds the base, so the centre minus the jitter cannot fall below zero and
    // the lower bound checked below stays meaningful.
    const auto range = static_cast<int32_t>(parameters.nextInRange(0, base));
    const auto cap = static_cast<int32_t>(parameters.nextInRange(1, 10000));
    const auto budget = static_cast<int32_t>(parameters.nextInRange(0, 40000));
    const auto attempts = static_cast<int32_t>(parameters.nextInRange(1, 12));
    ScopedInt b(DFInt::ZvtTelemetryBaseRetryTimeMs, base);
    ScopedInt m(DFInt::ZvtTelemetryBaseMultiplier, multiplier);
    ScopedInt r(DFInt::ZvtTelemetryBaseRetryRandomOffsetRangeMs, range);
    ScopedInt c(DFInt::ZvtTelemetryMaxBackoffTimeMs, cap);
    ScopedInt e(DFInt::ZvtTelemetryMaxElapsedTimeMs, budget);
    ScopedInt a(DFInt::ZvtTelemetryMaxRetryAttempts, attempts);
    // The record carries the state from call to call: computeRetryDelayMs adds the delay to
    // backoffSpent and advances retryAttempt itself. A fresh record per round starts both again.
    PendingRequest record;
    uint64_t total = 0;
    // The loop watches the record's own counter too, because a call on an overspent budget moves
    // it straight to the attempts limit instead of one step on.
    for (int32_t attempt = 0; attempt < attempts && record.retryAttempt < attempts; ++attempt) {
      const int32_t before = record.retryAttempt;
      // The same factor scales the base and the jitter. With base 500, multiplier 2, range 25 and
      // attempt 2, the factor is 4, the centre 2000 and the jitter 100, so the delay lies in 1900
      // to 2100.
      const double factor = std::pow(multiplier, before);
      const double center = std::trunc(base * factor);
      const double jitter = std::trunc(range * factor);
      const uint32_t delay = BatchManager::computeRetryDelayMs(record);
      total += delay;
      SCOPED_TRACE(::testing::Message() << "round " << round << " attempt " << before);
      EXPECT_LE(delay, static_cast<uint32_t>(cap));
      // The window holds only where neither limit could have cut the delay. A total equal to the
      // budget may mean that the last delay was trimmed to fit, and a window that reaches the cap
      // may be clipped, so both cases are left out.
      if (total < static_cast<uint64_t>(budget) && center + jitter < cap) {
        EXPECT_GE(delay, center - jitter);
        EXPECT_LE(delay, center + jitter);
      }
      EXPECT_LE(total, static_cast<uint64_t>(budget));
      EXPECT_EQ(record.backoffSpent, total);
      EXPECT_EQ(record.retryAttempt, before + 1);
    }
  }
}

TEST(BatchRetryBackoff, DefaultsGiveTheDoublingWindowsThenTheCap) {
  Flag::setFlagsLoaded();
  // The first window is 500 plus or minus 25, and both numbers double each time: 1000 and 50, 2000
  // and 100, 4000 and 200. The fifth would be 7600 to 8400, so the cap of 5000 replaces it. The
  // six delays add up to at most 17875, well under the budget of 30000, so the budget never cuts
  // in here.
  const std::pair<uint32_t, uint32_t> windows[] = {{475, 525},   {950, 1050},  {1900, 2100},
                                                   {3800, 4200}, {5000, 5000}, {5000, 5000}};
  // Each bound starts at the opposite end of the first window, so the first draw replaces both
  // unless it lies on that end.
  uint32_t lowest = 525;
  uint32_t highest = 475;
  // If the 51 values from 475 to 525 are drawn evenly, about a fifth fall below 485 and as many
  // above 515. Missing either group in 400 runs is practically impossible, so the two checks at
  // the end do not flicker.
  for (int run = 0; run < 400; ++run) {
    PendingRequest record;
    for (const auto& [low, high] : windows) {
      const uint32_t delay = BatchManager::computeRetryDelayMs(record);
      ASSERT_GE(delay, low);
      ASSERT_LE(delay, high);
      if (low == 475) {
        lowest = std::min(lowest, delay);
        highest = std::max(highest, delay);
      }
    }
  }
  // The jitter spreads over its whole window, not a point of it.
  EXPECT_LT(lowest, 485u);
  EXPECT_GT(highest, 515u);
}

TEST(BatchRetryBackoff, ABudgetUsedUpEndsTheAttempts) {
  Flag::setFlagsLoaded();
  PendingRequest over;
  // One millisecond past the budget of 30000. The call then gives no delay, leaves backoffSpent
  // alone and jumps retryAttempt from 0 to the limit of 2, so no further attempt is allowed.
  over.backoffSpent = 30001;
  EXPECT_EQ(BatchManager::computeRetryDelayMs(over), 0u);
  EXPECT_EQ(over.retryAttempt, 2) << "set to the attempts limit";
  EXPECT_EQ(over.backoffSpent, 30001u);

  PendingRequest exact;
  // Exactly at the budget is not past it: the remaining 0 ms becomes the delay and the attempt
  // goes up by one as usual.
  exact.backoffSpent = 30000;
  EXPECT_EQ(BatchManager::computeRetryDelayMs(exact), 0u);
  EXPECT_EQ(exact.retryAttempt, 1) << "an attempt is still counted";

  PendingRequest near;
  // 30000 minus 29800 leaves 200 ms. That is below 475, the shortest first delay, so the result is
  // the same whatever the jitter draws.
  near.backoffSpent = 29800;
  EXPECT_EQ(BatchManager::computeRetryDelayMs(near), 200u) << "cut to what the budget leaves";
}

TEST(BatchRetryBackoff, HugeParametersSaturateInsteadOfOverflowing) {
  Flag::setFlagsLoaded();
  ScopedInt m(DFInt::ZvtTelemetryBaseMultiplier, 1000);
  ScopedInt e(DFInt::ZvtTelemetryMaxElapsedTimeMs, 2000000000);
  PendingRequest record;
  // 1000 to the power of 40 is 1e120, which a double can hold but no 64-bit integer can. The cap
  // therefore has to apply before the conversion to an integer, and the default cap of 5000 is
  // what must come out.
  record.retryAttempt = 40;
  EXPECT_EQ(BatchManager::computeRetryDelayMs(record), 5000u);
}

// --- Completions against the scripted transport -----------------------------------------

class BatchRetryTest : public BatchManagerFixture {};

TEST_F(BatchRetryTest, A503IsRetriedAfterItsBackoffCountedAndOnlyTheLastOutcomeIsHeard) {
  ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  // The index counts earlier transfers to the same URL, so the first attempt gets 503 and whatever
  // follows gets 200.
  respond([](const std::string&, int index) { return Answer{index == 0 ? 503 : 200}; });
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());

  // The retry holds its slot until its own outcome.
  ASSERT_TRUE(eventually([&] { return manager_->concurrentRetries() == 1; }));
  // Both checks run during the back-off, which lasts at least 475 ms. The counter is read without
  // waiting, so it must be recorded by the time the slot shows as taken.
  EXPECT_EQ(counters(kResponseCounter).size(), 1u);
  EXPECT_EQ(results.count(), 0u) << "producers wait for the retry's outcome";
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetrySent});

  const std::vector<testing::Sent> attempts = sentTo(kLegacyPath);
  ASSERT_EQ(attempts.size(), 2u);
  const double gap = attempts[1].at - attempts[0].at;
  // The times are in seconds and are taken when each transfer reaches the responder. The bound is
  // the default base of 500 ms less its full jitter of 25 ms.
  EXPECT_GE(gap, 0.475);
  // Below the next step of the schedule (1 s): the first backoff, with room
  // for the timer service's frames on a loaded machine.
  EXPECT_LT(gap, 0.95);
  EXPECT_EQ(attempts[1].body, attempts[0].body) << "the clone carries the same body";

  // The producers may hear the outcome before the counter arrives, so it is waited for and not
  // read at once.
  ASSERT_TRUE(eventually([&] { return counters(kResponseCounter).size() == 2; }));
  const std::vector<testing::Handover> counted = counters(kResponseCounter);
  EXPECT_EQ(counted[0].fields.findInt64Field("status_code"), 503);
  EXPECT_EQ(unsignedField(counted[0], "retry_attempt"), 0u);
  EXPECT_EQ(counted[0].fields.findStringField("batch_type"), "eventingest_batch");
  EXPECT_EQ(counted[0].fields.findStringField("endpoint"), "escv2");
  EXPECT_EQ(counted[1].fields.findInt64Field("status_code"), 200);
  EXPECT_EQ(unsignedField(counted[1], "retry_attempt"), 1u);
  // There is no wait here: by the time the second counter is visible, the slot must already be
  // free.
  EXPECT_EQ(manager_->concurrentRetries(), 0) << "the retried request gave its slot back";
  EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);
}

TEST_F(BatchRetryTest, TheSecondFailureIsNotRetriedWithOneSlotAndItsResultIsHeard) {
  ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  LogCapture log;
  // Every attempt fails. The first failure takes the only slot, and the request still holds it
  // when its retry fails. The second retry is then refused for want of a slot, although the
  // attempts limit of 2 would have allowed it.
  answer(Answer{503});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetrySent})
      << "an HTTP status without a transport error counts as sent";
  EXPECT_TRUE(log.contains("Max concurrent retries reached (1)"));
  // A second retry would come at most 1050 ms after the failure, so a pause of 1200 ms would show
  // a third transfer if one had been scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(sentTo(kLegacyPath).size(), 2u);
  EXPECT_EQ(manager_->concurrentRetries(), 0);
  EXPECT_EQ(counters(kResponseCounter).size(), 2u);
  EXPECT_EQ(results.count(), 1u);
}

TEST_F(BatchRetryTest, TwoSlotsAllowTwoRetriesThenTheAttemptsLimitStops) {
  ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  // With one slot the chain would end after two transfers, as in the test above. The second slot
  // lets it run on until the attempts limit is what stops it.
  ScopedInt slots(DFInt::ZvtTelemetryMaxConcurrentRetriedRequests, 2);
  ScopedInt base(DFInt::ZvtTelemetryBaseRetryTimeMs, 20);
  // Without jitter the delays are exactly 20 and then 40 ms, which keeps the test short.
  ScopedInt range(DFInt::ZvtTelemetryBaseRetryRandomOffsetRangeMs, 0);
  LogCapture log;
  answer(Answer{503});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  // The first transfer plus two retries: attempts 0 and 1 are followed by another, attempt 2 is
  // not.
  EXPECT_EQ(sentTo(kLegacyPath).size(), 3u);
  EXPECT_TRUE(log.contains("Max retry attempts reached (2)"));
  ASSERT_TRUE(eventually([&] { return manager_->concurrentRetries() == 0; }));
}

TEST_F(BatchRetryTest, AConnectFailIsFinalHeardAsTwoAndCountedWithItsErrorCode) {
  ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  // The switch that makes ConnectFail retryable is left at its default, so the error is final even
  // with retries on.
  answer(Answer{0, "", "", HttpError::ConnectFail});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetryFailed});
  ASSERT_TRUE(eventually([&] { return counters(kErrorCounter).size() == 1; }));
  // Copied, not bound to a reference: counters() returns a temporary vector, and a reference to
  // its element would dangle after this statement.
  const testing::Handover counted = counters(kErrorCounter)[0];
  EXPECT_EQ(unsignedField(counted, "error_code"), 3u);
  EXPECT_EQ(unsignedField(counted, "retry_attempt"), 0u);
  // Longer than the longest first back-off of 525 ms, so a retry scheduled by mistake would
  // already have been sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(sentTo(kLegacyPath).size(), 1u);
  // A transport error goes to the error counter only; the two counters do not overlap.
  EXPECT_TRUE(counters(kResponseCounter).empty());
}

TEST_F(BatchRetryTest, WithRetriesOffEveryCompletionIsFinalAndCountedAtAttemptZero) {
  // 503 is a retryable status, so only the retry switch, left at its default here, can explain the
  // single transfer.
  answer(Answer{503});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  ASSERT_TRUE(eventually([&] { return counters(kResponseCounter).size() == 1; }));
  EXPECT_EQ(unsignedField(counters(kResponseCounter)[0], "retry_attempt"), 0u);
  // The send-duration stat goes with it.
  ASSERT_TRUE(eventually([&] {
    for (const testing::Handover& h : testing::RecordingRouter::taken())
      if (h.operation == "stat" && h.name == "zvttelemetry_http_send_duration") return true;
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(sentTo(kLegacyPath).size(), 1u);
  EXPECT_EQ(manager_->getPendingRequestsCount(), 0u);
}

TEST_F(BatchRetryTest, ACompletionDuringShutdownServesProducersAndCountsNothing) {
  ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  LogCapture log;
  answer(Answer{503, "", "", HttpError::OK, 100});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  // Shutdown has to begin before the completion arrives. The log line expected below shows that
  // the completion did meet the shutdown, so the test cannot pass by finishing early.
  manager_->shutdown();
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetrySent});
  EXPECT_TRUE(log.contains("returning early due to shutdown in progress"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(counters(kResponseCounter).empty());
  EXPECT_EQ(sentTo(kLegacyPath).size(), 1u) << "not retried";
}

// A completion that arrives after the manager's last release finds none and
// makes none: the producers are served, nothing is counted or retried.
TEST_F(BatchRetryTest, ACompletionAfterTheManagerIsGoneMakesNoManager) {
  ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  answer(Answer{503, "", "", HttpError::OK, 200});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  // This drops the fixture's handle while the transfer is still under way, so the completion finds
  // its manager destroyed.
  manager_.reset();
  // Looked up through the current handle and not through BatchManager::get(), so that the check
  // itself takes no hold on a manager.
  subsysDetail::SubsystemHandleImpl* handle = BatchManager::getCurrentHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->instancePointer(), nullptr) << "destroyed at its last release";
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetrySent});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(handle->instancePointer(), nullptr);
  EXPECT_TRUE(counters(kResponseCounter).empty());
  EXPECT_EQ(sentTo(kLegacyPath).size(), 1u);
}

// A retry scheduled while the manager lived, firing after it is gone, posts
// nothing and tells its producers 2.
TEST_F(BatchRetryTest, ARetryTimerAfterTheManagerIsGoneServesItsCallbacksWithTwo) {
  ScopedFlag retries(FFlag::ZvtTelemetryEnableHttpRetries, true);
  // With the default jitter of 25 ms the retry fires after 275 to 325 ms, which leaves time to
  // release the manager first.
  ScopedInt base(DFInt::ZvtTelemetryBaseRetryTimeMs, 300);
  answer(Answer{503});
  Results results;
  manager_->reportToEventIngest(legacyRecord(), kSendImmediate, results.callback());
  // A held slot shows that the retry is scheduled. Releasing the manager before this point would
  // test a late completion instead of a late timer.
  ASSERT_TRUE(eventually([&] { return manager_->concurrentRetries() == 1; }));
  manager_.reset();
  ASSERT_TRUE(eventually([&] { return results.count() == 1; }));
  // The first attempt did get an HTTP answer, but the outcome the producers wait for is the
  // retry's, and that was never posted.
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetryFailed});
  EXPECT_EQ(sentTo(kLegacyPath).size(), 1u);
  EXPECT_EQ(BatchManager::getCurrentHandle()->instancePointer(), nullptr);
}

// A retry that cannot be scheduled (shutting down) still ends its
// producers' wait.
TEST_F(BatchRetryTest, ARetryRefusedForShutdownServesItsCallbacksWithTwo) {
  Results results;
  BatchCompletionSignal signal;
  connectCompletion(signal, results.callback());
  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  manager_->shutdown();
  LogCapture log;
  // Called directly, so neither a transfer nor the retry switch plays a part. The signal carries
  // the producers' callbacks and is the only way to reach them.
  manager_->retryRequest(makePendingRequest(request), kTelemetryBatchType, signal);
  EXPECT_TRUE(log.contains("shutting down, not retrying request"));
  // Checked without waiting: the refusal must run the callbacks before retryRequest returns.
  EXPECT_EQ(results.codes(), std::vector<int>{kTelemetryFailed});

  Results second;
  BatchCompletionSignal other;
  connectCompletion(other, second.callback());
  // An empty request pointer must end the same way, with the callback run and nothing read through
  // the pointer. The separate Results keeps this code apart from the first one.
  manager_->retryRequest(PendingRequestPtr(), kTelemetryBatchType, other);
  EXPECT_EQ(second.codes(), std::vector<int>{kTelemetryFailed});
}

}  // namespace
}  // namespace ZVT::Telemetry
