// The installer's download (a RemoteSession download task over the loaded
// libcurl, written to an owner-only file in the session's folder) against
// `curl -s -o FILE`, the command a user would type, both fetching the same
// 500 MB file over HTTPS from nginx on 127.0.0.1 with the same test CA:
//
//   InstallerDownload/remote_session: startDownload until
//     didFinishDownloadingTo, the file then removed;
//   InstallerDownload/ref_curl_o: curl as a child process, its start
//     included, as a user runs it.
//
// The file is sparse in nginx's root (read as zeros once, so that the page
// cache holds it before the first run); both sides write their copy to the
// same temporary folder and remove it after each run.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_process_util.h"
#include "installer/remote_session.h"
#include "net/http/transport/cert_store.h"
#include "testsupport/peers.h"

namespace {

namespace peers = ZVT::Http::testing;

constexpr uint64_t kBody = 500ull * 1000 * 1000;
// No run comes near it; a hung transfer ends the run.
constexpr auto kBound = std::chrono::minutes(5);

class Finished : public RemoteResponseHandler {
 public:
  void didHaveError(const PlatformError& error, const SessionTaskPtr&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error.describe();
    done_ = true;
    changed_.notify_all();
  }
  void didFinishDownloadingTo(const std::string& location, const SessionTaskPtr&) override {
    struct stat st {};
    const bool whole =
        ::stat(location.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kBody;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!whole) error_ = "the finished file is not the whole body";
    done_ = true;
    changed_.notify_all();
  }
  // Waits for the end of the one download; its error, or empty.
  std::string wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kBound, [&] { return done_; })) return "no end within the bound";
    done_ = false;
    std::string error;
    error.swap(error_);
    return error;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::string error_;
};

// The server, the file and the session of the whole run, made at the first
// benchmark on the main thread.
struct Setup {
  peers::TestCertificates certs;
  std::unique_ptr<peers::NginxPeer> nginx;
  std::string folder = zvt_bench::makeTempFolder("zvt-installer-download");
  std::shared_ptr<RemoteSession> session;
  std::shared_ptr<Finished> handler = std::make_shared<Finished>();
  std::string error;

  Setup() {
    if (!certs.ok()) {
      error = "test CA: " + certs.error();
      return;
    }
    peers::NginxOptions options;
    options.tls = certs.makeLeaf("server");
    options.serverText = "access_log off;\nsendfile on;\ntcp_nopush on;\n";
    nginx = std::make_unique<peers::NginxPeer>(options);
    if (!nginx->ok()) {
      error = "nginx did not start: " + nginx->output();
      return;
    }
    const std::string large = nginx->root() + "/client.zip";
    { std::ofstream(large, std::ios::binary); }
    std::error_code ec;
    std::filesystem::resize_file(large, kBody, ec);
    if (ec) {
      error = "cannot make the file: " + ec.message();
      return;
    }
    std::ifstream in(large, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    ZVT::Http::locateCaCertPemPath([this] { return certs.caCert(); });
    session = RemoteSession::newRemoteSession("Linux/com.zorvat.bench 1.0",
                                              RemoteSession::kEphemeral, folder);
    if (!session) {
      error = "no session";
      return;
    }
    session->setResponseHandler(handler);
  }
  ~Setup() {
    if (session) {
      if (auto s = session->foregroundSession()) {
        s->invalidateAndCancel();
        s->waitUntilInvalidated(10000);
      }
    }
    if (nginx) std::filesystem::remove(nginx->root() + "/client.zip");
    zvt_bench::removeFolder(folder);
  }
  bool ok() const { return error.empty(); }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_RemoteSession(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok()) return state.SkipWithError(s.error.c_str());
  const std::string url = s.nginx->url("/client.zip");
  for (auto _ : state) {
    if (!s.session->startDownload(url, "client")) return state.SkipWithError("no task");
    const std::string error = s.handler->wait();
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void BM_CurlO(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok()) return state.SkipWithError(s.error.c_str());
  const std::string copy = s.folder + "/curl-copy.zip";
  const std::vector<std::string> args = {"/usr/bin/curl",  "-s", "-f", "--cacert",
                                         s.certs.caCert(), "-o", copy, s.nginx->url("/client.zip")};
  for (auto _ : state) {
    const pid_t pid = zvt_bench::spawn(args);
    const int status = pid > 0 ? zvt_bench::waitFor(pid) : -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("curl failed");
    state.PauseTiming();
    std::error_code ec;
    const bool whole = std::filesystem::file_size(copy, ec) == kBody;
    std::filesystem::remove(copy, ec);
    state.ResumeTiming();
    if (!whole) return state.SkipWithError("curl's copy is not the whole body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

BENCHMARK(BM_RemoteSession)
    ->Name("InstallerDownload/remote_session")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_CurlO)
    ->Name("InstallerDownload/ref_curl_o")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
