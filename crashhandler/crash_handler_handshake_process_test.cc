// ZorvatCrashHandler started for one client on a handshake socketpair, met
// by that client as an attacker would use it: requests that name processes
// the client neither is nor started.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/shipped_handler_test_util.h"
#include "crashreport/crash_request.h"
#include "crashreport/exception_server.h"
#include "crashreport/process_suspender.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;

// Sends a crash request naming `target` and returns the answer's result;
// -1 when no answer came within `timeoutMs`.
int requestCrashOf(int fd, pid_t target, int timeoutMs = kAnsweredWithinMs) {
  ClientCrashRequest request;
  request.pid = target;
  request.tid = target;
  request.signo = SIGSEGV;
  if (child::sendMessage(fd, &request, sizeof(request)) != static_cast<ssize_t>(sizeof(request)))
    return -1;
  ClientCrashAnswer answer;
  if (!child::waitReadable(fd, timeoutMs) ||
      child::receiveMessage(fd, &answer, sizeof(answer)) != static_cast<ssize_t>(sizeof(answer)))
    return -1;
  return answer.result;
}

// A sleeping process that descends from nobody here: its parent ends at
// once, so it is handed to the system's reaper. -1 when it could not be
// made.
pid_t startOrphanSleeper() {
  child::Pipe told = child::makePipe();
  if (!told.read.valid()) return -1;
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  const int writeEnd = told.write.get();
  const int intermediate = child::forkChild([&] {
    const pid_t sleeper = child::execChild(argv);
    return child::writeAll(writeEnd, &sleeper, sizeof(sleeper)) ? 0 : 1;
  });
  told.write.reset();
  pid_t sleeper = -1;
  if (intermediate < 0 || child::exitCodeOf(test::waitChild(intermediate, 10000)) != 0 ||
      !child::waitReadable(told.read.get(), 10000) ||
      child::readSome(told.read.get(), &sleeper, sizeof(sleeper)) !=
          static_cast<ssize_t>(sizeof(sleeper)))
    sleeper = -1;
  return sleeper;
}

// The client that started its handler names a process of its user that it
// did not start: the request is refused with EPERM, that process is never
// stopped, and no report is written; the same client naming its own child
// is served.
TEST_F(ShippedHandlerTest, HandshakeClientCannotHaveAnUnrelatedProcessDumped) {
  ScopedFd client;
  const pid_t handler = startHandshakeHandler(&client, {"--no-periodic-tasks"});
  ASSERT_TRUE(client.valid());

  const pid_t orphan = startOrphanSleeper();
  ASSERT_GT(orphan, 0);
  const pid_t self = static_cast<pid_t>(ZVT::platform::currentProcessId());
  ASSERT_TRUE(test::WaitFor([&] { return ParentProcessID(orphan) != self; }, 10));
  ASSERT_FALSE(IsSelfOrDescendant(orphan, self));

  EXPECT_EQ(requestCrashOf(client.get(), orphan), EPERM);
  EXPECT_NE(ProcessSuspender::threadState(orphan, orphan), 't');
  EXPECT_THAT(test::readFile("/proc/" + std::to_string(orphan) + "/status"),
              HasSubstr("TracerPid:\t0\n"));

  // The client's own child is its to have dumped: the request gets the
  // handler's answer, whatever the snapshot of a process that did not
  // crash comes to.
  test::ChildOptions sleeperOptions;
  sleeperOptions.args = {"60"};
  const pid_t own = test::startChild("/bin/sleep", sleeperOptions);
  ASSERT_GT(own, 0);
  const int served = requestCrashOf(client.get(), own);
  EXPECT_NE(served, EPERM);
  EXPECT_NE(served, -1) << "no answer";

  // Without its client the handler ends.
  client.reset();
  EXPECT_EQ(child::exitCodeOf(test::waitChild(handler, 30000)), 0);
  handlers_.clear();
  EXPECT_THAT(test::readFile(logPath()),
              HasSubstr("refusing the crash request for pid " + std::to_string(orphan)));
  for (const CrashReportDatabase::Report& report : reports(true)) {
    ProcessSnapshotMinidump dump;
    std::string error;
    ASSERT_TRUE(dump.InitializeFromFile(report.file_path, &error)) << error;
    EXPECT_NE(static_cast<pid_t>(dump.ProcessID()), orphan) << "the unrelated process was dumped";
  }
  EXPECT_NE(ProcessSuspender::threadState(orphan, orphan), 't');

  kill(orphan, SIGKILL);
  kill(own, SIGKILL);
  test::waitChild(own, 10000);
}

}  // namespace
}  // namespace crashpad
