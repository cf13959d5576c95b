#include "crashreport/exception_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/database_test_util.h"
#include "crashreport/logging.h"
#include "platform/test_env.h"

namespace crashpad {
namespace {

using test::ChildOptions;

class CountingDelegate : public ExceptionHandlerServer::Delegate {
 public:
  ClientCrashAnswer HandleException(const ClientCrashRequest& request, const PeerCredentials& peer,
                                    const ProcessSuspender& suspended) override {
    ++calls;
    lastPid = request.pid;
    lastPeer = peer;
    ownProcess = suspended.threads().empty();
    ClientCrashAnswer answer;
    answer.result = 5;
    return answer;
  }
  int calls = 0;
  pid_t lastPid = 0;
  PeerCredentials lastPeer;
  bool ownProcess = false;
};

using ZVT::platform::testing::ScopedEnv;

TEST(ExceptionServerTest, ServiceNamesAndTheirFolder) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  EXPECT_EQ(MachServiceSocketPath("svc"), folder.path() + "/crashpad/svc");
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(MachServiceSocketPath(bad), "") << bad;
  EXPECT_EQ(MachServiceSocketPath(std::string(200, 's')), "") << "longer than a socket address";

  // A folder that others may enter is refused, not reused.
  ASSERT_EQ(mkdir((folder.path() + "/crashpad").c_str(), 0755), 0);
  ASSERT_EQ(chmod((folder.path() + "/crashpad").c_str(), 0755), 0);
  std::string error;
  EXPECT_LT(BootstrapCheckIn("svc", &error), 0);
  EXPECT_NE(error.find("0700"), std::string::npos) << error;
  ASSERT_EQ(chmod((folder.path() + "/crashpad").c_str(), 0700), 0);
  int s = BootstrapCheckIn("svc", &error);
  ASSERT_GE(s, 0) << error;
  // A second check-in replaces the socket a dead handler left.
  int again = BootstrapCheckIn("svc", &error);
  EXPECT_GE(again, 0) << error;
  close(s);
  close(again);
}

// The --mach-service handler program serves one client after another in a
// 0700 folder and stops on SIGTERM with status 0.
TEST(ExceptionServerTest, MachServiceServesClientsUntilSigterm) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  std::string record = folder.path() + "/record";
  ChildOptions handlerOptions;
  handlerOptions.args = {"--mach-service=crash-test", "--record=" + record};
  pid_t handler = test::startChild(test::crashmeHandlerPath(), handlerOptions);
  std::string socketPath = folder.path() + "/crashpad/crash-test";
  struct stat st;
  for (long deadline = test::monotonicMs() + 20000;
       stat(socketPath.c_str(), &st) != 0 && test::monotonicMs() < deadline;)
    usleep(5000);
  ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(stat((folder.path() + "/crashpad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<pid_t> clients;
  for (const char* kind : {"null", "abort"}) {
    ChildOptions options;
    options.args = {"--mach-service=crash-test", "--annotation=K=v", kind};
    pid_t client = test::startChild(test::crashmePath(), options);
    int status = test::waitChild(client, 60000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), std::string(kind) == "null" ? SIGSEGV : SIGABRT);
    clients.push_back(client);
  }
  std::string text = test::readFile(record);
  ASSERT_EQ(test::countLines(text), 2u) << text;
  EXPECT_NE(text.find("pid=" + std::to_string(clients[0]) + " "), std::string::npos);
  EXPECT_NE(text.find("pid=" + std::to_string(clients[1]) + " "), std::string::npos);
  EXPECT_NE(text.find("complete=1 forward=1 annotations=K=v;"), std::string::npos) << text;

  ASSERT_EQ(kill(handler, SIGTERM), 0);
  int status = test::waitChild(handler, 20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Malformed requests get an error answer, the handler's own pid is not
// suspended, stop() ends a server in the middle of serving, and a closed
// handshake peer ends it too.
TEST(ExceptionServerTest, RequestsAnsweredAndServerEnds) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  int served = RunHandshakeServer(ends[0]);
  close(ends[0]);
  ASSERT_GE(served, 0);
  pid_t readyPid = 0;
  ASSERT_TRUE(WaitForHandshake(ends[1], 5000, &readyPid));
  EXPECT_EQ(readyPid, getpid());

  CountingDelegate delegate;
  ExceptionHandlerServer server(served, false);
  std::thread serving([&] { EXPECT_TRUE(server.run(&delegate)); });

  ClientCrashAnswer answer;
  char junk[10] = {};
  ASSERT_EQ(send(ends[1], junk, sizeof(junk), 0), 10);
  ASSERT_EQ(recv(ends[1], &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.result, EINVAL);

  ClientCrashRequest request;
  request.version = 99;
  ASSERT_EQ(send(ends[1], &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
  ASSERT_EQ(recv(ends[1], &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.result, EINVAL);

  request = ClientCrashRequest();
  request.pid = getpid();
  ASSERT_EQ(send(ends[1], &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
  ASSERT_EQ(recv(ends[1], &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.result, 5) << "the delegate's answer";
  EXPECT_EQ(delegate.calls, 1);
  EXPECT_TRUE(delegate.ownProcess);
  EXPECT_EQ(delegate.lastPeer.pid, getpid());
  EXPECT_EQ(delegate.lastPeer.uid, geteuid());

  close(ends[1]);
  serving.join();

  // stop() before or during run() makes it return.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  ExceptionHandlerServer stopped(ends[0], false);
  std::thread stopping([&] { EXPECT_TRUE(stopped.run(&delegate)); });
  usleep(20000);
  stopped.stop();
  stopping.join();
  close(ends[1]);
}

// Sends a request for `target` on `fd` and writes "<own pid> <answer's
// result>" to `report`. Runs in a forked child: only system calls.
[[noreturn]] void sendFromChild(int fd, pid_t target, int report) {
  ClientCrashRequest request;
  request.pid = target;
  request.tid = target;
  request.signo = SIGSEGV;
  ClientCrashAnswer answer;
  answer.result = -1;
  if (send(fd, &request, sizeof(request), MSG_NOSIGNAL) == sizeof(request)) {
    // The ready message of the handshake may come first.
    for (int i = 0; i < 2; ++i) {
      char buffer[64];
      if (recv(fd, buffer, sizeof(buffer), 0) == sizeof(answer)) {
        std::memcpy(&answer, buffer, sizeof(answer));
        break;
      }
    }
  }
  char line[64];
  const int n = std::snprintf(line, sizeof(line), "%d %d\n", static_cast<int>(getpid()),
                              static_cast<int>(answer.result));
  ssize_t ignored = write(report, line, static_cast<size_t>(n));
  (void)ignored;
  _exit(0);
}

// A request for another process is served when its sender descends from
// the connection's registered client (a forked child on the inherited
// socket), and refused, before the target is stopped, when the sender is
// unrelated (an orphaned grandchild, handed the socket the same way).
TEST(ExceptionServerTest, SenderMustBeTheProcessOrDescendFromTheClient) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const int served = RunHandshakeServer(ends[0]);
  close(ends[0]);
  ASSERT_GE(served, 0);
  CountingDelegate delegate;
  ExceptionHandlerServer server(served, false);
  std::thread serving([&] { EXPECT_TRUE(server.run(&delegate)); });
  std::optional<test::LogCapture> log(std::in_place);

  // The process the requests name: a sleeping child of this test.
  ChildOptions sleeperOptions;
  sleeperOptions.args = {"30"};
  const pid_t target = test::startChild("/bin/sleep", sleeperOptions);
  ASSERT_GT(target, 0);

  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t descendant = fork();
  if (descendant == 0) sendFromChild(ends[1], target, report[1]);
  // One line per sender; the pipe stays open for the next one.
  auto readLine = [&] {
    std::string text;
    char c;
    for (long deadline = test::monotonicMs() + 20000; test::monotonicMs() < deadline;) {
      pollfd p{report[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(report[0], &c, 1) != 1) break;
      text += c;
      if (c == '\n') break;
    }
    return text;
  };
  std::string line = readLine();
  EXPECT_EQ(line, std::to_string(descendant) + " 5\n") << "the delegate's answer";
  test::waitChild(descendant, 5000);
  EXPECT_EQ(delegate.calls, 1);
  EXPECT_EQ(delegate.lastPid, target);
  EXPECT_EQ(delegate.lastPeer.pid, descendant);
  EXPECT_FALSE(delegate.ownProcess) << "the target was stopped for the delegate";

  // The intermediate child ends at once, so the grandchild's parent chain
  // no longer leads here.
  const pid_t intermediate = fork();
  if (intermediate == 0) {
    const pid_t parent = getpid();
    if (fork() == 0) {
      for (int i = 0; i < 2000 && getppid() == parent; ++i) usleep(5000);
      sendFromChild(ends[1], target, report[1]);
    }
    _exit(0);
  }
  test::waitChild(intermediate, 5000);
  close(report[1]);
  line = readLine();
  close(report[0]);
  ASSERT_FALSE(line.empty());
  const pid_t orphan = std::atoi(line.c_str());
  EXPECT_EQ(line, std::to_string(orphan) + " " + std::to_string(EPERM) + "\n");
  EXPECT_EQ(delegate.calls, 1) << "the delegate never saw the refused request";
  EXPECT_NE(ProcessSuspender::threadState(target, target), 't');
  const std::string logged = log->text();
  log.reset();
  EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
  EXPECT_NE(logged.find("refusing the crash request for pid " + std::to_string(target) +
                        " sent by pid " + std::to_string(orphan)),
            std::string::npos)
      << logged;

  // The walk itself: this process descends from its parent, not the other
  // way round.
  EXPECT_TRUE(IsSelfOrDescendant(getpid(), getpid()));
  EXPECT_TRUE(IsSelfOrDescendant(target, getpid()));
  EXPECT_TRUE(IsSelfOrDescendant(getpid(), getppid()));
  EXPECT_FALSE(IsSelfOrDescendant(getppid(), getpid()));
  EXPECT_EQ(ParentProcessID(target), getpid());

  // The server thread traced the target: it is done with it once the
  // server has ended.
  close(ends[1]);
  serving.join();
  kill(target, SIGKILL);
  test::waitChild(target, 5000);
}

}  // namespace
}  // namespace crashpad
