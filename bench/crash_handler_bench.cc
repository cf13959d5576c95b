// The shipped crash handler, ZorvatCrashHandler, started as a client starts
// it: a credential-passing socketpair, one end inherited as --handshake-fd,
// and the arguments the demo's client gives (a database, the
// crash-collection and Sentry URLs, the crash counter, the routing options
// and two annotations). The URLs point at a 127.0.0.1 port that is bound but
// not listening, so that nothing could answer an upload; a fresh database
// has uploads disabled anyway.
//
// CrashHandlerStart/fresh_db and /existing_db: from the spawn to the
// handler's ready message on the handshake socket, over 50 starts each, on
// a database folder that does not exist yet and on one that an earlier
// start made. Counters median_ms and max_ms; the iteration's time is the
// median. CrashHandlerStart/ref_true: the same spawn of /bin/true to its
// end, the floor of starting any program.
// CrashHandlerIdle/memory: the handler 2 s after its ready message, serving
// its client with its upload thread idle. Counters from smaps_rollup:
// rss_MiB (all resident pages) and pss_MiB (each shared page divided among
// the processes that map it); and from smaps, the resident pages by what
// they map: binary_MiB (the program's own file), libs_MiB (the shared
// libraries and the loader) and anon_MiB (heap, stacks, anonymous maps).
//
// Each wait is bounded: the ready message 10 s, the handler's end after its
// client hung up 10 s (then it is killed).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crashreport/client_handshake.h"
#include "bench/bench_process_util.h"

namespace {

using zvt_bench::buildPath;
using zvt_bench::removeFolder;
using zvt_bench::spawn;
using zvt_bench::waitForWithin;

constexpr int kStarts = 50;
constexpr int kReadyTimeoutMs = 10000;
constexpr int kEndTimeoutMs = 10000;

uint64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::string handlerPath() { return buildPath("crashhandler/ZorvatCrashHandler"); }

// The handler's per-user folders inside one temporary folder, and a
// 127.0.0.1 port that is bound and never listened on: a connection to it is
// refused.
class Setting {
 public:
  Setting() : folder_(zvt_bench::makeTempFolder("crash-handler-bench")) {
    for (const char* sub : {"/run", "/cache", "/state", "/data", "/config"})
      mkdir((folder_ + sub).c_str(), 0700);
    env_ = {"XDG_RUNTIME_DIR=" + folder_ + "/run", "XDG_CACHE_HOME=" + folder_ + "/cache",
            "XDG_STATE_HOME=" + folder_ + "/state", "XDG_DATA_HOME=" + folder_ + "/data",
            "XDG_CONFIG_HOME=" + folder_ + "/config"};
    port_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (port_ < 0 || bind(port_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(port_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~Setting() {
    close(port_);
    removeFolder(folder_);
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  const std::string& folder() const { return folder_; }
  const std::vector<std::string>& env() const { return env_; }

  // The demo client's command line, in the order the client library builds
  // it: the handshake end, the database, the URL, the annotations (sorted
  // by key), then the client's own arguments.
  std::vector<std::string> arguments(const std::string& database, int fd) const {
    return {handlerPath(),
            "--handshake-fd=" + std::to_string(fd),
            "--database=" + database,
            "--url=" + base_ + "/post?format=minidump&token=bench-url-token",
            "--annotation=Format=minidump",
            "--annotation=Token=bench-annotation-secret",
            "--crashCounter",
            "DemoCrashCounter",
            "--sentryUrl",
            base_ + "/api/1/minidump/?sentry_key=bench-sentry-key",
            "--sentry-upload-via-crashpad",
            "--no-rate-limit"};
  }

 private:
  std::string folder_;
  std::vector<std::string> env_;
  int port_ = -1;
  std::string base_;
};

// The processor time that the threads of `pid` have run, from the
// scheduler's own account in /proc/PID/task/TID/schedstat (threads that
// already ended are not counted); 0 when it cannot be read.
uint64_t cpuNanosOf(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
    if (file == nullptr) continue;
    unsigned long long ran = 0;
    if (std::fscanf(file, "%llu", &ran) == 1) total += ran;
    std::fclose(file);
  }
  closedir(dir);
  return total;
}

// A started handler: its pid and the client's end of the handshake.
struct Started {
  pid_t pid = -1;
  int socket = -1;
  uint64_t readyNanos = 0;  // spawn to ready message; 0 when none came
  uint64_t cpuNanos = 0;    // the processor time its threads had used by then
};

Started startHandler(const Setting& setting, const std::string& database) {
  Started started;
  int ends[2];
  if (!crashpad::CreateHandshakeSocketPair(ends)) return started;
  const std::vector<std::string> args = setting.arguments(database, ends[1]);
  const uint64_t start = monotonicNanos();
  started.pid = spawn(args, {ends[1]}, setting.env());
  close(ends[1]);
  started.socket = ends[0];
  pid_t readyPid = 0;
  if (started.pid > 0 && crashpad::WaitForHandshake(ends[0], kReadyTimeoutMs, &readyPid)) {
    started.readyNanos = monotonicNanos() - start;
    started.cpuNanos = cpuNanosOf(started.pid);
  }
  return started;
}

// Hangs up, as an ending client does; true when the handler then ended by
// itself, in time, with 0.
bool stopHandler(Started& started) {
  close(started.socket);
  started.socket = -1;
  if (started.pid <= 0) return false;
  const int status = waitForWithin(started.pid, kEndTimeoutMs);
  started.pid = -1;
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double medianOf(std::vector<uint64_t> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? static_cast<double>(values[n / 2])
               : (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2;
}

// The median and the maximum of `nanos` in milliseconds, and the median of
// `cpuNanos` (the processor time spent up to the ready message, which the
// load of a shared machine changes less) when there are any.
void reportStarts(benchmark::State& state, const std::vector<uint64_t>& nanos,
                  const std::vector<uint64_t>& cpuNanos = {}) {
  const double median = medianOf(nanos);
  state.SetIterationTime(median / 1e9);
  state.counters["median_ms"] = median / 1e6;
  state.counters["max_ms"] =
      static_cast<double>(*std::max_element(nanos.begin(), nanos.end())) / 1e6;
  if (!cpuNanos.empty()) state.counters["cpu_median_ms"] = medianOf(cpuNanos) / 1e6;
  state.counters["starts"] = static_cast<double>(nanos.size());
}

void BM_HandlerStart(benchmark::State& state, bool fresh) {
  Setting setting;
  const std::string existing = setting.folder() + "/database";
  if (!fresh) {
    // The database the later starts find, made by a start of its own.
    Started first = startHandler(setting, existing);
    if (first.readyNanos == 0 || !stopHandler(first)) {
      state.SkipWithError("the first handler did not start and end");
      return;
    }
  }
  for (auto _ : state) {
    std::vector<uint64_t> nanos, cpuNanos;
    for (int i = 0; i < kStarts; ++i) {
      const std::string database =
          fresh ? setting.folder() + "/fresh" + std::to_string(i) : existing;
      Started started = startHandler(setting, database);
      const uint64_t ready = started.readyNanos;
      cpuNanos.push_back(started.cpuNanos);
      if (!stopHandler(started) || ready == 0) {
        state.SkipWithError("the handler did not start, or did not end by itself");
        return;
      }
      nanos.push_back(ready);
      if (fresh) removeFolder(database);
    }
    reportStarts(state, nanos, cpuNanos);
  }
}

void BM_TrueStart(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint64_t> nanos;
    for (int i = 0; i < kStarts; ++i) {
      const uint64_t start = monotonicNanos();
      const pid_t pid = spawn({"/bin/true"});
      if (pid <= 0 || waitForWithin(pid, kEndTimeoutMs) != 0) {
        state.SkipWithError("/bin/true did not run");
        return;
      }
      nanos.push_back(monotonicNanos() - start);
    }
    reportStarts(state, nanos);
  }
}

// The resident KiB of `pid`'s mappings of its own program file, of other
// files, and of no file (heap, stacks, anonymous maps, the vDSO).
struct ResidentByKind {
  long binary = 0, libs = 0, anon = 0;
};

ResidentByKind residentByKind(pid_t pid) {
  ResidentByKind kinds;
  const std::string exe = zvt_bench::readLink("/proc/" + std::to_string(pid) + "/exe");
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/smaps").c_str(), "r");
  if (file == nullptr) return kinds;
  char line[4096];
  long* current = &kinds.anon;
  while (std::fgets(line, sizeof(line), file)) {
    const long rss = zvt_bench::kibOf(line, "Rss");
    if (rss >= 0) {
      *current += rss;
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    unsigned long start, end;
    char perms[8];
    int pathAt = -1;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) < 3 ||
        pathAt < 0)
      continue;
    std::string path = line + pathAt;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (path.empty() || path[0] == '[')
      current = &kinds.anon;
    else if (path == exe)
      current = &kinds.binary;
    else
      current = &kinds.libs;
  }
  std::fclose(file);
  return kinds;
}

void BM_HandlerIdle(benchmark::State& state) {
  Setting setting;
  Started started = startHandler(setting, setting.folder() + "/database");
  if (started.readyNanos == 0) {
    stopHandler(started);
    state.SkipWithError("the handler did not start");
    return;
  }
  // Idle: nothing is asked of it for 2 s.
  usleep(2000000);
  long rss = -1, pss = -1;
  ResidentByKind kinds;
  for (auto _ : state) {
    rss = zvt_bench::procKiB(started.pid, "smaps_rollup", "Rss");
    pss = zvt_bench::procKiB(started.pid, "smaps_rollup", "Pss");
    kinds = residentByKind(started.pid);
    benchmark::DoNotOptimize(rss);
  }
  if (!stopHandler(started) || rss < 0 || pss < 0) {
    state.SkipWithError("the handler did not stay running, or did not end by itself");
    return;
  }
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["pss_MiB"] = static_cast<double>(pss) / 1024.0;
  state.counters["binary_MiB"] = static_cast<double>(kinds.binary) / 1024.0;
  state.counters["libs_MiB"] = static_cast<double>(kinds.libs) / 1024.0;
  state.counters["anon_MiB"] = static_cast<double>(kinds.anon) / 1024.0;
}

BENCHMARK_CAPTURE(BM_HandlerStart, fresh, true)
    ->Name("CrashHandlerStart/fresh_db")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HandlerStart, existing, false)
    ->Name("CrashHandlerStart/existing_db")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueStart)
    ->Name("CrashHandlerStart/ref_true")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerIdle)->Name("CrashHandlerIdle/memory")->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
