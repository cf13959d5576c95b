// What the upload thread adds to a crash report, on loopback: a report of a
// fixture snapshot (1 MiB of stack, a few annotations) is written into a
// real database and announced to the upload thread, which routes it to the
// local crash collector; the time runs until the database records the
// upload. Against writing the same report alone.
//
// UploadThread/routed: write, announce, routed upload, database mark.
// UploadThread/ref_write: write the report only.
// The ratio is (write + upload) / write; the difference is the upload.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_process_util.h"
// The collector helpers find the collector under the build folder.
#define ZVT_BINARY_DIR zvt_bench::buildPath("")
#include "crashhandler/handler/crash_report_upload_thread.h"
#include "crashhandler/handler/upload_test_util.h"
#include "crashreport/logging.h"

namespace {

bool quiet(crashpad::LogSeverity, const char*, int, size_t, const std::string&) { return true; }

crashpad::test::FixtureSnapshot& snapshot() {
  static crashpad::test::FixtureSnapshot* fixture = [] {
    auto* s = new crashpad::test::FixtureSnapshot(
        {{"Format", "minidump"},
         {"UploadPercentage", "100"},
         {"prod", "ZorvatVantry"},
         {"ver", "1.2.3.4"}},
        {crashpad::test::ModuleWith({{"AppVersion", "1.2.3"}}, {"a list text"})});
    return s;
  }();
  return *fixture;
}

struct Database {
  const std::string dir = zvt_bench::makeTempFolder("upload-bench");
  std::unique_ptr<crashpad::CrashReportDatabase> database =
      crashpad::CrashReportDatabase::Initialize(dir + "/db");
  Database() { database->GetSettings()->SetUploadsEnabled(true); }
  ~Database() {
    database.reset();
    zvt_bench::removeFolder(dir);
  }
};

// A stack of 1 MiB, as a crashed thread's would be captured.
class BigSnapshot : public crashpad::test::FixtureSnapshot {
 public:
  BigSnapshot() : FixtureSnapshot(snapshot()) { threads_[0].stack = std::string(1 << 20, 'q'); }
};

const BigSnapshot& bigSnapshot() {
  static const BigSnapshot* s = new BigSnapshot();
  return *s;
}

void BM_Routed(benchmark::State& state) {
  crashpad::SetLogMessageHandler(quiet);
  crashpad::test::Collector collector;
  if (!collector.ok()) {
    state.SkipWithError("no collector");
    return;
  }
  Database db;
  crashpad::CrashReportUploadThread::Options options;
  options.rate_limit = false;
  options.watch_pending_reports = false;
  crashpad::CrashReportUploadThread thread(db.database.get(), collector.url(), options, {});
  thread.Start();
  for (auto _ : state) {
    const crashpad::UUID uuid =
        crashpad::test::WriteFixtureReport(db.database.get(), bigSnapshot());
    thread.ReportPending(uuid);
    for (;;) {
      crashpad::CrashReportDatabase::Report report;
      if (db.database->LookUpCrashReport(uuid, &report) ==
              crashpad::CrashReportDatabase::kNoError &&
          report.completed) {
        if (!report.uploaded) state.SkipWithError("not uploaded");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  thread.Stop();
}

void BM_RefWrite(benchmark::State& state) {
  Database db;
  for (auto _ : state) {
    const crashpad::UUID uuid =
        crashpad::test::WriteFixtureReport(db.database.get(), bigSnapshot());
    benchmark::DoNotOptimize(uuid);
  }
}

}  // namespace

BENCHMARK(BM_Routed)->Name("UploadThread/routed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefWrite)
    ->Name("UploadThread/ref_write")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
