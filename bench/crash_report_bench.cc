// The crash handler's costs, measured on real processes.
//
// CrashReport/ours/N: from the signal in a client with N threads and 256 MiB
// of touched heap to its report finished in the database (suspension,
// snapshot, minidump, every file flushed), as the client's own clock at the
// signal and the handler's after the report tell. Against
// CrashReport/ref_gcore/N: gdb's gcore writing a core file of the same kind
// of process, from its start to its end.
// LibraryHandlerStart/handshake: the library's minimal handler program
// (tools/crashreport-handler, not the shipped ZorvatCrashHandler, which
// crash_handler_bench measures) from fork to its ready message on the
// handshake socket; LibraryHandlerStart/ref_true: fork, exec and exit of
// /bin/true. LibraryHandlerIdle/rss: the memory of that minimal handler
// serving a named socket with its upload thread, idle, as counters: rss_MiB
// (all resident pages), anon_MiB (its own anonymous pages) and private_MiB
// (the pages no other process shares).
//
// The bench program is its own client: started as "--bench-client crash|park
// THREADS FD" it builds such a process and crashes (reporting over the
// socket FD) or parks (telling on FD that it is ready).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/client.h"
#include "crashreport/client_handshake.h"
#include "crashreport/database.h"
#include "crashreport/exception_server.h"
#include "crashreport/report_handler.h"
#include "bench/bench_process_util.h"

namespace {

constexpr size_t kHeapBytes = 256u << 20;

uint64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

using zvt_bench::procKiB;
using zvt_bench::removeFolder;
using zvt_bench::selfPath;
using zvt_bench::spawn;
using zvt_bench::waitFor;

std::string handlerPath() {
  return zvt_bench::buildPath("tools/crashreport-handler/crashreport-handler");
}

std::string makeTempFolder() { return zvt_bench::makeTempFolder("crashreport-bench"); }

// ---- the client side ----

char* volatile gHeap;

__attribute__((noinline)) void crashHere() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

int runClient(const char* mode, int threads, int fd) {
  gHeap = static_cast<char*>(std::malloc(kHeapBytes));
  std::memset(gHeap, 0x5a, kHeapBytes);
  std::atomic<int> started{0};
  for (int i = 1; i < threads; ++i)
    std::thread([&started] {
      started.fetch_add(1);
      for (;;) pause();
    }).detach();
  while (started.load() < threads - 1) usleep(100);
  if (std::strcmp(mode, "park") == 0) {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    const char ready = 'r';
    if (write(fd, &ready, 1) != 1) return 1;
    for (;;) pause();
  }
  // No core file after the report.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  crashpad::CrashpadClient client;
  if (!client.setHandlerSocket(fd, getppid())) return 1;
  crashHere();
  return 1;
}

// ---- the handler side ----

void BM_CrashReport(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string folder = makeTempFolder();
  auto database = crashpad::CrashReportDatabase::Initialize(folder);
  uint64_t elapsed = 0;
  crashpad::UUID uuid;
  bool written = false;
  crashpad::ReportWritingDelegate delegate(database.get(), {{"prod", "bench"}}, {},
                                           [&](const crashpad::ReportWritingDelegate::Outcome& o) {
                                             written = o.written;
                                             uuid = o.uuid;
                                             elapsed = o.finishedTimeNanos - o.signalTimeNanos;
                                           });
  for (auto _ : state) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    const int served = crashpad::RunHandshakeServer(ends[0]);
    close(ends[0]);
    const pid_t pid = spawn(
        {selfPath(), "--bench-client", "crash", std::to_string(threads), std::to_string(ends[1])},
        {ends[1]});
    close(ends[1]);
    written = false;
    crashpad::ExceptionHandlerServer server(served, false);
    // The serving thread is the tracer, so it alone runs the server.
    std::thread serving([&] { server.run(&delegate); });
    serving.join();
    const int status = waitFor(pid);
    if (!written || !WIFSIGNALED(status)) {
      state.SkipWithError("no report");
      break;
    }
    state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    database->DeleteReport(uuid);
  }
  state.counters["threads"] = threads;
  removeFolder(folder);
}

void BM_Gcore(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string folder = makeTempFolder();
  for (auto _ : state) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = spawn(
        {selfPath(), "--bench-client", "park", std::to_string(threads), std::to_string(ready[1])},
        {ready[1]});
    close(ready[1]);
    char byte;
    const bool parked = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!parked) {
      state.SkipWithError("client did not start");
      break;
    }
    const uint64_t start = monotonicNanos();
    const pid_t gcore = spawn({"/usr/bin/gcore", "-o", folder + "/core", std::to_string(pid)});
    const int status = waitFor(gcore);
    const uint64_t end = monotonicNanos();
    kill(pid, SIGKILL);
    waitFor(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("gcore failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(end - start) / 1e9);
    removeFolder(folder + "/core." + std::to_string(pid));
  }
  state.counters["threads"] = threads;
  removeFolder(folder);
}

void BM_HandlerStart(benchmark::State& state) {
  const std::string folder = makeTempFolder();
  for (auto _ : state) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    const uint64_t start = monotonicNanos();
    const pid_t pid =
        spawn({handlerPath(), "--database=" + folder, "--handshake-fd=" + std::to_string(ends[1])},
              {ends[1]});
    close(ends[1]);
    pid_t handler = 0;
    const bool ready = crashpad::WaitForHandshake(ends[0], 10000, &handler);
    const uint64_t end = monotonicNanos();
    close(ends[0]);
    waitFor(pid);
    if (!ready) {
      state.SkipWithError("no ready message");
      break;
    }
    state.SetIterationTime(static_cast<double>(end - start) / 1e9);
  }
  removeFolder(folder);
}

void BM_TrueStart(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t start = monotonicNanos();
    waitFor(spawn({"/bin/true"}));
    state.SetIterationTime(static_cast<double>(monotonicNanos() - start) / 1e9);
  }
}

void BM_HandlerIdle(benchmark::State& state) {
  const std::string folder = makeTempFolder();
  const std::string runtime = folder + "/run";
  mkdir(runtime.c_str(), 0700);
  const pid_t pid = spawn({handlerPath(), "--database=" + folder + "/database",
                           "--mach-service=bench", "--url=http://127.0.0.1:9/submit"},
                          {}, {"XDG_RUNTIME_DIR=" + runtime});
  const std::string socket = runtime + "/crashpad/bench";
  struct stat st {};
  for (int i = 0; i < 1000 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
  // Settled: the upload thread's first pass is over.
  usleep(300000);
  long rss = -1, anon = -1, privateClean = -1, privateDirty = -1;
  for (auto _ : state) {
    rss = procKiB(pid, "status", "VmRSS");
    anon = procKiB(pid, "status", "RssAnon");
    privateClean = procKiB(pid, "smaps_rollup", "Private_Clean");
    privateDirty = procKiB(pid, "smaps_rollup", "Private_Dirty");
    benchmark::DoNotOptimize(rss);
  }
  kill(pid, SIGTERM);
  waitFor(pid);
  if (rss < 0) state.SkipWithError("handler not running");
  // Resident in all; anonymous (its own heap, stacks and pools); private
  // (what no other process shares, shared-library pages excluded).
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["anon_MiB"] = static_cast<double>(anon) / 1024.0;
  state.counters["private_MiB"] = static_cast<double>(privateClean + privateDirty) / 1024.0;
  removeFolder(folder);
}

BENCHMARK(BM_CrashReport)
    ->Name("CrashReport/ours")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gcore)
    ->Name("CrashReport/ref_gcore")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerStart)
    ->Name("LibraryHandlerStart/handshake")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueStart)
    ->Name("LibraryHandlerStart/ref_true")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerIdle)->Name("LibraryHandlerIdle/rss")->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--bench-client") == 0)
    return runClient(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
