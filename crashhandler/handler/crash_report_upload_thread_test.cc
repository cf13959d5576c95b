#include "crashhandler/handler/crash_report_upload_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "crashhandler/handler/upload_test_util.h"
#include "crashreport/database_test_util.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;

TEST(UploadResultNameTest, NamesEveryResultAndUnknownBeyond) {
  EXPECT_STREQ(UploadResultName(0), "Success");
  EXPECT_STREQ(UploadResultName(1), "Failure");
  EXPECT_STREQ(UploadResultName(2), "Retry");
  EXPECT_STREQ(UploadResultName(3), "Skipped");
  EXPECT_STREQ(UploadResultName(4), "Unknown");
  EXPECT_STREQ(UploadResultName(-1), "Unknown");
}

// Every draw of 1 to 100 against the percentage cases: where the Sentry
// range ends, where the Backtrace range ends (capped at 100), and that a
// Sentry percentage counts only with a Sentry endpoint.
TEST(RouteUploadTest, RangesOfEveryDraw) {
  struct Case {
    int backtrace, sentry;
    bool endpoint;
    int sentry_end, backtrace_end;  // last draw of each range
  } cases[] = {
      {10, 0, true, 0, 10},                                 // both absent: 10 Backtrace, 90 none
      {10, 0, false, 0, 10},      {10, 30, false, 0, 10},   // Sentry asked for, no endpoint
      {10, 30, true, 30, 40},     {70, 60, true, 60, 100},  // the sum is capped
      {0, 0, true, 0, 0},                                   // nothing routed
      {100, 0, false, 0, 100},    {0, 100, true, 100, 100},
      {100, 100, true, 100, 100}, {40, 100, false, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "b=" << c.backtrace << " t=" << c.sentry << " endpoint=" << c.endpoint);
    for (int draw = 1; draw <= 100; ++draw) {
      const int expected = draw <= c.sentry_end ? 2 : draw <= c.backtrace_end ? 1 : 0;
      EXPECT_EQ(RouteUpload(draw, c.backtrace, c.sentry, c.endpoint), expected) << draw;
    }
  }
}

TEST(ParseUploadPercentageTest, SignAndDigitsOnlyClampedElseTheFallback) {
  struct Case {
    std::optional<std::string_view> text;
    int expected;
  } cases[] = {
      {std::nullopt, 10},
      {"", 10},
      {"abc", 10},
      {"0x20", 10},
      {" 50", 10},
      {"50 ", 10},
      {"5 0", 10},
      {"+", 10},
      {"-", 10},
      {"+-5", 10},
      {"12abc", 10},
      {"1.5", 10},
      {"50", 50},
      {"+40", 40},
      {"-5", 0},
      {"250", 100},
      {"100", 100},
      {"0", 0},
      {"007", 7},
      {"-0", 0},
      {"99999999999999999999999", 100},
      {"-99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUploadPercentage(c.text, 10), c.expected)
        << (c.text ? std::string(*c.text) : "(absent)");
  }
  EXPECT_EQ(ParseUploadPercentage(std::nullopt, 0), 0);
  EXPECT_EQ(ParseUploadPercentage("x", 0), 0);
}

TEST(SequentialUploadEnrolledTest, FirstGroupModuloHundred) {
  UUID top;
  ASSERT_TRUE(top.InitializeFromString("ffffffff-0000-4000-8000-000000000000"));
  // 4,294,967,295 mod 100 is 95.
  EXPECT_FALSE(SequentialUploadEnrolled(top, 95));
  EXPECT_TRUE(SequentialUploadEnrolled(top, 96));
  EXPECT_TRUE(SequentialUploadEnrolled(top, 100));
  EXPECT_TRUE(SequentialUploadEnrolled(top, 1000));
  UUID zero;
  ASSERT_TRUE(zero.InitializeFromString("00000064-0000-4000-8000-000000000000"));  // 100
  EXPECT_TRUE(SequentialUploadEnrolled(zero, 1));
  EXPECT_FALSE(SequentialUploadEnrolled(zero, 0));
  EXPECT_FALSE(SequentialUploadEnrolled(zero, -5));
}

std::mutex g_results_mutex;
std::vector<unsigned long> g_results;

void recordResult(unsigned long result) {
  std::lock_guard<std::mutex> lock(g_results_mutex);
  g_results.push_back(result);
}

std::vector<unsigned long> takeResults() {
  std::lock_guard<std::mutex> lock(g_results_mutex);
  std::vector<unsigned long> results;
  results.swap(g_results);
  return results;
}

// The upload thread marks a report completed before it calls the result
// hook, so a test that reads the hook while the thread still runs waits
// for the results it expects first.
std::vector<unsigned long> takeResults(size_t expected) {
  test::WaitFor([expected] {
    std::lock_guard<std::mutex> lock(g_results_mutex);
    return g_results.size() >= expected;
  });
  return takeResults();
}

class UploadThreadTest : public test::UploadFixture {
 protected:
  void SetUp() override {
    test::UploadFixture::SetUp();
    takeResults();
  }

  test::ScopedHooks hooks_{nullptr, recordResult};
};

// The routing over a real database: with the draw seeded, each report
// lands where the same draw sequence says, the routing lines read as they
// must, a report with no destination is marked skipped as throttled, and
// the result hook sees every outcome.
TEST_F(UploadThreadTest, RoutingFollowsTheSeededDraw) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    bool sentry_endpoint;
    int backtrace, sentry;  // as logged
    const char* backtrace_reason;
  } cases[] = {
      {"both absent", {}, true, 10, 0, "selection is in the Backtrace range"},
      {"Sentry without endpoint",
       {{"SentryUploadPercentage", "30"}, {"UploadPercentage", "40"}},
       false,
       40,
       0,
       "no Sentry endpoint is configured"},
      {"capped sum",
       {{"SentryUploadPercentage", "60"}, {"UploadPercentage", "70"}},
       true,
       70,
       60,
       "selection is in the Backtrace range"},
      {"malformed",
       {{"SentryUploadPercentage", "+25"}, {"UploadPercentage", " 50"}},
       true,
       10,
       25,
       "selection is in the Backtrace range"},
  };
  constexpr int kReports = 12;
  uint32_t seed = 20240611;
  int routes[3] = {0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> annotations = c.annotations;
    annotations["Format"] = "minidump";
    std::vector<UUID> uuids;
    for (int i = 0; i < kReports; ++i) {
      uuids.push_back(
          test::WriteFixtureReport(database_.get(), test::FixtureSnapshot(annotations)));
      ASSERT_FALSE(uuids.back().IsZero());
    }
    CrashReportUploadThread::Options options = NoRateLimit();
    if (c.sentry_endpoint) options.sentry_url = sentry_.url("/sentry");
    CrashReportUploadThread thread(database_.get(), backtrace_.url("/backtrace"), options, {});
    thread.SeedRoutingForTesting(++seed);
    test::LogCapture log;
    thread.Start();
    Process(&thread, uuids);
    thread.Stop();

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> distribution(1, 100);
    const std::vector<unsigned long> results = takeResults();
    ASSERT_EQ(results.size(), uuids.size());
    for (size_t i = 0; i < uuids.size(); ++i) {
      const int draw = distribution(random);
      const int route = RouteUpload(draw, c.backtrace, c.sentry, c.sentry_endpoint);
      ++routes[route];
      const CrashReportDatabase::Report report = test::LookUp(database_.get(), uuids[i]);
      test::Collector::Upload upload;
      const bool at_backtrace = test::FindUploadOf(backtrace_, uuids[i], &upload);
      const bool at_sentry = test::FindUploadOf(sentry_, uuids[i], &upload);
      const std::string percentages = "Backtrace=" + std::to_string(c.backtrace) +
                                      "%, Sentry=" + std::to_string(c.sentry) +
                                      "% (selection=" + std::to_string(draw) + ")";
      SCOPED_TRACE(percentages);
      EXPECT_EQ(at_backtrace, route == 1);
      EXPECT_EQ(at_sentry, route == 2);
      if (route == 0) {
        EXPECT_FALSE(report.uploaded);
        EXPECT_EQ(report.skip_reason, CrashSkippedReason::kUploadThrottled);
        EXPECT_EQ(results[i], 3u);
        EXPECT_TRUE(log.contains("Upload routing: uuid=" + uuids[i].ToString() + ", " +
                                 percentages +
                                 " skipped because it exceeded the combined backend percentage."));
      } else {
        EXPECT_TRUE(report.uploaded);
        EXPECT_EQ(results[i], 0u);
        const std::string reason = route == 2
                                       ? "Sentry because selection is in the Sentry range"
                                       : std::string("Backtrace because ") + c.backtrace_reason;
        EXPECT_TRUE(log.contains("Upload routing: " + percentages + " chose " + reason + "."));
        EXPECT_TRUE(log.contains("Uploading report " + uuids[i].ToString() + " to " +
                                 (route == 2 ? "Sentry." : "Backtrace.")));
        EXPECT_TRUE(log.contains("Successfully uploaded report " + uuids[i].ToString()));
      }
    }
  }
  // The seeds took every way at least once.
  EXPECT_GT(routes[0], 0);
  EXPECT_GT(routes[1], 0);
  EXPECT_GT(routes[2], 0);
}

// A routed Backtrace upload carries the report's fields, its attachments
// and minidump in that order, and the client-identifying query; a routed
// Sentry upload has no query; the transport is given 60 seconds.
TEST_F(UploadThreadTest, RoutedUploadCarriesTheFormAndTheQuery) {
  const std::map<std::string, std::string> annotations = {
      {"Format", "minidump"}, {"prod", "Zorvat App"},      {"ver", "1.2"},
      {"Token", "s3cr3t&x"},  {"UploadPercentage", "100"}, {"log.txt", "named like an attachment"}};
  const UUID uuid =
      test::WriteFixtureReport(database_.get(), test::FixtureSnapshot(annotations),
                               {{"log.txt", "log bytes\n"}, {"a.bin", std::string("\0\1\2", 3)}});
  ASSERT_FALSE(uuid.IsZero());
  CrashReportUploadThread::Options options = NoRateLimit();
  test::CappedTimeoutTransport::Seen seen;
  options.zvt_upload_options.transport_factory = [&seen] {
    return std::make_unique<test::CappedTimeoutTransport>(30, &seen);
  };
  CrashReportUploadThread thread(database_.get(), backtrace_.url("/submit?x=1"), options, {});
  thread.Start();
  Process(&thread, {uuid});
  thread.Stop();

  test::Collector::Upload upload;
  std::string id;
  ASSERT_TRUE(test::FindUploadOf(backtrace_, uuid, &upload, &id));
  EXPECT_EQ(test::LookUp(database_.get(), uuid).id, id);
  EXPECT_EQ(upload.target, "/submit?x=1&product=Zorvat%20App&version=1.2&guid=" +
                               std::string(test::kFixtureClientId) +
                               "&token=s3cr3t%26x&format=minidump");
  EXPECT_EQ(upload.header("Content-Encoding"), "gzip");
  ASSERT_EQ(seen.timeouts, std::vector<double>{60});
  std::vector<std::string> names;
  for (const auto& part : upload.parts) names.push_back(part.name);
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"Format", "prod", "ver", "Token", "guid", "UploadPercentage",
                                       "a.bin", "log.txt", "upload_file_minidump"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "log.txt"), 1);
  EXPECT_EQ(upload.part("log.txt")->data, "log bytes\n");
  EXPECT_EQ(upload.part("log.txt")->filename, "log.txt");
  EXPECT_EQ(upload.part("a.bin")->data, std::string("\0\1\2", 3));
  EXPECT_EQ(upload.part("upload_file_minidump")->content_type, "application/octet-stream");
  std::string dump;
  ASSERT_TRUE(test::ReadTestFile(test::LookUp(database_.get(), uuid).file_path, &dump));
  EXPECT_TRUE(upload.part("upload_file_minidump")->data == dump);

  // To Sentry: no query, and without gzip when it is off.
  const UUID second = test::WriteFixtureReport(
      database_.get(),
      test::FixtureSnapshot(
          {{"Format", "minidump"}, {"prod", "p"}, {"SentryUploadPercentage", "100"}}));
  options.sentry_url = sentry_.url("/api/1/minidump?sentry_key=k");
  options.upload_gzip = false;
  CrashReportUploadThread to_sentry(database_.get(), backtrace_.url("/submit"), options, {});
  to_sentry.Start();
  Process(&to_sentry, {second});
  to_sentry.Stop();
  ASSERT_TRUE(test::FindUploadOf(sentry_, second, &upload));
  EXPECT_EQ(upload.target, "/api/1/minidump?sentry_key=k");
  EXPECT_EQ(upload.header("Content-Encoding"), "");
}

bool declineAfterFilling(int, const CrashUploadParameters&, CrashUploadParameters* output) {
  (*output)["left"] = "behind";
  return false;
}

// A routed Sentry upload that no hook mapped carries no text field at all,
// so that no raw annotation, the token least of all, reaches Sentry; its
// minidump and attachments still go.
TEST_F(UploadThreadTest, UnmappedSentryUploadHasNoTextFields) {
  for (UploadParametersHook hook : {UploadParametersHook(nullptr), declineAfterFilling}) {
    SCOPED_TRACE(hook == nullptr ? "no hook" : "declining hook");
    test::ScopedHooks hooks(hook, recordResult);
    const UUID uuid =
        test::WriteFixtureReport(database_.get(),
                                 test::FixtureSnapshot({{"Format", "minidump"},
                                                        {"SentryUploadPercentage", "100"},
                                                        {"Token", "topsecret-token"},
                                                        {"prod", "app"}}),
                                 {{"notes.txt", "notes"}});
    CrashReportUploadThread::Options options = NoRateLimit();
    options.sentry_url = sentry_.url("/sentry");
    CrashReportUploadThread thread(database_.get(), backtrace_.url(), options, {});
    thread.Start();
    Process(&thread, {uuid});
    thread.Stop();
    EXPECT_TRUE(test::LookUp(database_.get(), uuid).uploaded);
    test::Collector::Upload upload;
    ASSERT_TRUE(test::FindUploadOf(sentry_, uuid, &upload));
    std::vector<std::string> names;
    for (const auto& part : upload.parts) names.push_back(part.name);
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "upload_file_minidump"}));
    EXPECT_EQ(upload.target, "/sentry");
  }
  EXPECT_TRUE(backtrace_.Uploads().empty());
}

// The skip rules before any upload: disabled uploads, the hour of rate
// limiting (3,599 seconds skipped, 3,600 let through), an attempt time in
// the near future, and an explicit request that passes both.
TEST_F(UploadThreadTest, SkipRulesAndTheRateLimitBoundary) {
  const test::FixtureSnapshot snapshot({{"Format", "minidump"}, {"UploadPercentage", "100"}});
  CrashReportUploadThread::Options options = NoRateLimit();
  options.rate_limit = true;
  CrashReportUploadThread thread(database_.get(), backtrace_.url(), options, {});
  thread.Start();
  test::LogCapture log;

  ASSERT_TRUE(database_->GetSettings()->SetUploadsEnabled(false));
  const UUID disabled = test::WriteFixtureReport(database_.get(), snapshot);
  Process(&thread, {disabled});
  EXPECT_EQ(test::LookUp(database_.get(), disabled).skip_reason,
            CrashSkippedReason::kUploadsDisabled);
  // The thread marks the report before it logs why.
  EXPECT_TRUE(test::WaitFor([&] { return log.contains("Skip because uploading is disabled"); }));
  ASSERT_TRUE(database_->GetSettings()->SetUploadsEnabled(true));

  struct Case {
    time_t offset;  // last attempt relative to now
    std::optional<CrashSkippedReason> reason;
  } cases[] = {
      {-3599, CrashSkippedReason::kUploadThrottled},
      {0, CrashSkippedReason::kUploadThrottled},
      {-3600, std::nullopt},
      {100, CrashSkippedReason::kUnexpectedTime},
      {86399, CrashSkippedReason::kUnexpectedTime},
      {86400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const UUID uuid = test::WriteFixtureReport(database_.get(), snapshot);
    // Right after a second begins, so that the check falls in the same
    // second as the time set here.
    const time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(database_->GetSettings()->SetLastUploadAttemptTime(std::time(nullptr) + c.offset));
    Process(&thread, {uuid});
    const CrashReportDatabase::Report report = test::LookUp(database_.get(), uuid);
    EXPECT_EQ(report.skip_reason, c.reason);
    EXPECT_EQ(report.uploaded, !c.reason.has_value());
  }
  EXPECT_TRUE(test::WaitFor(
      [&] { return log.contains("Skip because option --no-rate-limit is not set"); }));
  // The skipped reports never reached an upload, so the hook saw only the
  // two uploads.
  EXPECT_EQ(takeResults(2), (std::vector<unsigned long>{0, 0}));

  // The last upload was just now; an explicitly requested report goes
  // anyway.
  const UUID requested = test::WriteFixtureReport(database_.get(), snapshot);
  ASSERT_EQ(database_->RequestUpload(requested), CrashReportDatabase::kNoError);
  Process(&thread, {requested});
  EXPECT_TRUE(test::LookUp(database_.get(), requested).uploaded);
  thread.Stop();
}

// A report that another taker holds is left as it is: no mark, no hook.
TEST_F(UploadThreadTest, BusyReportIsLeftPending) {
  const UUID uuid = test::WriteFixtureReport(
      database_.get(),
      test::FixtureSnapshot({{"Format", "minidump"}, {"UploadPercentage", "100"}}));
  std::atomic<int> passes{0};
  CrashReportUploadThread thread(database_.get(), backtrace_.url(), NoRateLimit(),
                                 [&passes] { passes.fetch_add(1); });
  std::unique_ptr<const CrashReportDatabase::UploadReport> held;
  ASSERT_EQ(database_->GetReportForUploading(uuid, &held, false), CrashReportDatabase::kNoError);
  test::LogCapture log;
  thread.Start();
  thread.ReportPending(uuid);
  ASSERT_TRUE(test::WaitFor([&] { return passes.load() >= 1; }));
  EXPECT_TRUE(log.contains("Skip because uploading is processed elsewhere"));
  held.reset();
  EXPECT_FALSE(test::LookUp(database_.get(), uuid).completed);
  EXPECT_TRUE(takeResults().empty());
  EXPECT_TRUE(backtrace_.Uploads().empty());

  // Released, it goes out on the next announcement.
  Process(&thread, {uuid});
  EXPECT_TRUE(test::LookUp(database_.get(), uuid).uploaded);
  thread.Stop();
}

// The "Format" gate: the report's own value first, the handler's own
// annotation only when the report has none. A failed gate marks the report
// skipped with reason 5; sequential dual upload does not look at it.
TEST_F(UploadThreadTest, FormatGateReadsTheReportBeforeTheHandler) {
  struct Case {
    const char* name;
    std::optional<std::string> report_format, handler_format;
    bool uploaded;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, false},
      {"report only", "minidump", std::nullopt, true},
      {"handler only", std::nullopt, "minidump", true},
      {"report overrides a stale handler value", "json", "minidump", false},
      {"report overrides the handler", "minidump", "json", true},
      {"case matters", "Minidump", std::nullopt, false},
  };
  CrashReportUploadThread thread(database_.get(), backtrace_.url(), NoRateLimit(), {});
  thread.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> annotations = {{"UploadPercentage", "100"}};
    if (c.report_format) annotations["Format"] = *c.report_format;
    std::map<std::string, std::string> handler;
    if (c.handler_format) handler["Format"] = *c.handler_format;
    test::ScopedHandlerAnnotations scoped(handler);
    const UUID uuid = test::WriteFixtureReport(database_.get(), test::FixtureSnapshot(annotations));
    test::LogCapture log;
    Process(&thread, {uuid});
    const CrashReportDatabase::Report report = test::LookUp(database_.get(), uuid);
    EXPECT_EQ(report.uploaded, c.uploaded);
    test::Collector::Upload upload;
    EXPECT_EQ(test::FindUploadOf(backtrace_, uuid, &upload), c.uploaded);
    if (!c.uploaded) {
      EXPECT_EQ(report.skip_reason, CrashSkippedReason::kPrepareForUploadFailed);
      EXPECT_TRUE(log.contains("Unknown upload format"));
      EXPECT_EQ(takeResults(1), std::vector<unsigned long>{1});
    } else {
      EXPECT_EQ(takeResults(1), std::vector<unsigned long>{0});
    }
  }
  thread.Stop();
}

// A report whose minidump cannot be read still goes out, with no fields;
// its Format then comes from the handler.
TEST_F(UploadThreadTest, UnreadableMinidumpIsSentWithoutFields) {
  std::unique_ptr<CrashReportDatabase::NewReport> report;
  ASSERT_EQ(database_->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
  ASSERT_TRUE(report->Writer()->Write(std::string("not a minidump")));
  UUID uuid;
  ASSERT_EQ(database_->FinishedWritingCrashReport(std::move(report), &uuid),
            CrashReportDatabase::kNoError);
  test::ScopedHandlerAnnotations handler({{"Format", "minidump"}});
  CrashReportUploadThread::Options options = NoRateLimit();
  CrashReportUploadThread thread(database_.get(), backtrace_.url(), options, {});
  // Without "UploadPercentage" only draws up to 10 go out: find a seed
  // whose first draw does.
  uint32_t seed = 1;
  for (;; ++seed) {
    std::mt19937 random(seed);
    if (std::uniform_int_distribution<int>(1, 100)(random) <= 10) break;
  }
  thread.SeedRoutingForTesting(seed);
  thread.Start();
  Process(&thread, {uuid});
  thread.Stop();
  test::Collector::Upload upload;
  ASSERT_TRUE(test::FindUploadOf(backtrace_, uuid, &upload));
  ASSERT_EQ(upload.parts.size(), 1u);
  EXPECT_EQ(upload.parts[0].data, "not a minidump");
  EXPECT_EQ(upload.target, "/upload");
}

// A failed exchange is Retry: the report is marked skipped with reason 4
// and not tried again. The log names the answer but never the URL's query.
TEST_F(UploadThreadTest, FailedUploadIsMarkedAndNotRetried) {
  ASSERT_TRUE(backtrace_.SetFailMode("500"));
  const UUID uuid = test::WriteFixtureReport(
      database_.get(),
      test::FixtureSnapshot(
          {{"Format", "minidump"}, {"UploadPercentage", "100"}, {"Token", "topsecret-token"}}));
  CrashReportUploadThread::Options options = NoRateLimit();
  options.watch_pending_reports = true;
  CrashReportUploadThread thread(database_.get(), backtrace_.url("/u?key=query-secret"), options,
                                 {});
  test::LogCapture log;
  thread.Start();
  ASSERT_TRUE(test::WaitFor([&] { return test::LookUp(database_.get(), uuid).completed; }));
  thread.Stop();
  const CrashReportDatabase::Report report = test::LookUp(database_.get(), uuid);
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(report.skip_reason, CrashSkippedReason::kUploadFailed);
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_EQ(takeResults(), std::vector<unsigned long>{2});
  EXPECT_TRUE(log.contains("Failed to upload report " + uuid.ToString()));
  EXPECT_TRUE(log.contains("The HTTP repsponse is: failing on request"));
  for (const std::string& line : log.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("query-secret")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("topsecret-token")));
  }
}

// A 64 MiB answer: a failed upload logs its first 1 KiB and its length, an
// accepted one records its first 64 KiB with the report, and neither ever
// holds the answer whole.
TEST_F(UploadThreadTest, LongAnswersAreLoggedAndStoredCut) {
  constexpr uint64_t kHuge = uint64_t{64} << 20;
  ASSERT_TRUE(backtrace_.SetBodyBytes(kHuge));
  CrashReportUploadThread thread(database_.get(), backtrace_.url(), NoRateLimit(), {});
  thread.Start();
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "200" : "500");
    ASSERT_TRUE(backtrace_.SetFailMode(accepted ? "none" : "500"));
    const UUID uuid = test::WriteFixtureReport(
        database_.get(),
        test::FixtureSnapshot({{"Format", "minidump"}, {"UploadPercentage", "100"}}));
    test::LogCapture log;
    test::PeakMemoryGrowth peak;
    ASSERT_TRUE(peak.ok());
    ASSERT_NO_FATAL_FAILURE(Process(&thread, {uuid}));
    const uint64_t growth = peak.bytes();
    const CrashReportDatabase::Report report = test::LookUp(database_.get(), uuid);
    EXPECT_EQ(report.uploaded, accepted);
    if (accepted) {
      ExpectKeptHeadOfTheCollectorsAnswer(report);
    } else {
      const std::string body = "failing on request\n";
      EXPECT_EQ(test::LogLineStartingWith(log, "The HTTP repsponse is: "),
                "The HTTP repsponse is: " + body + std::string(1024 - body.size(), 'x') +
                    "… (67108864 bytes)");
    }
    EXPECT_LT(log.text().size(), 16u * 1024);
    EXPECT_LT(growth, kHuge / 4) << "peak grew by " << growth << " bytes";
  }
  thread.Stop();
}

// WaitForPendingUpload: true once the pass after the announcement ended;
// false, logged, while no pass can run.
TEST_F(UploadThreadTest, WaitForPendingUpload) {
  const UUID uuid = test::WriteFixtureReport(
      database_.get(), test::FixtureSnapshot({{"Format", "minidump"}, {"UploadPercentage", "0"}}));
  CrashReportUploadThread thread(database_.get(), backtrace_.url(), NoRateLimit(), {});
  EXPECT_TRUE(thread.WaitForPendingUpload(0));
  test::LogCapture log;
  thread.ReportPending(uuid);
  EXPECT_TRUE(log.contains("Crash report " + uuid.ToString() + " is pending."));
  EXPECT_FALSE(log.contains("The upload worker thread is running."));
  EXPECT_FALSE(thread.WaitForPendingUpload(300));
  EXPECT_TRUE(log.contains("uploading report time out after 300milliseconds"));
  EXPECT_FALSE(test::LookUp(database_.get(), uuid).completed);

  // The announcement waited in the list; the first signal after the start
  // takes it along.
  thread.Start();
  const UUID second = test::WriteFixtureReport(
      database_.get(), test::FixtureSnapshot({{"Format", "minidump"}, {"UploadPercentage", "0"}}));
  thread.ReportPending(second);
  EXPECT_TRUE(log.contains("The upload worker thread is running."));
  EXPECT_TRUE(thread.WaitForPendingUpload(20000));
  EXPECT_TRUE(test::LookUp(database_.get(), uuid).completed);
  EXPECT_TRUE(test::LookUp(database_.get(), second).completed);
  thread.Stop();
}

// Announcements from several threads while passes run: the flag and the
// list are shared safely, and every report is processed once.
TEST_F(UploadThreadTest, ConcurrentAnnouncements) {
  constexpr int kThreads = 4, kEach = 5;
  std::vector<UUID> uuids;
  for (int i = 0; i < kThreads * kEach; ++i)
    uuids.push_back(test::WriteFixtureReport(
        database_.get(),
        test::FixtureSnapshot({{"Format", "minidump"}, {"UploadPercentage", "0"}})));
  CrashReportUploadThread thread(database_.get(), backtrace_.url(), NoRateLimit(), {});
  thread.Start();
  std::vector<std::thread> announcers;
  for (int t = 0; t < kThreads; ++t) {
    announcers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        thread.ReportPending(uuids[t * kEach + i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (std::thread& announcer : announcers) announcer.join();
  ASSERT_TRUE(test::WaitFor([&] {
    for (const UUID& uuid : uuids)
      if (!test::LookUp(database_.get(), uuid).completed) return false;
    return true;
  }));
  EXPECT_TRUE(thread.WaitForPendingUpload(20000));
  thread.Stop();
  EXPECT_EQ(takeResults().size(), uuids.size());
}

}  // namespace
}  // namespace crashpad
