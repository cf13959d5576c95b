// What uploading adds to a crash, measured on real processes.
//
// CrashUpload/ours: from the signal in a client of ZorvatCrashHandler to its
// report's arrival at a local crash collector on 127.0.0.1 (the collector's
// folder of the upload, moved into place when the upload was stored).
// Against CrashUpload/ref_minidump_write: the same crash with no upload URL,
// from the signal to the last write of the report's minidump. Both clocks
// are CLOCK_REALTIME, read by the client just before it crashes and by the
// file system for the two files. The counter upload_ms of the first is the
// difference of the two means.
//
// The bench program is its own client: started as "--bench-client HANDLER
// DATABASE URL FD" it starts the handler, writes its clock to FD and
// crashes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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


namespace {

uint64_t realtimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t nanosOf(const timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

using zvt_bench::buildPath;
using zvt_bench::removeFolder;
using zvt_bench::selfPath;
using zvt_bench::spawn;
using zvt_bench::waitFor;

// The entries of `folder` other than "." and "..".
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// ---- the client side ----

__attribute__((noinline)) void crashHere() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

int runClient(const std::string& handler, const std::string& database, const std::string& url,
              int fd) {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  crashpad::CrashpadClient client;
  const std::map<std::string, std::string> annotations{
      {"Format", "minidump"}, {"UploadPercentage", "100"}, {"prod", "bench"}};
  if (!client.startHandler(handler, database, "", url == "-" ? "" : url, annotations,
                           {"--crashCounter", "BenchCrashCounter", "--no-rate-limit"}, false,
                           false))
    return 1;
  const uint64_t now = realtimeNanos();
  if (write(fd, &now, sizeof(now)) != sizeof(now)) return 1;
  close(fd);
  crashHere();
  return 1;
}

// ---- the bench side ----

struct Collector {
  pid_t pid = -1;
  std::string url;
};

Collector startCollector(const std::string& folder) {
  Collector collector;
  const std::string portFile = folder + "/port";
  collector.pid = spawn({buildPath("tools/crash-collector/crash-collector"), "--port=0",
                         "--dir=" + folder + "/uploads"},
                        {}, {}, portFile);
  for (int i = 0; i < 1000; ++i) {
    FILE* in = std::fopen(portFile.c_str(), "r");
    char line[256] = {};
    const bool got = in != nullptr && std::fgets(line, sizeof(line), in) != nullptr;
    if (in != nullptr) std::fclose(in);
    if (got && std::strchr(line, '\n') != nullptr) {
      // "crash-collector listening on 127.0.0.1:PORT"
      const char* colon = std::strrchr(line, ':');
      if (colon != nullptr && std::atoi(colon + 1) > 0) {
        collector.url = "http://127.0.0.1:" + std::to_string(std::atoi(colon + 1)) + "/submit";
        return collector;
      }
    }
    usleep(10000);
  }
  return collector;
}

// One crash; the time from its signal to the arrival of its upload (with a
// collector) or to its minidump's last write (without). 0 on failure.
uint64_t crashOnce(const std::string& folder, const Collector* collector) {
  const std::string database = folder + "/database";
  {
    auto db = crashpad::CrashReportDatabase::Initialize(database);
    if (!db || !db->GetSettings()->SetUploadsEnabled(true)) return 0;
  }
  int clock[2];
  if (pipe2(clock, O_CLOEXEC) != 0) return 0;
  const pid_t client = spawn({selfPath(), "--bench-client",
                              buildPath("crashhandler/ZorvatCrashHandler"), database,
                              collector ? collector->url : "-", std::to_string(clock[1])},
                             {clock[1]});
  close(clock[1]);
  uint64_t signalNanos = 0;
  const bool clocked = read(clock[0], &signalNanos, sizeof(signalNanos)) == sizeof(signalNanos);
  close(clock[0]);
  const int status = waitFor(client);
  // The handler was the client's child; as the subreaper, this process
  // reaps it once it has finished its work and ended.
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  if (!clocked || !WIFSIGNALED(status)) return 0;

  struct stat st{};
  uint64_t end = 0;
  if (collector != nullptr) {
    const std::string uploads = folder + "/uploads";
    const std::vector<std::string> stored = entries(uploads);
    if (stored.size() != 1 || stat((uploads + "/" + stored[0]).c_str(), &st) != 0) return 0;
    end = nanosOf(st.st_ctim);
    removeFolder(uploads + "/" + stored[0]);
  } else {
    auto db = crashpad::CrashReportDatabase::Initialize(database);
    std::vector<crashpad::CrashReportDatabase::Report> reports;
    if (!db || db->GetPendingReports(&reports) != crashpad::CrashReportDatabase::kNoError ||
        reports.size() != 1 || stat(reports[0].file_path.c_str(), &st) != 0)
      return 0;
    end = nanosOf(st.st_mtim);
  }
  removeFolder(database);
  return end > signalNanos ? end - signalNanos : 0;
}

double g_minidumpWriteMeanMs = 0;

void runCrashes(benchmark::State& state, bool upload) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string folder = zvt_bench::makeTempFolder("crash-upload-bench");
  Collector collector;
  if (upload) {
    collector = startCollector(folder);
    if (collector.url.empty()) {
      state.SkipWithError("collector did not start");
      removeFolder(folder);
      return;
    }
  }
  double totalMs = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const uint64_t nanos = crashOnce(folder, upload ? &collector : nullptr);
    if (nanos == 0) {
      state.SkipWithError(upload ? "no upload arrived" : "no report written");
      break;
    }
    state.SetIterationTime(static_cast<double>(nanos) / 1e9);
    totalMs += static_cast<double>(nanos) / 1e6;
    ++runs;
  }
  if (runs > 0) {
    const double meanMs = totalMs / static_cast<double>(runs);
    if (upload && g_minidumpWriteMeanMs > 0)
      state.counters["upload_ms"] = meanMs - g_minidumpWriteMeanMs;
    if (!upload) g_minidumpWriteMeanMs = meanMs;
  }
  if (collector.pid > 0) {
    kill(collector.pid, SIGTERM);
    waitFor(collector.pid);
  }
  removeFolder(folder);
}

void BM_MinidumpWrite(benchmark::State& state) { runCrashes(state, false); }
void BM_CrashUpload(benchmark::State& state) { runCrashes(state, true); }

// The reference runs first, so that the upload's counter can use its mean.
BENCHMARK(BM_MinidumpWrite)
    ->Name("CrashUpload/ref_minidump_write")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CrashUpload)
    ->Name("CrashUpload/ours")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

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
