#include "crashreport/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/exception_server.h"

namespace crashpad {
namespace {

using test::ChildOptions;

// What the in-test server saw of one request, taken while the client was
// suspended.
struct SeenRequest {
  ClientCrashRequest request;
  PeerCredentials peer;
  std::vector<pid_t> threads;
  std::vector<char> states;
  bool complete = false;
  int siginfoSigno = 0;
  std::string annotationKind;
};

class RecordingDelegate : public ExceptionHandlerServer::Delegate {
 public:
  explicit RecordingDelegate(bool forward, int32_t result = 0)
      : forward_(forward), result_(result) {}

  ClientCrashAnswer HandleException(const ClientCrashRequest& request, const PeerCredentials& peer,
                                    const ProcessSuspender& suspended) override {
    SeenRequest seen;
    seen.request = request;
    seen.peer = peer;
    seen.threads = suspended.threads();
    seen.complete = suspended.complete();
    for (pid_t tid : seen.threads)
      seen.states.push_back(ProcessSuspender::threadState(request.pid, tid));
    // The addresses in the request point into the stopped client.
    siginfo_t info{};
    iovec local{&info, sizeof(info)};
    iovec remote{reinterpret_cast<void*>(request.signalInfoAddress), sizeof(info)};
    if (process_vm_readv(request.pid, &local, 1, &remote, 1, 0) == sizeof(info))
      seen.siginfoSigno = info.si_signo;
    auto layout = std::make_unique<CrashpadInfoLayout>();
    iovec localInfo{layout.get(), sizeof(*layout)};
    iovec remoteInfo{reinterpret_cast<void*>(request.crashpadInfoAddress), sizeof(*layout)};
    if (process_vm_readv(request.pid, &localInfo, 1, &remoteInfo, 1, 0) == sizeof(*layout) &&
        layout->magic == kCrashpadInfoLayoutMagic) {
      for (const auto& entry : layout->simpleAnnotations)
        if (std::string(entry.key) == "Kind") seen.annotationKind = entry.value;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(seen);
    ClientCrashAnswer answer;
    answer.forwardToSystem = forward_ ? 1 : 0;
    answer.result = result_;
    return answer;
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  bool forward_;
  int32_t result_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A crashme run whose handshake peer is a server thread of this test.
struct ServedRun {
  int status = -1;
  std::string marker;
  std::vector<SeenRequest> seen;
  long elapsedMs = 0;
};

ServedRun runServed(const std::vector<std::string>& args, bool forward,
                    uid_t uid = static_cast<uid_t>(-1), int32_t result = 0) {
  ServedRun run;
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  int marker[2];
  EXPECT_EQ(pipe2(marker, O_CLOEXEC), 0);
  int served = RunHandshakeServer(ends[0]);
  close(ends[0]);
  EXPECT_GE(served, 0);

  ChildOptions options;
  options.args = {"--handler-socket=" + std::to_string(ends[1]),
                  "--marker-fd=" + std::to_string(marker[1])};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.keepFds = {ends[1], marker[1]};
  options.uid = uid;
  // Another user may not reach the build tree (a clone under /root is
  // 0700): that user runs a copy in a folder open to everyone.
  test::TempFolder copyFolder;
  std::string program = test::crashmePath();
  if (uid != static_cast<uid_t>(-1)) {
    const std::string copy = copyFolder.path() + "/crashme";
    std::filesystem::copy_file(program, copy);
    chmod(copyFolder.path().c_str(), 0755);
    chmod(copy.c_str(), 0755);
    program = copy;
  }
  long start = test::monotonicMs();
  pid_t pid = test::startChild(program, options);
  close(ends[1]);
  close(marker[1]);

  RecordingDelegate delegate(forward, result);
  ExceptionHandlerServer server(served, false);
  // The server thread is the tracer; this thread must not wait for the
  // child before it is done, or it would take the tracer's stop reports.
  std::thread serving([&] { server.run(&delegate); });
  run.marker = test::readAll(marker[0], 60000);
  close(marker[0]);
  serving.join();
  run.status = test::waitChild(pid, 60000);
  run.elapsedMs = test::monotonicMs() - start;
  run.seen = delegate.seen();
  return run;
}

struct CrashKind {
  const char* name;
  int signo;
};

const CrashKind kCrashKinds[] = {
    {"null", SIGSEGV},   {"abort", SIGABRT},         {"stack-overflow", SIGSEGV},
    {"illegal", SIGILL}, {"divide-by-zero", SIGFPE},
};

// For each crash kind, answered "forward" and "do not forward": the server
// gets exactly one request naming the crashed thread while every thread is
// stopped, the client ends by its own signal after the answer, with the core
// limit kept or cleared, and the handler ran on the alternate stack.
TEST(CrashpadClientTest, EachCrashKindIsReportedOnceAndEndsByItsSignal) {
  for (const CrashKind& kind : kCrashKinds) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (forward ? " forward" : " do not forward"));
      ServedRun run = runServed(
          {"--idle-threads=2", std::string("--annotation=Kind=") + kind.name, kind.name}, forward);
      ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
      EXPECT_EQ(WTERMSIG(run.status), kind.signo);
      ASSERT_EQ(run.seen.size(), 1u);
      const SeenRequest& seen = run.seen[0];
      pid_t pid = seen.request.pid;
      EXPECT_EQ(seen.request.tid, pid) << "the main thread crashed";
      EXPECT_EQ(seen.request.signo, kind.signo);
      EXPECT_EQ(seen.siginfoSigno, kind.signo);
      EXPECT_EQ(seen.peer.pid, pid);
      EXPECT_EQ(seen.peer.uid, geteuid());
      EXPECT_EQ(seen.annotationKind, kind.name);
      EXPECT_TRUE(seen.complete);
      EXPECT_EQ(seen.threads.size(), 3u);
      ASSERT_FALSE(seen.threads.empty());
      EXPECT_EQ(seen.threads[0], pid);
      for (char state : seen.states) EXPECT_EQ(state, 't');
      EXPECT_EQ(run.marker, std::string(forward ? "core=1" : "core=0") + " onstack=1\n");
    }
  }
}

// Without an answer the client's own option decides, and with no handler
// at all it still ends by its signal.
TEST(CrashpadClientTest, WithoutHandlerTheOwnOptionDecides) {
  for (bool noForward : {false, true}) {
    SCOPED_TRACE(noForward ? "--no-forward" : "forward");
    int marker[2];
    ASSERT_EQ(pipe2(marker, O_CLOEXEC), 0);
    ChildOptions options;
    options.args = {"--marker-fd=" + std::to_string(marker[1]), "null"};
    if (noForward) options.args.insert(options.args.begin(), "--no-forward");
    options.keepFds = {marker[1]};
    pid_t pid = test::startChild(test::crashmePath(), options);
    close(marker[1]);
    std::string text = test::readAll(marker[0], 60000);
    close(marker[0]);
    int status = test::waitChild(pid, 60000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(text, std::string(noForward ? "core=0" : "core=1") + " onstack=1\n");
  }
}

// An answer that did not handle the crash (the handler failed, or passed
// it on to the system's next handler) carries no forwarding decision: the
// client's own option decides, as without an answer.
TEST(CrashpadClientTest, UnhandledAnswerLeavesForwardingToTheOwnOption) {
  struct Case {
    int32_t result;
    bool answeredForward;
    bool noForward;
  };
  const Case cases[] = {
      {0x10004009, false, false},  // MACH_RCV_PORT_DIED
      {5, true, true},             // KERN_FAILURE
      {5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + (c.noForward ? " --no-forward" : ""));
    std::vector<std::string> args{"null"};
    if (c.noForward) args.insert(args.begin(), "--no-forward");
    ServedRun run = runServed(args, c.answeredForward, static_cast<uid_t>(-1), c.result);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(run.seen.size(), 1u);
    EXPECT_EQ(run.marker, std::string(c.noForward ? "core=0" : "core=1") + " onstack=1\n");
  }
}

TEST(CrashpadClientTest, EightThreadsCrashingAtOnceGiveOneRequest) {
  ServedRun run = runServed({"--threads=8", "null"}, true);
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  ASSERT_EQ(run.seen.size(), 1u);
  const SeenRequest& seen = run.seen[0];
  EXPECT_NE(seen.request.tid, seen.request.pid) << "a crashing thread, not the main one";
  EXPECT_EQ(seen.threads.size(), 9u);
  EXPECT_NE(std::find(seen.threads.begin(), seen.threads.end(), seen.request.tid),
            seen.threads.end());
  for (char state : seen.states) EXPECT_EQ(state, 't');
  EXPECT_EQ(test::countLines(run.marker), 1u);
}

// A handler that takes the request and never answers: the client waits out
// its bound, then ends by its signal. One that is gone: it ends at once.
TEST(CrashpadClientTest, MissingAnswerEndsAfterTheBound) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  ChildOptions options;
  options.args = {"--handler-socket=" + std::to_string(ends[1]), "--answer-timeout-ms=400",
                  "abort"};
  options.keepFds = {ends[1]};
  long start = test::monotonicMs();
  pid_t pid = test::startChild(test::crashmePath(), options);
  close(ends[1]);
  ClientCrashRequest request;
  pollfd p{ends[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  EXPECT_EQ(recv(ends[0], &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
  int status = test::waitChild(pid, 60000);
  long elapsed = test::monotonicMs() - start;
  close(ends[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(request.pid, pid);
  EXPECT_GE(elapsed, 400);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  options.args = {"--handler-socket=" + std::to_string(ends[1]), "illegal"};
  options.keepFds = {ends[1]};
  close(ends[0]);
  pid = test::startChild(test::crashmePath(), options);
  close(ends[1]);
  status = test::waitChild(pid, 60000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGILL);
}

TEST(CrashpadClientTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a client as nobody";
  ServedRun run = runServed({"null"}, true, 65534);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  EXPECT_TRUE(run.seen.empty()) << "the delegate must not see the request";
  // The refusal is an answer, so the client does not wait out its bound.
  EXPECT_EQ(run.marker, "core=1 onstack=1\n");
}

// The client starts the handler program itself, synchronously, with its
// arguments; the handler reads the client's annotations out of its memory.
TEST(CrashpadClientTest, StartedHandlerReportsTheCrash) {
  test::TempFolder folder;
  std::string record = folder.path() + "/record";
  ChildOptions options;
  options.args = {"--handler=" + test::crashmeHandlerPath(),
                  "--database=" + folder.path(),
                  "--handler-argument=--record=" + record,
                  "--annotation=Format=minidump",
                  "--annotation=PID=1",
                  "--no-forward",
                  "--idle-threads=1",
                  "divide-by-zero"};
  pid_t pid = test::startChild(test::crashmePath(), options);
  int status = test::waitChild(pid, 60000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGFPE);
  // The handler ends when its client's end closes; its record is whole by
  // then, but the test may look first.
  std::string text;
  for (long deadline = test::monotonicMs() + 20000;
       test::countLines(text = test::readFile(record)) < 1 && test::monotonicMs() < deadline;)
    usleep(10000);
  EXPECT_EQ(text, "pid=" + std::to_string(pid) + " tid=" + std::to_string(pid) +
                      " signo=8 threads=2 stopped=2 complete=1 forward=0 "
                      "annotations=Format=minidump;PID=1;\n");
}

TEST(CrashpadClientTest, HandlerGetsItsArgumentsInOrder) {
  test::TempFolder folder;
  std::string arguments = folder.path() + "/arguments";
  ChildOptions options;
  options.args = {"--handler=" + test::crashmeHandlerPath(),
                  "--database=" + folder.path(),
                  "--url=http://127.0.0.1:1/submit",
                  "--handler-annotation=b=2",
                  "--handler-annotation=a=1",
                  "--handler-attachment=log=/tmp/log",
                  "--handler-argument=--record-arguments=" + arguments,
                  "--handler-argument=--no-periodic-tasks",
                  "abort"};
  pid_t pid = test::startChild(test::crashmePath(), options);
  int status = test::waitChild(pid, 60000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string text = test::readFile(arguments);
  ASSERT_EQ(text.rfind("--handshake-fd=", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "--database=" + folder.path() +
                "\n--url=http://127.0.0.1:1/submit\n"
                "--annotation=a=1\n--annotation=b=2\n--attachment=log=/tmp/log\n"
                "--record-arguments=" +
                arguments + "\n--no-periodic-tasks\n");
}

TEST(CrashpadClientTest, RestartableHandlerIsStartedAgain) {
  test::TempFolder folder;
  std::string record = folder.path() + "/record";
  ChildOptions options;
  options.args = {"--handler=" + test::crashmeHandlerPath(),
                  "--database=" + folder.path(),
                  "--handler-argument=--record=" + record,
                  "--restartable",
                  "--kill-handler-first",
                  "null"};
  pid_t pid = test::startChild(test::crashmePath(), options);
  int status = test::waitChild(pid, 60000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string text;
  for (long deadline = test::monotonicMs() + 20000;
       test::countLines(text = test::readFile(record)) < 1 && test::monotonicMs() < deadline;)
    usleep(10000);
  EXPECT_EQ(text.rfind("pid=" + std::to_string(pid) + " ", 0), 0u) << text;
}

}  // namespace
}  // namespace crashpad
