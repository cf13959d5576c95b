#include "crashhandler/handler/crash_report_exception_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <optional>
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
#include "crashreport/logging.h"
#include "crashreport/process_snapshot_minidump.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::mutex gMutex;
std::vector<std::string> gHookCalls;

std::string ownAnnotation(const char* key) {
  return CrashpadInfo::instance()->simpleAnnotation(key).value_or("<none>");
}

// Hook 1 also notes what the handler's own dictionary holds at that moment.
void beforeHook(void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHookCalls.push_back(std::string("1:") +
                       (context == CrashpadInfo::instance() ? "own-info" : "other") +
                       " ClientKey=" + ownAnnotation("ClientKey") +
                       " Format=" + ownAnnotation("Format"));
}
void afterHook(void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHookCalls.push_back(std::string("2:") + (context ? "set" : "null"));
}

// A handshake connection whose server end `delegate` serves on a thread of
// its own; `client` is the client's end. end() closes the client's end and
// waits for the server to finish.
class ServedConnection {
 public:
  explicit ServedConnection(ExceptionHandlerServer::Delegate* delegate) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const int served = RunHandshakeServer(ends[0]);
    close(ends[0]);
    client = ends[1];
    server_ = std::make_unique<ExceptionHandlerServer>(served, false);
    serving_ = std::thread([this, delegate] { EXPECT_TRUE(server_->run(delegate)); });
  }
  ~ServedConnection() { end(); }

  void closeClient() {
    if (client >= 0) close(client);
    client = -1;
  }
  void end() {
    closeClient();
    if (serving_.joinable()) serving_.join();
  }

  int client = -1;

 private:
  std::unique_ptr<ExceptionHandlerServer> server_;
  std::thread serving_;
};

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

  struct Crash {
    int status = -1;
    std::string marker;
    std::vector<ClientCrashAnswer> answers;
  };

  // Serves one crashme run with `handler`; every answer the handler gave
  // is kept.
  Crash crash(CrashReportExceptionHandler* handler, const std::vector<std::string>& args) {
    struct Recording : ExceptionHandlerServer::Delegate {
      CrashReportExceptionHandler* inner;
      std::vector<ClientCrashAnswer> answers;
      ClientCrashAnswer HandleException(const ClientCrashRequest& request,
                                        const PeerCredentials& peer,
                                        const ProcessSuspender& suspended) override {
        answers.push_back(inner->HandleException(request, peer, suspended));
        return answers.back();
      }
    } recording;
    recording.inner = handler;
    Crash result;
    int marker[2];
    EXPECT_EQ(pipe2(marker, O_CLOEXEC), 0);
    ServedConnection connection(&recording);
    test::ChildOptions options;
    options.args = {"--handler-socket=" + std::to_string(connection.client),
                    "--marker-fd=" + std::to_string(marker[1])};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.keepFds = {connection.client, marker[1]};
    const pid_t pid = test::startChild(test::crashmePath(), options);
    connection.closeClient();
    close(marker[1]);
    // The server thread traces the client; waiting for the client from
    // this thread before the server is done would take the tracer's stop
    // reports. The marker pipe closes when the client is gone.
    result.marker = test::readAll(marker[0], 30000);
    close(marker[0]);
    connection.end();
    result.status = test::waitChild(pid, 30000);
    result.answers = recording.answers;
    return result;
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
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].result, kMachRcvPortDied);
  EXPECT_EQ(c.answers[0].forwardToSystem, 1);
  EXPECT_THAT(c.marker, HasSubstr("core=1 ")) << "passed on with the core limit as it was";

  // The module's annotation follows the process annotation of the same key
  // in the dump, so the copy held the client's value during hook 1.
  EXPECT_EQ(hookCalls(), (std::vector<std::string>{
                             "1:own-info ClientKey=client value Format=client format",
                             "2:null"}));
  EXPECT_EQ(ownAnnotation("ClientKey"), "<none>");
  EXPECT_EQ(ownAnnotation("Format"), "handler start");
  EXPECT_NE(ownAnnotation("file-limits"), "<none>");
  CrashpadInfo::instance()->clearSimpleAnnotation("Format");

  std::vector<CrashReportDatabase::Report> reports = pending();
  ASSERT_EQ(reports.size(), 1u) << log();
  EXPECT_EQ(reports[0].attachment_names,
            (std::vector<std::string>{"a-readable", "b-missing"}));
  std::unique_ptr<const CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(database_->GetReportForUploading(reports[0].uuid, &upload, false),
            CrashReportDatabase::kNoError);
  auto readAll = [](FileReader* reader) {
    std::string bytes;
    char buffer[256];
    ssize_t n;
    while ((n = reader->Read(buffer, sizeof(buffer))) > 0) bytes.append(buffer, n);
    return bytes;
  };
  EXPECT_EQ(readAll(upload->GetAttachments().at("a-readable")), "attached bytes");
  EXPECT_EQ(readAll(upload->GetAttachments().at("b-missing")), "");
  upload.reset();

  ProcessSnapshotMinidump dump;
  std::string error;
  ASSERT_TRUE(dump.InitializeFromFile(reports[0].file_path, &error)) << error;
  EXPECT_EQ(dump.AnnotationsSimpleMap(), annotations);
  ASSERT_TRUE(dump.Exception().has_value());
  EXPECT_EQ(dump.Exception()->signo, static_cast<uint32_t>(SIGSEGV));
  EXPECT_FALSE(dump.ReportID().isZero());
  EXPECT_EQ(dump.ReportID().toString(), reports[0].uuid.ToString());

  // The report's own annotations, from its own dump.
  const std::map<std::string, std::string> client = ReportClientAnnotations(dump);
  EXPECT_EQ(client.at("ClientKey"), "client value");
  EXPECT_EQ(client.at("Format"), "client format");
  EXPECT_EQ(client.at("Proc"), "p");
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
    ASSERT_TRUE(WIFSIGNALED(c.status));
    EXPECT_EQ(WTERMSIG(c.status), k.signo);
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
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit small{4096, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Crash c = crash(&handler, {"null"});
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_TRUE(WIFSIGNALED(c.status));
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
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
  ServedConnection connection(&handler);
  const int client = connection.client;
  pid_t ready = 0;
  ASSERT_TRUE(WaitForHandshake(client, 5000, &ready));

  auto ask = [&](const ClientCrashRequest& request) {
    ClientCrashAnswer answer;
    answer.result = -1;
    EXPECT_EQ(send(client, &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
    EXPECT_EQ(recv(client, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
    return answer;
  };
  ClientCrashRequest own;
  own.pid = getpid();
  own.tid = static_cast<int32_t>(syscall(SYS_gettid));
  own.signo = SIGSEGV;
  EXPECT_EQ(ask(own).result, kKernFailure);
  EXPECT_THAT(log(), HasSubstr("cannot suspend myself"));

  ClientCrashRequest anonymous;
  anonymous.pid = getpid();
  anonymous.tid = 0;
  EXPECT_EQ(ask(anonymous).result, kKernFailure);
  EXPECT_THAT(log(), HasSubstr("unexpected exception behavior "
                               "EXCEPTION_STATE|MACH_EXCEPTION_CODES, rejecting"));
  connection.end();
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(hookCalls().empty());
}

// A request for another process from a descendant of the registered
// client (a forked child on the inherited socket) is served with the
// warning naming both processes.
TEST_F(ExceptionHandlerFixture, DescendantsRequestIsServedWithAWarning) {
  CrashReportExceptionHandler handler(database_.get(), nullptr, nullptr, nullptr, nullptr);
  ServedConnection connection(&handler);
  const int client = connection.client;
  pid_t ready = 0;
  ASSERT_TRUE(WaitForHandshake(client, 5000, &ready));
  test::ChildOptions sleeper;
  sleeper.args = {"30"};
  const pid_t target = test::startChild("/bin/sleep", sleeper);

  const pid_t sender = fork();
  if (sender == 0) {
    ClientCrashRequest request;
    request.pid = target;
    request.tid = target;
    request.signo = SIGSEGV;
    ClientCrashAnswer answer;
    answer.result = -1;
    if (send(client, &request, sizeof(request), MSG_NOSIGNAL) == sizeof(request))
      (void)!recv(client, &answer, sizeof(answer), 0);
    _exit(answer.result == kMachRcvPortDied ? 0 : 1);
  }
  const int status = test::waitChild(sender, 20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
  EXPECT_THAT(log(), HasSubstr("WARNING"));
  EXPECT_THAT(log(), HasSubstr("exception for pid " + std::to_string(target) + " sent by pid " +
                               std::to_string(sender) + "\n"));
  EXPECT_EQ(pending().size(), 1u);
  // The server thread traced the target: it is done with it once the
  // server has ended.
  connection.end();
  kill(target, SIGKILL);
  test::waitChild(target, 5000);
}

TEST(ExceptionBehaviorNameTest, Names) {
  EXPECT_EQ(ExceptionBehaviorName(kExceptionStateIdentity | kMachExceptionCodes),
            "EXCEPTION_STATE_IDENTITY|MACH_EXCEPTION_CODES");
  EXPECT_EQ(ExceptionBehaviorName(kExceptionDefault), "EXCEPTION_DEFAULT");
  EXPECT_EQ(ExceptionBehaviorName(kExceptionState), "EXCEPTION_STATE");
  EXPECT_EQ(ExceptionBehaviorName(7), "7");
}

class FilledSnapshot : public ProcessSnapshot {
 public:
  FilledSnapshot() {
    processAnnotations_ = {{"Format", "process"}, {"Only", "p"}};
    ModuleSnapshot first;
    first.simpleAnnotations = {{"Format", "first module"}, {std::string(300, 'k'), "long key"}};
    ModuleSnapshot second;
    second.simpleAnnotations = {{"Format", "second module"}, {"Long", std::string(300, 'v')}};
    modules_ = {first, second};
  }
};

// Later sources replace earlier ones; keys and values are cut as the
// handler's dictionary cuts them.
TEST(ReportClientAnnotationsTest, LaterReplaceAndLongOnesAreCut) {
  FilledSnapshot snapshot;
  const std::map<std::string, std::string> expected{
      {"Format", "second module"},
      {"Only", "p"},
      {std::string(255, 'k'), "long key"},
      {"Long", std::string(255, 'v')}};
  EXPECT_EQ(ReportClientAnnotations(snapshot), expected);
}

}  // namespace
}  // namespace crashpad
