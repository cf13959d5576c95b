/*
 * Runs the upload thread against two local collectors, one for each endpoint, and compares what
 * they received with what the database and the log recorded. A case writes a fixture report whose
 * annotations decide its enrolment, processes it, stops the thread and only then checks. Database
 * and collectors live through all cases of a test, so uploads are usually looked up by the
 * report's UUID. The last tests call logUploadResult and the UUID formatting directly.
 */
#include "crashhandler/handler/zvt_sequential_uploader.h"

#include <filesystem>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/handler_annotations.h"
#include "crashhandler/handler/minidump_to_upload_parameters.h"
#include "crashhandler/handler/upload_test_util.h"
#include "crashreport/database_test_util.h"
#include "platform/files/file_open.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;

// Maps the fields for Sentry only, as the crash handler's own hook does;
// its own "sentry[event_id]" must give way to the report's.
bool mapForSentry(int destination, const CrashUploadParameters& parameters,
                  CrashUploadParameters* output) {
  // The hook is asked for Backtrace too; declining there keeps that upload's field names unmapped,
  // which the first test checks.
  if (destination != kCrashUploadDestinationSentry) return false;
  // For example, "prod" becomes "sentry[tags][prod]".
  for (const auto& [key, value] : parameters) (*output)["sentry[tags][" + key + "]"] = value;
  (*output)["sentry[event_id]"] = "mapped";
  return true;
}

// Leaves a field in the output before it declines, so a caller that looked at the output instead
// of the answer would take the mapping as done.
bool declineEverything(int, const CrashUploadParameters&, CrashUploadParameters* output) {
  (*output)["left"] = "behind";
  return false;
}

// A missing part gives "(absent)", which keeps it distinct from an empty one and lets callers
// compare without a null check.
std::string fieldOf(const test::Collector::Upload& upload, const std::string& name) {
  const test::Collector::Part* part = upload.part(name);
  return part == nullptr ? "(absent)" : part->data;
}

class SequentialUploadTest : public test::UploadFixture {
 protected:
  CrashReportUploadThread::Options SequentialOptions(const std::string& sentry_url) {
    // Sequential dual upload is valid only without a rate limit (see ZvtUploadOptions::Validate),
    // so the options start from that setting.
    CrashReportUploadThread::Options options = NoRateLimit();
    options.zvt_upload_options.sequential_dual_upload = true;
    options.zvt_upload_options.sentry_url = sentry_url;
    // The stalling endpoint is given up after two seconds instead of 60.
    options.zvt_upload_options.transport_factory = [this] {
      // The transport keeps a pointer to the fixture's seen_, so the fixture must outlive the
      // upload threads that use these options.
      return std::make_unique<test::CappedTimeoutTransport>(2, &seen_);
    };
    return options;
  }

  // Collects the time-outs that were asked for, not the two-second cap put in their place, so the
  // test can still check for 60.
  test::CappedTimeoutTransport::Seen seen_;
};

// An enrolled report goes to both endpoints in turn through the upload
// thread, whatever happens to the first; the database records the
// Backtrace outcome only, and the log the Sentry one. No "Format" gate
// applies.
TEST_F(SequentialUploadTest, BothEndpointsInTurnWhateverFails) {
  test::ScopedHooks hooks(mapForSentry, nullptr);
  struct Case {
    const char* backtrace_mode;  // "closed" for a port nobody listens on
    const char* sentry_mode;
    // Follows the first endpoint alone: "none" then "500" is still uploaded, while "500" then
    // "none" is not.
    bool uploaded;
    const char* sentry_result;
  } cases[] = {
      {"none", "none", true, "Success"},   {"500", "none", false, "Success"},
      {"stall", "none", false, "Success"}, {"closed", "none", false, "Success"},
      {"none", "500", true, "Retry"},      {"none", "close", true, "Retry"},
      {"none", "stall", true, "Retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backtrace_mode) + " then " + c.sentry_mode);
    const bool closed = std::string(c.backtrace_mode) == "closed";
    // The closed-port case never contacts this collector, but its mode is reset all the same: the
    // case before it left "stall" there.
    ASSERT_TRUE(backtrace_.SetFailMode(closed ? "none" : c.backtrace_mode));
    ASSERT_TRUE(sentry_.SetFailMode(c.sentry_mode));
    // A percentage of 100 enrols the report whatever its UUID is. The space in the token is there
    // to show the escaping in the request target.
    const UUID uuid = test::WriteFixtureReport(
        database_.get(),
        test::FixtureSnapshot(
            {{"SentrySequentialUploadPercentage", "100"}, {"prod", "app"}, {"Token", "tok en"}}),
        {{"notes.txt", "notes"}});
    ASSERT_FALSE(uuid.IsZero());
    const std::string backtrace_url =
        closed ? "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/submit"
               : backtrace_.url("/submit");
    CrashReportUploadThread thread(database_.get(), backtrace_url,
                                   SequentialOptions(sentry_.url("/sentry?sentry_key=abc")), {});
    test::LogCapture log;
    thread.Start();
    // A fatal assertion inside Process would only leave Process itself; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(Process(&thread, {uuid}));
    thread.Stop();

    const CrashReportDatabase::Report report = test::LookUp(database_.get(), uuid);
    EXPECT_EQ(report.uploaded, c.uploaded);
    if (!c.uploaded) {
      EXPECT_EQ(report.skip_reason, CrashSkippedReason::kUploadFailed);
    }
    EXPECT_TRUE(log.contains(std::string("Sequential Sentry upload result: ") + c.sentry_result));
    EXPECT_TRUE(log.contains("Uploading report " + uuid.ToString() + " to Backtrace."));
    EXPECT_TRUE(log.contains("Uploading report " + uuid.ToString() + " to Sentry."));
    // The Sentry URL carries its key in the query and the Backtrace target carries the escaped
    // token, so no captured log line may show either.
    for (const std::string& line : log.lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("sentry_key")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("tok%20en")));
    }

    test::Collector::Upload upload;
    std::string id;
    // A report counts as received only when the endpoint accepted it, so the failing modes must
    // find no upload here.
    EXPECT_EQ(test::FindUploadOf(backtrace_, uuid, &upload, &id), c.uploaded);
    if (c.uploaded) {
      // The database must hold the id the collector gave this upload, not one made up locally.
      EXPECT_EQ(report.id, id);
      EXPECT_EQ(upload.target, "/submit?product=app&guid=" + std::string(test::kFixtureClientId) +
                                   "&token=tok%20en");
      EXPECT_EQ(fieldOf(upload, "prod"), "app");
      // The hook declined for Backtrace, and the event id is added for Sentry alone.
      EXPECT_EQ(fieldOf(upload, "sentry[event_id]"), "(absent)");
      EXPECT_EQ(fieldOf(upload, "notes.txt"), "notes");
    }
    const bool sentry_ok = std::string(c.sentry_result) == "Success";
    EXPECT_EQ(test::FindUploadOf(sentry_, uuid, &upload), sentry_ok);
    if (sentry_ok) {
      EXPECT_EQ(upload.target, "/sentry?sentry_key=abc");
      // The hook had put "mapped" in this field, so this also proves that the report's id is
      // written after the hook's fields.
      EXPECT_EQ(fieldOf(upload, "sentry[event_id]"), uuid.ToStringWithoutDashes());
      EXPECT_EQ(fieldOf(upload, "sentry[tags][prod]"), "app");
      EXPECT_EQ(fieldOf(upload, "prod"), "(absent)");
      EXPECT_EQ(fieldOf(upload, "notes.txt"), "notes");
      std::string dump;
      ASSERT_TRUE(test::ReadTestFile(report.file_path, &dump));
      // Compared inside EXPECT_TRUE so that a mismatch does not print two binary dumps.
      EXPECT_TRUE(fieldOf(upload, "upload_file_minidump") == dump);
    }
  }
  // Every request was given the 60 seconds.
  for (double timeout : seen_.timeouts) EXPECT_EQ(timeout, 60);
  // Seven cases with two requests each make 14. The closed port counts too, since its transport is
  // still created and given a time-out.
  EXPECT_EQ(seen_.timeouts.size(), 2 * std::size(cases));
}

// Without a hook that maps the fields, the Sentry upload is Failure and
// nothing is sent there; the Backtrace result stands.
TEST_F(SequentialUploadTest, SentryNeedsTheMappingHook) {
  // An unset hook and one that declines must end the same way. The cast gives the list a single
  // element type, which a bare nullptr would not.
  for (UploadParametersHook hook : {UploadParametersHook(nullptr), declineEverything}) {
    test::ScopedHooks hooks(hook, nullptr);
    const UUID uuid = test::WriteFixtureReport(
        database_.get(), test::FixtureSnapshot({{"SentrySequentialUploadPercentage", "100"}}));
    CrashReportUploadThread thread(database_.get(), backtrace_.url(),
                                   SequentialOptions(sentry_.url()), {});
    test::LogCapture log;
    thread.Start();
    ASSERT_NO_FATAL_FAILURE(Process(&thread, {uuid}));
    thread.Stop();
    EXPECT_TRUE(test::LookUp(database_.get(), uuid).uploaded);
    EXPECT_TRUE(log.contains("Sequential Sentry upload requires application parameter mapping"));
    EXPECT_TRUE(log.contains("Sequential Sentry upload result: Failure"));
    // The line naming the destination belongs to the sending step, so its absence shows that the
    // refusal came earlier.
    EXPECT_FALSE(log.contains("to Sentry."));
  }
  EXPECT_TRUE(sentry_.Uploads().empty());
  // One Backtrace upload from each of the two passes.
  EXPECT_EQ(backtrace_.Uploads().size(), 2u);
}

// 64 MiB answers from both endpoints, failed or accepted: each failure logs
// 1 KiB of its answer and its length, the Backtrace answer is recorded cut
// to 64 KiB, and neither answer is ever held whole.
TEST_F(SequentialUploadTest, LongAnswersAreLoggedAndStoredCut) {
  // 64 shifted left by 20 is 67108864, the length the expected log line names.
  constexpr uint64_t kHuge = uint64_t{64} << 20;
  test::ScopedHooks hooks(mapForSentry, nullptr);
  ASSERT_TRUE(backtrace_.SetBodyBytes(kHuge));
  ASSERT_TRUE(sentry_.SetBodyBytes(kHuge));
  const std::string body = "failing on request\n";
  // The body text is 19 bytes, so 1005 'x' characters fill the logged part up to 1024 bytes.
  const std::string logged =
      "The HTTP response is: " + body + std::string(1024 - body.size(), 'x') + "… (67108864 bytes)";
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "200" : "500");
    ASSERT_TRUE(backtrace_.SetFailMode(accepted ? "none" : "500"));
    ASSERT_TRUE(sentry_.SetFailMode(accepted ? "none" : "500"));
    const UUID uuid = test::WriteFixtureReport(
        database_.get(), test::FixtureSnapshot({{"SentrySequentialUploadPercentage", "100"}}));
    CrashReportUploadThread thread(database_.get(), backtrace_.url(),
                                   SequentialOptions(sentry_.url()), {});
    test::LogCapture log;
    // Measured from here, after the report is written and the thread object built, so that mainly
    // the uploads count towards the growth.
    test::PeakMemoryGrowth peak;
    ASSERT_TRUE(peak.ok());
    thread.Start();
    ASSERT_NO_FATAL_FAILURE(Process(&thread, {uuid}));
    thread.Stop();
    // Read before the checks below, whose own allocations would otherwise raise the peak.
    const uint64_t growth = peak.bytes();
    const CrashReportDatabase::Report report = test::LookUp(database_.get(), uuid);
    EXPECT_EQ(report.uploaded, accepted);
    EXPECT_TRUE(log.contains(std::string("Sequential Sentry upload result: ") +
                             (accepted ? "Success" : "Retry")));
    if (accepted) {
      ExpectKeptHeadOfTheCollectorsAnswer(report);
    } else {
      size_t failures = 0;
      for (std::string line : log.lines()) {
        if (line.rfind("The HTTP response is: ", 0) != 0) continue;
        // The answer's own newline stays in the middle of the entry; only one at the very end is
        // dropped before comparing.
        if (line.back() == '\n') line.pop_back();
        EXPECT_EQ(line, logged);
        ++failures;
      }
      // One from each endpoint, as both answer 500 in this pass.
      EXPECT_EQ(failures, 2u);
    }
    EXPECT_LT(log.text().size(), 16u * 1024);
    // The limit is 16 MiB, so holding even one 64 MiB answer whole would go past it.
    EXPECT_LT(growth, kHuge / 4) << "peak grew by " << growth << " bytes";
  }
}

// Enrolment by the first group of the report's UUID: with 0 no report is
// enrolled and routing applies; with the flag off the percentage is not
// looked at.
TEST_F(SequentialUploadTest, EnrolmentDecidesBetweenDualUploadAndRouting) {
  test::ScopedHooks hooks(mapForSentry, nullptr);
  test::ScopedHandlerAnnotations handler({{"Format", "minidump"}});
  struct Case {
    bool flag;
    // For "50" the outcome depends on the report's UUID, so the table holds no expected result and
    // the loop works it out.
    const char* percentage;
  } cases[] = {{true, "0"}, {true, "-3"}, {true, "50"}, {false, "100"}, {true, "100abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percentage);
    const UUID uuid = test::WriteFixtureReport(
        database_.get(), test::FixtureSnapshot({{"SentrySequentialUploadPercentage", c.percentage},
                                                {"UploadPercentage", "100"}}));
    CrashReportUploadThread::Options options = SequentialOptions(sentry_.url());
    options.zvt_upload_options.sequential_dual_upload = c.flag;
    CrashReportUploadThread thread(database_.get(), backtrace_.url(), options, {});
    test::LogCapture log;
    thread.Start();
    ASSERT_NO_FATAL_FAILURE(Process(&thread, {uuid}));
    thread.Stop();
    const int percentage = static_cast<int>(ParseAnnotationInteger(c.percentage));
    // Uses the program's own parsing and enrolment functions, so this test checks that the thread
    // obeys their decision, not that the percentage rule itself is right.
    const bool enrolled = c.flag && SequentialUploadEnrolled(uuid, percentage);
    // The two log lines exclude each other: a report is either uploaded to both endpoints or
    // routed, never both.
    EXPECT_EQ(log.contains("Sequential Sentry upload result: "), enrolled);
    EXPECT_EQ(log.contains("Upload routing: "), !enrolled);
    test::Collector::Upload upload;
    // Backtrace receives the report either way, as the first half of a dual upload or through
    // routing.
    EXPECT_TRUE(test::FindUploadOf(backtrace_, uuid, &upload));
    EXPECT_EQ(test::FindUploadOf(sentry_, uuid, &upload), enrolled);
  }
}

CrashReportDatabase::Report sampleReport() {
  CrashReportDatabase::Report report;
  report.id = "server-id-7";
  report.creation_time = 1700000000;
  report.last_upload_attempt_time = 1700000123;
  // Larger than 32 bits can hold (4294967295), so a size cut short while formatting would show in
  // the record.
  report.total_size = 123456789012ull;
  return report;
}

TEST(LogUploadResultTest, OneOwnerOnlyRecordPerCall) {
  test::TempFolder folder;
  const std::string path = folder.child("result.log");
  test::LogCapture log;
  const std::string response = "accepted";
  ASSERT_TRUE(logUploadResult(path, sampleReport(), true, &response));
  EXPECT_TRUE(log.contains("The log file path is " + path));
  EXPECT_TRUE(log.contains("successfully opened " + path));
  EXPECT_EQ(test::readWholeFile(path),
            "Report ID from collection server: server-id-7\n"
            "creation time: 1700000000\n"
            "upload time: 1700000123\n"
            "upload size: 123456789012\n"
            "upload result: Success\n"
            "upload response: accepted\n");
  ZVT::platform::FileInfo st;
  ASSERT_EQ(ZVT::platform::describePath(path.c_str(), &st), 0);
  // The mask keeps the nine permission bits; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.permissions & 0777, 0600u);

  // A second call replaces the record; without a response there is no
  // response line.
  ASSERT_TRUE(logUploadResult(path, sampleReport(), false, nullptr));
  // This record is shorter than the first, so a file that was not truncated would still end with
  // part of the old text.
  EXPECT_EQ(test::readWholeFile(path),
            "Report ID from collection server: server-id-7\n"
            "creation time: 1700000000\n"
            "upload time: 1700000123\n"
            "upload size: 123456789012\n"
            "upload result: Failure\n");
}

TEST(LogUploadResultTest, NeverWritesThroughALink) {
  test::TempFolder folder;
  const std::string target = folder.child("target");
  // Known content in the target makes a write or a truncation through the link visible afterwards.
  ASSERT_TRUE(test::WriteTestFile(target, "keep me"));
  const std::string link = folder.child("link");
  std::error_code error;
  std::filesystem::create_symlink(target, link, error);
  ASSERT_FALSE(error) << error.message();
  test::LogCapture log;
  EXPECT_FALSE(logUploadResult(link, sampleReport(), true, nullptr));
  EXPECT_TRUE(log.contains("failed to open " + link));
  EXPECT_EQ(test::readWholeFile(target), "keep me");
  // Missing parent folders are not created; the open fails and the call returns false.
  EXPECT_FALSE(logUploadResult(folder.child("missing/dir/file"), sampleReport(), true, nullptr));
}

TEST(EventIdTest, TheUuidWithoutItsDashes) {
  UUID uuid;
  ASSERT_TRUE(uuid.InitializeFromString("0a1b2c3d-0000-4000-8000-00000000abcd"));
  // The groups of 8, 4, 4, 4 and 12 digits join into 32, with the leading zero and the lower case
  // kept.
  EXPECT_EQ(uuid.ToStringWithoutDashes(), "0a1b2c3d00004000800000000000abcd");
}

}  // namespace
}  // namespace crashpad
