// The crash telemetry of one crash, against the same requests posted with
// libcurl alone.
//
//   CrashTelemetry/ours       the crash handler's four data sources run over
//                             one crash (attributes, session length, three
//                             ephemeral counters, the crash counter): each
//                             send through the telemetry objects, a router
//                             made around it and the HTTP client over TLS;
//   CrashTelemetry/ref_curl   the requests those sources made, as the
//                             collector logged them (path, query, content
//                             type and body), posted one after the other
//                             with one reused libcurl easy handle over TLS,
//                             each waited for: what a user would write to
//                             send the same bodies by hand.
//
// Both talk to the local telemetry collector (tools/telemetry-collector)
// on 127.0.0.1 over TLS with a CA it makes itself. The reference runs in
// this process, so its libcurl uses the allocators our HTTP client set;
// for requests that each cross loopback to a Python server the difference
// is far below the transfers.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "base/data/hex_base64.h"
#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "base/runtime/global_state.h"
#include "bench/bench_process_util.h"
#include "crashhandler/crash_telemetry_sources.h"
#include "crashhandler/vantry_crashpad_handler.h"
#include "crashreport/crashpad_info.h"
#include "crashreport/process_snapshot.h"
#include "net/http/transport/cert_store.h"
#include "net/http/request/http_request.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/http_transport.h"
#include "net/http/transport/zvt_curl.h"
#include "telemetry/ephemeral_telemetry.h"
#include "telemetry/telemetry_router.h"

namespace {

constexpr char kApiKey[] = "0F1E2D3C-4B5A-4697-8877-665544332211";

// A crash: a SIGSEGV with a rollout block.
class CrashSnapshot : public crashpad::ProcessSnapshot {
 public:
  CrashSnapshot() {
    crashpad::ExceptionSnapshot exception;
    exception.threadId = 1;
    exception.signo = SIGSEGV;
    exception.code = 1;
    exception.address = 0x10;
    exception_ = exception;
    crashpad::ModuleSnapshot module;
    module.path = "/usr/bin/client";
    module.annotationObjects = {
        {"RolloutFlagsInControl", crashpad::kAnnotationTypeString, "FlagA,FlagB"}};
    modules_.push_back(module);
  }
};

struct LoggedRequest {
  std::string url;
  std::string contentType;
  std::string body;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The source tree of this build, as its cache names it.
std::string sourceDir() {
  const std::string cache = readAll(zvt_bench::buildPath("CMakeCache.txt"));
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  const size_t at = cache.find(key);
  if (at == std::string::npos) return ".";
  const size_t end = cache.find('\n', at);
  return cache.substr(at + key.size(), end - at - key.size());
}

// The collector, started once for the whole run.
class Collector {
 public:
  Collector() : folder_(zvt_bench::makeTempFolder("zvt-telemetry-bench")) {
    const std::string portFile = folder_ + "/port";
    log_ = folder_ + "/requests.jsonl";
    pid_ = zvt_bench::spawn(
        {"/usr/bin/python3", sourceDir() + "/tools/telemetry-collector/telemetry_collector.py",
         "--make-certs", folder_ + "/certs", "--port-file", portFile, "--log", log_});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      const std::string port = readAll(portFile);
      if (!port.empty() && port.back() == '\n') {
        port_ = std::stoi(port);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Collector() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      zvt_bench::waitForWithin(pid_, 5000);
    }
    zvt_bench::removeFolder(folder_);
  }

  bool ok() const { return port_ > 0; }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string caFile() const { return folder_ + "/certs/ca.pem"; }

  // Every request logged from line `from` on.
  std::vector<LoggedRequest> requests(size_t from) const {
    std::vector<LoggedRequest> out;
    const std::string text = readAll(log_);
    size_t start = 0;
    size_t index = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (index++ < from) continue;
      const ZVT::json::Document line(text.data() + start, end - start);
      LoggedRequest request;
      request.url = "https://127.0.0.1:" + std::to_string(port_) + line["target"].getString();
      const ZVT::json::Value headers = line["headers"];
      for (size_t i = 0; i < headers.size(); ++i)
        if (strcasecmp(headers[i][size_t{0}].getString().c_str(), "Content-Type") == 0)
          request.contentType = headers[i][size_t{1}].getString();
      const std::string encoded = line["body_b64"].getString();
      const std::vector<uint8_t> bytes = ZVT::Crypto::base64Decode(encoded.data(), encoded.size());
      request.body.assign(bytes.begin(), bytes.end());
      out.push_back(std::move(request));
    }
    return out;
  }
  size_t count() const {
    const std::string text = readAll(log_);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  std::string folder_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The collector and the process's telemetry pointed at it, set up at the
// first benchmark. The collector is a static object: its end at exit stops
// the Python process.
Collector& collector() {
  static Collector c;
  static const bool ready = [] {
    if (!c.ok()) return false;
    Flag::setFlagsLoaded();
    ZVT::Telemetry::enableTelemetry();
    ZVT::Telemetry::setEphemeralCountersApiKey(kApiKey);
    const std::string ca = c.caFile();
    ZVT::Http::locateCaCertPemPath([ca] { return ca; });
    ZVT::setHttpTransportFactory(&ZVT::ZvtCurl::createZvtCurl);
    ZVT::HttpRequest::setCreateFunction(&ZVT::HttpRequestCurl::create);
    ZVT::GlobalState::setBaseUrl(c.baseUrl());
    ZVT::crashCounterName = "C";
    crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::instance();
    info->setSimpleAnnotation("ShouldDeriveCrashReasonFromException", "True");
    info->setSimpleAnnotation("AppVersion", "1.2");
    info->setSimpleAnnotation("ZorvatChannel", "beta");
    info->setSimpleAnnotation("TotalSessionTime", "120");
    info->setSimpleAnnotation("vantrySid", "sid-1");
    return true;
  }();
  (void)ready;
  return c;
}

void runCrash(const crashpad::UserStreamDataSources& sources, crashpad::ProcessSnapshot* snapshot) {
  for (const auto& source : sources) benchmark::DoNotOptimize(source->ProduceStreamData(snapshot));
}

void BM_CrashTelemetryOurs(benchmark::State& state) {
  Collector& c = collector();
  if (!c.ok()) {
    state.SkipWithError("the collector did not start");
    return;
  }
  const crashpad::UserStreamDataSources sources = ZVT::makeCrashTelemetryDataSources();
  CrashSnapshot snapshot;
  for (auto _ : state) runCrash(sources, &snapshot);
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

void BM_CrashTelemetryCurl(benchmark::State& state) {
  Collector& c = collector();
  if (!c.ok()) {
    state.SkipWithError("the collector did not start");
    return;
  }
  // One crash of ours, untimed, gives the requests to post.
  const size_t before = c.count();
  {
    const crashpad::UserStreamDataSources sources = ZVT::makeCrashTelemetryDataSources();
    CrashSnapshot snapshot;
    runCrash(sources, &snapshot);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<LoggedRequest> requests = c.requests(before);
  if (requests.empty()) {
    state.SkipWithError("no requests of ours to repeat");
    return;
  }
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_CAINFO, c.caFile().c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  std::vector<curl_slist*> headers;
  for (const LoggedRequest& r : requests)
    headers.push_back(curl_slist_append(nullptr, ("Content-Type: " + r.contentType).c_str()));
  long failed = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < requests.size(); ++i) {
      curl_easy_setopt(easy, CURLOPT_URL, requests[i].url.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers[i]);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, requests[i].body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(requests[i].body.size()));
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        ++failed;
    }
  }
  for (curl_slist* h : headers) curl_slist_free_all(h);
  curl_easy_cleanup(easy);
  state.counters["requests"] = static_cast<double>(requests.size());
  if (failed != 0) state.SkipWithError("a reference POST failed");
}

BENCHMARK(BM_CrashTelemetryOurs)
    ->Name("CrashTelemetry/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CrashTelemetryCurl)
    ->Name("CrashTelemetry/ref_curl")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
