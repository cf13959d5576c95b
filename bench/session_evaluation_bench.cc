// Evaluating 1,000 previous sessions, from discovery to retirement: each a
// crashed session's file of a process that no longer runs, in one folder.
//   SessionEvaluation/ours: InferredCrash::evaluateDeferredInferredCrashes
//              with a report sink that delivers each crash report through
//              both backends (the lock file, discovery, the loads on the
//              storage's background tasks, classification, the crash
//              report with its writes, the two flushes and the retirement),
//   against reading each file, parsing it with rapidjson, checking its
//   version and sync time and unlinking it: what a caller would write that
//   only needs to know which sessions crashed.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/mem_prof_storage.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "base/runtime/service_urls_defaults.h"
#include "base/runtime/time.h"
#include "bench/bench_process_util.h"

namespace {

// Fills a folder with leftover session files and times one full pass that judges and removes them,
// through the library service or through a plain loop. Both benchmarks call home() first, because
// its constructor points the process at a temporary data folder, and both refill that folder with
// the clock paused, since a pass empties it. The service is polled until it has finished, then
// checked through the sink's count and filesLeft.
constexpr int kSessions = 1000;
// Process ids far above what runs here, so that none counts as live.
constexpr int kFirstId = 3000000;

// XDG_DATA_HOME has to be set before the storage is created, and folder() has to agree with the
// place the library derives from it, or the service would not find the files written there.
struct Home {
  std::string path = zvt_bench::memoryFolder("zvt-session-evaluation");
  Home() {
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    Flag::setFlagsLoaded();
    ZVT::GlobalState::setBaseUrl(ZVT::ServiceUrlDefaults::kDefaultBaseUrl);
  }
  ~Home() { zvt_bench::removeFolder(path); }
  std::string folder() const { return path + "/Zorvat/LocalStorage"; }
};

const Home& home() {
  static const Home h;
  return h;
}

// Version and SyncTime are strings, not numbers, and Reference tests for that. The current time
// keeps each session well inside the age cutoff.
std::string sessionJson() {
  return R"({"Version":"3","SessionHistory":"IAP","SyncTime":")" +
         std::to_string(ZVT::Time::nowUnixSeconds()) + R"("})";
}

void writeSessions(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string json = sessionJson();
  // Ids run from 3000000 to 3000999. Each stream is a temporary that closes at the end of its
  // statement, so a file is complete before the next is begun.
  for (int i = 0; i < kSessions; ++i)
    std::ofstream(folder + "/memProfStorageVantry" + std::to_string(kFirstId + i) + ".json")
        << json;
}

// The prefix has 20 characters, so the number starts at offset 20 and atoll stops at the dot:
// memProfStorageVantry3000005.json gives 3000005. Files with lower ids are not counted.
size_t filesLeft(const std::string& folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("memProfStorageVantry", 0) == 0 &&
        std::atoll(entry.path().filename().c_str() + 20) >= kFirstId)
      ++n;
  return n;
}

void Ours(benchmark::State& state) {
  const Home& h = home();
  std::shared_ptr<ZVT::MemProfStorage> current = ZVT::MemProfStorage::create();
  ZVT::ClientSessionTracker::setMetricStorage(current);
  ZVT::SubsystemHandle<ZVT::InferredCrash> service = ZVT::InferredCrash::get();
  ZVT::SubsystemHandle<ZVT::UpwardFunctions> upward = ZVT::UpwardFunctions::get();
  std::atomic<int> reports{0};
  upward->setCallback<ZVT::UpwardFunctions::ReportSinkFunction>(
      &ZVT::UpwardFunctions::Table::reportSink, [&reports](ZVT::SessionReport& report) {
        auto delivery = std::make_shared<ZVT::ReportSendState>();
        // One for each of the two results reported below against this shared state.
        delivery->pending = 2;
        delivery->storage = report.storage;
        ZVT::InferredCrash::onReportSendResult(ZVT::InferredCrash::kPointsBackend,
                                               ZVT::InferredCrash::kDelivered, delivery);
        ZVT::InferredCrash::onReportSendResult(ZVT::InferredCrash::kEventIngestBackend,
                                               ZVT::InferredCrash::kDelivered, delivery);
        reports.fetch_add(1);
      });
  const std::string lock = ZVT::InferredCrash::lockFilePath();
  for (auto _ : state) {
    state.PauseTiming();
    writeSessions(h.folder());
    reports = 0;
    state.ResumeTiming();
    service->evaluateDeferredInferredCrashes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends once the count has reached 1,000 and the lock file is gone; polling can add
    // about 200 microseconds to the measured time. The deadline keeps a stalled run from hanging.
    while ((service->getEvaluatedCount() < kSessions || std::filesystem::exists(lock)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    if (reports.load() != kSessions || filesLeft(h.folder()) != 0)
      state.SkipWithError("not every session was reported and retired");
    state.ResumeTiming();
  }
  // The sink refers to the local counter, so an empty function replaces it before the counter goes
  // out of scope.
  upward->setCallback(&ZVT::UpwardFunctions::Table::reportSink,
                      ZVT::UpwardFunctions::ReportSinkFunction());
  current->discard();
}
// Wall-clock time, because the calling thread sleeps while background tasks work, and its own CPU
// time would miss them.
BENCHMARK(Ours)->Name("SessionEvaluation/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void Reference(benchmark::State& state) {
  const Home& h = home();
  const std::string folder = h.folder();
  for (auto _ : state) {
    state.PauseTiming();
    writeSessions(folder);
    state.ResumeTiming();
    // 30 days in seconds (30 * 86,400); a sync time equal to the cutoff still counts.
    const long long cutoff = ZVT::Time::nowUnixSeconds() - 2592000;
    int crashed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("memProfStorageVantry", 0) != 0 || std::atoll(name.c_str() + 20) < kFirstId)
        continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      rapidjson::Document document;
      document.Parse(text.c_str(), text.size());
      // The order matters: rapidjson's operator[] needs an object that has the member, so type and
      // presence are tested before each lookup.
      if (!document.HasParseError() && document.IsObject() && document.HasMember("Version") &&
          document["Version"].IsString() && std::atoll(document["Version"].GetString()) > 0 &&
          document.HasMember("SyncTime") && document["SyncTime"].IsString() &&
          std::atoll(document["SyncTime"].GetString()) >= cutoff)
        ++crashed;
      ::unlink(entry.path().c_str());
    }
    if (crashed != kSessions) state.SkipWithError("wrong count");
  }
}
BENCHMARK(Reference)
    ->Name("SessionEvaluation/ref_rapidjson_read_parse_unlink")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
