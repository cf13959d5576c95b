// The HTTP client (requests made with HttpRequest::create and sent to the
// running client, which carries them on its curl engine) against libcurl
// used directly, both talking to the same nginx on 127.0.0.1:
//
//   HttpGets/*/http1, /h2: 20,000 GETs of a 1 KiB file, 64 in flight
//     (each answer sends the next request), after an untimed round of 64
//     that opens the connections. http1 is plain HTTP/1.1; h2 is HTTP/2
//     over TLS 1.3 with a test CA, one multiplexed connection: the engine
//     asks for HTTP/2 only over TLS (CURL_HTTP_VERSION_2TLS), so h2c is no
//     path a request of ours takes. The reference keeps 64 easy handles on
//     one multi handle and adds each again as it finishes, with the same
//     HTTP version, PIPEWAIT for h2 as the engine sets, and the same TLS
//     settings (the CA file, peer and host verification, TLS 1.2 or newer).
//   HttpGets/ref_unobserved/*: the same GETs without what the client
//     observes of them: no request statistics and no connection tracking
//     (what those two cost is ours against it).
//   HttpDownload/*: one 1 GiB file (sparse, made once in nginx's document
//     root) over HTTP/1.1, with FFlagCurlUsePools on and off, against
//     curl_easy_perform into a std::string reserved for the Content-Length.
//
// The reference runs in a process of its own (bench/http_curl_reference,
// which links libcurl alone): the engine sets the process's libcurl and
// OpenSSL allocators at its first use and the base library replaces
// operator new, so in this process the reference would run on our
// allocators. Both sides time only the transfers: the reference reports
// the time of its own loop, and every variant uses that manual time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/data/shared_buffer.h"
#include "base/flags/flags_loaded.h"
#include "bench/bench_process_util.h"
#include "net/http/transport/cert_store.h"
#include "net/http/client/http_client.h"
#include "net/http/request/http_error.h"
#include "net/http/client/http_facade.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "testsupport/peers.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/curl_library.h"

namespace {

using ZVT::HttpError;
using ZVT::HttpRequest;
using ZVT::HttpResponse;
namespace peers = ZVT::Http::testing;

constexpr int kGets = 20000;
constexpr int kInFlight = 64;
constexpr size_t kSmallBody = 1024;
constexpr uint64_t kLargeBody = uint64_t{1} << 30;
// No run of a benchmark here comes near it; a hung transfer ends the run.
constexpr int kBoundMs = 300000;

// nginx as the benchmark wants it: connections kept for every request of
// the run, no access log to write, files sent with sendfile.
constexpr const char* kServerText =
    "keepalive_requests 1000000;\n"
    "keepalive_timeout 600s;\n"
    "access_log off;\n"
    "sendfile on;\n"
    "tcp_nopush on;\n";

// The servers and files of the whole run, made at the first benchmark on
// the main thread (the peers end with the thread that started them) and
// removed at the end of main.
struct Servers {
  peers::TestCertificates certs;
  std::unique_ptr<peers::NginxPeer> plain;
  std::unique_ptr<peers::NginxPeer> tls;
  std::string folder = zvt_bench::makeTempFolder("zvt-http-bench");
  std::string error;

  Servers() {
    if (!certs.ok()) {
      error = "test CA: " + certs.error();
      return;
    }
    peers::NginxOptions plainOptions;
    plainOptions.serverText = kServerText;
    plain = std::make_unique<peers::NginxPeer>(plainOptions);
    peers::NginxOptions tlsOptions;
    tlsOptions.serverText = kServerText;
    tlsOptions.tls = certs.makeLeaf("server");
    if (tlsOptions.tls.cert.empty()) {
      error = "server certificate: " + certs.error();
      return;
    }
    tls = std::make_unique<peers::NginxPeer>(tlsOptions);
    if (!plain->ok() || !tls->ok()) {
      error = "nginx did not start: " + plain->output() + tls->output();
      return;
    }
    const std::string small(kSmallBody, 'x');
    if (!plain->writeFile("1k.bin", small) || !tls->writeFile("1k.bin", small)) {
      error = "cannot write the 1 KiB file";
      return;
    }
    // Sparse: made at once, and read as zeros without touching the disk.
    std::error_code ec;
    const std::string large = plain->root() + "/1g.bin";
    { std::ofstream(large, std::ios::binary); }
    std::filesystem::resize_file(large, kLargeBody, ec);
    if (ec) {
      error = "cannot make the 1 GiB file: " + ec.message();
      return;
    }
    // Read once, so that the page cache holds it before the first
    // download: otherwise whichever variant runs first pays for filling it.
    std::ifstream in(large, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  ~Servers() {
    if (plain) std::filesystem::remove(plain->root() + "/1g.bin");
    zvt_bench::removeFolder(folder);
  }

  bool ok() const { return error.empty(); }
  std::string url(bool h2, const std::string& path) const { return (h2 ? tls : plain)->url(path); }
};

std::unique_ptr<Servers>& serversSlot() {
  static std::unique_ptr<Servers> servers;
  return servers;
}

// The servers and, once, the client's set-up as a program makes it: flags
// loaded, the test CA as the CA bundle, the facade's init installing the
// engine. The client itself comes with the first request.
Servers* servers(benchmark::State& state) {
  std::unique_ptr<Servers>& slot = serversSlot();
  if (!slot) {
    slot = std::make_unique<Servers>();
    if (slot->ok()) {
      Flag::setFlagsLoaded();
      const std::string ca = slot->certs.caCert();
      ZVT::Http::locateCaCertPemPath([ca] { return ca; });
      ZVT::Http::init();
    }
  }
  if (!slot->ok()) {
    state.SkipWithError(slot->error.c_str());
    return nullptr;
  }
  return slot.get();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- Ours ---------------------------------------------------------------------------------

// One run of GETs through the client: each callback sends the next
// request until `total` were sent.
struct GetRun {
  std::string url;
  int total = 0;
  int32_t version = 0;
  bool noStatistics = false;
  std::atomic<int> issued{0};
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  std::mutex guard;
  std::string firstFailure;
  std::promise<void> done;

  void fail(std::string why) {
    if (failed.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(guard);
      firstFailure = std::move(why);
    }
  }
};

void issue(const std::shared_ptr<GetRun>& run) {
  std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
  request->setUrl(run->url);
  request->setNoStatistics(run->noStatistics);
  HttpRequest* sent = request.get();
  request->send([run, sent](HttpError error, HttpResponse& response) {
    if (error != HttpError::OK || response.status != 200 ||
        response.getBody().size() != kSmallBody || sent->httpVersionUsed != run->version) {
      std::ostringstream why;
      why << "GET: " << ZVT::toString(error) << ", status " << response.status << ", "
          << response.getBody().size() << " bytes, version " << sent->httpVersionUsed;
      run->fail(why.str());
    }
    if (run->issued.fetch_add(1) < run->total) issue(run);
    if (run->finished.fetch_add(1) + 1 == run->total) run->done.set_value();
  });
}

// `total` GETs with at most kInFlight outstanding; empty, or what failed.
std::string runOurGets(const std::string& url, int32_t version, int total,
                       bool noStatistics = false) {
  auto run = std::make_shared<GetRun>();
  run->url = url;
  run->total = total;
  run->version = version;
  run->noStatistics = noStatistics;
  std::future<void> done = run->done.get_future();
  const int first = std::min(total, kInFlight);
  run->issued = first;
  for (int i = 0; i < first; ++i) issue(run);
  if (done.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
    std::fprintf(stderr, "http_client_bench: %d of %d GETs never completed\n",
                 total - run->finished.load(), total);
    std::_Exit(1);
  }
  std::lock_guard<std::mutex> lock(run->guard);
  return run->firstFailure;
}

void shutDownClient();

// `observed` false: the same GETs without the request statistics
// (noStatistics) and on an engine that tracks no connections, in a client
// of their own; the next run gets a fresh client with both on again.
void BM_OurGets(benchmark::State& state, bool h2, bool observed) {
  Servers* s = servers(state);
  if (s == nullptr) return;
  const std::string url = s->url(h2, "/1k.bin");
  const int32_t version = h2 ? 20 : 11;
  if (!observed) {
    shutDownClient();
    ZVT::ZvtCurl::setConnectionTrackingEnabled(false);
  }
  for (auto _ : state) {
    std::string failure = runOurGets(url, version, kInFlight, !observed);
    const auto start = std::chrono::steady_clock::now();
    if (failure.empty()) failure = runOurGets(url, version, kGets, !observed);
    state.SetIterationTime(secondsSince(start));
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  if (!observed) {
    shutDownClient();
    ZVT::ZvtCurl::setConnectionTrackingEnabled(true);
  }
  state.SetItemsProcessed(state.iterations() * kGets);
}

void BM_OurDownload(benchmark::State& state, bool pools) {
  Servers* s = servers(state);
  if (s == nullptr) return;
  FFlag::CurlUsePools.word = pools ? 1 : 0;
  const std::string url = s->url(false, "/1g.bin");
  for (auto _ : state) {
    std::promise<void> done;
    HttpError error = HttpError::Unknown;
    int32_t status = 0;
    ZVT::ReadOnlySharedBuffer::Ptr body;
    std::shared_ptr<HttpRequest> request = HttpRequest::create(0);
    request->setUrl(url);
    // The whole gibibyte is held, as the reference holds it: past the
    // default body limit.
    request->setMaxBodySize(kLargeBody);
    const auto start = std::chrono::steady_clock::now();
    request->send([&](HttpError e, HttpResponse& response) {
      error = e;
      status = response.status;
      // Freed here after the clock stops, not on the client's threads
      // while the next benchmark runs.
      body = response.takeBody();
      done.set_value();
    });
    if (done.get_future().wait_for(std::chrono::milliseconds(kBoundMs)) !=
        std::future_status::ready) {
      std::fprintf(stderr, "http_client_bench: the download never completed\n");
      std::_Exit(1);
    }
    state.SetIterationTime(secondsSince(start));
    const size_t size = ZVT::ReadOnlySharedBuffer::toStringView(body).size();
    body.reset();
    request.reset();
    if (error != HttpError::OK || status != 200 || size != kLargeBody) {
      std::ostringstream why;
      why << "download: " << ZVT::toString(error) << ", status " << status << ", " << size
          << " bytes";
      state.SkipWithError(why.str().c_str());
      break;
    }
  }
  // The pools are the engine's allocators: without them in force the two
  // rows would measure the same thing.
  if (!(ZVT::platform::getCurlAllocators() == ZVT::CurlAllocation::allocators()))
    state.SkipWithError("the engine's allocators are not libcurl's");
  FFlag::CurlUsePools.word = 0;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeBody));
}

// --- The reference ---------------------------------------------------------------------

// Runs bench/http_curl_reference with `args`; its timed part in seconds,
// or a negative value with `error` set.
double runReference(const Servers& s, const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> argv = {zvt_bench::buildPath("bench/http_curl_reference")};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string output = s.folder + "/reference.out";
  const pid_t pid = zvt_bench::spawn(argv, {}, {}, output);
  if (pid < 0) {
    error = "cannot start " + argv[0];
    return -1;
  }
  const int status = zvt_bench::waitForWithin(pid, kBoundMs);
  std::ifstream in(output);
  std::string line;
  double seconds = -1;
  while (std::getline(in, line)) {
    if (line.rfind("ns ", 0) == 0) seconds = std::atof(line.c_str() + 3) / 1e9;
    if (line.rfind("error: ", 0) == 0 && error.empty()) error = line.substr(7);
  }
  if (status != 0 || seconds < 0) {
    if (error.empty()) error = "the reference failed (status " + std::to_string(status) + ")";
    return -1;
  }
  return seconds;
}

void BM_RefGets(benchmark::State& state, bool h2) {
  Servers* s = servers(state);
  if (s == nullptr) return;
  std::vector<std::string> args = {"gets",
                                   s->url(h2, "/1k.bin"),
                                   h2 ? "20" : "11",
                                   std::to_string(kGets),
                                   std::to_string(kInFlight),
                                   std::to_string(kSmallBody)};
  if (h2) args.push_back(s->certs.caCert());
  for (auto _ : state) {
    std::string error;
    const double seconds = runReference(*s, args, error);
    if (seconds < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kGets);
}

void BM_RefDownload(benchmark::State& state) {
  Servers* s = servers(state);
  if (s == nullptr) return;
  const std::vector<std::string> args = {"download", s->url(false, "/1g.bin"),
                                         std::to_string(kLargeBody)};
  for (auto _ : state) {
    std::string error;
    const double seconds = runReference(*s, args, error);
    if (seconds < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeBody));
}

void registerAll() {
  const auto each = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  for (const bool h2 : {false, true}) {
    const std::string protocol = h2 ? "h2" : "http1";
    each(benchmark::RegisterBenchmark(("HttpGets/ours/" + protocol).c_str(), BM_OurGets, h2, true));
    each(benchmark::RegisterBenchmark(("HttpGets/ref_unobserved/" + protocol).c_str(), BM_OurGets,
                                      h2, false));
    each(benchmark::RegisterBenchmark(("HttpGets/ref_curl_multi/" + protocol).c_str(), BM_RefGets,
                                      h2));
  }
  each(benchmark::RegisterBenchmark("HttpDownload/ours_pools_on", BM_OurDownload, true));
  each(benchmark::RegisterBenchmark("HttpDownload/ours_pools_off", BM_OurDownload, false));
  each(benchmark::RegisterBenchmark("HttpDownload/ref_curl_string", BM_RefDownload));
}

// Ends the running client (bounded) before its servers go.
void shutDownClient() {
  if (!ZVT::Http::stopClient(10000))
    std::fprintf(stderr, "http_client_bench: the client did not go\n");
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shutDownClient();
  serversSlot().reset();
  return 0;
}
