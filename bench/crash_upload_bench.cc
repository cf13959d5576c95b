// What uploading adds to a crash, measured on real processes.
//
// A client of ZorvatCrashHandler crashes; the handler writes its report and
// uploads it to a local crash collector on 127.0.0.1. Of each such crash:
// CrashUpload/ours is the time from the client's signal to the upload's
// arrival at the collector (the collector's clock when the whole request
// had come), CrashUpload/ref_minidump_write the time from the signal to the
// client's answer, which the handler sends once the report's minidump is
// written and the report finished. All clocks are CLOCK_REALTIME. The
// counter upload_ms of the first is the difference of the two means: what
// the upload adds.
//
// The bench program is its own client: started as "--bench-client HANDLER
// DATABASE URL FD" it starts the handler, writes the handler's pid and its
// clock at the signal and at the answer to FD, and crashes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crashreport/client.h"
#include "crashreport/database.h"
#include "bench/bench_process_util.h"
// The collector helpers find the collector under the build folder.
#define ZVT_BINARY_DIR zvt_bench::buildPath("")
#include "crashreport/upload_test_util.h"

namespace {

uint64_t realtimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

using zvt_bench::buildPath;
using zvt_bench::removeFolder;
using zvt_bench::selfPath;
using zvt_bench::spawn;
using zvt_bench::waitFor;

// ---- the client side ----

__attribute__((noinline)) void crashHere() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

int g_clockFd = -1;

uint64_t g_signalNanos = 0;

// Runs in the signal handler once the handler's answer came.
void afterAnswer(int, bool) {
  uint64_t times[2] = {g_signalNanos, realtimeNanos()};
  if (write(g_clockFd, times, sizeof(times)) != sizeof(times)) _exit(1);
}

int runClient(const std::string& handler, const std::string& database, const std::string& url,
              int fd) {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  crashpad::CrashpadClient client;
  const std::map<std::string, std::string> annotations{
      {"Format", "minidump"}, {"UploadPercentage", "100"}, {"prod", "bench"}};
  if (!client.startHandler(handler, database, "", url, annotations,
                           {"--crashCounter", "BenchCrashCounter", "--no-rate-limit"}, false,
                           false))
    return 1;
  const uint64_t handlerPid = static_cast<uint64_t>(client.handlerPid());
  if (write(fd, &handlerPid, sizeof(handlerPid)) != sizeof(handlerPid)) return 1;
  g_clockFd = fd;
  crashpad::CrashpadClient::setBeforeReraiseHook(&afterAnswer);
  g_signalNanos = realtimeNanos();
  crashHere();
  return 1;
}

// ---- the bench side ----

// The two times of one crash, in nanoseconds from its signal; zero when
// the crash did not go as it should.
struct CrashTimes {
  uint64_t answer = 0;
  uint64_t arrival = 0;
};

// The "received_ns" of a stored upload's request.json; 0 when it has none.
uint64_t receivedNanos(const std::string& upload) {
  std::string text;
  if (!crashpad::test::ReadTestFile(upload + "/request.json", &text)) return 0;
  const char kKey[] = "\"received_ns\"";
  const size_t key = text.find(kKey);
  if (key == std::string::npos) return 0;
  const size_t digits = text.find_first_of("0123456789", key + sizeof(kKey) - 1);
  return digits == std::string::npos ? 0 : std::strtoull(text.c_str() + digits, nullptr, 10);
}

CrashTimes crashOnce(const std::string& folder, const crashpad::test::Collector& collector) {
  CrashTimes times;
  const std::string database = folder + "/database";
  {
    auto db = crashpad::CrashReportDatabase::Initialize(database);
    if (!db || !db->GetSettings()->SetUploadsEnabled(true)) return times;
  }
  int clock[2];
  if (pipe2(clock, O_CLOEXEC) != 0) return times;
  const pid_t client =
      spawn({selfPath(), "--bench-client", buildPath("crashhandler/ZorvatCrashHandler"), database,
             collector.url("/submit"), std::to_string(clock[1])},
            {clock[1]});
  close(clock[1]);
  uint64_t handler = 0, clocks[2] = {0, 0};
  const bool clocked = read(clock[0], &handler, sizeof(handler)) == sizeof(handler) &&
                       read(clock[0], clocks, sizeof(clocks)) == sizeof(clocks);
  close(clock[0]);
  const int status = waitFor(client);
  // The handler was the client's child; this process, the subreaper, reaps
  // it once it has uploaded and ended.
  if (handler > 0) waitFor(static_cast<pid_t>(handler));
  removeFolder(database);
  const std::vector<std::string> stored = collector.Uploads();
  const uint64_t arrival =
      stored.size() == 1 ? receivedNanos(collector.dir() + "/" + stored[0]) : 0;
  for (const std::string& name : stored) removeFolder(collector.dir() + "/" + name);
  if (!clocked || !WIFSIGNALED(status) || clocks[1] < clocks[0] || arrival < clocks[0])
    return times;
  times.answer = clocks[1] - clocks[0];
  times.arrival = arrival - clocks[0];
  return times;
}

double g_minidumpWriteMeanMs = 0;

void runCrashes(benchmark::State& state, bool arrival) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string folder = zvt_bench::makeTempFolder("crash-upload-bench");
  crashpad::test::Collector collector;
  if (!collector.ok()) {
    state.SkipWithError("collector did not start");
    removeFolder(folder);
    return;
  }
  double totalMs = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const CrashTimes times = crashOnce(folder, collector);
    const uint64_t nanos = arrival ? times.arrival : times.answer;
    if (nanos == 0) {
      state.SkipWithError("the crash was not reported and uploaded");
      break;
    }
    state.SetIterationTime(static_cast<double>(nanos) / 1e9);
    totalMs += static_cast<double>(nanos) / 1e6;
    ++runs;
  }
  if (runs > 0) {
    const double meanMs = totalMs / static_cast<double>(runs);
    if (arrival && g_minidumpWriteMeanMs > 0)
      state.counters["upload_ms"] = meanMs - g_minidumpWriteMeanMs;
    if (!arrival) g_minidumpWriteMeanMs = meanMs;
  }
  removeFolder(folder);
}

void BM_MinidumpWrite(benchmark::State& state) { runCrashes(state, false); }
void BM_CrashUpload(benchmark::State& state) { runCrashes(state, true); }

// The reference runs first, so that the upload's counter can use its mean.
BENCHMARK(BM_MinidumpWrite)
    ->Name("CrashUpload/ref_minidump_write")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_CrashUpload)
    ->Name("CrashUpload/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--bench-client") == 0)
    return runClient(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
