// A whole first install by the shipped ZorvatVantryInstaller against what a
// user does instead by hand, both installing the same signed 500 MB client
// archive from the same nginx over HTTPS on 127.0.0.1 into an applications
// folder:
//
//   InstallerRun/ours: the program started with "-stderr" (in a session of
//     its own, no display, the user's folders in the run's folder) until it
//     exits 0: the start event, the settings and version from the telemetry
//     collector standing in for the web services, the archive's download,
//     its signature's fetch and check, the unpack, the move into place, the
//     launcher entry, the client's start and the end event;
//   InstallerRun/ref_shell: `curl -o` of the archive and of its ".sig" (one
//     curl, one connection), the signed message written beside it (the
//     archive, a zero byte and its version identifier; openssl checks
//     Ed25519 only from a file) and `openssl pkeyutl -verify -rawin -pubin`
//     of the signature, `unzip -o -q` into a folder and `mv` of the bundle
//     into the applications folder, one child after another, each start
//     included.
//
// The archive is the player's bundle around the stub client with a 1 GB
// payload of alternating 1 MiB blocks of noise and of zeros, so that it
// deflates to about 500 MB and its unpack both copies stored blocks and
// expands matches, as a real client's mix of media and code does. It is
// made once per run by scripts/make-client-archive.sh, straight into
// nginx's document root. Everything, the peers' folders included, lives in
// one folder in memory (/dev/shm), so the page cache holds the archive for
// both sides and the disk's write-back of the gigabyte each install writes
// blurs neither. Between runs, outside the timing, the installed bundle,
// the downloaded archive and the unpacked folder are removed; the folder
// goes when the program ends.
//
// Ours reports when each step's log line came (counters, in ms since the
// step before): prepare (start, flags, version), download, verify (the
// signature's fetch and check), unzip, move (closing running clients and
// the rename), finish (desktop entry, client start, end event, exit). The
// reference reports curl, verify, unzip and mv.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_process_util.h"
#include "bench/bench_random.h"
#include "installer/configuration.h"
#include "installer/installer_program_test_util.h"
#include "testsupport/peers.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "platform/files/file_open.h"
#include "platform/process/child_test_util.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/process/program_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace ipt = installer_program_test;
namespace peers = ZVT::Http::testing;
namespace pt = ZVT::platform::testing;
using Clock = std::chrono::steady_clock;

// The payload: 1 GB in blocks of 1 MiB, noise and zeros by turns.
constexpr uint64_t kPayloadBytes = 1000ull * 1000 * 1000;
constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr char kPayloadEntry[] = "ZorvatPlayer.app/Contents/Resources/payload.bin";
constexpr char kPayloadInBundle[] = "/Contents/Resources/payload.bin";
// No run comes near it; a hung install ends the run.
constexpr int kRunBoundMs = 300000;
// How long the log is still read after the program's exit, for a child
// that inherited it.
constexpr auto kLogDrainBound = std::chrono::seconds(5);

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

uint64_t sizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

bool writePayload(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> noise(kBlockBytes / sizeof(uint64_t));
  const std::vector<char> zeros(kBlockBytes, '\0');
  zvt_bench::Random random{0x5eed0f1a2b3c4d5eull};
  uint64_t written = 0;
  for (uint64_t block = 0; written < kPayloadBytes && out; ++block) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, kPayloadBytes - written));
    if (block % 2 == 0) {
      for (uint64_t& word : noise) word = random.next();
      out.write(reinterpret_cast<const char*>(noise.data()), static_cast<std::streamsize>(n));
    } else {
      out.write(zeros.data(), static_cast<std::streamsize>(n));
    }
    written += n;
  }
  out.close();
  return static_cast<bool>(out) && sizeOf(path) == kPayloadBytes;
}

std::string keptLogs() {
  const char* folder = std::getenv("ZVT_INSTALLER_RUN_LOGS");
  return folder != nullptr ? folder : "";
}

// The peers, the signed archive, the user's folders and the installer
// bundle of the whole run, made at the first benchmark on the main thread.
struct Setup {
  std::string base = zvt_bench::memoryFolder("zvt-installer-run");
  std::unique_ptr<peers::TestCertificates> certs;
  std::unique_ptr<peers::TelemetryCollectorPeer> collector;
  std::unique_ptr<peers::NginxPeer> cdn;
  ipt::Services services;
  std::string home = base + "/home";
  std::string runtime = base + "/run";
  std::string records = base + "/records";
  // ZVT_INSTALLER_RUN_LOGS names a folder that keeps the installer's
  // stamped logs after the run; else they go with the run's folder.
  std::string logs = keptLogs().empty() ? base + "/logs" : keptLogs();
  std::string key = base + "/signing.pem";
  std::string publicKeyPem = base + "/signing.pub.pem";
  std::string publicKey;
  std::string bundle;
  std::string archiveUrl;
  std::string reference = base + "/reference";
  std::string error;

  Setup() { error = make(); }

  ~Setup() {
    collector.reset();
    cdn.reset();
    certs.reset();
    zvt_bench::removeFolder(base);
  }

  bool ok() const { return error.empty(); }

  // Everything; what failed, or empty.
  std::string make() {
    // The peers' own folders go under $TMPDIR: in memory with the rest.
    setenv("TMPDIR", base.c_str(), 1);
    std::error_code ec;
    if (fs::exists(Configuration::systemApplicationsFolder(), ec))
      return Configuration::systemApplicationsFolder() +
             " exists: a first install would go there, not into the user's folder";
    for (const std::string& program :
         {ipt::builtBundle(false) + "/Contents/MacOS/ZorvatVantryInstaller", ipt::stubClientPath()})
      if (::access(program.c_str(), X_OK) != 0) return program + " is not built";
    certs = std::make_unique<peers::TestCertificates>();
    if (!certs->ok()) return "test CA: " + certs->error();
    for (const char* sub : {"", "/.local/share", "/.config", "/.cache", "/.local/state"})
      if (ZVT::platform::makePrivateFolders(home + sub) != 0) return "cannot make " + home;
    for (const std::string& made : {runtime, records, logs, reference + "/Applications"})
      if (ZVT::platform::makePrivateFolders(made) != 0) return "cannot make " + made;

    const pt::ProgramResult keygen =
        pt::runProgram({"bash", ipt::archiveScriptPath(), "keygen", key});
    publicKey = ipt::trimmed(keygen.output);
    if (keygen.exitCode != 0 || publicKey.size() != 44) return "keygen: " + keygen.errors;
    const pt::ProgramResult pub =
        pt::runProgram({"openssl", "pkey", "-in", key, "-pubout", "-out", publicKeyPem});
    if (pub.exitCode != 0) return "openssl pkey: " + pub.errors;

    services.flags["FIntMacInstallerRetryTerminateCheckMS"] = "100";
    const std::string script = base + "/services.json";
    if (!pt::writeTextFile(script, ipt::scriptOf(services))) return "cannot write " + script;
    peers::CollectorOptions collectorOptions;
    collectorOptions.scriptPath = script;
    collector = std::make_unique<peers::TelemetryCollectorPeer>(*certs, collectorOptions);
    if (!collector->ok()) return "the collector did not start: " + collector->output();
    peers::NginxOptions cdnOptions;
    cdnOptions.tls = certs->makeLeaf("cdn");
    cdnOptions.serverText = "sendfile on;\ntcp_nopush on;\n";
    cdn = std::make_unique<peers::NginxPeer>(cdnOptions);
    if (!cdn->ok()) return "nginx did not start: " + cdn->output();

    std::string failed = makeArchive();
    return failed.empty() ? makeBundle() : failed;
  }

  std::string archivePath() const { return "/mac/" + services.guid + "-ZorvatPlayer.zip"; }

  // The signed archive and its signature in the document root; the payload
  // file goes once it is in.
  std::string makeArchive() {
    const std::string zip = cdn->root() + archivePath();
    std::error_code ec;
    fs::create_directories(fs::path(zip).parent_path(), ec);
    const std::string payload = base + "/payload.bin";
    if (!writePayload(payload)) return "cannot write the payload " + payload;
    const pt::ProgramResult made =
        pt::runProgram({"bash", ipt::archiveScriptPath(), "player", "--stub", ipt::stubClientPath(),
                        "--key", key, "--guid", services.guid, "--out", zip, "--extra-file",
                        std::string(kPayloadEntry) + "=" + payload},
                       "", kRunBoundMs);
    fs::remove(payload, ec);
    if (made.exitCode != 0) return "make-client-archive.sh: " + made.errors;
    archiveUrl = cdn->url(archivePath());
    std::fprintf(stderr, "installer_run_bench: archive of %.1f MB for a payload of %.1f MB\n",
                 static_cast<double>(sizeOf(zip)) / 1e6, static_cast<double>(kPayloadBytes) / 1e6);
    return "";
  }

  // A copy of the built player installer bundle pointing at the peers,
  // trusting the test CA and the run's signing key.
  std::string makeBundle() {
    const std::string from = ipt::builtBundle(false);
    bundle = base + "/bundle/" + fs::path(from).filename().string();
    std::error_code ec;
    fs::create_directories(fs::path(bundle).parent_path(), ec);
    fs::copy(from, bundle, fs::copy_options::recursive, ec);
    if (ec) return "cannot copy " + from + ": " + ec.message();
    fs::create_directories(bundle + "/Contents/Resources/ssl", ec);
    fs::copy_file(certs->caCert(), bundle + "/Contents/Resources/ssl/cacert.pem",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot place the CA: " + ec.message();
    const std::map<std::string, std::string> values = {
        {"BaseServer", collector->baseUrl()},
        {"DefaultCdn", "127.0.0.1:" + std::to_string(cdn->port())},
        {"ArchiveSigningKey", publicKey}};
    const std::string plist = bundle + "/Contents/Info.plist";
    if (!pt::writeTextFile(plist, ipt::rewritePlist(pt::readTextFile(plist), values)))
      return "cannot rewrite " + plist;
    return "";
  }

  // What the installer leaves of an install, and where.
  std::string dataHome() const { return home + "/.local/share"; }
  std::string workingFolder() const { return dataHome() + "/Zorvat"; }
  std::string installedBundle() const {
    return workingFolder() + "/Applications/" + ipt::kPlayer.clientBundleName;
  }

  // The program's environment: only the user's folders, the stub's record
  // folder, PATH and the language; no display.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "HOME=" + home,
        "XDG_DATA_HOME=" + dataHome(),
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_STATE_HOME=" + home + "/.local/state",
        "XDG_RUNTIME_DIR=" + runtime,
        "ZVT_STUB_RECORD_DIR=" + records,
        "LANG=C.UTF-8",
        "TMPDIR=" + base,
    };
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }
};

Setup* g_setup = nullptr;

Setup& setup() {
  if (g_setup == nullptr) g_setup = new Setup();
  return *g_setup;
}

// The step a line of the installer's log ends, in the order they come.
struct Step {
  const char* counter;
  const char* marker;
};
constexpr std::array<Step, 5> kSteps = {{
    {"prepare_ms", "will connect server"},
    {"download_ms", "Downloaded from"},
    {"verify_ms", "matches its signature"},
    {"unzip_ms", "Successfully unzipped"},
    {"move_ms", "Successfully moved"},
}};

struct InstallerResult {
  std::string error;
  double ms = 0;
  std::map<std::string, double> steps;
};

// Reads the installer's log from `fd` until its end (or until `stop` has
// been set for kLogDrainBound), writing each line to `out` with the time it
// came in ms since `start`, and noting when each step's line came.
void readLog(int fd, Clock::time_point start, const std::atomic<bool>& stop, std::FILE* out,
             std::vector<std::pair<size_t, Clock::time_point>>* seen) {
  std::string pending;
  char buffer[4096];
  Clock::time_point stoppedAt{};
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 50);
    if (ready == 0) {
      if (!stop.load()) continue;
      if (stoppedAt == Clock::time_point{}) stoppedAt = Clock::now();
      if (Clock::now() - stoppedAt > kLogDrainBound) break;
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = ready < 0 ? -1 : ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const Clock::time_point now = Clock::now();
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      std::fprintf(out, "[%9.1f ms] %s\n", msBetween(start, now), line.c_str());
      for (size_t i = 0; i < kSteps.size(); ++i)
        if (line.find(kSteps[i].marker) != std::string::npos) seen->emplace_back(i, now);
    }
  }
  if (!pending.empty()) std::fprintf(out, "%s\n", pending.c_str());
}

// One install: the program started, waited for, its log stamped into
// `logPath`.
InstallerResult runInstaller(const Setup& s, const std::string& logPath) {
  InstallerResult result;
  std::FILE* log = std::fopen(logPath.c_str(), "w");
  if (log == nullptr) {
    result.error = "cannot write " + logPath;
    return result;
  }
  pt::Pipe pipe = pt::makePipe();
  const ZVT::platform::ScopedFd null = pt::openExisting("/dev/null", pt::Access::kReadWrite);
  pt::ChildOptions child;
  child.env = s.environment();
  child.stdinFd = null.get();
  child.stdoutFd = pipe.write.get();
  child.stderrFd = pipe.write.get();
  child.killWithParent = true;
  // setsid(1) makes the session in place: no controlling terminal, so the
  // terminal view draws nothing.
  const std::vector<std::string> argv = {
      "/usr/bin/setsid", s.bundle + "/Contents/MacOS/ZorvatVantryInstaller", "-stderr"};

  std::atomic<bool> stop{false};
  std::vector<std::pair<size_t, Clock::time_point>> seen;
  const Clock::time_point start = Clock::now();
  const int pid = pt::startProcess(argv, child);
  pipe.write.reset();
  std::thread reader(readLog, pipe.read.get(), start, std::cref(stop), log, &seen);
  const int status = pid > 0 ? zvt_bench::waitForWithin(pid, kRunBoundMs) : -1;
  const Clock::time_point end = Clock::now();
  stop.store(true);
  reader.join();
  std::fclose(log);

  result.ms = msBetween(start, end);
  if (pid <= 0) {
    result.error = "cannot start the installer";
  } else if (status == -1) {
    result.error = "the installer did not end within the bound; its log: " + logPath;
  } else if (pt::exitCodeOf(status) != 0) {
    result.error =
        "the installer ended with status " + std::to_string(status) + "; its log: " + logPath;
  }
  Clock::time_point last = start;
  for (const auto& [index, at] : seen) {
    result.steps[kSteps[index].counter] += msBetween(last, at);
    last = at;
  }
  result.steps["finish_ms"] += msBetween(last, end);
  return result;
}

// Adds each step's time of one iteration; the counters are averages over
// the iterations.
void addSteps(benchmark::State& state, const std::map<std::string, double>& steps) {
  for (const auto& [name, ms] : steps)
    state.counters[name] =
        benchmark::Counter(state.counters[name].value + ms, benchmark::Counter::kAvgIterations);
}

bool installedWhole(const std::string& bundle) {
  return sizeOf(bundle + kPayloadInBundle) == kPayloadBytes;
}

void InstallerRun_ours(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok()) return state.SkipWithError(s.error.c_str());
  static int round = 0;
  for (auto _ : state) {
    const std::string logPath = s.logs + "/ours-" + std::to_string(++round) + ".log";
    const InstallerResult result = runInstaller(s, logPath);
    const bool whole = result.error.empty() && installedWhole(s.installedBundle());
    for (const std::string& left :
         {s.installedBundle(), s.workingFolder() + "/" + ipt::kPlayer.zipFileName,
          s.workingFolder() + "/UnzippedBundle"})
      zvt_bench::removeFolder(left);
    if (!result.error.empty()) return state.SkipWithError(result.error.c_str());
    if (!whole) return state.SkipWithError("the installed bundle lacks the whole payload");
    state.SetIterationTime(result.ms / 1e3);
    addSteps(state, result.steps);
  }
}

void InstallerRun_ref_shell(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok()) return state.SkipWithError(s.error.c_str());
  const std::string zip = s.reference + "/ZorvatPlayer.zip";
  const std::string unpacked = s.reference + "/unpacked";
  const std::string installed = s.reference + "/Applications/" + ipt::kPlayer.clientBundleName;
  const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
      {"curl_ms",
       {"/usr/bin/curl", "-s", "-f", "--cacert", s.certs->caCert(), "-o", zip, s.archiveUrl, "-o",
        zip + ".sig", s.archiveUrl + ".sig"}},
      {"verify_ms",
       {"/bin/sh", "-c",
        "{ cat \"$1\" && printf '\\0%s' \"$2\"; } >\"$1.message\" && exec /usr/bin/openssl "
        "pkeyutl -verify -rawin -pubin -inkey \"$3\" -in \"$1.message\" -sigfile \"$1.sig\"",
        "sh", zip, s.services.guid, s.publicKeyPem}},
      {"unzip_ms", {"/usr/bin/unzip", "-o", "-q", zip, "-d", unpacked}},
      {"mv_ms", {"/bin/mv", unpacked + "/" + ipt::kPlayer.archiveBundle, installed}},
  };
  for (auto _ : state) {
    std::map<std::string, double> steps;
    std::string failed;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    for (const auto& [counter, args] : commands) {
      const pid_t pid = zvt_bench::spawn(args);
      const int status = pid > 0 ? zvt_bench::waitForWithin(pid, kRunBoundMs) : -1;
      const Clock::time_point now = Clock::now();
      steps[counter] = msBetween(last, now);
      last = now;
      if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failed = args[0] + " failed";
        break;
      }
    }
    const double ms = msBetween(start, last);
    const bool whole = failed.empty() && installedWhole(installed);
    for (const std::string& left : {installed, unpacked, zip, zip + ".sig", zip + ".message"})
      zvt_bench::removeFolder(left);
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    if (!whole) return state.SkipWithError("the moved bundle lacks the whole payload");
    state.SetIterationTime(ms / 1e3);
    addSteps(state, steps);
  }
}

}  // namespace

BENCHMARK(InstallerRun_ours)
    ->Name("InstallerRun/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(InstallerRun_ref_shell)
    ->Name("InstallerRun/ref_shell")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The run's folder holds a gigabyte and more in memory: it goes with the
// program, not with the machine's next start.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_setup;
  return 0;
}
