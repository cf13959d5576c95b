// session-client: a client application's session analytics as a program.
// It installs a session metric storage of its own process as the current
// one, starts the inferred-crash service, walks the session state machine
// through an app session into a play session, syncs the record a few
// times, and then ends as asked:
//
//   --end clean   the tear-down path, then a normal exit
//   --end kill    SIGKILL to itself after a blocking flush (as the first
//                 process of a pid namespace, which ignores it: the wait
//                 for one from outside, 60 s at most)
//   --end oom     grows to 4 MiB below its cgroup's memory limit, records
//                 the app's "appinteractive" memory snapshot, flushes, and
//                 grows on, touching every page, until the kernel kills it
//   --end error   the session-error hook (its own error report, with a
//                 memory snapshot), then the tear-down path and a normal exit
//   --end crash   abort() after a blocking flush
//
// or, with --evaluate, only evaluates the sessions earlier processes left
// and exits once the pass has ended (exit 3 when it did not within
// --wait-ms, 20 s by default).
//
// Its report sink posts each report, as one line-protocol line, to the
// --report URL once per backend (plain HTTP) and tells the service each
// delivery's result: "URL?kind=K&backend=B", delivered on a 2xx answer.
// Without --report every delivery fails. It prints "ready" once the
// session runs (before its end) so that a test knows when to look.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/influx_points.h"
#include "analytics/mem_prof_storage.h"
#include "analytics/memory_session_keys.h"
#include "analytics/session_transition_fsm.h"
#include "analytics/upward_functions.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "platform/curl_library.h"
#include "platform/process/cgroup_memory.h"

namespace {

namespace CST = ZVT::ClientSessionTracker;
using ZVT::InferredCrash;

std::string g_reportUrl;  // set before any report, read-only after

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// One POST of `body` to `url`; true on a 2xx answer within 10 s.
bool post(const std::string& url, const std::string& body) {
  const ZVT::platform::CurlLibrary* curl = ZVT::platform::getCurlLibrary();
  if (curl == nullptr) return false;
  CURL* easy = curl->easy_init();
  if (easy == nullptr) return false;
  curl->easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl->easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardBody);
  long status = 0;
  const bool done = curl->easy_perform(easy) == CURLE_OK &&
                    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  curl->easy_cleanup(easy);
  return done && status >= 200 && status < 300;
}

// The sink's calls under way, and when the last one began or ended
// (steady milliseconds): the pass keeps its lock until its retries of error
// reports ended, but their deliveries' last writes come just after.
std::atomic<int> g_sending{0};
std::atomic<int64_t> g_lastSinkActivityMs{0};

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct SinkActivity {
  SinkActivity() {
    g_sending.fetch_add(1);
    g_lastSinkActivityMs.store(steadyMs());
  }
  ~SinkActivity() {
    g_lastSinkActivityMs.store(steadyMs());
    g_sending.fetch_sub(1);
  }
};

void sendReport(ZVT::SessionReport& report) {
  const SinkActivity activity;
  const std::string line = ZVT::Analytics::InfluxDb::buildLineProtocol(
      "SessionReport", report.points->getFieldMap(), report.points->getUserId(),
      report.points->getType(), 10000);
  auto state = std::make_shared<ZVT::ReportSendState>();
  state->pending = 2;
  state->storage = report.storage;
  state->playSessionId = report.playSessionId;
  state->keepStorage = report.storage != nullptr && report.storage == CST::getMetricStorage();
  for (const int backend : {InferredCrash::kEventIngestBackend, InferredCrash::kPointsBackend}) {
    const bool delivered =
        !g_reportUrl.empty() && post(g_reportUrl + "?kind=" + std::to_string(report.kind) +
                                         "&backend=" + std::to_string(backend),
                                     line);
    InferredCrash::onReportSendResult(
        backend, delivered ? InferredCrash::kDelivered : InferredCrash::kFailed, state);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: session-client [--report URL] [--wait-ms N] "
               "(--end clean|kill|oom|error|crash | --evaluate)\n");
  return 2;
}

// Waits (at most `waitMs`) until no evaluation pass holds the lock file
// and the sink has been idle for kQuietMs: the process must not end (and
// its globals go) while a retry still reports on another thread.
bool waitForEvaluation(int waitMs) {
  constexpr int64_t kQuietMs = 500;
  const int64_t deadline = steadyMs() + waitMs;
  std::error_code error;
  int64_t unlockedSince = -1;
  for (;;) {
    const int64_t now = steadyMs();
    if (std::filesystem::exists(InferredCrash::lockFilePath(), error)) {
      unlockedSince = -1;
    } else if (unlockedSince < 0) {
      unlockedSince = now;
    } else if (g_sending.load() == 0 && now - unlockedSince >= kQuietMs &&
               now - g_lastSinkActivityMs.load() >= kQuietMs) {
      return true;
    }
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr size_t kBlock = 1 << 20;

void growBy(std::vector<std::unique_ptr<char[]>>& blocks) {
  blocks.emplace_back(new char[kBlock]);
  std::memset(blocks.back().get(), 0x5a, kBlock);
}

// Grows to 4 MiB below the memory limit of its cgroup (when one holds),
// records the app's interactive memory snapshot and the totals, flushes,
// and grows on until the kernel kills it.
[[noreturn]] void growUntilKilled(ZVT::MemProfStorage& current) {
  std::vector<std::unique_ptr<char[]>> blocks;
  if (const auto limit = ZVT::platform::findMemoryLimit()) {
    uint64_t usage = 0;
    while (ZVT::platform::readMemoryUsage(limit->folder, limit->version, &usage) &&
           usage + 4 * kBlock < limit->limit)
      growBy(blocks);
  }
  ZVT::Memory::recordAppMemorySnapshot("appinteractive");
  ZVT::Memory::recordMemoryTotals(true);
  current.flushBlocking();
  std::printf("grown\n");
  std::fflush(stdout);
  for (;;) growBy(blocks);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  ZVT::runDynamicInitializers(argc, argv, envp);
  std::string end;
  bool evaluate = false;
  int waitMs = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--report" && i + 1 < argc) {
      g_reportUrl = argv[++i];
    } else if (arg == "--end" && i + 1 < argc) {
      end = argv[++i];
    } else if (arg == "--wait-ms" && i + 1 < argc) {
      waitMs = std::atoi(argv[++i]);
    } else if (arg == "--evaluate") {
      evaluate = true;
    } else {
      return usage();
    }
  }
  const bool knownEnd =
      end == "clean" || end == "kill" || end == "oom" || end == "error" || end == "crash";
  if (evaluate == knownEnd || (!evaluate && !knownEnd)) return usage();

  Flag::setFlagsLoaded();
  // The session files are named after the environment.
  if (ZVT::GlobalState::getBaseUrl().empty())
    ZVT::GlobalState::setBaseUrl(ZVT::ServiceUrlDefaults::kDefaultBaseUrl);

  ZVT::SubsystemHandle<ZVT::UpwardFunctions> upward = ZVT::UpwardFunctions::get();
  upward->setCallback(&ZVT::UpwardFunctions::Table::reportSink,
                      ZVT::UpwardFunctions::ReportSinkFunction(&sendReport));

  std::shared_ptr<ZVT::MemProfStorage> current = ZVT::MemProfStorage::create();
  CST::setMetricStorage(current);
  ZVT::SubsystemHandle<InferredCrash> service = InferredCrash::get();

  if (evaluate) {
    service->evaluateDeferredInferredCrashes();
    const bool ended = waitForEvaluation(waitMs);
    // The evaluator's own session is no session to report later.
    current->discard();
    CST::setMetricStorage(nullptr);
    std::printf("evaluated %d\n", service->getEvaluatedCount());
    std::fflush(stdout);
    return ended ? 0 : 3;
  }

  service->initialize();
  ZVT::SubsystemHandle<ZVT::SessionTransitionFSM> fsm = ZVT::SessionTransitionFSM::get();
  fsm->onAppLaunch("launch-id", "launch");
  fsm->updateAppSessionL2a("home-1", "Home");
  service->syncSessionMetricsBlocking();
  fsm->updateAppSessionL2a("game-1", "ingame");
  // The play session's ids, as the application learns them on joining; the
  // play-session id names the session's memory snapshot, one per run.
  const std::string playSessionId =
      "play-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  service->recordPlaySessionStart("instance-1", 1, 2, 3, 4, playSessionId);
  for (int i = 0; i < 3; ++i) {
    service->syncSessionMetricsBlocking();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (end == "clean") {
    fsm->tearDown();
    current->flushBlocking();
    return 0;
  }
  if (end == "error") {
    service->onSessionError();
    fsm->tearDown();
    current->flushBlocking();
    return 0;
  }
  current->flushBlocking();
  if (end == "kill") {
    std::raise(SIGKILL);
    // Still here: the first process of a pid namespace ignores its own
    // SIGKILL. It waits (bounded) for the one from outside.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 4;
  }
  if (end == "crash") std::abort();
  growUntilKilled(*current);
}
