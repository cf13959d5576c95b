/*
 * Tests the log messages and the program-name, usage and version texts. The logging tests share a
 * fixture that installs Record as the message handler; it copies each message into the fixture's
 * vector through g_seen and answers with g_take, so a test chooses whether the library goes on to
 * write the line itself. The usage tests need no fixture, since they compare returned strings and
 * captured output.
 */
#include "crashreport/logging.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "crashreport/usage.h"
#include "crashreport/version.h"

namespace crashpad {
namespace {

struct Seen {
  LogSeverity severity;
  std::string file;
  int line;
  std::string message;
  std::string text;
};
// The handler is a plain function pointer and carries no state, so it finds the running test's
// vector here. Null outside a test, which is why Record must not be installed then.
std::vector<Seen>* g_seen = nullptr;
bool g_take = true;

bool Record(LogSeverity severity, const char* file, int line, size_t message_start,
            const std::string& text) {
  // The prefix is cut off but the final line feed stays, so expected messages end with a newline.
  g_seen->push_back({severity, file, line, text.substr(message_start), text});
  return g_take;
}

class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    g_take = true;
    previous_ = SetLogMessageHandler(&Record);
  }
  void TearDown() override {
    // Goes before g_seen is cleared, because Record dereferences it without a test. The severity
    // and destinations are process-wide too and would carry over into the next test.
    SetLogMessageHandler(previous_);
    SetMinLogSeverity(LOG_SEVERITY_INFO);
    SetLogDestinations(LOG_TO_STDERR);
    g_seen = nullptr;
  }
  std::vector<Seen> seen_;
  LogMessageHandler previous_ = nullptr;
};

// Each severity reaches the handler with its prefix, file and line; a
// handler that takes a message keeps it off standard error.
TEST_F(LoggingTest, HandlerGetsEveryMessage) {
  testing::internal::CaptureStderr();
  // The line of the first message. The three log statements must stay on consecutive lines,
  // because the loop expects line + i for each.
  const int line = __LINE__ + 1;
  CRASHPAD_LOG(INFO) << "Crash report " << 42 << " is pending.";
  CRASHPAD_LOG(WARNING) << "Skip because uploading is disabled";
  CRASHPAD_LOG(ERROR) << "Unknown upload format";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(seen_.size(), 3u);
  const struct {
    LogSeverity severity;
    const char* name;
    const char* message;
  } want[] = {
      {LOG_SEVERITY_INFO, "INFO", "Crash report 42 is pending.\n"},
      {LOG_SEVERITY_WARNING, "WARNING", "Skip because uploading is disabled\n"},
      {LOG_SEVERITY_ERROR, "ERROR", "Unknown upload format\n"},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen_[i].severity, want[i].severity);
    EXPECT_EQ(seen_[i].line, line + static_cast<int>(i));
    EXPECT_EQ(seen_[i].message, want[i].message);
    const std::string prefix = std::string(":") + want[i].name + ":logging_test.cc(" +
                               std::to_string(line + static_cast<int>(i)) + ")] ";
    EXPECT_NE(seen_[i].text.find(prefix), std::string::npos) << seen_[i].text;
    EXPECT_EQ(seen_[i].text.front(), '[');
  }
}

// Without a taker the line goes to standard error; destinations and the
// minimum severity choose what is written.
TEST_F(LoggingTest, DestinationsAndMinimumSeverity) {
  // With false as the answer the handler still records, but the library goes on to its
  // destinations.
  g_take = false;
  testing::internal::CaptureStderr();
  CRASHPAD_LOG(WARNING) << "to stderr";
  SetLogDestinations(LOG_TO_NONE);
  CRASHPAD_LOG(ERROR) << "nowhere";
  SetLogDestinations(LOG_TO_STDERR);
  SetMinLogSeverity(LOG_SEVERITY_WARNING);
  CRASHPAD_LOG(INFO) << "dropped";
  CRASHPAD_LOG_IF(ERROR, false) << "not logged";
  CRASHPAD_LOG_IF(ERROR, true) << "logged";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING:logging_test.cc"), std::string::npos);
  EXPECT_NE(err.find("] to stderr\n"), std::string::npos);
  EXPECT_EQ(err.find("nowhere"), std::string::npos);
  EXPECT_EQ(err.find("dropped"), std::string::npos);
  EXPECT_EQ(err.find("not logged"), std::string::npos);
  // The bracket that ends the prefix keeps this from matching "not logged".
  EXPECT_NE(err.find("] logged\n"), std::string::npos);
  // The handler still saw the message that went nowhere, not the dropped.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[1].message, "nowhere\n");

  SetLogDestinations(LOG_TO_ALL);
  EXPECT_EQ(GetLogDestinations(), LOG_TO_ALL);
  // Into the system log as well; nothing to read it back here, but the
  // line still reaches standard error.
  testing::internal::CaptureStderr();
  // The minimum is still WARNING and g_take still false, so an error gets past both.
  CRASHPAD_LOG(ERROR) << "both";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("] both\n"), std::string::npos);
}

TEST_F(LoggingTest, ErrnoFormAppendsTheError) {
  errno = ENOENT;
  CRASHPAD_PLOG(ERROR) << "open /nonexistent";
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].message, "open /nonexistent: No such file or directory (2)\n");
  // Logging leaves errno as it was.
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LoggingTest, FatalAbortsAfterWriting) {
  // The statement runs in a child process, so removing the handler there leaves the fixture's own
  // in place. Without a handler the line reaches standard error, where the pattern is matched.
  EXPECT_DEATH(
      {
        SetLogMessageHandler(nullptr);
        CRASHPAD_LOG(FATAL) << "NOTREACHED hit. ";
      },
      "FATAL:logging_test.cc.*NOTREACHED hit");
  // A handler that takes the message does not prevent the abort.
  EXPECT_DEATH(CRASHPAD_LOG(FATAL) << "taken", "");
}

TEST(UsageTest, TextsNameTheProgram) {
  EXPECT_EQ(ProgramName("/opt/app/Contents/MacOS/ZorvatCrashHandler"), "ZorvatCrashHandler");
  EXPECT_EQ(ProgramName("handler"), "handler");
  // A trailing slash does not make the name empty; an empty or null path does.
  EXPECT_EQ(ProgramName("dir/"), "dir");
  EXPECT_EQ(ProgramName(""), "");
  EXPECT_EQ(ProgramName(nullptr), "");

  EXPECT_EQ(UsageHintText("h", nullptr), "h: Try 'h --help' for more information.\n");
  EXPECT_EQ(UsageHintText("h", "--database is required"),
            "h: --database is required\nh: Try 'h --help' for more information.\n");
  EXPECT_NE(UsageTailText("h").find(kCrashReportLibraryVersion), std::string::npos);
  EXPECT_EQ(VersionText("h"),
            std::string("h (crash-report library) ") + kCrashReportLibraryVersion + "\n");
  // rfind with position 0 can match only at the start, so this tests a prefix; the libcurl version
  // after the slash is left open.
  EXPECT_EQ(
      UserAgent().rfind(std::string("crashreport/") + kCrashReportLibraryVersion + " libcurl/", 0),
      0u);

  testing::internal::CaptureStderr();
  UsageHint("h", "--handshake-fd requires a file descriptor");
  UsageTail("h");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            UsageHintText("h", "--handshake-fd requires a file descriptor") + UsageTailText("h"));
  testing::internal::CaptureStdout();
  PrintVersion("h");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), VersionText("h"));
}

}  // namespace
}  // namespace crashpad
