#include "crashreport/exception_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include "crashreport/client_handshake.h"
#include "crashreport/client_test_util.h"
#include "crashreport/database_test_util.h"
#include "crashreport/logging.h"
#include "platform/env_test_util.h"

namespace crashpad {
namespace {

using test::ChildOptions;

// Counts its calls and keeps what the last one saw. It is called on the
// server's worker thread: the test reads what it kept through seen().
class CountingDelegate : public ExceptionHandlerServer::Delegate {
 public:
  struct Seen {
    int calls = 0;
    pid_t lastPid = 0;
    PeerCredentials lastPeer;
    pid_t lastParent = 0;
    bool ownProcess = false;
  };

  ClientCrashAnswer HandleException(const ClientCrashRequest& request, const PeerCredentials& peer,
                                    const ProcessSuspender& suspended) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++seen_.calls;
      seen_.lastPid = request.pid;
      seen_.lastPeer = peer;
      seen_.lastParent = ParentProcessID(request.pid);
      seen_.ownProcess = suspended.threads().empty();
    }
    ClientCrashAnswer answer;
    answer.result = 5;
    return answer;
  }

  Seen seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  Seen seen_;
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
// suspended, the handshake connection is never closed for idling, stop()
// ends a server in the middle of serving, and a closed handshake peer ends
// it too.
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
  server.setIdleTimeoutMs(1);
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

  // Many idle bounds later the handshake connection is still served.
  usleep(50000);
  request = ClientCrashRequest();
  request.pid = getpid();
  ASSERT_EQ(send(ends[1], &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
  ASSERT_EQ(recv(ends[1], &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.result, 5) << "the delegate's answer";
  EXPECT_EQ(delegate.seen().calls, 1);
  EXPECT_TRUE(delegate.seen().ownProcess);
  EXPECT_EQ(delegate.seen().lastPeer.pid, getpid());
  EXPECT_EQ(delegate.seen().lastPeer.uid, geteuid());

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

// Sends a request for `target` on `fd` and returns the answer's result, -1
// when none came. Only system calls, so that a forked child may use it.
int requestCrashOf(int fd, pid_t target) {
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
  return answer.result;
}

// Sends a request for `target` on `fd` and writes "<own pid> <answer's
// result>" to `report`. Runs in a forked child: only system calls.
[[noreturn]] void sendFromChild(int fd, pid_t target, int report) {
  const int result = requestCrashOf(fd, target);
  char line[64];
  const int n = std::snprintf(line, sizeof(line), "%d %d\n", static_cast<int>(getpid()), result);
  ssize_t ignored = write(report, line, static_cast<size_t>(n));
  (void)ignored;
  _exit(0);
}

// One line "<pid> <result>" from a sender's report pipe, or "" after
// `timeoutMs`.
std::string readReportLine(int fd, int timeoutMs = 20000) {
  std::string text;
  char c;
  for (long deadline = test::monotonicMs() + timeoutMs; test::monotonicMs() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    text += c;
    if (c == '\n') break;
  }
  return text;
}

// On the handshake connection, too, a request is served only for its
// sender or one of the sender's descendants: the client that made the
// connection naming its own child is served; a forked child on the
// inherited socket naming its sibling, and an unrelated process (an
// orphaned grandchild, handed the socket the same way), are refused before
// the target is stopped.
TEST(ExceptionServerTest, HandshakeServesOnlyTheSendersOwnCrash) {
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

  EXPECT_EQ(requestCrashOf(ends[1], target), 5) << "the delegate's answer";
  EXPECT_EQ(delegate.seen().calls, 1);
  EXPECT_EQ(delegate.seen().lastPid, target);
  EXPECT_EQ(delegate.seen().lastPeer.pid, getpid());
  EXPECT_FALSE(delegate.seen().ownProcess) << "the target was stopped for the delegate";

  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t sibling = fork();
  if (sibling == 0) sendFromChild(ends[1], target, report[1]);
  // One line per sender; the pipe stays open for the next one.
  std::string line = readReportLine(report[0]);
  EXPECT_EQ(line, std::to_string(sibling) + " " + std::to_string(EPERM) + "\n");
  test::waitChild(sibling, 5000);
  EXPECT_EQ(delegate.seen().calls, 1) << "the delegate never saw the sibling's request";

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
  line = readReportLine(report[0]);
  close(report[0]);
  ASSERT_FALSE(line.empty());
  const pid_t orphan = std::atoi(line.c_str());
  EXPECT_EQ(line, std::to_string(orphan) + " " + std::to_string(EPERM) + "\n");
  EXPECT_EQ(delegate.seen().calls, 1) << "the delegate never saw the refused requests";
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

// A client may crash right after starting its handler, so that its request
// is queued before the handler has run RunHandshakeServer. The client's own
// socketpair has the kernel attach the sender's credentials at sending
// time; a pair that never asked for them (an older client) is served with
// the credentials the kernel recorded for the pair's maker instead of being
// refused as another user's.
TEST(ExceptionServerTest, RequestSentBeforeTheHandshakeIsServedWithRealCredentials) {
  for (const bool clientPair : {true, false}) {
    SCOPED_TRACE(clientPair ? "the client's socketpair" : "a socketpair without credentials");
    int ends[2];
    if (clientPair)
      ASSERT_TRUE(CreateHandshakeSocketPair(ends));
    else
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t sender = fork();
    if (sender == 0) sendFromChild(ends[1], getpid(), report[1]);
    close(report[1]);
    pollfd queued{ends[0], POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 20000), 1) << "the request is queued first";

    const int served = RunHandshakeServer(ends[0]);
    close(ends[0]);
    ASSERT_GE(served, 0);
    CountingDelegate delegate;
    ExceptionHandlerServer server(served, false);
    std::thread serving([&] { EXPECT_TRUE(server.run(&delegate)); });
    EXPECT_EQ(readReportLine(report[0]), std::to_string(sender) + " 5\n") << "served";
    close(report[0]);
    test::waitChild(sender, 5000);
    close(ends[1]);
    serving.join();
    EXPECT_EQ(delegate.seen().calls, 1);
    EXPECT_EQ(delegate.seen().lastPid, sender);
    EXPECT_EQ(delegate.seen().lastPeer.uid, geteuid());
    EXPECT_EQ(delegate.seen().lastPeer.gid, getegid());
    EXPECT_EQ(delegate.seen().lastPeer.pid, clientPair ? sender : getpid());
  }
}

// A handler serving a named socket (crashme_handler), stopped when the
// test leaves it, however it leaves.
class NamedHandler {
 public:
  // Starts it on `service` with `options` and waits for its socket in
  // `folder`; pid() is -1 when it did not come.
  NamedHandler(const std::string& folder, const std::string& service, ChildOptions options) {
    options.args.insert(options.args.begin(), "--mach-service=" + service);
    pid_ = test::startChild(test::crashmeHandlerPath(), options);
    struct stat st;
    const std::string path = folder + "/crashpad/" + service;
    if (!test::waitUntil([&] { return stat(path.c_str(), &st) == 0; }, 20000)) {
      kill(pid_, SIGKILL);
      test::waitChild(pid_, 5000);
      pid_ = -1;
    }
  }
  ~NamedHandler() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    test::waitChild(pid_, 5000);
  }
  NamedHandler(const NamedHandler&) = delete;
  NamedHandler& operator=(const NamedHandler&) = delete;

  pid_t pid() const { return pid_; }

  // Stops it with SIGTERM; true when it ended by itself with status 0.
  bool stop() {
    kill(pid_, SIGTERM);
    const int status = test::waitChild(pid_, 20000);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A crashme client of the named socket `service` with a generous answer
// bound; `extra` goes before the crash kind.
pid_t startNamedClient(const std::string& service, const std::string& kind,
                       std::vector<std::string> extra = {}, std::vector<int> keepFds = {}) {
  ChildOptions options;
  options.args = {"--mach-service=" + service, "--answer-timeout-ms=30000"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.args.push_back(kind);
  options.keepFds = std::move(keepFds);
  return test::startChild(test::crashmePath(), options);
}

// The crash of `client` was answered within its bound (it ended by `signo`
// well before its 30 s answer timeout) and recorded by the handler.
void expectReported(pid_t client, int signo, const std::string& record, const char* what) {
  const long start = test::monotonicMs();
  const int status = test::waitChild(client, 25000);
  const long elapsed = test::monotonicMs() - start;
  std::fprintf(stderr, "%s: answered and ended after %ld ms\n", what, elapsed);
  EXPECT_TRUE(WIFSIGNALED(status)) << what << ": " << status;
  EXPECT_EQ(WTERMSIG(status), signo) << what;
  const std::string text = test::readFile(record);
  EXPECT_NE(text.find("pid=" + std::to_string(client) + " "), std::string::npos) << what << ":\n"
                                                                                 << text;
}

// On the named socket a request is served only for its sender or one of
// the sender's descendants: a peer naming an unrelated process (its own
// sibling) is refused before that process is stopped; one naming its own
// child is served.
TEST(ExceptionServerTest, NamedSocketServesOnlyTheSendersOwnCrash) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  std::string error;
  const int listening = BootstrapCheckIn("own-crash", &error);
  ASSERT_GE(listening, 0) << error;
  sockaddr_un address;
  ASSERT_TRUE(MachServiceAddress("own-crash", &address));
  CountingDelegate delegate;
  ExceptionHandlerServer server(listening, true);
  std::thread serving([&] { EXPECT_TRUE(server.run(&delegate)); });
  std::optional<test::LogCapture> log(std::in_place);

  ChildOptions sleeperOptions;
  sleeperOptions.args = {"30"};
  const pid_t sibling = test::startChild("/bin/sleep", sleeperOptions);
  ASSERT_GT(sibling, 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);

  // Each peer connects by itself, so it is the connection's own client.
  const pid_t naming = fork();
  if (naming == 0) {
    pid_t handlerPid = 0;
    const int fd = ConnectToHandler(address, 20000, &handlerPid);
    sendFromChild(fd, sibling, report[1]);
  }
  EXPECT_EQ(readReportLine(report[0]), std::to_string(naming) + " " + std::to_string(EPERM) + "\n");
  test::waitChild(naming, 5000);
  EXPECT_EQ(delegate.seen().calls, 0) << "the delegate never saw the refused request";
  EXPECT_NE(ProcessSuspender::threadState(sibling, sibling), 't');
  EXPECT_TRUE(log->contains("refusing the crash request for pid " + std::to_string(sibling) +
                            " sent by pid " + std::to_string(naming)))
      << log->text();
  log.reset();

  const pid_t parent = fork();
  if (parent == 0) {
    const pid_t self = getpid();
    const pid_t child = fork();
    if (child == 0) {
      // Ends soon after its parent, and within a bound in any case.
      for (int i = 0; i < 600 && getppid() == self; ++i) usleep(50000);
      _exit(0);
    }
    pid_t handlerPid = 0;
    const int fd = ConnectToHandler(address, 20000, &handlerPid);
    sendFromChild(fd, child, report[1]);
  }
  EXPECT_EQ(readReportLine(report[0]), std::to_string(parent) + " 5\n");
  test::waitChild(parent, 5000);
  close(report[0]);
  close(report[1]);
  EXPECT_EQ(delegate.seen().calls, 1);
  EXPECT_NE(delegate.seen().lastPid, parent);
  EXPECT_EQ(delegate.seen().lastParent, parent) << "the request named the sender's child";
  EXPECT_EQ(delegate.seen().lastPeer.pid, parent);
  EXPECT_FALSE(delegate.seen().ownProcess) << "the child was stopped for the delegate";

  server.stop();
  serving.join();
  kill(sibling, SIGKILL);
  test::waitChild(sibling, 5000);
}

// A same-user peer that floods the named socket with requests and never
// reads its answers is dropped instead of waited for, again and again as it
// comes back: a crash that comes meanwhile is answered within its bound,
// and the malformed requests are logged a few at a time, with one line
// that counts the rest.
TEST(ExceptionServerTest, FloodingPeerDoesNotHoldUpTheNextCrash) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  const std::string record = folder.path() + "/record";
  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  ChildOptions options;
  options.args = {"--record=" + record};
  options.stderrFd = errors[1];
  NamedHandler handler(folder.path(), "flood", options);
  close(errors[1]);
  ASSERT_GT(handler.pid(), 0);

  sockaddr_un address;
  ASSERT_TRUE(MachServiceAddress("flood", &address));
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0}, dropped{0};
  std::thread flooder([&] {
    while (!stop.load()) {
      pid_t handlerPid = 0;
      const int fd = ConnectToHandler(address, 1000, &handlerPid);
      if (fd < 0) {
        usleep(10000);
        continue;
      }
      const char junk[10] = {};
      while (!stop.load()) {
        if (send(fd, junk, sizeof(junk), MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof(junk)) {
          ++sent;
        } else if (errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          poll(&p, 1, 20);
        } else {
          ++dropped;
          break;
        }
      }
      close(fd);
    }
  });
  EXPECT_TRUE(test::waitUntil([&] { return dropped.load() >= 2; }, 10000))
      << "the flooder was never dropped after " << sent.load() << " requests";

  const pid_t client = startNamedClient("flood", "null");
  expectReported(client, SIGSEGV, record, "crash while flooded");
  stop = true;
  flooder.join();
  std::fprintf(stderr, "flooder: %ld requests, dropped %ld times\n", sent.load(), dropped.load());
  EXPECT_TRUE(handler.stop());

  const std::string logged = test::readAll(errors[0], 20000);
  close(errors[0]);
  size_t malformedLines = 0;
  for (size_t at = 0; (at = logged.find("malformed request of", at)) != std::string::npos; ++at)
    ++malformedLines;
  EXPECT_GE(malformedLines, 1u) << logged;
  EXPECT_LE(malformedLines, 20u) << "rate limited";
  const size_t count = logged.find(" more malformed requests not logged");
  ASSERT_NE(count, std::string::npos) << logged;
  const size_t lineStart = logged.rfind('\n', count) + 1;
  EXPECT_GT(std::atol(logged.c_str() + logged.find_first_of("0123456789", lineStart)), 0);
}

// The named socket's connections take descriptors; a peer that holds more
// connections than the handler may open makes it close the oldest idle ones
// instead of spinning on accept, and keeps descriptors free for the report:
// the handler's CPU stays low while hoarded, a client that connects now and
// one whose held connection was closed meanwhile both get their crashes
// answered within their bound and recorded.
TEST(ExceptionServerTest, HoardingPeerDoesNotHoldUpTheNextCrash) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  const std::string record = folder.path() + "/record";
  ChildOptions options;
  options.args = {"--record=" + record};
  options.fileLimit = 64;
  NamedHandler handler(folder.path(), "hoard", options);
  ASSERT_GT(handler.pid(), 0);

  // The first client connects before the hoard and crashes after it.
  const std::string pidFile = folder.path() + "/handler-pid";
  int trigger[2];
  ASSERT_EQ(pipe2(trigger, O_CLOEXEC), 0);
  const pid_t early = startNamedClient(
      "hoard", "null", {"--wait-fd=" + std::to_string(trigger[0]), "--handler-pid-file=" + pidFile},
      {trigger[0]});
  close(trigger[0]);
  ASSERT_TRUE(test::waitUntil([&] { return !test::readFile(pidFile).empty(); }, 20000));
  EXPECT_EQ(std::atoi(test::readFile(pidFile).c_str()), handler.pid());

  sockaddr_un address;
  ASSERT_TRUE(MachServiceAddress("hoard", &address));
  std::vector<int> hoard;
  for (long deadline = test::monotonicMs() + 5000;
       hoard.size() < 150 && test::monotonicMs() < deadline;) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      hoard.push_back(fd);
      continue;
    }
    close(fd);
    usleep(2000);  // the backlog is full
  }
  std::fprintf(stderr, "hoarder: %zu connections\n", hoard.size());

  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  const long before = test::cpuTicks(handler.pid());
  usleep(1000000);
  const long used = test::cpuTicks(handler.pid()) - before;
  std::fprintf(stderr, "handler CPU while hoarded: %ld of %ld ticks in 1 s\n", used,
               ticksPerSecond);
  EXPECT_LT(used, ticksPerSecond * 3 / 10);

  const pid_t late = startNamedClient("hoard", "abort");
  expectReported(late, SIGABRT, record, "client connecting while hoarded");
  close(trigger[1]);
  expectReported(early, SIGSEGV, record, "client connected before the hoard");
  for (int fd : hoard) close(fd);
  EXPECT_TRUE(handler.stop());
}

// A connection that sends nothing for the idle bound is closed, and the
// client that held it reaches the handler again when it crashes.
TEST(ExceptionServerTest, ClientWhoseIdleConnectionWasClosedStillReportsItsCrash) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  const std::string record = folder.path() + "/record";
  ChildOptions options;
  options.args = {"--record=" + record, "--idle-timeout-ms=200"};
  NamedHandler handler(folder.path(), "idle", options);
  ASSERT_GT(handler.pid(), 0);

  const std::string pidFile = folder.path() + "/handler-pid";
  int trigger[2];
  ASSERT_EQ(pipe2(trigger, O_CLOEXEC), 0);
  const pid_t client = startNamedClient(
      "idle", "null", {"--wait-fd=" + std::to_string(trigger[0]), "--handler-pid-file=" + pidFile},
      {trigger[0]});
  close(trigger[0]);
  ASSERT_TRUE(test::waitUntil([&] { return !test::readFile(pidFile).empty(); }, 20000));
  // The listening socket is the handler's only other socket.
  EXPECT_TRUE(test::waitUntil([&] { return test::openSockets(handler.pid()) == 1; }, 10000))
      << "the idle connection is still open";

  close(trigger[1]);
  expectReported(client, SIGSEGV, record, "client after its idle connection was closed");
  EXPECT_TRUE(handler.stop());
}

// Out of descriptors, the named socket's server pauses instead of spinning
// on accept, and closes its oldest idle connection so that a new client
// gets in.
TEST(ExceptionServerTest, OutOfDescriptorsTheOldestIdleConnectionMakesRoom) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  std::string error;
  const int listening = BootstrapCheckIn("emfile", &error);
  ASSERT_GE(listening, 0) << error;
  sockaddr_un address;
  ASSERT_TRUE(MachServiceAddress("emfile", &address));
  CountingDelegate delegate;
  ExceptionHandlerServer server(listening, true);
  std::atomic<pid_t> serverThread{0};
  std::thread serving([&] {
    serverThread = gettid();
    EXPECT_TRUE(server.run(&delegate));
  });
  ASSERT_TRUE(test::waitUntil([&] { return serverThread.load() != 0; }, 5000));
  auto connectNow = [&] {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };

  // The server holds its reserve back before it serves anybody. The limit
  // below is set from the descriptors in use, the reserve among them: a
  // reserve taken after it would start short, and the server would then
  // give the descriptors freed for the first client to the reserve. A
  // probe answered shows the reserve held; its connection gone again on
  // the server's side leaves the count as it was before.
  const size_t socketsBefore = test::openSockets(getpid());
  const int probe = connectNow();
  pid_t handlerPid = 0;
  ASSERT_TRUE(WaitForHandshake(probe, 10000, &handlerPid)) << "the server serves";
  close(probe);
  ASSERT_TRUE(test::waitUntil([&] { return test::openSockets(getpid()) == socketsBefore; }, 10000))
      << "the server closed the probe's connection";

  // Opened before the descriptors run out.
  const std::string statPath = "/proc/self/task/" + std::to_string(serverThread.load()) + "/stat";
  const int statFd = open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(statFd, 0);
  auto serverTicks = [statFd] {
    char text[1024];
    const ssize_t n = pread(statFd, text, sizeof(text) - 1, 0);
    return test::cpuTicksOfStat(std::string(text, n > 0 ? static_cast<size_t>(n) : 0));
  };

  // A limit a little above the descriptors in use, then every free
  // descriptor below it taken. The limit follows their count, not the
  // highest number: a descriptor left open at a high number by whatever
  // started the test would otherwise lift the limit far from what the
  // server counts.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  int inUse = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) inUse += entry->d_name[0] != '.';
    closedir(dir);
  }
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(std::max(inUse, devNull + 1)) + 48;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  auto fillAllButOne = [&] {
    for (int fd; (fd = fcntl(devNull, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    close(fillers.back());
    fillers.pop_back();
  };

  // Nothing to close: the server waits for descriptors without burning
  // its core, and takes the client as soon as a few are free (it keeps a
  // few free for its work in the background).
  fillAllButOne();
  const int first = connectNow();
  // Ticks are sampled, and a busy or virtual machine can charge a sleeping
  // thread one now and then: the quietest of three windows counts. A
  // spinning server fills every window.
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  long used = LONG_MAX;
  for (int window = 0; window < 3 && used >= ticksPerSecond * 3 / 20; ++window) {
    const long before = serverTicks();
    usleep(500000);
    used = std::min(used, serverTicks() - before);
    std::fprintf(stderr, "server thread CPU out of descriptors: %ld of %ld ticks in 0.5 s\n", used,
                 ticksPerSecond / 2);
  }
  EXPECT_LT(used, ticksPerSecond * 3 / 20);
  pollfd p{first, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "not accepted without a descriptor";
  for (int n = 0; n < 12; ++n) {
    close(fillers.back());
    fillers.pop_back();
  }
  handlerPid = 0;
  EXPECT_TRUE(WaitForHandshake(first, 10000, &handlerPid))
      << "the first client got in once descriptors were free";
  EXPECT_EQ(handlerPid, getpid());

  // Idle connections make room for the next client, the oldest first, as
  // many as it needs beside the few kept free.
  for (int fd : fillers) close(fd);
  fillers.clear();
  std::vector<int> held;
  for (int n = 0; n < 10; ++n) {
    held.push_back(connectNow());
    EXPECT_TRUE(WaitForHandshake(held.back(), 10000, &handlerPid)) << "held connection " << n;
  }
  fillAllButOne();
  const int second = connectNow();
  EXPECT_TRUE(WaitForHandshake(second, 10000, &handlerPid)) << "the next client got in";
  auto closedByServer = [](int fd) {
    pollfd q{fd, POLLIN, 0};
    char byte;
    return poll(&q, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(closedByServer(first)) << "the oldest idle connection was closed";
  EXPECT_TRUE(closedByServer(held.front())) << "the next oldest was closed";
  EXPECT_FALSE(closedByServer(held.back())) << "the newest idle connection was kept";

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) close(fd);
  close(devNull);
  close(statFd);
  close(first);
  close(second);
  for (int fd : held) close(fd);
  server.stop();
  serving.join();
}

// A delegate whose crash takes as long as the test says, and that leaves
// work for after the client's release which looks at what the client sees
// by then.
class HeldDelegate : public ExceptionHandlerServer::Delegate {
 public:
  ClientCrashAnswer HandleException(const ClientCrashRequest& request, const PeerCredentials&,
                                    const ProcessSuspender&) override {
    const int call = ++calls;
    for (long end = test::monotonicMs() + 20000; held.load() && test::monotonicMs() < end;)
      usleep(1000);
    RunAfterClientRelease([this, call, pid = request.pid] {
      // Later work waits its turn; run() waits for all of it.
      if (call > 1) usleep(200000);
      targetState = ProcessSuspender::threadState(pid, pid);
      pollfd p{clientFd.load(), POLLIN, 0};
      answerWaiting = poll(&p, 1, 0) == 1;
      workDone = call;
    });
    ClientCrashAnswer answer;
    answer.result = 7;
    return answer;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> held{true};
  std::atomic<int> clientFd{-1};
  std::atomic<char> targetState{0};
  std::atomic<bool> answerWaiting{false};
  std::atomic<int> workDone{0};
};

// While one client's crash is in hand, another client of the named socket
// gets its ready message and the answer to its request at once; the work
// the delegate leaves for after the release runs once the client has its
// answer and runs again, and run() returns only when all of it is done.
TEST(ExceptionServerTest, NoClientWaitsOnAnotherClientsCrash) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  std::string error;
  const int listening = BootstrapCheckIn("held", &error);
  ASSERT_GE(listening, 0) << error;
  sockaddr_un address;
  ASSERT_TRUE(MachServiceAddress("held", &address));
  HeldDelegate delegate;
  ExceptionHandlerServer server(listening, true);
  std::thread serving([&] { EXPECT_TRUE(server.run(&delegate)); });
  auto connectNow = [&] {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    pid_t handlerPid = 0;
    EXPECT_TRUE(WaitForHandshake(fd, 10000, &handlerPid));
    return fd;
  };

  ChildOptions sleeperOptions;
  sleeperOptions.args = {"30"};
  const pid_t target = test::startChild("/bin/sleep", sleeperOptions);
  ASSERT_GT(target, 0);
  const int first = connectNow();
  delegate.clientFd = first;
  ClientCrashRequest request;
  request.pid = target;
  request.tid = target;
  request.signo = SIGSEGV;
  ASSERT_EQ(send(first, &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
  ASSERT_TRUE(test::waitUntil([&] { return delegate.calls.load() == 1; }, 10000));

  const long start = test::monotonicMs();
  const int second = connectNow();
  char junk[10] = {};
  ASSERT_EQ(send(second, junk, sizeof(junk), 0), 10);
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ClientCrashAnswer answer;
  ASSERT_EQ(recv(second, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.result, EINVAL);
  const long took = test::monotonicMs() - start;
  std::fprintf(stderr, "with a crash in hand, another client was ready and answered in %ld ms\n",
               took);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(delegate.workDone.load(), 0) << "no work before the release";
  EXPECT_EQ(ProcessSuspender::threadState(target, target), 't') << "the target is held";

  delegate.held = false;
  ASSERT_TRUE(test::waitUntil([&] { return delegate.workDone.load() == 1; }, 10000));
  EXPECT_TRUE(delegate.answerWaiting.load()) << "the answer came before the work";
  EXPECT_NE(delegate.targetState.load(), 't') << "the target ran again before the work";
  ASSERT_EQ(recv(first, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.result, 7);

  // A second crash's work is still under way when the server is stopped.
  ASSERT_EQ(send(first, &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
  p = {first, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(recv(first, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  server.stop();
  serving.join();
  EXPECT_EQ(delegate.workDone.load(), 2) << "run() returned before the work after release";

  close(first);
  close(second);
  kill(target, SIGKILL);
  test::waitChild(target, 5000);
}

// The process is being ended only when stop() ends the server: then, and
// before run() returns, the program's hook learns the bound of the work
// after release; a handshake peer that closes its end calls no hook.
std::atomic<int> gEndingBoundMs{-1};

TEST(ExceptionServerTest, StopGivesTheWorkAfterReleaseItsBound) {
  SetWorkAfterReleaseEndingHook([](int boundMs) { gEndingBoundMs = boundMs; });
  CountingDelegate delegate;
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "the peer closed");
    gEndingBoundMs = -1;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    ExceptionHandlerServer server(ends[0], false);
    std::atomic<bool> returned{false};
    std::thread serving([&] {
      EXPECT_TRUE(server.run(&delegate));
      returned = true;
    });
    if (stopped)
      server.stop();
    else
      close(ends[1]);
    ASSERT_TRUE(test::waitUntil([&] { return returned.load(); }, 10000));
    serving.join();
    EXPECT_EQ(gEndingBoundMs.load(), stopped ? ExceptionHandlerServer::kEndingWorkBoundMs : -1);
    if (stopped) close(ends[1]);
  }
  SetWorkAfterReleaseEndingHook(nullptr);
}

// A request that passed the check when it came but waits behind another
// crash: by its turn the process it names has left the sender's line (the
// sender ended, and its child went to another parent), and it is refused
// then, not stopped and read.
TEST(ExceptionServerTest, ARequestIsCheckedAgainWhenItsTurnComes) {
  test::TempFolder folder;
  ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path());
  std::string error;
  const int listening = BootstrapCheckIn("again", &error);
  ASSERT_GE(listening, 0) << error;
  sockaddr_un address;
  ASSERT_TRUE(MachServiceAddress("again", &address));
  HeldDelegate delegate;
  ExceptionHandlerServer server(listening, true);
  std::thread serving([&] { EXPECT_TRUE(server.run(&delegate)); });
  std::optional<test::LogCapture> log(std::in_place);

  ChildOptions sleeperOptions;
  sleeperOptions.args = {"30"};
  const pid_t target = test::startChild("/bin/sleep", sleeperOptions);
  ASSERT_GT(target, 0);
  const int first = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(first, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  pid_t handlerPid = 0;
  ASSERT_TRUE(WaitForHandshake(first, 10000, &handlerPid));
  ClientCrashRequest request;
  request.pid = target;
  request.tid = target;
  request.signo = SIGSEGV;
  ASSERT_EQ(send(first, &request, sizeof(request), 0), static_cast<ssize_t>(sizeof(request)));
  ASSERT_TRUE(test::waitUntil([&] { return delegate.calls.load() == 1; }, 10000));

  // The sender names its own child, waits until the server has read the
  // request (nothing is left in its socket's queue), and ends.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t sender = fork();
  if (sender == 0) {
    const pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < 6000; ++i) usleep(5000);
      _exit(0);
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    pid_t ignoredPid = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        !WaitForHandshake(fd, 10000, &ignoredPid))
      _exit(1);
    ClientCrashRequest named;
    named.pid = child;
    named.tid = child;
    named.signo = SIGSEGV;
    if (send(fd, &named, sizeof(named), MSG_NOSIGNAL) != sizeof(named)) _exit(1);
    int queued = 1;
    for (int i = 0; i < 4000 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0; ++i) usleep(5000);
    char line[32];
    const int n = std::snprintf(line, sizeof(line), "%d %d\n", static_cast<int>(child), queued);
    ssize_t ignored = write(report[1], line, static_cast<size_t>(n));
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  const std::string line = readReportLine(report[0]);
  close(report[0]);
  ASSERT_FALSE(line.empty());
  const pid_t child = std::atoi(line.c_str());
  EXPECT_EQ(line, std::to_string(child) + " 0\n") << "the server read the request";
  test::waitChild(sender, 5000);
  ASSERT_GT(child, 0);
  EXPECT_NE(ParentProcessID(child), sender);

  delegate.held = false;
  ClientCrashAnswer answer;
  pollfd p{first, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(recv(first, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
  EXPECT_EQ(answer.result, 7);
  const std::string refusal = "refusing the crash request for pid " + std::to_string(child);
  EXPECT_TRUE(
      test::waitUntil([&] { return log->text().find(refusal) != std::string::npos; }, 10000))
      << log->text();
  EXPECT_EQ(delegate.calls.load(), 1) << "the delegate never saw the request";
  EXPECT_NE(ProcessSuspender::threadState(child, child), 't');
  log.reset();

  server.stop();
  serving.join();
  close(first);
  kill(child, SIGKILL);
  kill(target, SIGKILL);
  test::waitChild(target, 5000);
}

}  // namespace
}  // namespace crashpad
