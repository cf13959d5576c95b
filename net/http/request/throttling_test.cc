/*
 * Exercises the throttling table from outside, through recorded answers, queries, successes and
 * forced entries, and checks the static helpers with tables of cases. Times are plain numbers
 * handed in by the tests, so no test waits for a clock. answer and coverage build the responses
 * that processResponse reads, and the fixture switches jitter off so that window ends can be
 * compared exactly. Tests outside the fixture set the flags they depend on themselves. Log lines
 * and concurrent use have tests of their own near the end.
 */
#include "net/http/request/throttling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/request/requests_test_util.h"

namespace ZVT {
namespace {

using Throttling = BackPressureThrottling;
using Match = BackPressureThrottling::ThrottleMatch;
using FLog::testing::LogCapture;
using FLog::testing::ScopedChannel;
using FLog::testing::ScopedInt;

// The last segment fills the {id} of kItemsPattern, and the host is a platform host, so a match
// also shows the shortened domain key.
constexpr char kItems[] = "https://apis.zorvat.com/shop/items/5";
constexpr char kItemsPattern[] = "/shop/items/{id}";

// A response as the transport leaves it: status and a raw header block.
std::unique_ptr<HttpResponse> answer(int32_t status, const std::string& headers) {
  // Status, error and header block are what the tests need for processResponse, which finds the
  // header values by name in the raw block.
  auto response = std::make_unique<HttpResponse>(nullptr);
  response->status = status;
  response->error = HttpError::OK;
  response->headerBlock = ReadOnlySharedBuffer::fromString(std::string(headers));
  return response;
}

// The values go in unchecked, so a test can pass malformed ones; each header line needs its
// closing CRLF.
std::string coverage(const std::string& pattern, const std::string& retryAfter) {
  return "X-Retry-After-Coverage: " + pattern + "\r\nRetry-After: " + retryAfter + "\r\n";
}

// A request without a transfer, enough to be asked about before it starts.
using IdleRequest = ::ZVT::Http::testing::BlankRequest;

// Windows in these tests are exact unless a test turns the jitter on.
class ThrottlingTest : public ::testing::Test {
 protected:
  // Any random number modulo 1 is 0, so the factor is exactly 1.0 while the jitter formula still
  // runs; a flag of 0 would skip the formula through its early return.
  ScopedInt noJitter_{DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, 1};
  Throttling throttling_;
};

// Follows one entry through its whole life: recorded at 1000 for 30 seconds, it holds requests
// queued up to 1030 until a success removes it.
TEST_F(ThrottlingTest, CoveredAnswerHoldsBackMatchingRequestsUntilSuccess) {
  throttling_.processResponse(kItems, *answer(503, coverage(kItemsPattern, "30")), 1000.0);

  Match match;
  ASSERT_TRUE(throttling_.shouldThrottleLocally(kItems, match, 1010.0));
  EXPECT_EQ(match.status, 503);
  EXPECT_EQ(match.endpoint, kItemsPattern);
  EXPECT_EQ(match.source, "DirectHeader");
  EXPECT_EQ(match.domain, "apis");  // the service label of a platform host
  EXPECT_FALSE(match.passThrough);
  // Item 77 fills the same placeholder as item 5, so one answer covers every item of that host.
  EXPECT_EQ(throttling_.getThrottledUntil("https://apis.zorvat.com/shop/items/77"), 1030.0);

  // The local answer the client completes the request with.
  HttpResponse local(nullptr);
  // Text put in beforehand shows that the throttled message is appended after a comma and does not
  // replace earlier details.
  local.appendError("earlier");
  Throttling::fillLocalAnswer(match, local);
  EXPECT_EQ(local.error, HttpError::OK);
  EXPECT_EQ(local.status, 503);
  EXPECT_EQ(local.reasonPhrase, "Service Unavailable");
  EXPECT_TRUE(local.localAnswer);
  EXPECT_EQ(local.errorDetails,
            "earlier, Locally throttled :^) matched endpoint: /shop/items/{id}, endpoint source: "
            "DirectHeader");

  // Other paths and hosts go out; a request queued after the window too.
  Match other;
  // The path lacks the segment for {id}, and the placeholder follows a literal segment, so the
  // missing segment is not forgiven.
  EXPECT_FALSE(
      throttling_.shouldThrottleLocally("https://apis.zorvat.com/shop/items", other, 1010));
  // One segment more than the pattern has is no match either.
  EXPECT_FALSE(
      throttling_.shouldThrottleLocally("https://apis.zorvat.com/shop/items/5/x", other, 1010));
  // Entries belong to the full host: another service of the same platform domain is not held back.
  EXPECT_FALSE(
      throttling_.shouldThrottleLocally("https://web.zorvat.com/shop/items/5", other, 1010));
  // The entry still matches here; only the queued time, one second past 1030, lets the request go.
  EXPECT_FALSE(throttling_.shouldThrottleLocally(kItems, other, 1031.0));

  // A success for any matching URL lifts it at once.
  throttling_.onRequestSucceeded("https://apis.zorvat.com/shop/items/77?x=1");
  Match after;
  EXPECT_FALSE(throttling_.shouldThrottleLocally(kItems, after, 1010.0));
  // With no entry left, decide returns before it writes status or source, and the initial values
  // of the fresh Match remain.
  EXPECT_EQ(after.status, -1);
  EXPECT_EQ(after.source, "Unknown");
  EXPECT_EQ(throttling_.getThrottledUntil(kItems), 0);
}

TEST_F(ThrottlingTest, WindowEndIsInclusiveAndEarlierQueuedRequestsFailToo) {
  // 2.5 has an exact binary form, so the sum 102.5 can be compared without a tolerance.
  throttling_.processResponse(kItems, *answer(429, coverage(kItemsPattern, "2.5")), 100.0);
  const double until = 102.5;
  ASSERT_EQ(throttling_.getThrottledUntil(kItems), until);
  struct Case {
    double queued;
    bool throttled;
  };
  // nextafter gives the smallest double above the end, which pins the comparison down to a single
  // step: equal is held, the next value is not.
  const Case cases[] = {
      {0.0, true},  // queued before the answer came: it still waits its turn behind it
      {100.0, true}, {until, true}, {std::nextafter(until, 1e9), false}, {until + 1, false},
  };
  for (const Case& c : cases) {
    // A fresh Match for each row keeps the pattern of an earlier row from satisfying the check
    // below.
    Match match;
    EXPECT_EQ(throttling_.shouldThrottleLocally(kItems, match, c.queued), c.throttled) << c.queued;
    // An entry matched either way: its pattern is named.
    EXPECT_EQ(match.endpoint, kItemsPattern);
  }
}

TEST_F(ThrottlingTest, HeaderValuesTable) {
  // Each row holds the raw header values, the request path and the expected window. They go
  // straight to readBackoffHeaders, so nothing has trimmed them and no status is involved.
  struct Case {
    const char* coverage;
    const char* generate;
    const char* retryAfter;
    const char* path;
    bool records;
    const char* endpoint;
    const char* source;
    double seconds;
  };
  // Rows that record come first. They show the order of the rules: a coverage text wins, a
  // generation header equal to 1 comes second, and the number is then read and capped, as 600 is
  // to 60.
  const Case cases[] = {
      {"/shop/items/{id}", "", "30", "/shop/items/5", true, "/shop/items/{id}", "DirectHeader", 30},
      {"/shop/items/{id}", "", "1.5", "/x", true, "/shop/items/{id}", "DirectHeader", 1.5},
      {"/a", "", "600", "/a", true, "/a", "DirectHeader", 60},  // capped
      {"/a", "", " 7", "/a", true, "/a", "DirectHeader", 7},
      {"/a", "", "7 seconds", "/a", true, "/a", "DirectHeader", 7},  // its leading number
      {"/a", "", "0x1E", "/a", true, "/a", "DirectHeader", 30},
      {"/a", "", "5, 6", "/a", true, "/a", "DirectHeader", 5},
      // A list is one pattern as written: it covers neither of its parts.
      {"/a/{id}, /b", "", "5", "/a/1", true, "/a/{id}, /b", "DirectHeader", 5},
      // The coverage header wins over the generation header.
      {"/a", "1", "5", "/shop/users/42/cart", true, "/a", "DirectHeader", 5},
      {"", "1", "5", "/shop/users/42/cart", true, "/shop/users/{}/cart", "LocalGen", 5},
      {"", " 1", "5", "/shop/users/42", true, "/shop/users/{}", "LocalGen", 5},
      {"", "01", "5", "/42", true, "/{}", "LocalGen", 5},
      {"", "1", "5", "", true, "/", "LocalGen", 5},
      // Nothing is recorded for these.
      {"", "2", "5", "/a", false, "", "", 0},
      {"", "1.0", "5", "/a", false, "", "", 0},
      {"", "true", "5", "/a", false, "", "", 0},
      {"", "1x", "5", "/a", false, "", "", 0},
      {"", "", "5", "/a", false, "", "", 0},
      {"/a", "", "", "/a", false, "", "", 0},
      {"/a", "", "0", "/a", false, "", "", 0},
      {"/a", "", "-5", "/a", false, "", "", 0},
      {"/a", "", "Wed, 21 Oct 2015 07:28:00 GMT", "/a", false, "", "", 0},
      {"/a", "", "soon", "/a", false, "", "", 0},
      {"/a", "", "nan", "/a", false, "", "", 0},
      {"/a", "", "1e400", "/a", false, "", "", 0},   // beyond a double
      {"/a", "", "1e-320", "/a", false, "", "", 0},  // below a normal double
      {"/a", "", "inf", "/a", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.coverage) + " | " + c.generate + " | " + c.retryAfter);
    // A new output for each row, since a refused value can leave endpoint and source filled from
    // the coverage header.
    Throttling::RequestedBackoff out;
    ASSERT_EQ(Throttling::readBackoffHeaders(c.path, c.coverage, c.generate, c.retryAfter, out),
              c.records);
    // On false the output has no defined meaning, so only the result is checked.
    if (!c.records) continue;
    EXPECT_EQ(out.endpoint, c.endpoint);
    EXPECT_EQ(out.source, c.source);
    // Seconds are taken before jitter and can therefore be compared exactly.
    EXPECT_EQ(out.seconds, c.seconds);
  }
}

TEST_F(ThrottlingTest, ResponsesThatRecordAWindow) {
  struct Case {
    int32_t status;
    std::string headers;
    bool records;
  };
  // Statuses 399, 400, 599 and 600 mark both ends of the accepted range. The other rows keep 503
  // and vary the header block: letter case, blanks, and a missing or empty field.
  const Case cases[] = {
      {503, coverage("/a", "5"), true},
      {400, coverage("/a", "5"), true},
      {599, coverage("/a", "5"), true},
      {399, coverage("/a", "5"), false},
      {600, coverage("/a", "5"), false},
      {200, coverage("/a", "5"), false},
      {503, "x-retry-after-coverage: /a\r\nretry-after: 5\r\n", true},    // names ignore case
      {503, "X-Retry-After-Coverage: /a  \r\nRetry-After: 5\r\n", true},  // blanks around
      {503, "X-Retry-After-Coverage: /a\r\n", false},
      {503, "Retry-After: 5\r\n", false},
      {503, "x-zorvat-gen-retry-after-coverage: 1\r\nRetry-After: 5\r\n", true},
      {503, "X-Retry-After-Coverage:\r\nRetry-After: 5\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.headers);
    // Each row gets its own table; a window left by an earlier row would make a later one look
    // recorded.
    Throttling throttling;
    // The path "/a" has no digits, so the pattern generated from it is "/a" again and the
    // generation row can share the expected end.
    throttling.processResponse("https://h.example/a", *answer(c.status, c.headers), 10.0);
    // An answer at 10 with 5 seconds ends at 15, and 0 is what the query returns when no entry
    // exists.
    EXPECT_EQ(throttling.getThrottledUntil("https://h.example/a"), c.records ? 15.0 : 0.0);
  }

  // Of two coverage headers the first counts.
  Throttling twice;
  twice.processResponse(
      "https://h.example/a",
      *answer(503,
              "X-Retry-After-Coverage: /a\r\nX-Retry-After-Coverage: /b\r\nRetry-After: 5\r\n"),
      10.0);
  // The exact query tells the two keys apart: only "/a" was stored, so "/b" gives 0.
  EXPECT_EQ(twice.getThrottledUntilExact("https://h.example/a"), 15.0);
  EXPECT_EQ(twice.getThrottledUntilExact("https://h.example/b"), 0.0);
}

TEST_F(ThrottlingTest, GeneratedPatternCoversSiblingsOfThePath) {
  // The segment "42" consists of digits only and becomes "{}", while "shop", "users" and "cart"
  // stay as they are.
  throttling_.processResponse(
      "https://apis.zorvat.com/shop/users/42/cart",
      *answer(429, "x-zorvat-gen-retry-after-coverage: 1\r\nRetry-After: 10\r\n"), 50.0);
  Match match;
  // User 7 was not in the answered URL, yet the derived pattern covers it.
  ASSERT_TRUE(
      throttling_.shouldThrottleLocally("https://apis.zorvat.com/shop/users/7/cart", match, 55));
  EXPECT_EQ(match.endpoint, "/shop/users/{}/cart");
  EXPECT_EQ(match.source, "LocalGen");
  EXPECT_EQ(match.status, 429);
  // The literal path with "{}" is the stored key itself, so the exact query finds it: 50 plus 10
  // is 60.
  EXPECT_EQ(throttling_.getThrottledUntilExact("https://apis.zorvat.com/shop/users/{}/cart"), 60.0);
}

TEST(ThrottlingJitter, AddsUpToTheFlagPercentAndNothingWhenItIsNotPositive) {
  struct Case {
    int32_t percent;
    double seconds;
    uint32_t random;
    double expected;
  };
  // The added percentage is random modulo percent. With 10, a random 9 gives 30 x 1.09 = 32.7, 10
  // wraps round to 0, and 4294967295 leaves 5, hence 31.5. In the last row 4000000000 leaves
  // 1852516353, which makes a factor of 18525164.53. Percentages or seconds of 0 or less return
  // the seconds unchanged.
  const Case cases[] = {
      {10, 30, 0, 30},
      {10, 30, 9, 32.7},
      {10, 30, 10, 30},
      {10, 30, 4294967295u, 31.5},
      {1, 30, 12345, 30},
      {0, 30, 12345, 30},
      {-5, 30, 12345, 30},
      {10, 0, 9, 0},
      {10, -3, 9, -3},
      {100, 2, 99, 3.98},
      {INT32_MAX, 1, 4000000000u, 18525164.53},
  };
  for (const Case& c : cases) {
    ScopedInt percent(DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, c.percent);
    // The factor is a rounded decimal fraction, so the comparison allows a few units in the last
    // place.
    EXPECT_DOUBLE_EQ(Throttling::applyJitter(c.seconds, c.random), c.expected)
        << c.percent << " " << c.random;
  }
}

TEST(ThrottlingJitter, RecordedWindowStaysInsideTheJitterBound) {
  // The default jitter: a window of 30 s lasts 30 to 32.7 s; a zero flag
  // (which a divisor would not survive) gives exactly 30 s.
  for (int i = 0; i < 200; ++i) {
    // The random number comes from a global source that the test does not control, so many fresh
    // windows are checked against bounds rather than one against a value.
    Throttling throttling;
    throttling.processResponse(kItems, *answer(503, coverage(kItemsPattern, "30")), 0.0);
    const double until = throttling.getThrottledUntil(kItems);
    ASSERT_GE(until, 30.0);
    // The small allowance covers rounding in 30 x 1.09.
    ASSERT_LE(until, 32.7 + 1e-9);
  }
  // Both values take the early return in applyJitter. The requested 600 seconds are cut to the
  // default cap, so the end is exactly 60.
  for (int32_t percent : {0, -1}) {
    ScopedInt flag(DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, percent);
    Throttling throttling;
    throttling.processResponse(kItems, *answer(503, coverage(kItemsPattern, "600")), 0.0);
    EXPECT_EQ(throttling.getThrottledUntil(kItems), 60.0);
  }
  // The cap is the flag's, read at each answer.
  ScopedInt cap(DFInt::HttpMaxRetryAfterSec, 5);
  // Jitter is switched off again here because the end must equal the lowered cap exactly.
  ScopedInt flag(DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, 1);
  Throttling throttling;
  throttling.processResponse(kItems, *answer(503, coverage(kItemsPattern, "600")), 0.0);
  // 600 is cut to the cap of 5, and the answer came at 0, so the window ends at 5.
  EXPECT_EQ(throttling.getThrottledUntil(kItems), 5.0);
}

TEST(ThrottlingEntry, UpdateCountsAnswersOfTheSameStatusInARow) {
  // A default entry has status 0 and count 0, the state in which operator[] creates one for a
  // first answer.
  Throttling::ThrottleEntry entry;
  Throttling::updateEntry(entry, 503, 10, 5);
  EXPECT_EQ(entry.consecutiveCount, 1);
  EXPECT_EQ(entry.throttledUntil, 15);
  // The end is the new base plus the delay, 20 + 5, regardless of the old end of 15.
  Throttling::updateEntry(entry, 503, 20, 5);
  EXPECT_EQ(entry.consecutiveCount, 2);
  EXPECT_EQ(entry.throttledUntil, 25);
  // The change from 503 to 429 breaks the row, so the count falls from 2 back to 1.
  Throttling::updateEntry(entry, 429, 30, 1);
  EXPECT_EQ(entry.consecutiveCount, 1);
  EXPECT_EQ(entry.status, 429);
  // Set by hand, since no method of the class sets the flag.
  entry.passThrough = true;
  // The status is the same as before, so only the pass-through flag can explain a count of 1;
  // without it the count would be 2.
  Throttling::updateEntry(entry, 429, 40, 1);
  EXPECT_EQ(entry.consecutiveCount, 1);  // pass-through starts the count again
  EXPECT_FALSE(entry.passThrough);
}

TEST_F(ThrottlingTest, RenewedWindowReplacesTheOldOne) {
  // The first window would last until 30 and the second, recorded at 10, ends at 12. The shorter
  // one has to win because it is the later one.
  throttling_.processResponse(kItems, *answer(503, coverage(kItemsPattern, "30")), 0.0);
  throttling_.processResponse(kItems, *answer(429, coverage(kItemsPattern, "2")), 10.0);
  Match match;
  // 12 is the very end of the new window and is still held.
  EXPECT_TRUE(throttling_.shouldThrottleLocally(kItems, match, 12.0));
  EXPECT_EQ(match.status, 429);
  Match later;
  // 13 lies inside the old window but after the new one, so letting it go proves that the old end
  // is gone.
  EXPECT_FALSE(throttling_.shouldThrottleLocally(kItems, later, 13.0));
}

TEST_F(ThrottlingTest, ForcedEntryThrottlesUntilRemoved) {
  // Declared before the table because its listener writes into this vector by reference.
  std::vector<std::string> reports;
  Throttling throttling([&](const Throttling::BackoffReport& r) {
    // The report's views last only for the call, so every text is copied into one string that can
    // be compared later.
    reports.push_back(std::string(r.domain) + "|" + std::string(r.path) + "|" +
                      std::to_string(r.status) + "|" + std::to_string(r.seconds) + "|" +
                      std::string(r.endpoint) + "|" + std::string(r.kind) + "|" +
                      std::string(r.source));
  });
  // The domain is the full host, the form under which a query looks entries up.
  throttling.forcePermanentAdd("apis.zorvat.com", "/shop/{}", 403);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "apis.zorvat.com|/shop/{}|403|-1.000000|/shop/{}|Permanent|Forced");

  // The last value equals the window's end. Because the end is inclusive, even that request is
  // held.
  for (double queued : {0.0, 1e12, Throttling::kPermanent}) {
    Match match;
    ASSERT_TRUE(throttling.shouldThrottleLocally("https://apis.zorvat.com/shop/9", match, queued));
    EXPECT_EQ(match.status, 403);
    EXPECT_EQ(match.source, "Forced");
  }
  EXPECT_EQ(throttling.getThrottledUntil("https://apis.zorvat.com/shop/9"), Throttling::kPermanent);
  // The entry is stored under "/shop/{}", so the exact query for "/shop/9" finds nothing although
  // the pattern matches it.
  EXPECT_EQ(throttling.getThrottledUntilExact("https://apis.zorvat.com/shop/9"), 0);

  // A remove must name the entry exactly.
  throttling.forcePermanentRemove("apis.zorvat.com", "/shop/9");
  // "apis" is only the domain key that a match reports, not a key of the table, so this call
  // removes nothing.
  throttling.forcePermanentRemove("apis", "/shop/{}");
  Match still;
  EXPECT_TRUE(throttling.shouldThrottleLocally("https://apis.zorvat.com/shop/9", still, 5));
  throttling.forcePermanentRemove("apis.zorvat.com", "/shop/{}");
  Match gone;
  EXPECT_FALSE(throttling.shouldThrottleLocally("https://apis.zorvat.com/shop/9", gone, 5));

  // A success lifts a forced entry as well; an answer's window is reported
  // with its jittered seconds.
  throttling.forcePermanentAdd("apis.zorvat.com", "/shop/{}", 403);
  // The removal goes by pattern match, and "/shop/1" lifts the entry that also covers "/shop/9".
  throttling.onRequestSucceeded("https://apis.zorvat.com/shop/1");
  Match lifted;
  EXPECT_FALSE(throttling.shouldThrottleLocally("https://apis.zorvat.com/shop/9", lifted, 5));
  throttling.processResponse("https://apis.zorvat.com/shop/1",
                             *answer(503, coverage("/shop/{}", "4")), 0);
  // Two forced entries and one answer make three reports; removals and successes make none.
  ASSERT_EQ(reports.size(), 3u);
  // The fixture's flag keeps the seconds at exactly 4, even though this test uses a table of its
  // own.
  EXPECT_EQ(reports[2], "apis.zorvat.com|/shop/1|503|4.000000|/shop/{}|FixedBackoff|DirectHeader");
}

TEST_F(ThrottlingTest, FirstMatchingPatternOfTheHostWins) {
  throttling_.processResponse("https://h.example/shop/x", *answer(503, coverage("/shop/{a}", "9")),
                              0);
  // Both patterns match the same paths, but the table keys them by text, so they become two
  // entries instead of one renewed window.
  throttling_.processResponse("https://h.example/shop/x", *answer(429, coverage("/shop/{b}", "9")),
                              0);
  Match first;
  // Which pattern answers depends on the table's iteration order, and this test relies on "{a}"
  // coming before "{b}".
  ASSERT_TRUE(throttling_.shouldThrottleLocally("https://h.example/shop/y", first, 1));
  EXPECT_EQ(first.endpoint, "/shop/{a}");
  EXPECT_EQ(first.domain, "h.example");  // not a platform host: the host itself
  // One success takes one entry; the next pattern then answers.
  throttling_.onRequestSucceeded("https://h.example/shop/y");
  Match second;
  ASSERT_TRUE(throttling_.shouldThrottleLocally("https://h.example/shop/y", second, 1));
  EXPECT_EQ(second.endpoint, "/shop/{b}");
  EXPECT_EQ(second.status, 429);
}

TEST_F(ThrottlingTest, ExactQueryFindsOnlyLiteralPaths) {
  throttling_.processResponse("https://h.example/shop/cart",
                              *answer(503, coverage("/shop/cart", "9")), 0);
  throttling_.processResponse(kItems, *answer(503, coverage(kItemsPattern, "9")), 0);
  EXPECT_EQ(throttling_.getThrottledUntilExact("https://h.example/shop/cart"), 9);
  // As a key, "/shop/cart/" is a different text from "/shop/cart", so the exact query fails where
  // the matching one below ignores the trailing slash.
  EXPECT_EQ(throttling_.getThrottledUntilExact("https://h.example/shop/cart/"), 0);
  EXPECT_EQ(throttling_.getThrottledUntil("https://h.example/shop/cart/"), 9);
  // The stored key holds "{id}", not the "5" of the URL.
  EXPECT_EQ(throttling_.getThrottledUntilExact(kItems), 0);
  // This host has no table at all; the query returns 0 at its first lookup.
  EXPECT_EQ(throttling_.getThrottledUntilExact("https://other.example/shop/cart"), 0);
}

TEST(ThrottlingSuccess, OnlyFinishedTwoHundredsLiftAnEntry) {
  struct Case {
    int32_t status;
    HttpError error;
    bool lifts;
  };
  // 199, 200, 299 and 300 mark the ends of the range, and 202 is the exception within it. The last
  // row has a good status with a failed transfer, which must not lift anything.
  const Case cases[] = {
      {200, HttpError::OK, true},           {204, HttpError::OK, true},
      {299, HttpError::OK, true},           {202, HttpError::OK, false},
      {304, HttpError::OK, false},          {199, HttpError::OK, false},
      {300, HttpError::OK, false},          {503, HttpError::OK, false},
      {200, HttpError::ConnectFail, false},
  };
  for (const Case& c : cases) {
    HttpResponse response(nullptr);
    response.status = c.status;
    response.error = c.error;
    EXPECT_EQ(Throttling::liftsThrottling(response), c.lifts) << c.status;
  }
}

TEST(ThrottlingDomainKey, PlatformHostsGiveTheirServiceLabel) {
  // No base URL is configured in the tests: the production domain is the
  // suffix looked for.
  struct Case {
    const char* host;
    bool platform;
    const char* key;
  };
  // Everything before the domain is kept, so "a.b.zorvat.com" gives "a.b". The bare "zorvat.com"
  // stays whole, as does the platform-looking host whose flag is false: the caller's flag decides,
  // not the text.
  const Case cases[] = {
      {"apis.zorvat.com", true, "apis"},  {"a.b.zorvat.com", true, "a.b"},
      {"zorvat.com", true, "zorvat.com"}, {"apis.zorvat.com", false, "apis.zorvat.com"},
      {"h.example", false, "h.example"},  {"", true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Throttling::getDomainKey(c.host, c.platform), c.key) << c.host;
}

TEST_F(ThrottlingTest, RequestsAreAskedByTheirCurrentUrlAndNeverWhenExternal) {
  // The window ends at 130, which the queued times 110 and 131 lie on either side of.
  throttling_.processResponse(kItems, *answer(503, coverage(kItemsPattern, "30")), 100);

  IdleRequest request;
  request.setUrl(kItems);
  request.lastQueuedTime = 110;
  Match own;
  EXPECT_TRUE(throttling_.shouldThrottleLocally(request, own));  // no current URL yet
  // The redirect target is under "/shop/users", which the pattern does not cover. If the request's
  // own URL were still asked about, this would be held back.
  request.setRedirectUrl("https://apis.zorvat.com/shop/users/1");
  Match redirected;
  EXPECT_FALSE(throttling_.shouldThrottleLocally(request, redirected));
  // Once the redirect is dropped, the items URL counts again and the request is held as at first.
  request.resetCurrentUrl();
  Match current;
  EXPECT_TRUE(throttling_.shouldThrottleLocally(request, current));
  request.lastQueuedTime = 131;
  Match late;
  EXPECT_FALSE(throttling_.shouldThrottleLocally(request, late));

  // Back inside the window, so that only the external mark can account for the refusal to
  // throttle.
  request.lastQueuedTime = 110;
  request.setExternal(true);
  Match external;
  EXPECT_FALSE(throttling_.shouldThrottleLocally(request, external));
  EXPECT_TRUE(external.endpoint.empty());  // not even looked up
}

TEST_F(ThrottlingTest, LogLinesShowUrlsInTheirLogForm) {
  LogCapture log;
  // Both channels have to be switched on, because the log arguments are not even built while they
  // are off.
  const ScopedChannel light(DFLog::HttpTraceLight, 6, 4);
  const ScopedChannel own(DFLog::BackPressureThrottling, 6, 4);
  // The query carries a value that must not show up in any line; the last loop searches for it.
  const std::string secretUrl = "https://apis.zorvat.com/shop/items/5?token=s3cr3t&id=1";

  // The logged end is 130: the answer came at 100 and asked for 30 seconds.
  throttling_.processResponse(secretUrl, *answer(503, coverage(kItemsPattern, "30")), 100);
  EXPECT_TRUE(
      log.contains("[DFLog::HttpTraceLight] Fixed backoff processing: Endpoint: "
                   "/shop/items/{id},  Retry Time from header: 30.000000, Retry Time set: "
                   "130.000000"));
  Match match;
  ASSERT_TRUE(throttling_.shouldThrottleLocally(secretUrl, match, 110));
  EXPECT_TRUE(
      log.contains("[DFLog::HttpTraceLight] Request with url "
                   "https://apis.zorvat.com/shop/items/5?token=<redacted>&id=<redacted> "
                   "will be throttled locally. Endpoint that matched /shop/items/{id} "
                   "requestStartTime 110.000000"));
  Match late;
  // Queued after 130, so the line about not throttling is written, and it still names the entry
  // that matched.
  ASSERT_FALSE(throttling_.shouldThrottleLocally(secretUrl, late, 200));
  EXPECT_TRUE(
      log.contains("[DFLog::BackPressureThrottling] Request with url "
                   "https://apis.zorvat.com/shop/items/5?token=<redacted>&id=<redacted> "
                   "will be NOT throttled locally. Endpoint /shop/items/{id} entry is "
                   "found. RequestStartTime 200.000000 "));

  // A request logs its own log form: with a full log URL the query stays,
  // never a user part.
  IdleRequest request;
  request.setLogFullUrl();
  request.setUrl("https://user:pw@apis.zorvat.com/shop/items/5?id=1");
  request.lastQueuedTime = 110;
  Match asked;
  // The result does not matter here; the call is made for the log line it writes.
  throttling_.shouldThrottleLocally(request, asked);
  EXPECT_TRUE(
      log.contains("Request with url https://<redacted>@apis.zorvat.com/shop/items/5?id=1 "));

  throttling_.onRequestSucceeded(secretUrl);
  EXPECT_TRUE(
      log.contains("[DFLog::BackPressureThrottling] Successful request url "
                   "https://apis.zorvat.com/shop/items/5?token=<redacted>&id=<redacted>. "
                   "Removing entry for endpoint /shop/items/{id} from throttling table"));
  // No request has to match this entry, so a short made-up host is enough to produce the two log
  // lines.
  throttling_.forcePermanentAdd("apis", "/a", 403);
  throttling_.forcePermanentRemove("apis", "/a");
  EXPECT_TRUE(log.contains(
      "[DFLog::HttpTraceLight] Throttling: Forced Permanent Add - Domain: apis, Endpoint: /a"));
  EXPECT_TRUE(log.contains(
      "[DFLog::HttpTraceLight] Throttling: Forced Permanent Remove - Domain: apis, Endpoint: /a"));
  // The checks above show that the redacted forms are present. This loop adds that the raw token
  // and password appear in no captured line, whichever call wrote it.
  for (const std::string& line : log.all()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
  }
}

TEST(ThrottlingBackoff, ExponentialWithBoundedOffset) {
  for (int i = 0; i < 200; ++i) {
    // 2^(3-1) x 2 is 8, and 20 percent of that is 1.6, hence the bounds 6.4 and 9.6. The offset is
    // random, so the range is checked over many draws.
    const double value = Throttling::computeBackoff(3, 1, 2.0, 100.0);
    ASSERT_GE(value, 6.4);
    ASSERT_LE(value, 9.6);
  }
  // One attempt below the threshold gives no wait at all, without drawing an offset.
  EXPECT_EQ(Throttling::computeBackoff(0, 1, 2.0, 100.0), 0);
  // Even the lowest draw, 1024 less 20 percent, is about 819 and far above the cap, so the result
  // is exact despite the random offset.
  EXPECT_EQ(Throttling::computeBackoff(10, 1, 2.0, 100.0), 100);  // 1024 +- 20 %: the cap
  {
    // Without an offset the powers themselves can be compared exactly.
    ScopedInt offset(DFInt::ThrottlingBaseOffsetPercentage, 0);
    // At the threshold the exponent is 0, so the first wait is the base itself.
    EXPECT_EQ(Throttling::computeBackoff(1, 1, 2.0, 100.0), 2.0);
    // Exponent 31 is the first that goes through ldexp; shifted as an int32 it would come out
    // negative.
    EXPECT_EQ(Throttling::computeBackoff(31, 0, 1.0, 1e300), 2147483648.0);
    EXPECT_EQ(Throttling::computeBackoff(61, 1, 1.0, 1e300), std::ldexp(1.0, 60));
  }
  // Powers an int32 cannot hold stay positive and meet the cap.
  EXPECT_EQ(Throttling::computeBackoff(40, 1, 1.0, 100.0), 100);
  // The difference is 4294967295, which overflows an int32 and has to be computed in 64 bits. The
  // product is infinite and the cap is returned.
  EXPECT_EQ(Throttling::computeBackoff(INT32_MAX, INT32_MIN, 1.0, 100.0), 100);
  // A huge base together with a huge exponent also ends at infinity, and the result is still the
  // cap, not NaN.
  EXPECT_EQ(Throttling::computeBackoff(INT32_MAX, 0, 1e300, 5.0), 5.0);
}

TEST(ThrottlingThreads, ConcurrentAnswersQueriesAndSuccessesKeepTheTableWhole) {
  // With jitter off every recorded window ends at exactly 9, so a query queued at 1 is inside any
  // window it meets.
  ScopedInt noJitter(DFInt::HttpRetryAndLocalThrottleJitterMaxPercent, 1);
  Throttling throttling;
  // Worker threads only raise this flag, and the verdict is given once on the main thread. It is
  // atomic because several of them may write it at the same time.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the
    // shared objects are captured by reference and outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Three hosts and seven paths make the threads meet on the same entries again and again.
        const std::string url =
            "https://h" + std::to_string(i % 3) + ".example/shop/" + std::to_string(i % 7);
        // Adding t shifts the choice, so at the same i the four threads perform the four different
        // operations.
        switch ((i + t) % 4) {
          case 0:
            throttling.processResponse(url, *answer(503, coverage("/shop/{}", "9")), 0);
            break;
          case 1: {
            // An unthrottled request is fine at any moment, as another thread may just have
            // removed the entry. A throttled one must carry status, pattern and source from one
            // and the same entry, which holds because decide copies them under the guard.
            Match match;
            // An answer's entry or a forced one, never a mix of the two.
            if (throttling.shouldThrottleLocally(url, match, 1) &&
                !(match.status == 503 && match.endpoint == "/shop/{}" &&
                  match.source == "DirectHeader") &&
                !(match.status == 403 && match.endpoint == url.substr(url.find("/shop/")) &&
                  match.source == "Forced"))
              failed = true;
            break;
          }
          case 2:
            // This may also lift a forced entry that another thread has just added; the later
            // forced removal then finds nothing and returns.
            throttling.onRequestSucceeded(url);
            break;
          default:
            // The forced pattern is the literal path, so it differs from the "/shop/{}" of the
            // answers, and both entries can exist side by side on this host.
            throttling.forcePermanentAdd("h1.example", "/shop/" + std::to_string(i % 7), 403);
            throttling.forcePermanentRemove("h1.example", "/shop/" + std::to_string(i % 7));
        }
      }
    });
  }
  // All threads must be done before the flag is read and before the table they use goes out of
  // scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace ZVT
