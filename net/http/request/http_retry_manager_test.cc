/*
 * Exercises the retry decision and the retry queue on requests and responses built in memory, with
 * no transfer run. A Sent pairs a request with its completed response; applyRetryPolicy decides
 * and queues, getNextDue shows the wait, and processRetryQueue hands due requests to a resender
 * that records or counts them. Times are mostly passed in by hand, so waits compare as exact
 * numbers. Rule strings and flags are shared by the managers in the process, so tests change them
 * through scoped objects, and a changed dynamic string reaches a manager only through
 * updateOverrides.
 */
#include "net/http/request/http_retry_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/time.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/throttling.h"
#include "net/http/request/requests_test_util.h"

namespace ZVT {
namespace {

using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedFlag;
using FLog::testing::ScopedInt;
using FLog::testing::ScopedString;

constexpr char kApiUrl[] = "https://apis.zorvat.com/shop/items/5";
constexpr char kExternalUrl[] = "https://example.com/shop/items/5";
// Milliseconds, while the manager's clock counts seconds: applyRetryPolicy multiplies the elapsed
// time by 1000 before comparing. A capped wait of 60 s uses 60000 of these 600000.
constexpr int64_t kLongTimeoutMs = 600000;

// A request that carries nothing; the retry decision needs only its fields.
using NullRequest = ::ZVT::Http::testing::BlankRequest;

// A request that tells when it goes.
class WatchedRequest final : public ::ZVT::Http::testing::BlankRequest {
 public:
  // The callback must not be empty: calling an empty std::function throws, and an exception that
  // leaves a destructor ends the program.
  explicit WatchedRequest(std::function<void()> onDestroy) : onDestroy_(std::move(onDestroy)) {}
  // Runs on whichever thread lets go of the last reference, and before onDestroy_ itself is
  // destroyed, so the callback and its captures are still usable.
  ~WatchedRequest() override { onDestroy_(); }

 private:
  std::function<void()> onDestroy_;
};

// A sent request with the response the client gives it, as the worker holds
// them when the transfer has completed.
struct Sent {
  // startedAt becomes firstStartTime, the point from which the response time-out is counted. The
  // retry permission is not touched here, so tests that build a Sent and expect a retry rely on
  // the request allowing retries from the start.
  explicit Sent(const std::string& url, double startedAt, uint32_t number = 1)
      : request(std::make_shared<NullRequest>()),
        response(std::make_shared<HttpResponseImpl>(request.get())) {
    request->setUrl(url);
    request->id = number;
    request->firstStartTime = startedAt;
    // Long enough for every wait here, the capped Retry-After included.
    request->setResponseTimeout(kLongTimeoutMs);
  }
  // The attempt's outcome as the transport leaves it.
  void answer(int32_t status, const std::string& headers = {}, HttpError error = HttpError::OK) {
    // May be called again on the same response for a later attempt: the three fields are replaced,
    // while localAnswer keeps its value.
    response->status = status;
    response->error = error;
    // The header text is one "Name: value" line after another, each ended by CRLF.
    response->headerBlock = ReadOnlySharedBuffer::fromString(std::string(headers));
  }

  // Must stay declared before response: members are initialized in declaration order, and the
  // response is built from request.get().
  std::shared_ptr<NullRequest> request;
  std::shared_ptr<HttpResponseImpl> response;
};

class RetryManagerTest : public ::testing::Test {
 protected:
  // Far enough ahead that the real clock never reaches a due time: only the
  // times the tests pass decide.
  const double now_ = Time::now() + 1.0e6;

  // Without the marker the manager skips the static rules and both flag-gated paths, whatever the
  // flags hold. It stays set for the rest of the process, which is why the test of the state
  // before loading needs a process of its own.
  void SetUp() override { Flag::setFlagsLoaded(); }

  // The request starts at now_, so for a decision made at now_ the elapsed time checked against
  // the time-out equals the wait alone. The running number gives each request its own id.
  std::unique_ptr<Sent> sent(int32_t status, const std::string& headers = {},
                             const std::string& url = kApiUrl) {
    auto s = std::make_unique<Sent>(url, now_, ++counter_);
    s->answer(status, headers);
    return s;
  }
  // The URL is passed separately because the decision uses it twice: for the external check and to
  // pick the override rule.
  bool apply(Sent& s, double at) {
    return manager_.applyRetryPolicy(s.response, s.request->getUrl(), at);
  }
  bool apply(Sent& s) { return apply(s, now_); }
  // The wait of the only queued entry.
  double queuedDelay() const { return manager_.getNextDue() - now_; }

  // Exact waits unless a test turns the jitter on.
  ScopedInt noJitter_{DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, 1};
  // Holds shared references, so a re-sent request stays alive and its address stays unique while a
  // test compares pointers.
  std::vector<std::shared_ptr<HttpRequest>> resent_;
  // The resender just records. A request comes back into the queue only when a test applies the
  // policy to it again.
  HttpRetryManager manager_{
      [this](const std::shared_ptr<HttpRequest>& r) { resent_.push_back(r); }};
  uint32_t counter_ = 0;
};

// --- The decision ------------------------------------------------------------------

struct DecisionCase {
  // The defaults describe a permitted GET to kApiUrl that is refused without being counted, so a
  // row names only what differs from that.
  const char* name;
  int32_t status;
  std::string headers = {};
  bool queued = false;
  double delay = 0;           // when queued
  // Tells two kinds of refusal apart. Checks made before the counter is raised (external, status,
  // permission, policy maximum) leave 0; those made after it (local answer, no usable delay,
  // time-out) leave 1.
  int32_t policyRetries = 0;  // after the decision
  // Matters to the decision only as InvalidRangeResponse with resolveFlag set. Other errors are
  // judged by their status, and the -1 of a failed connection is neither 429 nor 503.
  HttpError error = HttpError::OK;
  const char* url = kApiUrl;
  const char* method = "GET";
  // In the rows below the first field is the status and the second the method; the last three are
  // the strategy, its wait in seconds and the maximum number of retries.
  const char* rules = "";
  bool retryAllowed = true;
  bool externalMark = false;
  bool localAnswer = false;
  bool explicitFlag = false;
  bool resolveFlag = false;
  int64_t timeoutMs = kLongTimeoutMs;
};

// Both headers are needed. The first asks for the retry and is compared with "True" including
// case; the second gives the wait, without which an explicit retry is refused.
const std::string kExplicit3 = "x-upstream-retry: True\r\nRetry-After: 3\r\n";

// The time-out rows pin a strict comparison. The default wait of 2 s gives an elapsed time of 2000
// ms: 2000 < 1500 and 2000 < 2000 are false, so those are refused, while 2000 < 2001 lets the
// retry in. The wait of 1e300 s fails the same comparison without ever being turned into an
// integer.
TEST_F(RetryManagerTest, DecisionTable) {
  // A Retry-After that is not a positive whole number within int32 counts as absent, so those 503
  // rows fall back to the policy's 2 s. On the invalid range path the header is not read at all:
  // its 30 s are ignored and the delay is 0. The "none" rows expect a count of 0, because the
  // maximum refuses them before the counter is raised.
  const DecisionCase cases[] = {
      {.name = "503 waits the exponential default",
       .status = 503,
       .queued = true,
       .delay = 2,
       .policyRetries = 1},
      {.name = "429 waits the exponential default",
       .status = 429,
       .queued = true,
       .delay = 2,
       .policyRetries = 1},
      {.name = "500 is not retried", .status = 500},
      {.name = "500 is not retried even with a rule", .status = 500, .rules = "500::::linear:1:3"},
      {.name = "connect failure", .status = -1, .error = HttpError::ConnectFail},
      {.name = "time-out", .status = -1, .error = HttpError::Timedout},
      {.name = "retries not allowed", .status = 503, .retryAllowed = false},
      {.name = "request marked external", .status = 503, .externalMark = true},
      {.name = "external URL", .status = 503, .url = kExternalUrl},
      {.name = "Retry-After in seconds",
       .status = 503,
       .headers = "Retry-After: 7\r\n",
       .queued = true,
       .delay = 7,
       .policyRetries = 1},
      {.name = "Retry-After capped",
       .status = 503,
       .headers = "Retry-After: 120\r\n",
       .queued = true,
       .delay = 60,
       .policyRetries = 1},
      {.name = "Retry-After 0",
       .status = 503,
       .headers = "Retry-After: 0\r\n",
       .queued = true,
       .delay = 2,
       .policyRetries = 1},
      {.name = "Retry-After negative",
       .status = 503,
       .headers = "Retry-After: -5\r\n",
       .queued = true,
       .delay = 2,
       .policyRetries = 1},
      {.name = "Retry-After a date",
       .status = 503,
       .headers = "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n",
       .queued = true,
       .delay = 2,
       .policyRetries = 1},
      {.name = "Retry-After a fraction",
       .status = 503,
       .headers = "Retry-After: 1.5\r\n",
       .queued = true,
       .delay = 2,
       .policyRetries = 1},
      {.name = "Retry-After beyond int32",
       .status = 503,
       .headers = "Retry-After: 99999999999\r\n",
       .queued = true,
       .delay = 2,
       .policyRetries = 1},
      {.name = "local answer: counted, not retried",
       .status = 503,
       .headers = "Retry-After: 7\r\n",
       .policyRetries = 1,
       .localAnswer = true},
      {.name = "none rule", .status = 429, .rules = "429::::none:-1:-1"},
      {.name = "none strategy whatever its maximum", .status = 503, .rules = "503::::none:-1:2"},
      {.name = "linear rule",
       .status = 503,
       .queued = true,
       .delay = 5,
       .policyRetries = 1,
       .rules = "503::::linear:5:3"},
      {.name = "rule for another method",
       .status = 503,
       .queued = true,
       .delay = 2,
       .policyRetries = 1,
       .rules = "503:POST:::linear:5:3"},
      {.name = "rule for this method",
       .status = 503,
       .queued = true,
       .delay = 5,
       .policyRetries = 1,
       .method = "POST",
       .rules = "503:POST:::linear:5:3"},
      {.name = "policy wait too long for any budget",
       .status = 503,
       .policyRetries = 1,
       .rules = "503::::exponential:1e300:3"},
      {.name = "Retry-After beats the rule",
       .status = 503,
       .headers = "Retry-After: 9\r\n",
       .queued = true,
       .delay = 9,
       .policyRetries = 1,
       .rules = "503::::linear:5:3"},
      {.name = "explicit header, any status",
       .status = 500,
       .headers = kExplicit3,
       .queued = true,
       .delay = 3,
       .policyRetries = 1,
       .explicitFlag = true},
      {.name = "explicit header, the rule's maximum",
       .status = 404,
       .headers = kExplicit3,
       .rules = "404::::none:-1:-1",
       .explicitFlag = true},
      {.name = "explicit header in lower case",
       .status = 500,
       .headers = "x-upstream-retry: true\r\nRetry-After: 3\r\n",
       .explicitFlag = true},
      {.name = "explicit header without Retry-After",
       .status = 500,
       .headers = "x-upstream-retry: True\r\n",
       .policyRetries = 1,
       .explicitFlag = true},
      {.name = "explicit 503 without Retry-After",
       .status = 503,
       .headers = "x-upstream-retry: True\r\n",
       .policyRetries = 1,
       .explicitFlag = true},
      {.name = "explicit header without its flag", .status = 500, .headers = kExplicit3},
      {.name = "explicit header, retries not allowed",
       .status = 500,
       .headers = kExplicit3,
       .retryAllowed = false,
       .explicitFlag = true},
      {.name = "invalid range: at once, retries not asked",
       .status = 200,
       .headers = "Retry-After: 30\r\n",
       .queued = true,
       .delay = 0,
       .policyRetries = 1,
       .error = HttpError::InvalidRangeResponse,
       .retryAllowed = false,
       .resolveFlag = true},
      {.name = "invalid range without its flag",
       .status = 200,
       .error = HttpError::InvalidRangeResponse},
      {.name = "invalid range, external URL",
       .status = 200,
       .error = HttpError::InvalidRangeResponse,
       .url = kExternalUrl,
       .resolveFlag = true},
      {.name = "budget runs out before the retry",
       .status = 503,
       .policyRetries = 1,
       .timeoutMs = 1500},
      {.name = "budget exactly used up", .status = 503, .policyRetries = 1, .timeoutMs = 2000},
      {.name = "budget just enough",
       .status = 503,
       .queued = true,
       .delay = 2,
       .policyRetries = 1,
       .timeoutMs = 2001},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedString rules(DFString::HttpRetryOverridesDsv2, c.rules);
    // Needed in each pass: the manager keeps the rules applied last, so without this call a row
    // would be judged by the rules of an earlier one.
    manager_.updateOverrides();
    const ScopedFlag explicitFlag(DFFlag::HttpRetryOnExplicitHeader, c.explicitFlag);
    const ScopedFlag resolveFlag(DFFlag::HttpClientResolveInvalidRangeResponse, c.resolveFlag);
    // A fresh request for each row, since policyRetries and the X-Retry-Attempt header stay on a
    // request after its decision.
    auto s = std::make_unique<Sent>(c.url, now_, ++counter_);
    s->answer(c.status, c.headers, c.error);
    s->request->setMethod(c.method);
    s->request->setRetry(c.retryAllowed);
    s->request->setExternal(c.externalMark);
    s->request->setResponseTimeout(c.timeoutMs);
    s->response->localAnswer = c.localAnswer;

    EXPECT_EQ(apply(*s), c.queued);
    // Checked for refused rows too, as a refusal may come after the retry was counted.
    EXPECT_EQ(s->request->policyRetries, c.policyRetries);
    EXPECT_EQ(manager_.hasQueuedRetries(), c.queued);
    if (c.queued) {
      EXPECT_DOUBLE_EQ(queuedDelay(), c.delay);
      EXPECT_EQ(s->request->getHeader("X-Retry-Attempt"), "1");
      EXPECT_EQ(s->request->previousStatus, c.status);
      // Fatal on failure, because the next check dereferences the pointer.
      ASSERT_NE(s->request->previousResponse, nullptr);
      EXPECT_EQ(s->request->previousResponse->status, c.status);
      // The moment the wait began, which is the time of the decision and not the due time.
      EXPECT_EQ(s->request->retryWaitTime, now_);
    } else {
      // Holds for refusals after the count as well: the header and the previous response are set
      // only once the time-out check has passed.
      EXPECT_FALSE(s->request->hasHeader("X-Retry-Attempt"));
      EXPECT_EQ(s->request->previousResponse, nullptr);
    }
    // An entry left behind would show in the next row, where hasQueuedRetries and getNextDue look
    // at the whole queue.
    manager_.clear();
  }
}

// Each decision counts one retry; the header carries its number (replaced,
// never added twice) and the policy its wait, until the maximum is used up.
TEST_F(RetryManagerTest, RetriesCountUpToThePolicyMaximum) {
  const ScopedString rules(DFString::HttpRetryOverridesDsv2, "503::::exponential:-1:3");
  manager_.updateOverrides();
  auto s = sent(503);
  // Expected waits for attempts 1 to 3, in seconds. The decisions fall at now_, now_ + 2 and now_
  // + 4 and the last retry at now_ + 8, far inside the time-out, so only the maximum can end the
  // series.
  const double waits[] = {2, 2, 4};
  double at = now_;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(apply(*s, at));
    EXPECT_DOUBLE_EQ(manager_.getNextDue() - at, waits[n - 1]);
    EXPECT_EQ(s->request->getHeader("X-Retry-Attempt"), std::to_string(n));
    // Counts the entries by name, since reading the header's value alone would not reveal a second
    // one.
    EXPECT_EQ(std::count_if(s->request->headers().begin(), s->request->headers().end(),
                            [](const auto& h) { return h.first == "X-Retry-Attempt"; }),
              1);
    // Read before processing, which empties the queue; afterwards getNextDue would return
    // infinity.
    at = manager_.getNextDue();
    manager_.processRetryQueue(at);
    ASSERT_EQ(resent_.size(), static_cast<size_t>(n));
  }
  // The fourth decision meets 3 >= 3 and returns before the increment, so the count stays at 3.
  EXPECT_FALSE(apply(*s, at));
  EXPECT_EQ(s->request->policyRetries, 3);
  EXPECT_FALSE(manager_.hasQueuedRetries());
}

// With no rule in play the fallback policy allows a single retry. The second decision comes 3 s
// after the start, well within the time-out, so it is the maximum that refuses it and the count
// stays at 1.
TEST_F(RetryManagerTest, SecondDecisionWithDefaultsIsRefused) {
  auto s = sent(429);
  ASSERT_TRUE(apply(*s));
  EXPECT_DOUBLE_EQ(queuedDelay(), 2);
  manager_.processRetryQueue(now_ + 2);
  EXPECT_FALSE(apply(*s, now_ + 3));
  EXPECT_EQ(s->request->policyRetries, 1);
}

TEST_F(RetryManagerTest, RetryAfterIsJitteredInWholePercents) {
  // With a maximum of 10 the added share is expected to be a whole percent from 0 to 9.
  const ScopedInt jitter(DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, 10);
  std::set<int> percents;
  for (int i = 0; i < 200; ++i) {
    auto s = sent(503, "Retry-After: 120\r\n");
    ASSERT_TRUE(apply(*s));
    const double delay = queuedDelay();
    // The cap comes first and the jitter second: 120 becomes 60, then at most 60 * 1.09 = 65.4. A
    // jittered wait may therefore exceed the cap.
    ASSERT_GE(delay, 60.0);
    ASSERT_LE(delay, 60.0 * 1.09 + 1e-9);
    const double percent = (delay / 60.0 - 1.0) * 100.0;
    ASSERT_NEAR(percent, std::round(percent), 1e-6);
    percents.insert(static_cast<int>(std::round(percent)));
    // Emptied in each pass, because queuedDelay reads the earliest entry, which could otherwise
    // belong to an earlier pass.
    manager_.clear();
  }
  // Guards against a jitter that is within range but hardly varies: 200 draws must give at least
  // four different percentages.
  EXPECT_GT(percents.size(), 3u);
}

// The jitter flag divides: 0 or a negative value means no jitter, not a
// crash.
TEST_F(RetryManagerTest, JitterFlagOfZeroOrLessAddsNone) {
  for (const int32_t value : {0, -3}) {
    SCOPED_TRACE(value);
    const ScopedInt jitter(DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, value);
    auto s = sent(503, "Retry-After: 7\r\n");
    ASSERT_TRUE(apply(*s));
    EXPECT_DOUBLE_EQ(queuedDelay(), 7);
    manager_.clear();
  }
}

TEST_F(RetryManagerTest, RetryAfterCapFollowsItsFlag) {
  const ScopedInt cap(DFInt::HttpMaxRetryAfterSec, 10);
  // min(30, 10) gives 10, so the header's value yields to the lowered cap.
  auto s = sent(503, "Retry-After: 30\r\n");
  ASSERT_TRUE(apply(*s));
  EXPECT_DOUBLE_EQ(queuedDelay(), 10);
}

// A policy's delay of -1 means no retry; the attempt is counted.
TEST_F(RetryManagerTest, PolicyDelayOfMinusOneIsNoRetry) {
  // The rule's own wait is -1 too, so the linear policy takes its start from this flag and returns
  // -1. The rule's maximum of 2 keeps the earlier maximum check from refusing the request first.
  const ScopedInt start(DFInt::HttpLinearRetryStartingInterval, -1);
  const ScopedString rules(DFString::HttpRetryOverridesDsv2, "503::::linear:-1:2");
  manager_.updateOverrides();
  auto s = sent(503);
  EXPECT_FALSE(apply(*s));
  EXPECT_EQ(s->request->policyRetries, 1);
  EXPECT_FALSE(manager_.hasQueuedRetries());
}

// --- The queue ---------------------------------------------------------------------

TEST_F(RetryManagerTest, RequestsAreResentInDueOrderAndOnlyWhenDue) {
  // Keeps the requests alive to the end of the test, so the raw pointers used as keys in dueOf
  // stay valid and distinct.
  std::vector<std::unique_ptr<Sent>> all;
  std::map<const HttpRequest*, double> dueOf;
  // A fixed seed makes the sequence the same on each run; the unsigned arithmetic wraps by
  // definition.
  uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Waits of 1 to 50 s stay below the 60 s cap. With 200 requests on 50 possible values some due
    // times must be equal.
    const int seconds = 1 + static_cast<int>((seed >> 16) % 50);
    all.push_back(sent(503, "Retry-After: " + std::to_string(seconds) + "\r\n"));
    ASSERT_TRUE(apply(*all.back()));
    dueOf[all.back()->request.get()] = now_ + seconds;
  }
  EXPECT_DOUBLE_EQ(manager_.getNextDue(),
                   std::min_element(dueOf.begin(), dueOf.end(), [](auto& a, auto& b) {
                     return a.second < b.second;
                   })->second);

  size_t seen = 0;
  // The steps are 0, 3.5, 7 and so on up to 52.5, so the last pass lies beyond the longest wait of
  // 50 s and must empty the queue.
  for (double at = now_; at <= now_ + 53; at += 3.5) {
    manager_.processRetryQueue(at);
    for (; seen < resent_.size(); ++seen) {
      const double due = dueOf.at(resent_[seen].get());
      EXPECT_LE(due, at);
      if (seen > 0) {
        // Less or equal, since the heap promises no order among entries due at the same time. The
        // comparison also spans passes, as seen is not reset.
        EXPECT_LE(dueOf.at(resent_[seen - 1].get()), due);
      }
    }
    // Whatever is left is not due yet.
    if (manager_.hasQueuedRetries()) {
      EXPECT_GT(manager_.getNextDue(), at);
      EXPECT_FALSE(manager_.isRetryDue(at));
    }
  }
  EXPECT_FALSE(manager_.hasQueuedRetries());
  // A set of 200 distinct pointers shows that no request was lost on the way.
  EXPECT_EQ(std::set<std::shared_ptr<HttpRequest>>(resent_.begin(), resent_.end()).size(), 200u);
}

TEST_F(RetryManagerTest, DueCheck) {
  // An empty queue has nothing due, however late the time.
  EXPECT_FALSE(manager_.isRetryDue(now_ + 1e9));
  auto s = sent(503, "Retry-After: 5\r\n");
  ASSERT_TRUE(apply(*s));
  EXPECT_FALSE(manager_.isRetryDue(now_ + 4.999));
  // The due time itself counts as due: the comparison is >=.
  EXPECT_TRUE(manager_.isRetryDue(now_ + 5));
  // An abort makes the entry due at once, so that it goes.
  s->request->abortRequested = true;
  EXPECT_TRUE(manager_.isRetryDue(now_));
}

// The caller's pass time may be stale; the clock itself also counts.
TEST_F(RetryManagerTest, DueByTheClockEvenWhenThePassTimeIsEarlier) {
  // The decision is dated 10 s back with a wait of 1 s, so the entry fell due 9 s before the real
  // time. The time 0 passed below cannot satisfy the check, which leaves the manager's own clock
  // reading.
  const double start = Time::now();
  auto s = std::make_unique<Sent>(kApiUrl, start - 10);
  s->answer(503, "Retry-After: 1\r\n");
  ASSERT_TRUE(manager_.applyRetryPolicy(s->response, kApiUrl, start - 10));
  EXPECT_TRUE(manager_.isRetryDue(0));
}

TEST_F(RetryManagerTest, AbortedEntriesAreDroppedNotResent) {
  auto first = sent(503, "Retry-After: 1\r\n");
  auto second = sent(503, "Retry-After: 2\r\n");
  auto third = sent(503, "Retry-After: 10\r\n");
  auto last = sent(503, "Retry-After: 30\r\n");
  for (Sent* s : {first.get(), second.get(), third.get(), last.get()}) ASSERT_TRUE(apply(*s));
  // Set after queueing, the way an abort arrives during the wait; applyRetryPolicy does not look
  // at this mark.
  first->request->abortRequested = true;
  last->request->abortRequested = true;

  // The aborted first goes unsent; the aborted last waits behind one that is
  // not due yet.
  manager_.processRetryQueue(now_ + 2);
  ASSERT_EQ(resent_.size(), 1u);
  EXPECT_EQ(resent_[0], second->request);
  // The front entry is now the third, due at 10 s and not aborted. The abort of the last one goes
  // unnoticed, because only the front is examined.
  EXPECT_FALSE(manager_.isRetryDue(now_ + 2));

  // Once it is at the front it goes, due or not.
  manager_.processRetryQueue(now_ + 10);
  // One pass does both: the third is due at exactly 10 s, and its removal brings the aborted last
  // to the front, where it goes 20 s before its due time.
  ASSERT_EQ(resent_.size(), 2u);
  EXPECT_EQ(resent_[1], third->request);
  EXPECT_FALSE(manager_.hasQueuedRetries());
}

// An abort that comes in after the entry was taken, while earlier requests
// are being re-sent, still keeps the request from going out.
TEST_F(RetryManagerTest, AbortDuringProcessingKeepsTheRequestBack) {
  std::vector<std::shared_ptr<HttpRequest>> resent;
  std::unique_ptr<Sent> second;
  // The lambda refers to second before it is filled, which is fine because it runs only during
  // processRetryQueue.
  HttpRetryManager manager([&](const std::shared_ptr<HttpRequest>& r) {
    resent.push_back(r);
    second->request->abortRequested = true;
  });
  auto first = sent(503, "Retry-After: 1\r\n");
  second = sent(503, "Retry-After: 2\r\n");
  ASSERT_TRUE(manager.applyRetryPolicy(first->response, kApiUrl, now_));
  ASSERT_TRUE(manager.applyRetryPolicy(second->response, kApiUrl, now_));
  // Both entries are due by now_ + 2 and leave the queue together under the lock. The first
  // re-send then marks the second, and the check just before its own re-send must catch that.
  manager.processRetryQueue(now_ + 2);
  EXPECT_EQ(resent, std::vector<std::shared_ptr<HttpRequest>>{first->request});
  EXPECT_FALSE(manager.hasQueuedRetries());
}

TEST_F(RetryManagerTest, EntriesKeepTheirRequestsAlive) {
  // A weak pointer watches the request without keeping it alive, so expired tells when the last
  // owner has gone.
  std::weak_ptr<HttpRequest> request;
  {
    auto s = sent(503);
    ASSERT_TRUE(apply(*s));
    request = s->request;
  }
  // The Sent is gone, so the queue entry's reference is what keeps the request.
  EXPECT_FALSE(request.expired());
  manager_.clear();
  EXPECT_TRUE(request.expired());
  EXPECT_FALSE(manager_.hasQueuedRetries());

  // The manager's end releases them too.
  auto other = std::make_unique<HttpRetryManager>([](const std::shared_ptr<HttpRequest>&) {});
  {
    auto s = sent(503);
    ASSERT_TRUE(other->applyRetryPolicy(s->response, kApiUrl, now_));
    request = s->request;
  }
  EXPECT_FALSE(request.expired());
  // The destructor calls clear, which swaps the entries out and releases them.
  other.reset();
  EXPECT_TRUE(request.expired());
}

// The last reference to a request may go with its entry; the request's end
// (its back end's clean-up) must not run under the queue's lock.
TEST_F(RetryManagerTest, RequestsAreReleasedOutsideTheQueueLock) {
  // Covers both ways an entry is dropped: clear swaps the whole queue out, and processRetryQueue
  // collects aborted requests in a list that outlives its lock.
  for (const bool aborted : {false, true}) {
    SCOPED_TRACE(aborted);
    int destroyed = 0;
    // The request's end asks the manager from another thread, with a bound:
    // were the lock still held, the probe would wait until it is let go.
    std::future<bool> probe;
    bool lockFree = false;
    {
      auto request = std::make_shared<WatchedRequest>([&] {
        // The future is stored outside the callback because one from std::async blocks in its
        // destructor until the task has ended. A local one would wait inside the request's
        // destructor, defeating the 2 s bound.
        probe = std::async(std::launch::async, [&] { return manager_.hasQueuedRetries(); });
        lockFree = probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        ++destroyed;
      });
      request->setUrl(kApiUrl);
      request->firstStartTime = now_;
      request->setResponseTimeout(kLongTimeoutMs);
      auto response = std::make_shared<HttpResponseImpl>(request.get());
      response->status = 503;
      response->error = HttpError::OK;
      ASSERT_TRUE(manager_.applyRetryPolicy(response, kApiUrl, now_));
      request->abortRequested = aborted;
      request->previousResponse.reset();
    }
    // The local references ended with the block, so this shows that the entry still holds the
    // request.
    EXPECT_EQ(destroyed, 0);
    if (aborted) {
      // The default wait of 2 s has not passed at now_, so it is the abort and not the due time
      // that removes the entry.
      manager_.processRetryQueue(now_);  // dropped unsent
    } else {
      manager_.clear();
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(lockFree);
    ASSERT_TRUE(probe.valid());
    // The probe sees an empty queue: the entry has left it before its request is destroyed.
    EXPECT_FALSE(probe.get());
    EXPECT_TRUE(resent_.empty());
  }
}

TEST_F(RetryManagerTest, UnownedRequestIsNotRetried) {
  // A response whose request no shared pointer owns cannot be kept queued.
  NullRequest loose;
  // The request lives on the stack, so locking its weak_from_this gives null and the decision ends
  // there, before status or time-out are looked at.
  loose.setUrl(kApiUrl);
  loose.firstStartTime = now_;
  auto response = std::make_shared<HttpResponse>(&loose);
  response->status = 503;
  response->error = HttpError::OK;
  EXPECT_FALSE(manager_.applyRetryPolicy(response, kApiUrl, now_));
  EXPECT_FALSE(manager_.hasQueuedRetries());
  // A missing response is refused too, before any of its fields is read.
  EXPECT_FALSE(manager_.applyRetryPolicy(nullptr, kApiUrl, now_));
}

// The resender runs without the queue's lock: it may ask the manager again
// (the client's re-send path takes other locks and may queue anew).
TEST_F(RetryManagerTest, ResenderMayUseTheManager) {
  std::vector<bool> queuedDuringResend;
  std::unique_ptr<Sent> s;
  HttpRetryManager manager([&](const std::shared_ptr<HttpRequest>&) {
    // Expected to be false, as the entry was taken out of the queue before the resender was
    // called.
    queuedDuringResend.push_back(manager.hasQueuedRetries());
    s->answer(503);
    // Queues the same request anew from within the pass. The list of due requests is already fixed
    // by then, so the new entry waits for a later pass, and the vector below holds exactly one
    // value.
    manager.applyRetryPolicy(s->response, kApiUrl, now_ + 10);
  });
  const ScopedString rules(DFString::HttpRetryOverridesDsv2, "503::::linear:1:5");
  manager.updateOverrides();
  s = sent(503);
  ASSERT_TRUE(manager.applyRetryPolicy(s->response, kApiUrl, now_));
  manager.processRetryQueue(now_ + 1);
  EXPECT_EQ(queuedDuringResend, std::vector<bool>{false});
  EXPECT_TRUE(manager.hasQueuedRetries());
  // The second decision was made at now_ + 10 and the linear wait is 1 s, hence 11.
  EXPECT_DOUBLE_EQ(manager.getNextDue(), now_ + 11);
  EXPECT_EQ(s->request->policyRetries, 2);
}

// On the real clock, through the forms the client calls.
TEST_F(RetryManagerTest, ShortRetryIsResentOnTheClock) {
  std::atomic<int> resends{0};
  HttpRetryManager manager([&](const std::shared_ptr<HttpRequest>&) { ++resends; });
  // A wait of 0.05 s is short enough for a test to sit out, yet leaves 50 ms for the check that
  // nothing is re-sent early.
  const ScopedString rules(DFString::HttpRetryOverridesDsv2, "503::::linear:0.05:1");
  manager.updateOverrides();
  // Starts at the real time instead of now_, which lies a million seconds ahead.
  auto s = std::make_unique<Sent>(kApiUrl, Time::now());
  s->answer(503);
  ASSERT_TRUE(manager.applyRetryPolicy(s->response, kApiUrl));
  manager.processRetryQueue();
  EXPECT_EQ(resends.load(), 0);  // not due yet

  // Bounds the loop by a steady clock, so a retry that never falls due fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!manager.isRetryDue(Time::now()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(manager.isRetryDue(Time::now()));
  manager.processRetryQueue();
  EXPECT_EQ(resends.load(), 1);
  EXPECT_FALSE(manager.hasQueuedRetries());
}

TEST_F(RetryManagerTest, ConcurrentDecisionsAndProcessing) {
  std::atomic<int> resends{0};
  // Counts with an atomic rather than filling resent_, because the resender runs on the processor
  // thread while other threads are at work.
  HttpRetryManager manager([&](const std::shared_ptr<HttpRequest>&) { ++resends; });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::atomic<bool> done{false};
  std::thread processor([&] {
    while (!done.load()) {
      // A pass time of now_ + 100 lies beyond the longest wait of 30 s, so whatever is queued at
      // that moment is due.
      if (manager.isRetryDue(now_ + 100)) manager.processRetryQueue(now_ + 100);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> deciders;
  std::atomic<int> queued{0};
  for (int t = 0; t < kThreads; ++t) {
    deciders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gone at the end of each round, so the queue entry alone carries the request to the
        // processor thread.
        Sent s(kApiUrl, now_);
        s.answer(503, "Retry-After: " + std::to_string(1 + i % 30) + "\r\n");
        if (manager.applyRetryPolicy(s.response, kApiUrl, now_)) ++queued;
      }
    });
  }
  for (std::thread& t : deciders) t.join();
  // Set only after the deciders have been joined; earlier, the processor could stop while entries
  // were still being added.
  done = true;
  processor.join();
  // Picks up entries queued after the processor's last look at the queue.
  manager.processRetryQueue(now_ + 100);
  EXPECT_EQ(queued.load(), kThreads * kPerThread);
  // 4 threads of 100 requests make 400. A lost entry would lower the sum and a request sent twice
  // would raise it.
  EXPECT_EQ(resends.load(), kThreads * kPerThread);
}

// --- Rule strings ------------------------------------------------------------------

TEST_F(RetryManagerTest, DynamicRulesTakeEffectOnUpdate) {
  const ScopedString rules(DFString::HttpRetryOverridesDsv2, "503::::linear:5:3");
  auto before = sent(503);
  ASSERT_TRUE(apply(*before));
  // Setting the string alone changes nothing for the manager, so the default 2 s still applies
  // until updateOverrides is called.
  EXPECT_DOUBLE_EQ(queuedDelay(), 2);
  manager_.clear();

  manager_.updateOverrides();
  auto after = sent(503);
  ASSERT_TRUE(apply(*after));
  EXPECT_DOUBLE_EQ(queuedDelay(), 5);
}

TEST_F(RetryManagerTest, StaticRulesApplyOnceAtTheFirstDecision) {
  const ScopedString rules(FString::HttpRetryOverridesDsv2Static, "429::::linear:7:1");
  HttpRetryManager manager([](const std::shared_ptr<HttpRequest>&) {});
  auto first = sent(429);
  // The static rules are put in place before the policy is looked up, so this very decision
  // already waits 7 s.
  ASSERT_TRUE(manager.applyRetryPolicy(first->response, kApiUrl, now_));
  EXPECT_DOUBLE_EQ(manager.getNextDue() - now_, 7);
  manager.clear();

  // A changed static string is not applied again.
  FString::HttpRetryOverridesDsv2Static.set("429::::linear:9:1");
  auto second = sent(429);
  ASSERT_TRUE(manager.applyRetryPolicy(second->response, kApiUrl, now_));
  // Still 7 and not 9: the manager marked the static string as applied at its first decision and
  // does not read it again.
  EXPECT_DOUBLE_EQ(manager.getNextDue() - now_, 7);
}

// Dynamic rules applied before the first decision are newer than the static
// ones; that decision must not replace them.
TEST_F(RetryManagerTest, DynamicRulesOutliveTheFirstDecision) {
  const ScopedString staticRules(FString::HttpRetryOverridesDsv2Static, "503::::linear:7:1");
  const ScopedString dynamicRules(DFString::HttpRetryOverridesDsv2, "503::::linear:5:1");
  HttpRetryManager manager([](const std::shared_ptr<HttpRequest>&) {});
  // With the flags loaded this also marks the static rules as applied, so the decision below waits
  // the dynamic 5 s and not the static 7.
  manager.updateOverrides();
  auto s = sent(503);
  ASSERT_TRUE(manager.applyRetryPolicy(s->response, kApiUrl, now_));
  EXPECT_DOUBLE_EQ(manager.getNextDue() - now_, 5);
}

// The flags-loaded marker cannot be cleared, so this runs in a fresh process:
// before the flags are loaded the static rules and the flag-gated paths stay
// off.
TEST(RetryManagerBeforeFlags, StaticRulesAndFlagsWaitForTheFlagsToLoad) {
  // This style runs the binary anew for the child, so the marker set by the other tests' SetUp is
  // not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Checks made in the child cannot report to the parent, so their results are gathered in ok and
  // returned as the exit code. Before loading, the 503 waits the default 2 s despite the static
  // rule, and the range and upstream answers are refused although their flags are on. After
  // loading, the same manager waits 5 s: decisions made earlier must not have used up its one
  // application of the static rules.
  EXPECT_EXIT(
      {
        bool ok = !Flag::areFlagsLoaded();
        FString::HttpRetryOverridesDsv2Static.set("503::::linear:5:1");
        DFFlag::HttpClientResolveInvalidRangeResponse.word = 1;
        DFFlag::HttpRetryOnExplicitHeader.word = 1;
        DFInt::HttpRetryAndLocalThrottleJitterMaxPercent.value = 1;
        HttpRetryManager manager([](const std::shared_ptr<HttpRequest>&) {});
        const double now = Time::now() + 1.0e6;
        Sent plain(kApiUrl, now, 1);
        plain.answer(503);
        ok = ok && manager.applyRetryPolicy(plain.response, kApiUrl, now) &&
             manager.getNextDue() - now == 2;
        manager.clear();
        Sent range(kApiUrl, now, 2);
        range.answer(200, "", HttpError::InvalidRangeResponse);
        ok = ok && !manager.applyRetryPolicy(range.response, kApiUrl, now);
        Sent upstream(kApiUrl, now, 3);
        upstream.answer(500, kExplicit3);
        ok = ok && !manager.applyRetryPolicy(upstream.response, kApiUrl, now);

        Flag::setFlagsLoaded();
        Sent loaded(kApiUrl, now, 4);
        loaded.answer(503);
        ok = ok && manager.applyRetryPolicy(loaded.response, kApiUrl, now) &&
             manager.getNextDue() - now == 5;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Log lines ---------------------------------------------------------------------

TEST_F(RetryManagerTest, LogsTheDecisionAndTheRetry) {
  LogCapture log;
  // The decision writes its "policy applied" line to this channel and its "queued for retry" line
  // to HttpTraceLight, so both are set up.
  const ScopedChannel trace(DFLog::HttpTrace, 6, 6);
  const ScopedChannel light(DFLog::HttpTraceLight, 6, 6);
  auto s = sent(503);
  ASSERT_TRUE(apply(*s));
  // Ends at the space before the pointer, whose text differs from run to run; the checks match the
  // parts on either side of it.
  const std::string id = "HttpRequest(#" + std::to_string(s->request->id) + " ";
  EXPECT_TRUE(log.contains("[DFLog::HttpTrace] " + id));
  EXPECT_TRUE(log.contains(") retry policy applied on errorCode: 503"));
  EXPECT_TRUE(log.contains("[DFLog::HttpTraceLight] " + id));
  // The delay is printed with one decimal, so a wait of 2 appears as 2.0.
  EXPECT_TRUE(log.contains(") queued for retry on errorCode: 503, will be retried after 2.0s"));
  manager_.processRetryQueue(now_ + 2);
  EXPECT_TRUE(log.contains("[DFLog::HttpTrace] " + id));
  EXPECT_TRUE(log.contains(") retrying"));
}

}  // namespace
}  // namespace ZVT
