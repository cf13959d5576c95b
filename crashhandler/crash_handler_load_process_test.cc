// ZorvatCrashHandler on a named socket under load: clients of many threads
// crashing at once, whose parents must be able to reap them while the
// handler keeps running.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/shipped_handler_test_util.h"

namespace crashpad {
namespace {

// How a crowd of clients fared: how many ended by their crash within the
// bound, how long the slowest took, and how many never reached the handler.
struct CrowdResult {
  int crashed = 0;
  long slowestMs = 0;
  long totalMs = 0;
  size_t notReached = 0;
};

class ShippedHandlerLoadTest : public ShippedHandlerTest {
 protected:
  // `count` crashme clients started at once, each waited for within
  // `boundMs` of the start of all.
  CrowdResult crashAtOnce(int count, int boundMs, const std::vector<std::string>& extra = {}) {
    CrowdResult result;
    const long start = test::monotonicMs();
    std::vector<pid_t> clients;
    for (int i = 0; i < count; ++i) clients.push_back(startClient(extra));
    std::vector<bool> ended(clients.size(), false);
    size_t left = clients.size();
    while (left > 0 && test::monotonicMs() - start < boundMs) {
      for (size_t i = 0; i < clients.size(); ++i) {
        if (ended[i]) continue;
        int status = 0;
        if (child::reapIfEnded(clients[i], &status) == 0) continue;
        ended[i] = true;
        --left;
        result.slowestMs = std::max(result.slowestMs, test::monotonicMs() - start);
        if (child::signalOf(status) == SIGSEGV) ++result.crashed;
      }
      sleepMs(2);
    }
    result.totalMs = test::monotonicMs() - start;
    // A client still held past the bound is freed by killing the handlers
    // first: a traced process is reaped only once its tracer lets go.
    if (left > 0) {
      for (pid_t pid : std::vector<pid_t>(handlers_)) killHandler(pid);
      for (size_t i = 0; i < clients.size(); ++i) {
        if (ended[i]) continue;
        kill(clients[i], SIGKILL);
        test::waitChild(clients[i], 10000);
      }
    }
    const std::string clientLog = test::readFile(folder_.path() + "/clients.log");
    for (size_t at = clientLog.find("no handler at service"); at != std::string::npos;
         at = clientLog.find("no handler at service", at + 1))
      ++result.notReached;
    return result;
  }
};

// 20 clients of 16 threads crash at once on one handler: each is reaped by
// its parent (this test) within the bound while the handler keeps running.
// A thread of a client left traced by the handler when the crashing thread
// ends the process keeps that client a zombie.
TEST_F(ShippedHandlerLoadTest, ClientsOfManyThreadsAreReapedWhileTheHandlerRuns) {
  constexpr int kClients = 20;
  const pid_t handler = startHandler({"--no-periodic-tasks"});
  const CrowdResult crowd = crashAtOnce(kClients, kAnsweredWithinMs, {"--idle-threads=15"});
  std::fprintf(stderr, "%d of %d clients reaped within %d ms (slowest %ld ms)\n", crowd.crashed,
               kClients, kAnsweredWithinMs, crowd.slowestMs);
  EXPECT_EQ(crowd.crashed, kClients);
  int status = 0;
  EXPECT_EQ(child::reapIfEnded(handler, &status), 0) << "the handler kept running";
  if (!HasFailure()) {
    EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
  }
  EXPECT_EQ(reports(true).size(), static_cast<size_t>(kClients));
}

}  // namespace
}  // namespace crashpad
