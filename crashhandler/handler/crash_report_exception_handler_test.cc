#include "crashhandler/handler/crash_report_exception_handler.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/handler/zvt_hooks.h"
#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/database_test_util.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/exception_server.h"
#include "crashreport/file_io.h"
#include "crashreport/handler_test_util.h"
#include "crashreport/hold_deadline.h"
#include "crashreport/logging.h"
#include "crashreport/process_snapshot_minidump.h"
#include "platform/os_thread.h"
#include "platform/process/process_info.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace child = ZVT::platform::testing;

std::mutex gMutex;
std::vector<std::string> gHookCalls;

std::string ownAnnotation(const char* key) {
  return CrashpadInfo::instance()->simpleAnnotation(key).value_or("<none>");
}

// Hook 1 also notes what the handler's own dictionary holds at that moment.
void beforeHook(void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHookCalls.push_back(
      std::string("1:") + (context == CrashpadInfo::instance() ? "own-info" : "other") +
      " ClientKey=" + ownAnnotation("ClientKey") + " Format=" + ownAnnotation("Format"));
}
void afterHook(void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHookCalls.push_back(std::string("2:") + (context ? "set" : "null"));
}

// The exception handler behind a real server thread, and crashme as its
// client on the handshake socket.
class ExceptionHandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::Initialize(folder_.path() + "/db");
    ASSERT_TRUE(database_);
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gHookCalls.clear();
    }
    log_.emplace();
    SetBeforeMinidumpWriteHook(beforeHook);
    SetAfterMinidumpWriteHook(afterHook);
  }
  void TearDown() override {
    SetBeforeMinidumpWriteHook(nullptr);
    SetAfterMinidumpWriteHook(nullptr);
    log_.reset();
  }

  using Crash = test::ServedCrash;

  // Serves one crashme run with `handler`; every answer the handler gave
  // is kept.
  Crash crash(CrashReportExceptionHandler* handler, const std::vector<std::string>& args) {
    return test::crashServed(handler, args);
  }

  std::vector<CrashReportDatabase::Report> pending() {
    std::vector<CrashReportDatabase::Report> reports;
    database_->GetPendingReports(&reports);
    return reports;
  }

  std::string log() { return log_->text(); }
  std::vector<std::string> hookCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gHookCalls;
  }

  test::TempFolder folder_;
  std::unique_ptr<CrashReportDatabase> database_;
  std::optional<test::LogCapture> log_;
};

// A whole report: process annotations, the client's annotations, the
// attachments in name order (an unreadable file leaves its attachment
// empty), hooks 1 and 2 around the write, and the client's annotations in
// the handler's own dictionary only while the report was written.
TEST_F(ExceptionHandlerFixture, CrashGivesAWholeReport) {
  const std::string readable = folder_.path() + "/readable.txt";
  ASSERT_EQ(system(("printf 'attached bytes' > '" + readable + "'").c_str()), 0);
  const std::map<std::string, std::string> annotations{{"Format", "minidump"}, {"Proc", "p"}};
  const std::map<std::string, std::string> attachments{
      {"b-missing", folder_.path() + "/missing.txt"}, {"a-readable", readable}};
  ASSERT_TRUE(CrashpadInfo::instance()->setSimpleAnnotation("Format", "handler start"));
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations, &attachments,
                                      nullptr);

  Crash c = crash(&handler, {"--annotation=ClientKey=client value",
                             "--annotation=Format=client format", "null"});
  ASSERT_TRUE(child::killedBySignal(c.status)) << c.status;
  EXPECT_EQ(child::signalOf(c.status), SIGSEGV);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].result, kMachRcvPortDied);
  EXPECT_EQ(c.answers[0].forwardToSystem, 1);
  EXPECT_THAT(c.marker, HasSubstr("core=1 ")) << "passed on with the core limit as it was";

  // The module's annotation follows the process annotation of the same key
  // in the dump, so the copy held the client's value during hook 1.
  EXPECT_EQ(hookCalls(), (std::vector<std::string>{
                             "1:own-info ClientKey=client value Format=client format", "2:null"}));
  EXPECT_EQ(ownAnnotation("ClientKey"), "<none>");
  EXPECT_EQ(ownAnnotation("Format"), "handler start");
  EXPECT_NE(ownAnnotation("file-limits"), "<none>");
  CrashpadInfo::instance()->clearSimpleAnnotation("Format");

  std::vector<CrashReportDatabase::Report> reports = pending();
  ASSERT_EQ(reports.size(), 1u) << log();
  EXPECT_EQ(reports[0].attachment_names, (std::vector<std::string>{"a-readable", "b-missing"}));
  EXPECT_EQ(
      test::attachmentsOf(database_.get(), reports[0]),
      (std::map<std::string, std::string>{{"a-readable", "attached bytes"}, {"b-missing", ""}}));

  ProcessSnapshotMinidump dump;
  std::string error;
  ASSERT_TRUE(dump.InitializeFromFile(reports[0].file_path, &error)) << error;
  EXPECT_EQ(dump.AnnotationsSimpleMap(), annotations);
  ASSERT_TRUE(dump.Exception().has_value());
  EXPECT_EQ(dump.Exception()->signo, static_cast<uint32_t>(SIGSEGV));
  EXPECT_FALSE(dump.ReportID().IsZero());
  EXPECT_EQ(dump.ReportID().ToString(), reports[0].uuid.ToString());

  // The client's annotations, in the client's module of its own dump.
  const std::vector<ModuleSnapshot>& modules = dump.Modules();
  const auto client = std::find_if(modules.begin(), modules.end(), [](const ModuleSnapshot& m) {
    return m.simpleAnnotations.count("ClientKey") != 0;
  });
  ASSERT_NE(client, modules.end());
  EXPECT_EQ(client->simpleAnnotations.at("ClientKey"), "client value");
  EXPECT_EQ(client->simpleAnnotations.at("Format"), "client format");
}

// Each kind of attachment as the reading rules say: only a regular file is
// read, never through a link as its last component and never past the size
// limit (the client's own "UploadAttachmentKiloByteLimit" in kilobytes of
// 1,000 bytes, else 100 MiB); whatever is not read is left empty with a
// warning naming the attachment. The report is whole each time and the
// client is answered well within the hold deadline.
TEST_F(ExceptionHandlerFixture, AttachmentsAreReadOnlyFromRegularFilesUpToTheLimit) {
  // The deadline is set far off: on a loaded machine copying 100 MiB can
  // take longer than the real one, and only the size limit is looked at
  // here (the deadline's own cut has its test below). Neither the FIFO nor
  // the sparse file holds the client anywhere near it.
  test::ScopedClientHoldDeadline hold(test::kGenerousHoldMs);
  constexpr int64_t kDefaultLimit = 100 * 1024 * 1024;
  static_assert(kAttachmentByteLimit == kDefaultLimit);
  using Files = test::AttachmentFiles;
  Files files(folder_.path());
  ASSERT_TRUE(files.ok());
  std::string pattern;
  for (int i = 0; i < 1001; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
  const std::string exact = folder_.path() + "/exact", over = folder_.path() + "/over";
  ASSERT_TRUE(Files::write(exact, pattern.substr(0, 1000)));
  ASSERT_TRUE(Files::write(over, pattern));

  struct Run {
    std::vector<std::string> clientArgs;
    test::ExpectedAttachments attachments;
  };
  const Run runs[] = {
      {{},
       {{"fifo", {files.fifo, "", {"FIFO"}}},
        {"sparse",
         {files.sparse,
          std::string(kDefaultLimit, '\0'),
          {std::to_string(Files::kSparseSize), std::to_string(kDefaultLimit)}}},
        {"link", {files.link, "", {"link"}}},
        {"directory", {files.directory, "", {"directory"}}},
        {"socket", {files.socket, "", {"socket"}}},
        {"device", {"/dev/zero", "", {"device"}}},
        {"small", {files.small, Files::kSmallContent, {}}}}},
      {{"--annotation=UploadAttachmentKiloByteLimit=1"},
       {{"exact", {exact, pattern.substr(0, 1000), {}}},
        {"over", {over, pattern.substr(0, 1000), {"1001", "1000"}}},
        {"small", {files.small, Files::kSmallContent, {}}}}},
      {{"--annotation=UploadAttachmentKiloByteLimit=-5"},
       {{"small", {files.small, "", {"14", "-5000"}}}}},
  };
  std::set<std::string> seen;
  for (const Run& run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.clientArgs));
    log_.reset();
    log_.emplace();
    const std::map<std::string, std::string> attachments = test::pathsOf(run.attachments);
    CrashReportExceptionHandler handler(database_.get(), nullptr, nullptr, &attachments, nullptr);
    std::vector<std::string> args = run.clientArgs;
    args.push_back("null");
    Crash c = crash(&handler, args);
    ASSERT_TRUE(child::killedBySignal(c.status)) << c.status;
    EXPECT_EQ(child::signalOf(c.status), SIGSEGV);
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.answers[0].result, kMachRcvPortDied);
    EXPECT_LT(c.holdMs[0], test::kGenerousHoldMs / 2) << "held by an attachment";

    const std::string text = log();
    EXPECT_THAT(text, Not(HasSubstr("deadline"))) << text;
    CrashReportDatabase::Report report;
    for (const CrashReportDatabase::Report& r : pending())
      if (seen.insert(r.uuid.ToString()).second) report = r;
    ASSERT_FALSE(report.file_path.empty()) << text;
    ProcessSnapshotMinidump dump;
    std::string error;
    ASSERT_TRUE(dump.InitializeFromFile(report.file_path, &error)) << error;
    ASSERT_TRUE(dump.Exception().has_value());
    EXPECT_FALSE(dump.Threads().empty());
    test::ExpectAttachments(test::attachmentsOf(database_.get(), report), text, run.attachments);
  }
}

// A gathering step that runs past the hold deadline (shortened here): the
// first data source sleeps beyond it. The client is then answered at about
// the deadline and resumed, the later data source never runs, the
// attachment is left empty, each logged once, and the report is finished
// with its minidump.
TEST_F(ExceptionHandlerFixture, GatheringEndsAtTheHoldDeadline) {
  constexpr int kDeadlineMs = 1000;
  constexpr int kSleepMs = 1300;
  test::ScopedClientHoldDeadline hold(kDeadlineMs);
  const std::string small = folder_.path() + "/small.txt";
  ASSERT_TRUE(test::AttachmentFiles::write(small, "attached bytes"));
  const std::map<std::string, std::string> attachments{{"small", small}};
  std::atomic<int> slowCalls{0}, laterCalls{0};
  UserStreamDataSources sources;
  sources.push_back(std::make_unique<test::CountingSource>(kSleepMs, &slowCalls));
  sources.push_back(std::make_unique<test::CountingSource>(0, &laterCalls));
  CrashReportExceptionHandler handler(database_.get(), nullptr, nullptr, &attachments, &sources);

  Crash c = crash(&handler, {"null"});
  ASSERT_TRUE(child::killedBySignal(c.status)) << c.status;
  EXPECT_EQ(child::signalOf(c.status), SIGSEGV) << "resumed, it ended by its own signal";
  EXPECT_THAT(c.marker, HasSubstr("core=1 "));
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].result, kMachRcvPortDied);
  // Not before the slow source was done; then at once, not waiting for
  // anything more.
  EXPECT_GE(c.holdMs[0], kSleepMs);
  EXPECT_LT(c.holdMs[0], kSleepMs + 3000);
  EXPECT_EQ(slowCalls.load(), 1);
  EXPECT_EQ(laterCalls.load(), 0);

  const std::string text = log();
  const std::vector<std::string> skipped =
      test::linesWith(text, "user-stream data sources skipped");
  ASSERT_EQ(skipped.size(), 1u) << text;
  EXPECT_THAT(skipped[0], HasSubstr(":WARNING:"));
  EXPECT_THAT(skipped[0],
              HasSubstr("] 1 user-stream data sources skipped: the hold deadline passed"));
  const std::vector<std::string> left = test::linesWith(text, "attachment small: ");
  ASSERT_EQ(left.size(), 1u) << text;
  EXPECT_THAT(left[0], HasSubstr("left empty: the hold deadline passed"));

  std::vector<CrashReportDatabase::Report> reports = pending();
  ASSERT_EQ(reports.size(), 1u) << text;
  EXPECT_EQ(test::attachmentsOf(database_.get(), reports[0]),
            (std::map<std::string, std::string>{{"small", ""}}));
  ProcessSnapshotMinidump dump;
  std::string error;
  ASSERT_TRUE(dump.InitializeFromFile(reports[0].file_path, &error)) << error;
  ASSERT_TRUE(dump.Exception().has_value());
  EXPECT_EQ(dump.Exception()->signo, static_cast<uint32_t>(SIGSEGV));
  EXPECT_FALSE(dump.Threads().empty());
  EXPECT_FALSE(dump.Modules().empty());
}

// The client's forwarding option decides the answer; "disabled" is logged
// with its value, and the client then re-raises without a core dump.
TEST_F(ExceptionHandlerFixture, ForwardingFollowsTheClientsOption) {
  // Without hooks the reports are whole all the same.
  SetBeforeMinidumpWriteHook(nullptr);
  SetAfterMinidumpWriteHook(nullptr);
  CrashReportExceptionHandler handler(database_.get(), nullptr, nullptr, nullptr, nullptr);
  struct Case {
    std::vector<std::string> args;
    int result;
    int forward;
    const char* core;
    int signo;
  };
  const Case cases[] = {
      {{"abort"}, kMachRcvPortDied, 1, "core=1 ", SIGABRT},
      {{"--no-forward", "abort"}, kKernSuccess, 0, "core=0 ", SIGABRT},
      {{"--no-forward", "illegal"}, kKernSuccess, 0, "core=0 ", SIGILL},
  };
  size_t reports = 0;
  for (const Case& k : cases) {
    Crash c = crash(&handler, k.args);
    ASSERT_TRUE(child::killedBySignal(c.status));
    EXPECT_EQ(child::signalOf(c.status), k.signo);
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.answers[0].result, k.result) << k.args[0];
    EXPECT_EQ(c.answers[0].forwardToSystem, k.forward) << k.args[0];
    EXPECT_THAT(c.marker, HasSubstr(k.core)) << k.args[0];
    EXPECT_EQ(pending().size(), ++reports) << "a report in every case";
  }
  EXPECT_THAT(log(), HasSubstr("The system crash forwarding value is set to 2, skipped "
                               "forwarding exepcetions of type 10 to the system crash "
                               "reporter.\n"));
  EXPECT_TRUE(hookCalls().empty());
  std::vector<CrashReportDatabase::Report> all = pending();
  for (const CrashReportDatabase::Report& report : all) {
    ProcessSnapshotMinidump dump;
    std::string error;
    EXPECT_TRUE(dump.InitializeFromFile(report.file_path, &error)) << error;
    EXPECT_TRUE(dump.Exception().has_value());
    EXPECT_FALSE(dump.Threads().empty());
  }
}

// A minidump that cannot be written (the file-size limit is reached) fails
// the request with KERN_FAILURE after hook 1 and without hook 2, and leaves
// no report; the client then goes on by its own option.
TEST_F(ExceptionHandlerFixture, WriteFailureSkipsHookTwo) {
  CrashReportExceptionHandler handler(database_.get(), nullptr, nullptr, nullptr, nullptr);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  Crash c;
  {
    child::ScopedFileSizeLimit small(4096);
    ASSERT_TRUE(small.ok());
    c = crash(&handler, {"null"});
  }
  sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_TRUE(child::killedBySignal(c.status));
  EXPECT_EQ(child::signalOf(c.status), SIGSEGV);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].result, kKernFailure);
  EXPECT_THAT(c.marker, HasSubstr("core=1 "));
  ASSERT_EQ(hookCalls().size(), 1u);
  EXPECT_THAT(hookCalls()[0], HasSubstr("1:own-info"));
  EXPECT_THAT(log(), HasSubstr("WriteEverything failed"));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(ownAnnotation("ClientKey"), "<none>");
}

// Requests the entry rejects before any snapshot: the handler's own pid,
// and a request without a process and thread.
TEST_F(ExceptionHandlerFixture, RejectedRequests) {
  CrashReportExceptionHandler handler(database_.get(), nullptr, nullptr, nullptr, nullptr);
  test::ServedConnection connection(&handler);
  const int client = connection.client;
  pid_t ready = 0;
  ASSERT_TRUE(WaitForHandshake(client, 5000, &ready));

  auto ask = [&](const ClientCrashRequest& request) {
    ClientCrashAnswer answer;
    answer.result = -1;
    EXPECT_EQ(child::sendMessage(client, &request, sizeof(request)),
              static_cast<ssize_t>(sizeof(request)));
    EXPECT_EQ(child::receiveMessage(client, &answer, sizeof(answer)),
              static_cast<ssize_t>(sizeof(answer)));
    return answer;
  };
  ClientCrashRequest own;
  own.pid = static_cast<int32_t>(ZVT::platform::currentProcessId());
  own.tid = static_cast<int32_t>(ZVT::platform::currentThreadOsId());
  own.signo = SIGSEGV;
  EXPECT_EQ(ask(own).result, kKernFailure);
  EXPECT_THAT(log(), HasSubstr("cannot suspend myself"));

  ClientCrashRequest anonymous;
  anonymous.pid = static_cast<int32_t>(ZVT::platform::currentProcessId());
  anonymous.tid = 0;
  EXPECT_EQ(ask(anonymous).result, kKernFailure);
  EXPECT_THAT(log(), HasSubstr("unexpected exception behavior "
                               "EXCEPTION_STATE|MACH_EXCEPTION_CODES, rejecting"));
  connection.end();
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(hookCalls().empty());
}

// A request for another process, the sender's own child, from a
// descendant of the registered client (a forked child on the inherited
// socket) is served with the warning naming both processes.
TEST_F(ExceptionHandlerFixture, DescendantsRequestIsServedWithAWarning) {
  CrashReportExceptionHandler handler(database_.get(), nullptr, nullptr, nullptr, nullptr);
  test::ServedConnection connection(&handler);
  const int client = connection.client;
  pid_t ready = 0;
  ASSERT_TRUE(WaitForHandshake(client, 5000, &ready));
  child::Pipe told = child::makePipe();
  ASSERT_TRUE(told.read.valid());
  char program[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  const int writeEnd = told.write.get();

  const int sender = child::forkChild([&] {
    // Only what is safe after fork: the test process has threads.
    const pid_t target = child::execChild(argv);
    if (target < 0 || !child::writeAll(writeEnd, &target, sizeof(target))) return 2;
    ClientCrashRequest request;
    request.pid = target;
    request.tid = target;
    request.signo = SIGSEGV;
    ClientCrashAnswer answer;
    answer.result = -1;
    if (child::sendMessage(client, &request, sizeof(request)) ==
        static_cast<ssize_t>(sizeof(request)))
      (void)child::receiveMessage(client, &answer, sizeof(answer));
    kill(target, SIGKILL);
    child::waitChild(target, 5000);
    return answer.result == kMachRcvPortDied ? 0 : 1;
  });
  told.write.reset();
  pid_t target = -1;
  ASSERT_TRUE(child::waitReadable(told.read.get(), 20000));
  ASSERT_EQ(child::readSome(told.read.get(), &target, sizeof(target)),
            static_cast<ssize_t>(sizeof(target)));
  const int status = test::waitChild(sender, 20000);
  EXPECT_TRUE(child::exitedNormally(status) && child::exitCodeOf(status) == 0) << status << "\n"
                                                                               << log();
  EXPECT_THAT(log(), HasSubstr("WARNING"));
  EXPECT_THAT(log(), HasSubstr("exception for pid " + std::to_string(target) + " sent by pid " +
                               std::to_string(sender) + "\n"));
  EXPECT_EQ(pending().size(), 1u);
  connection.end();
}

TEST(ExceptionBehaviorNameTest, Names) {
  EXPECT_EQ(ExceptionBehaviorName(kExceptionStateIdentity | kMachExceptionCodes),
            "EXCEPTION_STATE_IDENTITY|MACH_EXCEPTION_CODES");
  EXPECT_EQ(ExceptionBehaviorName(kExceptionDefault), "EXCEPTION_DEFAULT");
  EXPECT_EQ(ExceptionBehaviorName(kExceptionState), "EXCEPTION_STATE");
  EXPECT_EQ(ExceptionBehaviorName(7), "7");
}

}  // namespace
}  // namespace crashpad
