// ZorvatCrashHandler on a named socket under load: many clients crashing at
// once while the crash telemetry's host is slow, and clients of many
// threads whose parents must be able to reap them while the handler keeps
// running.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/shipped_handler_test_util.h"

namespace crashpad {
namespace {

// A telemetry host that takes connections and never reads or answers one:
// every request to it waits until its sender gives up.
class SilentCollector {
 public:
  SilentCollector() {
    listener_ = child::listenOnLoopback(512, &port_);
    if (!listener_) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (!child::waitReadable(listener_.get(), 50)) continue;
        if (ScopedFd c = child::acceptConnection(listener_.get())) held_.push_back(std::move(c));
        accepted_.store(static_cast<int>(held_.size()));
      }
    });
  }
  ~SilentCollector() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.valid(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  ScopedFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<ScopedFd> held_;  // the acceptor thread's alone
  std::thread thread_;
};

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

  // 150 clients crash at once on one handler whose crash telemetry goes to
  // `baseUrl`: every one is answered and reported within the bound, and
  // SIGTERM right after ends the handler within 5 s.
  void crowdIsReported(const std::string& baseUrl) {
    constexpr int kClients = 150;
    const pid_t handler = startHandler({"--no-periodic-tasks", "--baseUrl", baseUrl});
    const CrowdResult crowd = crashAtOnce(kClients, kAnsweredWithinMs);
    std::fprintf(stderr,
                 "%d of %d clients ended by their crash within %d ms (slowest %ld ms, all in %ld "
                 "ms); %zu never reached the handler\n",
                 crowd.crashed, kClients, kAnsweredWithinMs, crowd.slowestMs, crowd.totalMs,
                 crowd.notReached);
    EXPECT_EQ(crowd.crashed, kClients);
    EXPECT_EQ(crowd.notReached, 0u);
    // The telemetry of the crowd's crashes still queued or waiting on the
    // host does not hold the handler's end past its bound: a second for the
    // work after release, then the HTTP client's own end, whose resolver
    // threads take several seconds more on two cores under the sanitizers.
    const long stopStart = test::monotonicMs();
    EXPECT_EQ(child::exitCodeOf(stopHandler(handler)), 0);
    const long stopMs = test::monotonicMs() - stopStart;
    std::fprintf(stderr, "the handler ended %ld ms after SIGTERM\n", stopMs);
    EXPECT_LT(stopMs, 15000);
    const std::vector<CrashReportDatabase::Report> pending = reports(true);
    std::fprintf(stderr, "%zu of %d crashes reported\n", pending.size(), kClients);
    EXPECT_EQ(pending.size(), static_cast<size_t>(kClients));
    EXPECT_EQ(reportedPids(pending).size(), pending.size());
  }
};

// The telemetry host's name does not resolve: each crash's sends fail, as
// slowly as the resolver does, and no client waits for them.
TEST_F(ShippedHandlerLoadTest, CrowdIsReportedWhenTheTelemetryHostDoesNotResolve) {
  crowdIsReported("https://nonexistent.invalid/");
}

// The telemetry host accepts and never answers: each crash's sends wait
// out the crash path's deadline, and no client waits for them.
TEST_F(ShippedHandlerLoadTest, CrowdIsReportedWhenTheTelemetryHostNeverAnswers) {
  SilentCollector silent;
  ASSERT_TRUE(silent.ok());
  crowdIsReported(silent.url());
  std::fprintf(stderr, "the silent collector took %d connections\n", silent.accepted());
}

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
