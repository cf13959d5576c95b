// A GET answered from the HTTP client's cache against the same GET answered
// by nginx on 127.0.0.1, for files of 1 KiB, 64 KiB and 4 MiB:
//
//   CacheHit/ours/SIZE: a request of cache policy 1 sent to a client whose
//     cache (a file store in a temporary folder) holds the file's answer,
//     stored by an untimed first request: the client's cache check reads
//     the entry and completes the request without a transfer. Timed from
//     the send to the end of the client's wait for the request.
//   CacheHit/ref_nginx_get/SIZE: what a program would do without the
//     cache: curl_easy_perform of the same URL on one kept easy handle (the
//     connection stays open between requests), the body appended to a
//     std::string reserved for it.
//
// The reference runs in this process, so libcurl's allocations go through
// the allocators the engine gave it at its first use, as ours do.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

#include "base/flags/flags_loaded.h"
#include "bench/bench_process_util.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_facade.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_response.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/http_transport.h"
#include "net/http/transport/zvt_curl.h"
#include "storage/file_cache.h"
#include "testsupport/peers.h"

namespace {

namespace peers = ZVT::Http::testing;

constexpr int kBoundMs = 60000;

struct Sized {
  const char* name;
  size_t bytes;
};
constexpr Sized kSizes[] = {{"1k", 1024}, {"64k", 64 * 1024}, {"4m", 4 * 1024 * 1024}};

// nginx, the files and a client over a file store of its own, made at the
// first benchmark on the main thread and kept for the run.
struct Setup {
  std::string folder = zvt_bench::makeTempFolder("zvt-http-cache-bench");
  std::unique_ptr<peers::NginxPeer> nginx;
  std::unique_ptr<ZVT::ZvtStorage::FileCache> store;
  std::unique_ptr<ZVT::HttpClient> client;
  std::string error;

  Setup() {
    peers::NginxOptions options;
    options.serverText =
        "keepalive_requests 1000000;\n"
        "keepalive_timeout 600s;\n"
        "access_log off;\n";
    nginx = std::make_unique<peers::NginxPeer>(options);
    if (!nginx->ok()) {
      error = "nginx did not start: " + nginx->output();
      return;
    }
    for (const Sized& size : kSizes) {
      if (!nginx->writeFile(std::string(size.name) + ".bin", std::string(size.bytes, 'x'))) {
        error = "cannot write the files";
        return;
      }
    }
    Flag::setFlagsLoaded();
    ZVT::Http::init();
    ZVT::setHttpTransportFactory(&ZVT::ZvtCurl::createZvtCurl);
    ZVT::HttpRequest::setCreateFunction(&ZVT::HttpRequestCurl::create);
    store = std::make_unique<ZVT::ZvtStorage::FileCache>(folder + "/store", "temp", true, true);
    client = std::make_unique<ZVT::HttpClient>(store.get());
  }
  ~Setup() {
    client.reset();
    store.reset();
    zvt_bench::removeFolder(folder);
  }

  std::string url(const Sized& size) const {
    return nginx->url("/" + std::string(size.name) + ".bin");
  }
};

Setup* setup(benchmark::State& state) {
  static std::unique_ptr<Setup> made = std::make_unique<Setup>();
  if (!made->error.empty()) {
    state.SkipWithError(made->error.c_str());
    return nullptr;
  }
  return made.get();
}

// One GET of policy 1 through the client; false unless it was answered
// whole (from the cache when `cached`).
bool getThroughClient(ZVT::HttpClient& client, const std::string& url, size_t bytes, bool cached) {
  std::shared_ptr<ZVT::HttpRequest> request = ZVT::HttpRequest::create(0);
  request->setUrl(url);
  request->setCachePolicy(1);
  bool ok = false;
  client.send(request, [&ok, bytes, cached](ZVT::HttpError error, ZVT::HttpResponse& response) {
    ok = error == ZVT::HttpError::OK && response.status == 200 &&
         response.getBody().size() == bytes && response.fromCache == cached;
  });
  return client.waitForRequest(request, kBoundMs) && ok;
}

void CacheHitOurs(benchmark::State& state, Sized size) {
  Setup* s = setup(state);
  if (s == nullptr) return;
  const std::string url = s->url(size);
  // The first answer is nginx's, and is stored.
  if (!getThroughClient(*s->client, url, size.bytes, false) &&
      !getThroughClient(*s->client, url, size.bytes, true)) {
    state.SkipWithError("the first GET failed");
    return;
  }
  for (auto _ : state) {
    if (!getThroughClient(*s->client, url, size.bytes, true)) {
      state.SkipWithError("a GET was not answered from the cache");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size.bytes));
}

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void CacheHitReference(benchmark::State& state, Sized size) {
  Setup* s = setup(state);
  if (s == nullptr) return;
  const std::string url = s->url(size);
  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    body.reserve(size.bytes);
    long status = 0;
    if (curl_easy_perform(handle) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
        body.size() != size.bytes) {
      state.SkipWithError("a GET failed");
      break;
    }
  }
  curl_easy_cleanup(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size.bytes));
}

void registerAll() {
  for (const Sized& size : kSizes) {
    benchmark::RegisterBenchmark((std::string("CacheHit/ours/") + size.name).c_str(), CacheHitOurs,
                                 size)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("CacheHit/ref_nginx_get/") + size.name).c_str(),
                                 CacheHitReference, size)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
