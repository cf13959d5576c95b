#include "crashreport/exception_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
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

}  // namespace
}  // namespace crashpad
