// The buffered points reporter against real servers over TLS: the local
// telemetry collector (tools/telemetry-collector), which logs every request
// with its content encoding undone and can stall, and a time-series
// database server (influxd) started with its own configuration, whose
// stored points are read back with its command-line client.
#include "crashhandler/buffered_points_reporter.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include "analytics/influx_points.h"
#include "analytics/points_reporter.h"
#include "base/data/json_document.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/global_state.h"
#include "crashhandler/crash_path_deadline.h"
#include "testsupport/influxd_peer.h"
#include "crashreport/hold_deadline.h"
#include "net/http/request/http_request.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "telemetry/batch_manager.h"

namespace ZVT {
namespace {

using Analytics::InfluxDb::FieldMap;
using Analytics::InfluxDb::PointsReporter;
using FLog::testing::LogCapture;
using Http::testing::CollectedRequest;
using Http::testing::CollectorOptions;
using Http::testing::ScopedCollectorClient;
using Http::testing::TelemetryCollectorPeer;
using Http::testing::TestCertificates;

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system time during a test does not distort the
// bounds checked against this value.
int64_t elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The headers every post carries, and its body's coding: gzip above 64
// bytes (repetitive bodies shrink, so the coding is kept), as given below.
void expectPostForm(const CollectedRequest& request, const std::string& target) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, target);
  EXPECT_EQ(request.header("Content-Type"), "charset=utf-8");
  // The pattern fixes the shape, including two-digit days, and strptime below then checks that the
  // names and numbers make a real date.
  const std::string date = request.header("Date");
  EXPECT_TRUE(std::regex_match(date, std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << date;
  struct tm parts = {};
  // A failed ASSERT leaves only this helper; bodiesFrom() still collects the body and goes on to
  // the next request.
  ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts), nullptr) << date;
  // timegm reads the parts as UTC, matching the GMT suffix; a local-time conversion would be off
  // by the zone's offset. Two minutes of difference are allowed either way.
  EXPECT_LE(std::llabs(static_cast<long long>(::timegm(&parts) - ::time(nullptr))), 120) << date;
  EXPECT_TRUE(request.decodeError.empty()) << request.decodeError;
  if (request.body.size() > 64) {
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    EXPECT_EQ(request.contentEncoding, "gzip");
    // rawLength counts the bytes as they were sent and body is the decoded text, so a smaller
    // rawLength shows that the body really was compressed.
    EXPECT_LT(request.rawLength, request.body.size());
  } else {
    EXPECT_EQ(request.header("Content-Encoding"), "");
    EXPECT_EQ(request.rawLength, request.body.size());
  }
}

// A line of `length` bytes that compresses well.
std::string lineOf(size_t length, char fill) {
  // The four-byte prefix counts towards the length: lineOf(600, 'x') is the prefix and 596 fill
  // characters. A length below 4 would cut the prefix itself.
  std::string line = "m v=";
  line.resize(length, fill);
  return line;
}

// Gives each test its own collector and a client set up with that collector's certificate and base
// URL. Tests read back what arrived through bodiesFrom(), which also checks each request's headers
// and coding.
class BufferedPointsReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    // The client was built from the collector's values, so it goes first; start() keeps the same
    // order when it replaces a pair.
    client_.reset();
    collector_.reset();
  }

  // Virtual SetUp() overrides pass their own options here. An ASSERT that fails returns from
  // start() alone, but googletest then skips the test body because the failure happened during
  // SetUp().
  void start(const CollectorOptions& options) {
    client_.reset();
    collector_.reset();
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_, options);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
  }

  std::string url() const { return collector_->url(kTarget); }
  // The bodies of the requests after the first `from`, each checked for
  // its form.
  std::vector<std::string> bodiesFrom(size_t from) const {
    std::vector<std::string> bodies;
    // A snapshot taken once, so the loop's bound and elements agree even if another request
    // arrives meanwhile. `from` is a count taken earlier, which makes it the index of the first
    // new request.
    const std::vector<CollectedRequest> requests = collector_->requests();
    for (size_t i = from; i < requests.size(); ++i) {
      expectPostForm(requests[i], kTarget);
      bodies.push_back(requests[i].body);
    }
    return bodies;
  }

  static constexpr const char* kTarget = "/write?db=crash";
  TestCertificates certs_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
};

// Runs each case as a list of steps against a new reporter and compares the exact bodies, in
// order, with what the collector logged. The sizes sit on both sides of the buffer's limit.
TEST_F(BufferedPointsReporterTest, PostsWhenALineWouldNotFitOnFlushNowAndOnceOnShutdown) {
  // 65 lines of 999 bytes and their newlines: 65,000 bytes buffered.
  std::vector<std::string> full;
  std::string fullText;
  for (int i = 0; i < 65; ++i) {
    // Neighbouring lines get different fill letters, so two of them swapped or merged would show
    // in the comparison with fullText.
    full.push_back(lineOf(999, static_cast<char>('a' + i % 26)));
    fullText += full.back() + "\n";
  }
  ASSERT_EQ(fullText.size(), 65000u);
  // After the 65,000 bytes this line would make 65,000 + 600 + 1 = 65,601, which is not below
  // 65,536, so it forces the buffer out.
  const std::string line600 = lineOf(600, 'x');
  // One byte decides these two: 65,535 + 1 reaches the limit of 65,536 and is refused, while
  // 65,534 + 1 stays below it and is buffered with its newline.
  const std::string line65535 = lineOf(65535, 'y');
  const std::string line65534 = lineOf(65534, 'z');

  // Since an empty line stands for shutdown, this table cannot express reporting an empty line.
  struct Step {
    std::string line;  // empty: shut down
    bool flush = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> bodies;
  };
  std::vector<Step> fillThen600;
  for (const std::string& line : full) fillThen600.push_back({line});
  fillThen600.push_back({line600});
  const Case cases[] = {
      {"65,000 buffered and a 600-byte line: the buffer, then the line alone",
       fillThen600,
       {fullText, line600}},
      {"65,535 bytes never fit: posted alone at once", {{line65535}}, {line65535}},
      {"65,534 bytes fit, and go out on shutdown", {{line65534}, {""}}, {line65534 + "\n"}},
      {"flush-now on an empty buffer: the line and its newline", {{"m v=1i", true}}, {"m v=1i\n"}},
      {"after shutdown nothing is posted, and a second shutdown does nothing",
       {{"a v=1i"}, {""}, {"b v=2i", true}, {line65535}, {""}},
       {"a v=1i\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one collector, so each counts the requests already there and looks only at
    // later ones.
    const size_t before = collector_->requests().size();
    const std::shared_ptr<BufferedPointsReporter> reporter = makeBufferedPointsReporter(url());
    EXPECT_EQ(reporter->capacity(), 65536u);
    for (const Step& step : c.steps) {
      if (step.line.empty())
        reporter->shutdown(nullptr);
      else
        reporter->report(step.line, step.flush);
    }
    // Posts are waited for: what arrived is all there is.
    EXPECT_EQ(bodiesFrom(before), c.bodies);
  }
}

TEST_F(BufferedPointsReporterTest, TheEmptyOperationsPostNothing) {
  const std::shared_ptr<BufferedPointsReporter> reporter = makeBufferedPointsReporter(url());
  reporter->report("kept v=1i", false);
  reporter->flush(1);
  reporter->flushNow();
  // This can be checked at once, without a grace period: a post made by the calls above would have
  // been waited for before they returned.
  EXPECT_TRUE(collector_->requests().empty());
  reporter->shutdown(nullptr);
  EXPECT_EQ(bodiesFrom(0), std::vector<std::string>{"kept v=1i\n"});
}

// Four threads report through one reporter, and the bodies are then taken apart to show that no
// line was lost, doubled or mixed with another.
TEST_F(BufferedPointsReporterTest, LinesFromManyThreadsArriveExactlyOnce) {
  const std::shared_ptr<BufferedPointsReporter> reporter = makeBufferedPointsReporter(url());
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  const auto lineOfThread = [](int thread, int i) {
    return "t" + std::to_string(thread) + ",i=" + std::to_string(i) + " pad=\"" +
           std::string(40, static_cast<char>('a' + thread)) + "\"";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) reporter->report(lineOfThread(t, i), i % 500 == 499);
    });
  for (std::thread& thread : threads) thread.join();
  reporter->shutdown(nullptr);

  // Posts of different threads may overtake one another; inside one post a
  // thread's lines keep their order.
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  size_t posts = 0;
  for (const std::string& body : bodiesFrom(0)) {
    ++posts;
    EXPECT_LT(body.size(), 65536u);
    int last[kThreads] = {-1, -1, -1, -1};
    size_t start = 0;
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      // A line that did not fit was posted without a newline, so it ends where its body ends.
      if (end == std::string::npos) end = body.size();
      const std::string line = body.substr(start, end - start);
      start = end + 1;
      // The thread number is read as the one character after 't', which works while kThreads is at
      // most 10.
      const int t = line.size() > 1 ? line[1] - '0' : -1;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      const int i = std::atoi(line.c_str() + line.find("i=") + 2);
      ASSERT_TRUE(i >= 0 && i < kLines) << line;
      // Building the line again from the two numbers compares every byte, so text from another
      // thread inside it would not go unnoticed.
      ASSERT_EQ(line, lineOfThread(t, i));
      EXPECT_GT(i, last[t]) << line;
      last[t] = i;
      ++seen[t][i];
    }
  }
  // A count of 0 means a lost line and 2 a line sent twice.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << "line " << i << " of " << t;
  // The lines and newlines come to about 337,000 bytes, and five bodies below 65,536 bytes hold at
  // most 327,675, so the bound holds however the threads are scheduled.
  EXPECT_GE(posts, 5u);
}

// Holds 1030 lines in an Accumulator, then installs the buffered reporter and checks what is
// handed over: the newest 1024 lines in order, followed by one line of counters.
TEST_F(BufferedPointsReporterTest, TakesOverTheNewestHeldLinesInOrderThenTheCounters) {
  const std::shared_ptr<Analytics::InfluxDb::IPointsReporter> saved = PointsReporter::get();
  // A fresh Accumulator through an empty slot: lines that other tests left
  // held stay where they are.
  PointsReporter::set(nullptr);
  PointsReporter::set(std::make_shared<PointsReporter::Accumulator>());
  // About 100 KiB in all: the hand-over itself fills the buffer once.
  const auto heldLine = [](int i) {
    return "held,n=" + std::to_string(i) + " pad=\"" + std::string(80, 'p') + "\"";
  };
  // Half of these lines ask for a flush, yet only three bodies are expected below: the hand-over
  // must not turn each held request for a flush into a post.
  for (int i = 0; i < 1030; ++i) PointsReporter::get()->report(heldLine(i), i % 2 == 0);

  const std::shared_ptr<BufferedPointsReporter> reporter = makeBufferedPointsReporter(url());
  PointsReporter::set(reporter);
  EXPECT_EQ(PointsReporter::get(), reporter);
  PointsReporter::shutdown(nullptr);
  // Put back before the first ASSERT, since a failure there leaves the test at once and later
  // tests would find this reporter still installed.
  PointsReporter::set(saved);

  const std::vector<std::string> bodies = bodiesFrom(0);
  // The line that did not fit goes alone, without its newline, after the
  // full buffer; the rest goes on shutdown.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].find('\n'), std::string::npos) << bodies[1];
  // The same sum that append() uses to refuse a line: the first body went out because the second,
  // with its newline, would have reached the limit.
  EXPECT_GE(bodies[0].size() + bodies[1].size() + 1, 65536u);
  std::string all;
  for (const std::string& body : bodies) {
    EXPECT_LT(body.size(), 65536u);
    all += body;
    // Gives the line that was posted alone its newline back, so the joined text splits evenly into
    // lines.
    if (all.back() != '\n') all += '\n';
  }
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(all.substr(start, end - start));
  ASSERT_EQ(lines.size(), 1025u);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(lines[i], heldLine(i + 6)) << i;
  const std::string& counters = lines[1024];
  EXPECT_EQ(counters.rfind("Telemetry,", 0), 0u) << counters;
  EXPECT_NE(counters.find(",AccumulatorPointsDiscarded=6"), std::string::npos) << counters;
  EXPECT_NE(counters.find(",AccumulatorPointsMoved=1024"), std::string::npos) << counters;
}

// The collector is told to fail one request with 501. The second report then succeeds, which is
// why the status is logged once.
TEST_F(BufferedPointsReporterTest, AFailedAnswerIsLoggedAndItsLinesAreLost) {
  ASSERT_TRUE(collector_->setFailMode("501", 1));
  LogCapture log;
  const std::shared_ptr<BufferedPointsReporter> reporter = makeBufferedPointsReporter(url());
  reporter->report("lost v=1i", true);
  EXPECT_TRUE(log.contains("[FLog::Error] Telemetry response status code: 501"));
  EXPECT_TRUE(log.contains("[FLog::Error] Telemetry response error message: HTTP 501"));
  // Nothing is kept for a later post.
  reporter->report("next v=2i", true);
  // The collector logs the refused request too, so both bodies appear; the second holds only its
  // own line, which shows that the first was not sent again.
  EXPECT_EQ(bodiesFrom(0), (std::vector<std::string>{"lost v=1i\n", "next v=2i\n"}));
  EXPECT_EQ(log.count("Telemetry response status code"), 1u);
}

TEST(BufferedPointsReporter, AnUnreachableEndpointIsLogged) {
  const int port = platform::testing::closedLoopbackPort();
  ASSERT_GT(port, 0);
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  ScopedCollectorClient client(certs.caCert(), "https://127.0.0.1:" + std::to_string(port) + "/");
  LogCapture log;
  const auto started = Clock::now();
  makeBufferedPointsReporter("https://127.0.0.1:" + std::to_string(port) + "/write")
      ->report("m v=1i", true);
  // Staying below the 5000 ms wait shows that the refused connection completed the request itself
  // and the wait did not have to run out.
  EXPECT_LT(elapsedMs(started), 5000);
  // No server answered, so there is no HTTP status and -1 is logged. The next check stops at the
  // prefix and leaves open which HttpError is reported.
  EXPECT_TRUE(log.contains("[FLog::Error] Telemetry response status code: -1"));
  EXPECT_TRUE(log.contains("[FLog::Error] Telemetry response error message: HttpError: "));
}

// Request back ends that fail while the request is made.
std::shared_ptr<HttpRequest> throwsWithText(HttpContext) { throw std::runtime_error("boom"); }
// An empty what() and a thrown int reach the same fallback text by different ways: the first
// through the std::exception handler, the second through the catch-all.
std::shared_ptr<HttpRequest> throwsWithoutText(HttpContext) { throw std::runtime_error(""); }
std::shared_ptr<HttpRequest> throwsNoException(HttpContext) { throw 42; }
std::shared_ptr<HttpRequest> makesNothing(HttpContext) { return nullptr; }

// Swaps in request factories that fail in four ways and checks that report() and shutdown() still
// return normally and log the URL with its query values redacted.
TEST(BufferedPointsReporter, AnExceptionWhileSendingIsLoggedWithTheUrlsLogForm) {
  struct Case {
    HttpRequest::CreateFunction create;
    const char* error;
  };
  const Case cases[] = {
      {&throwsWithText, "boom"},
      {&throwsWithoutText, "Evil unknown error"},
      {&throwsNoException, "Evil unknown error"},
      {&makesNothing, "no HTTP request back end is installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const HttpRequest::CreateFunction saved = HttpRequest::setCreateFunction(c.create);
    LogCapture log;
    const std::shared_ptr<BufferedPointsReporter> reporter =
        makeBufferedPointsReporter("https://127.0.0.1:1/write?db=crash&p=secret");
    reporter->report("m v=1i", true);
    // The first report fails at once through its flush. This line is only buffered and fails when
    // shutdown posts it, which makes the two messages counted below and shows that the reporter
    // goes on after a failure.
    reporter->report("n v=1i", false);
    reporter->shutdown(nullptr);
    HttpRequest::setCreateFunction(saved);
    const std::string expected = std::string("[FLog::Error] Failed to send to ") +
                                 "https://127.0.0.1:1/write?db=<redacted>&p=<redacted>. Error: [" +
                                 c.error + "]";
    EXPECT_EQ(log.count(expected), 2u);
    EXPECT_FALSE(log.contains("secret"));
  }
}

// --- A collector that never answers --------------------------------------------------------

class StalledCollectorTest : public BufferedPointsReporterTest {
 protected:
  // Does not call the base SetUp(), which would start an ordinary collector first. The 30-second
  // stall outlasts the reporter's five-second wait and the upper time bounds used in these tests.
  void SetUp() override {
    CollectorOptions options;
    options.failMode = "stall";
    options.stallSeconds = 30;
    start(options);
  }
  void TearDown() override {
    // TearDown() runs even when SetUp() failed, and start() can return before a collector exists,
    // hence the check for null.
    if (collector_) collector_->release();
    BufferedPointsReporterTest::TearDown();
  }
};

TEST_F(StalledCollectorTest, APostWaitsFiveSecondsThenAbortsItsRequest) {
  LogCapture log;
  const auto started = Clock::now();
  makeBufferedPointsReporter(url())->report("stalled v=1i", true);
  const int64_t tookMs = elapsedMs(started);
  // The lower bound leaves 100 ms for timer differences, and the upper one leaves three seconds
  // for a slow machine to set up and abort the request.
  EXPECT_GE(tookMs, 4900);
  EXPECT_LT(tookMs, 8000);
  EXPECT_TRUE(log.contains(
      "[FLog::Error] Telemetry post to https://127.0.0.1:" + std::to_string(collector_->port()) +
      "/write?db=<redacted> not done within 5000 ms; aborted"));
  // Aborting also completes the request with an error, so the response callback logs its own
  // message besides the one about the wait.
  EXPECT_TRUE(log.contains("[FLog::Error] Telemetry response error message: HttpError: Aborted"));
  const std::vector<CollectedRequest> requests = collector_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].answer, "stall");
  // The body had arrived in full before the abort, so a post logged as aborted may still have
  // reached its server.
  EXPECT_EQ(requests[0].body, "stalled v=1i\n");
}

TEST_F(StalledCollectorTest, TheCrashPathDeadlineEndsAPostEarlier) {
  {
    // A deadline 800 ms ahead: the wait ends by it.
    const crashpad::ScopedUserStreamPhase phase(crashpad::HoldDeadline::FromNow(800));
    const ScopedCrashPathDeadline deadline;
    LogCapture log;
    const auto started = Clock::now();
    makeBufferedPointsReporter(url())->report("early v=1i", true);
    const int64_t tookMs = elapsedMs(started);
    // The range lies around the 800 ms deadline and ends well below 5000 ms, so an ordinary full
    // wait would fail the test.
    EXPECT_GE(tookMs, 600);
    EXPECT_LT(tookMs, 3000);
    // The number of milliseconds is not compared, because the wait is whatever remains of the 800
    // ms when the request has been sent.
    EXPECT_TRUE(log.contains("ms; aborted"));
  }
  {
    // A deadline already passed: the post goes out, unwaited and not aborted.
    const crashpad::ScopedUserStreamPhase phase(crashpad::HoldDeadline::FromNow(0));
    const ScopedCrashPathDeadline deadline;
    LogCapture log;
    const auto started = Clock::now();
    makeBufferedPointsReporter(url())->report("late v=1i", true);
    EXPECT_LT(elapsedMs(started), 1000);
    EXPECT_FALSE(log.contains("aborted"));
    // The post was not waited for, so the test has to wait for it to arrive. The count is 2
    // because the collector still lists the request from the first block.
    const std::vector<CollectedRequest> requests = collector_->waitForRequests(2, 5000);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, "late v=1i\n");
  }
  // Leaving the scopes must also clear the telemetry wait deadline; one left behind would shorten
  // later waits.
  EXPECT_EQ(Telemetry::getTelemetryWaitDeadline(), 0);
}

// --- A time-series database server ---------------------------------------------------------

using FieldValue = std::variant<std::string, int64_t, double, bool>;

// One line-protocol line taken apart: the tags unescaped, the field values
// typed (strings unquoted).
struct ParsedLine {
  // An empty error means that the whole line was read; callers check it before they use the other
  // members.
  std::string measurement;
  std::map<std::string, std::string> tags;
  std::map<std::string, FieldValue> fields;
  std::string error;
};

// Reads the measurement, the tags up to the first unescaped space, then the fields, moving `at`
// forward through the line. An unquoted value runs to the next comma, so lines passed here must
// not end in a timestamp: it would be read into the last value.
ParsedLine parseLine(const std::string& line) {
  ParsedLine out;
  size_t at = 0;
  // Up to an unescaped stop character; a backslash before one of
  // `escaped` is taken off, any other stays.
  const auto token = [&](const char* stops, const char* escaped) {
    std::string text;
    while (at < line.size() && std::strchr(stops, line[at]) == nullptr) {
      // With the name escapes, a\,b becomes a,b, while a\b keeps its backslash because b is not in
      // the list.
      if (line[at] == '\\' && at + 1 < line.size() && std::strchr(escaped, line[at + 1]) != nullptr)
        ++at;
      text += line[at++];
    }
    return text;
  };
  constexpr const char* kNameEscapes = ", =";
  out.measurement = token(", ", kNameEscapes);
  while (at < line.size() && line[at] == ',') {
    ++at;
    std::string key = token("=", kNameEscapes);
    ++at;
    out.tags[key] = token(", ", kNameEscapes);
  }
  if (at >= line.size() || line[at] != ' ') {
    out.error = "no fields";
    return out;
  }
  do {
    ++at;
    std::string key = token("=", kNameEscapes);
    ++at;
    if (at < line.size() && line[at] == '"') {
      ++at;
      // Pairs are taken from left to right: an escaped backslash followed by an escaped quote
      // gives one backslash and one quote, and that quote does not end the text.
      out.fields[key] = token("\"", "\"\\");
      // Steps over the closing quote. If there is none, `at` ends one past the line's size and the
      // check after the loop reports it.
      ++at;
      // In a do-while loop, continue goes to the condition, so the comma before the next field is
      // still checked.
      continue;
    }
    const std::string value = token(",", "");
    if (value == "true" || value == "false") {
      out.fields[key] = value == "true";
    } else if (!value.empty() && value.back() == 'i') {
      // stoll stops at the suffix, so 42i gives 42.
      out.fields[key] = static_cast<int64_t>(std::stoll(value));
    } else {
      out.fields[key] = std::stod(value);
    }
  } while (at < line.size() && line[at] == ',');
  if (at != line.size()) out.error = "trailing text at " + std::to_string(at);
  return out;
}

// Compares every tag and field of `line` with what the server stores.
void expectStoredAsWritten(const testing::InfluxdPeer& influxd, const std::string& line) {
  const ParsedLine parsed = parseLine(line);
  ASSERT_TRUE(parsed.error.empty()) << parsed.error << ": " << line;
  // SELECT * returns tags and fields alike as columns, which lets one query cover the whole line.
  const auto result = influxd.query("crash", "SELECT * FROM \"" + parsed.measurement + "\"");
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  const json::Document answer(result.output.c_str());
  const json::Value series = answer["results"][size_t{0}]["series"];
  ASSERT_EQ(series.size(), 1u) << result.output;
  EXPECT_EQ(series[size_t{0}]["name"].getString(), parsed.measurement);
  const json::Value columns = series[size_t{0}]["columns"];
  const json::Value values = series[size_t{0}]["values"];
  // The comparison needs a measurement that holds a single point, so a line should be written to
  // its database once before this check.
  ASSERT_EQ(values.size(), 1u) << result.output;
  const json::Value row = values[size_t{0}];
  // The extra 1 is the time column. Equal counts, together with the lookup of each column below,
  // show that no tag or field of the line is missing on the server.
  ASSERT_EQ(columns.size(), 1 + parsed.tags.size() + parsed.fields.size()) << result.output;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string name = columns[i].getString();
    // The parsed line has no time to compare with.
    if (name == "time") continue;
    SCOPED_TRACE(name);
    const json::Value stored = row[i];
    if (const auto tag = parsed.tags.find(name); tag != parsed.tags.end()) {
      EXPECT_EQ(stored.getString(), tag->second);
      continue;
    }
    const auto field = parsed.fields.find(name);
    ASSERT_NE(field, parsed.fields.end()) << "a column the line does not have";
    if (const auto* text = std::get_if<std::string>(&field->second)) {
      ASSERT_TRUE(stored.isString());
      EXPECT_EQ(stored.getString(), *text);
    } else if (const auto* integer = std::get_if<int64_t>(&field->second)) {
      ASSERT_TRUE(stored.isInt64());
      EXPECT_EQ(stored.getInt64(), *integer);
    } else if (const auto* number = std::get_if<double>(&field->second)) {
      // A float with no fraction comes back as an integer.
      ASSERT_TRUE(stored.isNumber());
      EXPECT_DOUBLE_EQ(stored.getDouble(), *number);
    } else {
      ASSERT_TRUE(stored.isBool());
      EXPECT_EQ(stored.getBool(), std::get<bool>(field->second));
    }
  }
}

// Writes one line with all the accepted value types, one with an unsigned value and one after it,
// then reads the stored points back. This checks the escaping against a real server's parser as
// well as against parseLine().
TEST(BufferedPointsReporterInfluxd, LinesOfEveryValueTypeAndEscapeLandAsWritten) {
  if (!testing::influxdInstalled()) GTEST_SKIP() << "influxd or influx is not installed";
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  testing::InfluxdPeer influxd(certs);
  ASSERT_TRUE(influxd.ok()) << influxd.output();
  ASSERT_TRUE(influxd.createDatabase("crash"));
  ScopedCollectorClient client(certs.caCert(), influxd.url("/"));
  const std::string savedChannel = GlobalState::getChannel();
  // A backslash that ends a tag value would escape the comma after it: it
  // becomes '_', and the line lands.
  GlobalState::setChannel("crash chan,x=y a\\b\\");

  using Analytics::InfluxDb::buildLineProtocol;
  using Analytics::InfluxDb::Points;
  Points all(-1, Analytics::InfluxDb::kPointEvent);
  // Puts a quote, a comma, an equals sign and backslashes into one text. The backslash at the end
  // matters most: left unescaped, it would escape the field's closing quote.
  all.addPoint("text", std::string("say \"hi\", a\\b = c \\\" end\\"));
  all.addPoint("empty", "");
  all.addPoint("count", 42);
  all.addPoint("negative", -7L);
  // Lies outside the range of 32 bits, so a narrowing on the way to the server would change the
  // stored value.
  all.addPoint("big", -9000000000LL);
  all.addPoint("ratio", 0.25);
  all.addPoint("whole", 3.0);
  all.addPoint("yes", true);
  all.addPoint("no", false);
  Points unsignedOne(-1, Analytics::InfluxDb::kPointCounter);
  unsignedOne.addPoint("count", 7u);
  Points after(-1, Analytics::InfluxDb::kPointStatistic);
  after.addPoint("n", 3);
  const std::string allLine = buildLineProtocol("crashpoints", all.getFieldMap(), "",
                                                Analytics::InfluxDb::kPointEvent, 10000);
  const std::string unsignedLine = buildLineProtocol("crashunsigned", unsignedOne.getFieldMap(), "",
                                                     Analytics::InfluxDb::kPointCounter, 100);
  const std::string afterLine = buildLineProtocol("crashafter", after.getFieldMap(), "",
                                                  Analytics::InfluxDb::kPointStatistic, 10000);
  // Makes sure that the line really carries the unsigned suffix; without it the refusal expected
  // below would have no cause.
  ASSERT_NE(unsignedLine.find(",count=7u"), std::string::npos) << unsignedLine;

  LogCapture log;
  const std::shared_ptr<BufferedPointsReporter> reporter =
      makeBufferedPointsReporter(influxd.writeUrl("crash"));
  reporter->report(allLine, false);
  reporter->report(unsignedLine, false);
  // The flush sends all three lines in one body, so a single 400 is expected although two of the
  // lines are stored. The shutdown after it finds an empty buffer and posts nothing.
  reporter->report(afterLine, true);
  reporter->shutdown(nullptr);
  // The lines are already built, and putting the channel back here keeps a failed ASSERT below
  // from leaving it changed for other tests.
  GlobalState::setChannel(savedChannel);

  // The server has no unsigned type: that line is refused, the others land.
  EXPECT_EQ(log.count("[FLog::Error] Telemetry response status code: 400"), 1u);
  EXPECT_TRUE(log.contains("[FLog::Error] Telemetry response error message: HTTP 400"));
  // The line carries the values as given (a comma in a text field becomes
  // '_'), and the server stores the line as written.
  const ParsedLine parsed = parseLine(allLine);
  ASSERT_TRUE(parsed.error.empty()) << parsed.error << ": " << allLine;
  EXPECT_EQ(parsed.tags.at("channel"), "crash chan,x=y a\\b_");
  EXPECT_EQ(std::get<std::string>(parsed.fields.at("text")), "say \"hi\"_ a\\b = c \\\" end\\");
  EXPECT_EQ(std::get<std::string>(parsed.fields.at("empty")), "");
  EXPECT_EQ(std::get<int64_t>(parsed.fields.at("count")), 42);
  EXPECT_EQ(std::get<int64_t>(parsed.fields.at("negative")), -7);
  EXPECT_EQ(std::get<int64_t>(parsed.fields.at("big")), -9000000000LL);
  EXPECT_DOUBLE_EQ(std::get<double>(parsed.fields.at("ratio")), 0.25);
  EXPECT_DOUBLE_EQ(std::get<double>(parsed.fields.at("whole")), 3.0);
  EXPECT_TRUE(std::get<bool>(parsed.fields.at("yes")));
  EXPECT_FALSE(std::get<bool>(parsed.fields.at("no")));
  expectStoredAsWritten(influxd, allLine);
  expectStoredAsWritten(influxd, afterLine);
  const auto measurements = influxd.query("crash", "SHOW MEASUREMENTS", "csv");
  ASSERT_EQ(measurements.exitCode, 0) << measurements.errors;
  // The refused measurement is absent, while the one sent after it in the same body is there: a
  // bad line does not stop the lines that follow.
  EXPECT_EQ(measurements.output,
            "name,name\n"
            "measurements,crashafter\n"
            "measurements,crashpoints\n");
  // What the 400 said: the same lines posted by curl into another database.
  ASSERT_TRUE(influxd.createDatabase("direct"));
  // --data-binary with @- sends standard input unchanged; curl's plain --data would strip the
  // newlines that separate the three lines.
  const auto direct =
      Http::testing::runProgram({"curl", "-sS", "--max-time", "5", "--cacert", certs.caCert(),
                                 "-XPOST", influxd.writeUrl("direct"), "--data-binary", "@-"},
                                allLine + "\n" + unsignedLine + "\n" + afterLine, 10000);
  EXPECT_NE(direct.output.find("partial write: unable to parse 'crashunsigned,"), std::string::npos)
      << direct.output;
  EXPECT_NE(direct.output.find("': invalid number"), std::string::npos) << direct.output;
}

}  // namespace
}  // namespace ZVT
