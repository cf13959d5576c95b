#include "crashreport/process_suspender.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "crashreport/client_test_util.h"
#include "platform/process/process_info.h"
#include "platform/files/loop_image_test_util.h"

namespace crashpad {
namespace {

// A child with `threads` extra threads that count on; it writes one byte to
// `progress` every millisecond or so from its main thread.
pid_t startBusyChild(int threads, int progress) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int i = 0; i < threads; ++i)
    std::thread([] {
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }).detach();
  for (;;) {
    char c = 'x';
    if (write(progress, &c, 1) != 1) _exit(0);
    usleep(1000);
  }
}

size_t drain(int fd) {
  size_t total = 0;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) total += static_cast<size_t>(n);
  return total;
}

TEST(ProcessSuspenderTest, StopsEveryThreadAndResumesThem) {
  int progress[2];
  ASSERT_EQ(pipe2(progress, O_CLOEXEC | O_NONBLOCK), 0);
  pid_t pid = startBusyChild(4, progress[1]);
  close(progress[1]);
  // Wait until all threads exist.
  for (long deadline = test::monotonicMs() + 20000; test::monotonicMs() < deadline;) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    size_t count = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
      while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
      closedir(dir);
    }
    if (count == 5) break;
    usleep(1000);
  }
  {
    ProcessSuspender suspended(pid);
    ASSERT_TRUE(suspended.complete());
    ASSERT_EQ(suspended.threads().size(), 5u);
    EXPECT_EQ(suspended.threads()[0], pid);
    for (pid_t tid : suspended.threads()) EXPECT_EQ(ProcessSuspender::threadState(pid, tid), 't');
    // Stopped: after the bytes in flight, nothing more comes.
    usleep(20000);
    drain(progress[0]);
    usleep(50000);
    EXPECT_EQ(drain(progress[0]), 0u);
  }
  // Resumed: the main thread writes again, and nobody is stopped.
  pollfd p{progress[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 20000), 1);
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    EXPECT_NE(ProcessSuspender::threadState(pid, atoi(e->d_name)), 't');
  }
  closedir(dir);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(progress[0]);
}

TEST(ProcessSuspenderTest, SignalArrivingWhileStoppedIsDelivered) {
  int progress[2];
  ASSERT_EQ(pipe2(progress, O_CLOEXEC | O_NONBLOCK), 0);
  pid_t pid = startBusyChild(0, progress[1]);
  close(progress[1]);
  pollfd p{progress[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  {
    ProcessSuspender suspended(pid);
    ASSERT_TRUE(suspended.complete());
    kill(pid, SIGTERM);
  }
  int status = test::waitChild(pid, 20000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  close(progress[0]);
}

// Threads that start and end all the time: every suspension still stops
// all that are left, skipping those that ended on the way.
TEST(ProcessSuspenderTest, ThreadsComingAndGoingAreCaughtOrSkipped) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 3; ++i)
      std::thread([] {
        for (;;) std::thread([] {}).join();
      }).detach();
    // Its three lasting threads exist from here on, however slowly a
    // loaded machine runs them.
    char c = 'r';
    ssize_t ignored = write(ready[1], &c, 1);
    (void)ignored;
    for (;;) pause();
  }
  close(ready[1]);
  pollfd started{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&started, 1, 30000), 1);
  close(ready[0]);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ProcessSuspender suspended(pid);
    EXPECT_TRUE(suspended.complete());
    EXPECT_GE(suspended.threads().size(), 4u);
    for (pid_t tid : suspended.threads()) EXPECT_EQ(ProcessSuspender::threadState(pid, tid), 't');
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int gSignalPipe = -1;
void noteSignal(int) {
  char c = 'u';
  ssize_t ignored = write(gSignalPipe, &c, 1);
  (void)ignored;
}

// Queued signals sent while the process is suspended and resumed over and
// over (some land between the seize and the stop, where the tracer takes
// them) all reach the process's own handler in the end.
TEST(ProcessSuspenderTest, SignalsAroundTheSuspensionAreNotLost) {
  int notes[2];
  ASSERT_EQ(pipe2(notes, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    gSignalPipe = notes[1];
    signal(SIGRTMIN, noteSignal);
    char c = 'r';
    ssize_t ignored = write(notes[1], &c, 1);
    (void)ignored;
    for (;;) pause();
  }
  close(notes[1]);
  char c = 0;
  ASSERT_EQ(read(notes[0], &c, 1), 1);
  constexpr int kSignals = 300;
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    sigval value{};
    for (int i = 0; i < kSignals; ++i) {
      sigqueue(pid, SIGRTMIN, value);
      usleep(200);
    }
    sending = false;
  });
  while (sending) {
    ProcessSuspender suspended(pid);
    EXPECT_TRUE(suspended.complete());
  }
  sender.join();
  std::string received;
  for (long deadline = test::monotonicMs() + 20000;
       received.size() < kSignals && test::monotonicMs() < deadline;) {
    pollfd p{notes[0], POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    char buffer[512];
    ssize_t n = read(notes[0], buffer, sizeof(buffer));
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received.size(), static_cast<size_t>(kSignals));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(notes[0]);
}

// Threads that strace holds, as a user who debugs the process would attach
// it: they cannot be seized, and waiting cannot change that, so they are
// left running at once, the others stopped, and the shortfall names the
// tracer of the first one refused.
TEST(ProcessSuspenderTest, ThreadsAnotherTracerHoldsAreLeftRunningAtOnce) {
  const std::string strace = ZVT::platform::testing::findSystemTool("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh has it)";
  // strace -f, else the first thread only.
  for (const bool everyThread : {false, true}) {
    SCOPED_TRACE(everyThread ? "every thread traced" : "the first thread traced");
    int progress[2];
    ASSERT_EQ(pipe2(progress, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t pid = startBusyChild(4, progress[1]);
    close(progress[1]);
    const auto threads = [pid] { return ZVT::platform::listProcessThreads(pid); };
    EXPECT_TRUE(test::waitUntil([&] { return threads().size() >= 5; }, 20000));
    test::ChildOptions options;
    options.args = {"-qq", "-o", "/dev/null", "-p", std::to_string(pid)};
    if (everyThread) options.args.insert(options.args.begin(), "-f");
    const pid_t tracer = test::startChild(strace, options);
    EXPECT_TRUE(test::waitUntil(
        [&] {
          for (pid_t tid : threads()) {
            const bool wanted = everyThread || tid == pid;
            if (wanted && ProcessSuspender::tracerOf(pid, tid) != tracer) return false;
          }
          return true;
        },
        20000));
    // Five, and one more where a sanitizer's runtime has started a thread
    // of its own in the forked child.
    const size_t total = threads().size();
    const size_t stopped = everyThread ? 0 : total - 1;
    const std::string counts = std::to_string(stopped) + " of " + std::to_string(total) + ": ";

    const long start = test::monotonicMs();
    {
      ProcessSuspender suspended(pid, 10000);
      const long took = test::monotonicMs() - start;
      EXPECT_LT(took, 5000);
      EXPECT_FALSE(suspended.complete());
      EXPECT_EQ(suspended.threads().size(), stopped);
      for (pid_t tid : suspended.threads()) {
        EXPECT_NE(tid, pid);
        EXPECT_EQ(ProcessSuspender::threadState(pid, tid), 't');
      }
      EXPECT_EQ(suspended.seizeError(), EPERM);
      EXPECT_EQ(suspended.refusedTracer(), tracer);
      EXPECT_EQ(suspended.shortfall(), counts + "thread " + std::to_string(pid) +
                                           " is traced by pid " + std::to_string(tracer) +
                                           " (ptrace: " + std::strerror(EPERM) + ")");
      std::fprintf(stderr, "%s the suspender took %ld ms\n", counts.c_str(), took);
    }
    kill(pid, SIGKILL);
    EXPECT_NE(test::waitChild(tracer, 20000), -1);
    test::waitChild(pid, 20000);
    close(progress[0]);
  }
}

TEST(ProcessSuspenderTest, MissingProcessIsNotComplete) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  ProcessSuspender suspended(pid, 100);
  EXPECT_FALSE(suspended.complete());
  EXPECT_TRUE(suspended.threads().empty());
  EXPECT_EQ(ProcessSuspender::threadState(pid, pid), 0);
}

}  // namespace
}  // namespace crashpad
